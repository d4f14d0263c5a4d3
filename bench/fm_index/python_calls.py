"""FMIndex.count and count_many from Python beside the core's own count loop
(the fm_index_bench binary that bench/fm_index/run builds, as quarn's core
ships) and dict.get, all measured in this run, on the standard library's
sources (2 MB unless given: the index stays in cache, so the calls' own cost
shows). Where an index lands in memory moves the time of the longer patterns
by a third or more (cache sets), so each side takes the best of three
placements: three processes of the core, three indexes in Python. Targets: count costs at most the core's count plus 2x dict.get;
count_many of 10^4 patterns at most 1.2x the core's loop. The first is
printed for patterns of 1 and 4 bytes only: for longer ones the core's count
varies more between runs than a call costs.

    python3 bench/fm_index/python_calls.py <fm_index_bench> [megabytes]
"""

import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import timeit

import numpy as np

import quarn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from timing import cpu_model  # noqa: E402


def stdlib_text(size):
    parts, total = [], 0
    for p in sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).rglob("*.py")):
        parts.append(p.read_bytes())
        total += len(parts[-1])
        if total >= size:
            break
    return b"".join(parts)[:size]


def per_item_ns(stmt, namespace, items, repeat=9):
    """Best of repeat runs of stmt, in nanoseconds per item."""
    return min(timeit.Timer(stmt, globals=namespace).repeat(repeat=repeat, number=1)) / items * 1e9


def main():
    binary = sys.argv[1]
    size = int(float(sys.argv[2]) * 1e6) if len(sys.argv) > 2 else 2_000_000
    text = stdlib_text(size)
    # Three indexes, as the core side runs three processes: each side takes
    # the best of three placements in memory.
    fms = [quarn.FMIndex(text) for _ in range(3)]
    rng = np.random.default_rng(7)
    print(f"CPU: {cpu_model()}")
    print(f"FMIndex of {len(text)} bytes of the standard library's sources, 10^4 patterns of m bytes from it")
    d = {i: i for i in range(1024)}
    with tempfile.TemporaryDirectory() as tmp:
        text_path = pathlib.Path(tmp) / "text"
        text_path.write_bytes(text)
        for m in (1, 4, 16, 64):
            starts = rng.integers(0, len(text) - m, 10_000)
            patterns = [text[s : s + m] for s in starts]
            patterns_path = pathlib.Path(tmp) / f"patterns{m}"
            patterns_path.write_bytes(b"".join(patterns))
            runs = [
                subprocess.run(
                    [binary, "--core-count", str(text_path), str(patterns_path), str(m)],
                    capture_output=True, text=True, check=True,
                ).stdout.split()
                for _ in range(3)
            ]
            core, core_total = min(float(out[0]) for out in runs), int(runs[0][1])
            assert core_total == int(fms[0].count_many(patterns).sum())
            dict_get = per_item_ns("for p in patterns: get(p)", dict(get=d.get, patterns=patterns), len(patterns))
            count = many = float("inf")
            for fm in fms:
                ns = dict(fm=fm, count=fm.count, patterns=patterns)
                count = min(count, per_item_ns("for p in patterns: count(p)", ns, len(patterns)))
                many = min(many, per_item_ns("fm.count_many(patterns)", ns, len(patterns)))
            calls = f"{(count - core) / dict_get:5.2f}" if m <= 4 else "    -"
            print(
                f"  m={m:<3} core {core:8.1f} ns  count {count:8.1f} ns  count_many {many:8.1f} ns"
                f"  dict.get {dict_get:5.1f} ns  (count - core) / dict.get {calls} (target <= 2)"
                f"  count_many / core {many / core:5.2f} (target <= 1.2)"
            )


if __name__ == "__main__":
    main()
