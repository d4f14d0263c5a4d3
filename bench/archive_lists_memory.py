"""Mapped EliasFanoLists that answer at once: the private memory of worker
processes that map one archive of 32- and 64-bit lists and call every
EliasFanoLists method, and the time of the first query after load against a
later one.

Rows (ratios against references measured in the same run):
- per check (False, True): the anonymous (private, unshared) memory each of N
  workers gained after mapping the archive and querying every method, over
  the archive's size (target <= 1%), after malloc_trim: the answers a worker
  asked for and freed are not the structure's memory, though glibc may keep
  their pages.
- load + first lists.get with check=False, against a later lists.get on the
  same loaded lists (the first query costs what a later one does: nothing
  is built or checked per process).

    python bench/archive_lists_memory.py [--lists 300000] [--processes 4]
"""

import argparse
import os
import platform
import tempfile
import time

import numpy as np

import quarn
from archive_open import WORKER_HEAD, memory_rows
from timing import cpu_model

WORKER = WORKER_HEAD + """
import ctypes
for name in ("l32", "l64"):
    lists = s[name]
    m = len(lists)
    ts = rng.integers(0, m, k)
    lens = lists.lengths(ts)
    v = rng.integers(0, 2**31, k)
    lists.lengths(); [lists[int(t)] for t in ts[:200]]; [lists.length(int(t)) for t in ts[:100]]
    full = ts[lens > 0]
    lists.get_many(full, (rng.random(full.size) * lens[lens > 0]).astype(np.int64))
    [lists.get(int(t), 0) for t in ts[:100] if lists.length(int(t))]
    lists.searchsorted(ts, v); lists.searchsorted(ts, v, side="right"); lists.contains_many(ts, v)
    [lists.contains(int(t), int(x)) for t, x in zip(ts[:100], v[:100])]
    for group in (ts[:2], ts[:5], ts[:300]):
        lists.intersect(group); lists.union(group); lists.intersect_count(group); lists.union_count(group)
    lists.intersect_count_many(ts, rng.integers(0, m, k))
    quarn.intersect((lists, int(ts[0])), (lists, int(ts[1]))); quarn.union(*[(lists, int(t)) for t in ts[:20]])
    lists.dtype; lists.base if hasattr(lists, "base") else None
# Freed answers (lengths() of every list is megabytes) stay in glibc's heap
# once its mmap threshold has risen: returned before measuring, as they are
# no memory of the structure's.
try:
    ctypes.CDLL("libc.so.6").malloc_trim(0)
except (OSError, AttributeError):
    pass
print(anonymous() - base, flush=True)
sys.stdin.read()
"""


def lists_archive(tmp, m):
    rng = np.random.default_rng(7)
    lengths = rng.integers(0, 60, m)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    gaps = rng.integers(0, 200, int(lengths.sum()), dtype=np.uint64)
    values = np.concatenate([np.sort(np.cumsum(gaps[a:b]) % 2**31) for a, b in zip(offsets[:-1], offsets[1:])])
    path = os.path.join(tmp, "lists.quarn")
    quarn.save(path, l32=quarn.EliasFanoLists(values.astype(np.uint32), offsets),
               l64=quarn.EliasFanoLists(values.astype(np.uint64) * 1000 + 2**50, offsets, dtype=np.uint64))
    return path


def first_query_rows(path, repeat):
    firsts, laters = [], []
    for _ in range(repeat):
        start = time.perf_counter()
        lists = quarn.load(path, mmap_mode="r", check=False)["l32"]
        lists.get(len(lists) // 2, 0) if lists.length(len(lists) // 2) else lists.length(0)
        firsts.append(time.perf_counter() - start)
        start = time.perf_counter()
        lists.get(len(lists) // 3, 0) if lists.length(len(lists) // 3) else lists.length(1)
        laters.append(time.perf_counter() - start)
    first, later = min(firsts), min(laters)
    print(f"  load + first query, check=False: {first * 1e6:9.1f} us   later query: {later * 1e6:7.1f} us   "
          f"x{first / later:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lists", type=int, default=300_000)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"CPU: {cpu_model()}; python {platform.python_version()}; numpy {np.__version__}")
    with tempfile.TemporaryDirectory(dir=os.environ.get("QUARN_BENCH_TMP")) as tmp:
        path = lists_archive(tmp, args.lists)
        memory_rows(path, args.processes, WORKER, "archive of 32- and 64-bit lists", "calling every EliasFanoLists method")
        first_query_rows(path, args.repeat)


if __name__ == "__main__":
    main()
