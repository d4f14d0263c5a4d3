"""First use of an FMIndex mapped from an archive: quarn.load(mmap_mode="r",
check=...) and its first query, beside the same query on the index once it
is open, and beside numpy.frombuffer(mapping).sum() over the entry's bytes
(the time to read them once), all measured in this run.

Rows (the standard library's sources, repeated up to the size asked):
- load + first count, check=False: only the fields are checked, so it
  should cost about what opening the file (load alone) and a later count
  cost together.
- load + first count, check=True: the full check (an LF walk over every row).
- the same for locate (limit 10) and extract (1000 bytes) under check=False.

    python3 bench/fm_index/mapped_first_use.py [megabytes] [--repeat 5] [--cpu-time]

--cpu-time times with the process's CPU time instead of the wall clock: on a
shared machine the check's wall time moves with the other processes' load.
"""

import argparse
import mmap
import os
import pathlib
import platform
import sys
import tempfile
import time

import numpy as np

import quarn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from archive_open import entry_range  # noqa: E402
from python_calls import stdlib_text  # noqa: E402
from timing import cpu_model  # noqa: E402


clock = time.perf_counter


def best(fn, repeat):
    """Fastest of repeat runs of fn(); what it returns is released after the
    clock stops (unmapping is not part of opening)."""
    times = []
    for _ in range(repeat):
        start = clock()
        kept = fn()
        times.append(clock() - start)
        del kept
    return min(times)


def row(name, seconds, reference, label):
    print(f"  {name:<44} {seconds * 1e3:11.3f} ms   x{seconds / reference:9.2f} {label}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("megabytes", type=float, nargs="?", default=100.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpu-time", action="store_true", help="process CPU time instead of the wall clock")
    args = parser.parse_args()
    global clock
    clock = time.process_time if args.cpu_time else time.perf_counter
    print(f"CPU: {cpu_model()}; python {platform.python_version()}; numpy {np.__version__}")
    size = int(args.megabytes * 1e6)
    source = stdlib_text(size)
    text = (source * (size // len(source) + 1))[:size]
    pattern = text[size // 2 : size // 2 + 16]
    with tempfile.TemporaryDirectory(dir=os.environ.get("QUARN_BENCH_TMP")) as tmp:
        path = os.path.join(tmp, "fm.quarn")
        start = time.perf_counter()
        quarn.save(path, fm=quarn.FMIndex(text, sample_rate=32))
        print(f"{size / 1e6:.0f} MB of sources, built and saved in {time.perf_counter() - start:.1f} s, "
              f"archive {os.path.getsize(path) / 1e6:.1f} MB")
        del text, source

        opened = quarn.load(path, mmap_mode="r", check=False)["fm"]
        queries = {
            "count": lambda fm: fm.count(pattern),
            "locate (limit 10)": lambda fm: fm.locate(pattern, limit=10),
            "extract (1000 bytes)": lambda fm: fm.extract(size // 3, size // 3 + 1000),
        }
        later = {name: best(lambda q=q: q(opened), 50 * args.repeat) for name, q in queries.items()}
        offset, length = entry_range(path, "fm")
        with open(path, "rb") as f:
            mapping = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        words = np.frombuffer(mapping, dtype=np.uint64, count=length // 8, offset=offset)
        read_once = best(lambda: int(words.sum()), args.repeat)
        del words
        mapping.close()
        print(f"  a later query on the open index: " + ", ".join(f"{k} {v * 1e6:.1f} us" for k, v in later.items()))
        print(f"  frombuffer(mapping).sum() over the entry: {read_once * 1e3:.2f} ms")

        def first(check, query):
            fm = quarn.load(path, mmap_mode="r", check=check)["fm"]
            query(fm)
            return fm

        # Opening alone (the file, its mapping, the directory), so that the
        # first query is set against opening plus a later query.
        load_only = best(lambda: quarn.load(path, mmap_mode="r", check=False), 10 * args.repeat)
        print(f"  quarn.load alone: {load_only * 1e3:.3f} ms")
        for name, q in queries.items():
            row(f"load + first {name}, check=False", best(lambda q=q: first(False, q), 10 * args.repeat),
                load_only + later[name], "load alone + a later one")
        checked = best(lambda: first(True, queries["count"]), max(1, args.repeat // 2))
        row("load + first count, check=True", checked, load_only + later["count"], "load alone + a later one")
        row("load + first count, check=True", checked, read_once, "frombuffer(mapping).sum()")


if __name__ == "__main__":
    main()
