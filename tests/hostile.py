"""Run Python code in a fresh interpreter and require it to exit cleanly.

Inputs that could crash the extension (malformed encodings, odd objects)
are exercised in a child process: a segmentation fault or abort there fails
the calling test with the child's output instead of killing the test run.
The child sees the same import path as the parent, so it imports the same
build of quarn.

    from hostile import run_clean
    out = run_clean('''
        import quarn
        print(quarn.BitVector([True]).rank(1))
    ''')
    assert out == "1\\n"
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap

__all__ = ["run_python", "run_clean", "damaged", "read_and_ask"]


def _child_env(extra_env: dict[str, str] | None) -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONFAULTHANDLER"] = "1"  # print the native stack on a crash
    env.pop("PYTHONSTARTUP", None)
    if extra_env:
        env.update(extra_env)
    return env


def run_python(code: str, *, timeout: float = 900, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Run code (dedented) with the current interpreter; return the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=_child_env(env),
    )


def _describe(rc: int) -> str:
    if rc < 0:
        try:
            return f"killed by {signal.Signals(-rc).name}"
        except ValueError:
            return f"killed by signal {-rc}"
    return f"exit status {rc}"


def run_clean(code: str, *, timeout: float = 900, env: dict[str, str] | None = None) -> str:
    """Run code in a child interpreter, fail unless it exits with status 0; return its stdout.

    The code signals a failed check the ordinary way (an uncaught exception,
    an assert), which ends the child with status 1 and a traceback that is
    shown in the failure message together with everything it printed.
    """
    proc = run_python(code, timeout=timeout, env=env)
    if proc.returncode != 0:
        raise AssertionError(
            f"child interpreter failed ({_describe(proc.returncode)})\n"
            f"--- stdout ---\n{proc.stdout[-4000:]}\n--- stderr ---\n{proc.stderr[-8000:]}"
        )
    return proc.stdout


def damaged(good: bytes, rng, huge_at=()) -> list[bytes]:
    """Hostile variants of an encoding, for a child to read: about a hundred
    truncations, 300 copies with one to four bytes set at random (by rng, the
    random module or a random.Random), and copies with 8 bytes of 0xff (huge
    counts, lengths and widths) at each offset of huge_at."""
    cases = [good[:k] for k in range(0, len(good), max(1, len(good) // 97))]
    for _ in range(300):
        b = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    for k in huge_at:
        b = bytearray(good)
        b[k:k + 8] = b"\xff" * 8
        cases.append(bytes(b))
    return cases


def read_and_ask(cases, read, queries) -> None:
    """For each of cases that read (a from_bytes) accepts, every query of
    queries(structure): an ordinary error (IndexError, ValueError,
    OverflowError, MemoryError) answers a query, anything worse ends the child."""
    for data in cases:
        try:
            s = read(data)
        except ValueError:
            continue
        for query in queries(s):
            try:
                query()
            except (IndexError, ValueError, OverflowError, MemoryError):
                pass
