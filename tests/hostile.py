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

__all__ = ["run_python", "run_clean"]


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
