"""Opening a mapped archive and answering at once: quarn.load(mmap_mode="r",
check=...) beside numpy.load of a .npy file of the same size, the private
memory of worker processes that map one archive, and the speed of mapped
structures against copied ones.

Rows (ratios against references measured in the same run):
- load + first rank of a 1 GiB BitVector archive with check=False, against
  numpy.load(mmap_mode="r") + one element read of a .npy of the same size,
  warm and cold (cold: both files dropped from the page cache with
  posix_fadvise(DONTNEED) before each run; target <= 10).
- load + first rank with check=True (the full check), against
  numpy.frombuffer(mapping).sum() over the structure's bytes (target <= 2),
  on a mapping made anew for each run as a load's is, and on one kept;
  the same for an EliasFano of --ef-values values and for every structure of
  the every-class archive (load + one query, check=True, mapped).
- N worker processes mapping one archive of every class with check=False and
  querying every structure: the anonymous (private, unshared) memory each
  gained, over the file's size (target <= 1%).
- batches of 10^6 random queries on mapped structures against copied ones
  (rank, select, EliasFano get, lists.get, wt.access; target <= 1.05).

    python bench/archive_open.py [--gib 1.0] [--processes 4] [--repeat 5] [--rounds 3]

Times are thread CPU time where --cpu-time is given (this machine is shared:
waiting for a CPU is then left out of both sides of a ratio).
"""

import argparse
import mmap
import os
import platform
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import quarn
import timing
from timing import best_seconds, cpu_model

# The clock of timed(); --cpu-time sets it (and timing's) to thread CPU time.
CLOCK = time.perf_counter


def drop_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def timed(fn, repeat, before=None):
    """The fastest of repeat runs of fn(), each after before() (not timed);
    what fn returns is released after the clock stops (unmapping a file is
    not part of opening it)."""
    best = float("inf")
    for _ in range(repeat):
        if before:
            before()
        start = CLOCK()
        kept = fn()
        best = min(best, CLOCK() - start)
        del kept
    return best


def row(name, value, unit, reference=None, label=""):
    ratio = f"   x{value / reference:8.2f} {label}" if reference else ""
    print(f"  {name:<52} {value:11.4f} {unit}{ratio}", flush=True)


def entry_range(path, name):
    """(offset, size) of entry name's encoding in an archive (version 2)."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    (count,) = struct.unpack("<Q", head[8:16])
    at = 16
    for _ in range(count):
        offset, size, _kind, _io, _is, name_size = struct.unpack("<QQ8sQQI", head[at : at + 44])
        if head[at + 44 : at + 44 + name_size].decode() == name:
            return offset, size
        at += 44 + name_size + (-(44 + name_size) % 8)
    raise KeyError(name)


def first_use_row(name, path, entry, query, repeat):
    """load(mmap_mode="r", check=True) + query(structure), against
    frombuffer(mapping).sum() over the entry's encoding."""
    offset, length = entry_range(path, entry)
    check_rows(f"{name}: load + first use, check=True",
               lambda: query(quarn.load(path, mmap_mode="r", check=True)[entry]), path, offset, length, repeat)


def check_rows(name, first_use, path, offset, length, repeat):
    """first_use() against reading the bytes once: frombuffer(mapping).sum()
    over them, on a mapping made anew for each run (it pays the page-table
    work that a load's fresh mapping pays) and on one mapping kept across
    runs (pages already mapped)."""
    start = offset - offset % 8
    count = (offset + length - start) // 8

    def fresh():
        with open(path, "rb") as f:
            mapping = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        total = np.frombuffer(mapping, dtype=np.uint64, count=count, offset=start).sum()
        mapping.close()
        return total

    with open(path, "rb") as f:
        kept = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    words = np.frombuffer(kept, dtype=np.uint64, count=count, offset=start)
    references = {"a fresh mapping": timed(fresh, repeat), "a kept mapping": timed(lambda: words.sum(), repeat)}
    del words
    kept.close()
    value = timed(first_use, repeat)
    for what, reference in references.items():
        row(name, value * 1e3, "ms", reference * 1e3,
            f"frombuffer(mapping).sum() over its {length / 2**20:.1f} MiB, {what}")


def elias_fano_rows(tmp, values, repeat):
    rng = np.random.default_rng(9)
    path = os.path.join(tmp, "ef.quarn")
    # Uniform gaps below 40 (32-bit values), 1000 and 2^17 (64-bit values,
    # fewer of them): low parts of about 4, 8 and 16 bits.
    for gap, count, dtype in ((40, values, np.uint32), (1000, values // 4, np.uint64), (2**17, values // 16, np.uint64)):
        data = np.cumsum(rng.integers(0, gap, count, dtype=np.uint64)).astype(dtype)
        quarn.save(path, ef=quarn.EliasFano(data, dtype=dtype))
        l = int(np.log2(max(int(data[-1] - data[0]) // count, 1)))
        del data
        first_use_row(f"EliasFano, {count} {np.dtype(dtype).name}, l = {l}", path, "ef", lambda e: e[0], repeat)
    os.remove(path)


def every_class_check_rows(path, repeat):
    queries = {"bits": lambda s: s.rank(1), "ef": lambda s: s[0], "pef": lambda s: s[0],
               "wt": lambda s: s.access_many(np.zeros(1, dtype=np.int64)), "lists": lambda s: s[0],
               "fm": lambda s: s.count(b"a")}
    for entry, query in queries.items():
        first_use_row(f"every class: {entry}", path, entry, query, repeat)


def open_rows(tmp, gib, repeat):
    bits = int(gib * 8 * 2**30) // 512 * 512
    rng = np.random.default_rng(5)
    vector = quarn.BitVector.from_packed(rng.integers(0, 256, bits // 8, dtype=np.uint8), bits)
    archive = os.path.join(tmp, "vector.quarn")
    quarn.save(archive, bits=vector)
    del vector
    size = os.path.getsize(archive)
    npy = os.path.join(tmp, "same_size.npy")
    np.save(npy, np.zeros(size // 8, dtype=np.uint64))
    print(f"BitVector archive: {size / 2**30:.2f} GiB ({bits / 8 / 2**30:.2f} GiB of bits)")
    at = bits // 3

    def numpy_open():
        a = np.load(npy, mmap_mode="r")
        return a, int(a[len(a) // 3])

    def quarn_open(check):
        loaded = quarn.load(archive, mmap_mode="r", check=check)
        return loaded, loaded["bits"].rank(at)

    for state, before in (("warm", None), ("cold", lambda: (drop_cache(archive), drop_cache(npy)))):
        numpy_open(), quarn_open(False)  # warm both files' directories either way
        reference = timed(numpy_open, repeat, before)
        row(f"load + first rank, check=False ({state})", timed(lambda: quarn_open(False), repeat, before) * 1e3, "ms",
            reference * 1e3, 'numpy.load(mmap_mode="r") + one read')

    offset, length = entry_range(archive, "bits")
    check_rows("load + first rank, check=True (warm)", lambda: quarn_open(True), archive, offset, length, repeat)


# A worker's start: the archive sys.argv[1] mapped as s, with check
# sys.argv[3], and its private memory before as base.
WORKER_HEAD = """
import sys, numpy as np, quarn

def anonymous():
    with open("/proc/self/smaps_rollup") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("Anonymous:"))

rng = np.random.default_rng(int(sys.argv[2]))
np.arange(10**6).sum()  # numpy's own first-use allocations, before the baseline
base = anonymous()
s = quarn.load(sys.argv[1], mmap_mode="r", check=sys.argv[3] == "1")
k = 1000
"""

WORKER = WORKER_HEAD + """
p = lambda n: rng.integers(0, max(n, 1), k)
bv = s["bits"]; bv.rank_many(p(len(bv))); bv.select_many(p(bv.rank(len(bv)))); bv.select0_many(p(len(bv) - bv.rank(len(bv))))
for name in ("ef", "pef"):
    e = s[name]; e.get_many(p(len(e))); e.searchsorted(rng.integers(0, 2**32, k))
wt = s["wt"]; wt.access_many(p(len(wt))); wt.rank_many(3, p(len(wt)))
lists = s["lists"]; [lists[int(t)] for t in p(len(lists))]
fm = s["fm"]; fm.count(b"abc"); fm.locate(b"ab", 10); fm.extract(0, 100)
print((anonymous() - base), flush=True)
sys.stdin.read()
"""


def every_class(tmp, scale):
    rng = np.random.default_rng(7)
    n = scale
    values = np.cumsum(rng.integers(0, 1000, n, dtype=np.uint64)).astype(np.uint32)
    lengths = rng.integers(0, 60, n // 30)
    lists = np.cumsum(rng.integers(0, 200, int(lengths.sum()), dtype=np.uint64)) % 2**32
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    lists = np.concatenate([np.sort(lists[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]).astype(np.uint32)
    structures = {
        "bits": quarn.BitVector(rng.random(8 * n) < 0.3),
        "ef": quarn.EliasFano(values),
        "pef": quarn.PartitionedEliasFano(values),
        "wt": quarn.WaveletTree(rng.integers(0, 256, n), 256),
        "lists": quarn.EliasFanoLists(lists, offsets),
        "fm": quarn.FMIndex(rng.integers(97, 101, n // 4, dtype=np.uint8).tobytes()),
    }
    path = os.path.join(tmp, "every_class.quarn")
    quarn.save(path, **structures)
    return path, structures


def memory_rows(path, processes, worker=WORKER, what="archive of every class", asked="querying every structure"):
    size = os.path.getsize(path)
    print(f"{what}: {size / 2**20:.1f} MiB; {processes} workers, each mapping it and {asked}")
    for check in (False, True):
        workers = [
            subprocess.Popen([sys.executable, "-c", worker, path, str(k), "1" if check else "0"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
            for k in range(processes)
        ]
        try:
            gained = [int(w.stdout.readline()) for w in workers]
        finally:
            for w in workers:
                w.stdin.close()
                w.wait()
        print(f"  check={check!s:<5}: private (anonymous) memory gained per worker = "
              f"{min(gained) / size * 100:.2f}% .. {max(gained) / size * 100:.2f}% of the file's size", flush=True)


def speed_rows(path, structures, repeat):
    mapped = quarn.load(path, mmap_mode="r", check=False)
    copied = quarn.load(path)
    rng = np.random.default_rng(11)
    k = 10**6
    bv, ef, wt, lists = "bits", "ef", "wt", "lists"
    n_bits = len(structures[bv])
    ones = structures[bv].rank(n_bits)
    rank_at = rng.integers(0, n_bits, k)
    select_at = rng.integers(0, ones, k)
    get_at = rng.integers(0, len(structures[ef]), k)
    access_at = rng.integers(0, len(structures[wt]), k)
    lens = structures[lists].lengths()
    ids = rng.choice(np.flatnonzero(lens > 0), k)
    within = (rng.random(k) * lens[ids]).astype(np.int64)
    cases = [
        ("rank_many", lambda s: s[bv].rank_many(rank_at)),
        ("select_many", lambda s: s[bv].select_many(select_at)),
        ("EliasFano.get_many", lambda s: s[ef].get_many(get_at)),
        ("EliasFanoLists.get_many", lambda s: s[lists].get_many(ids, within)),
        ("WaveletTree.access_many", lambda s: s[wt].access_many(access_at)),
    ]
    for name, fn in cases:
        fn(mapped), fn(copied)
        # Alternated, so that a change of the machine's load meets both.
        on_copy = on_map = float("inf")
        for _ in range(repeat):
            on_copy = min(on_copy, best_seconds(lambda: fn(copied), 1))
            on_map = min(on_map, best_seconds(lambda: fn(mapped), 1))
        row(f"{name}, 10^6 random, mapped check=False", on_map / k * 1e9, "ns", on_copy / k * 1e9, "copied")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gib", type=float, default=1.0, help="size of the bit vector's bits, in GiB")
    parser.add_argument("--scale", type=int, default=4 * 10**6, help="values per structure of the every-class archive")
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--open-only", action="store_true", help="only the rows of the 1 GiB BitVector")
    parser.add_argument("--ef-values", type=int, default=5 * 10**7, help="values of the EliasFano check rows")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the mapped-against-copied rows")
    parser.add_argument("--no-memory", action="store_true", help="leave out the worker memory rows")
    parser.add_argument("--cpu-time", action="store_true", help="time with thread CPU time")
    parser.add_argument("--checks-only", action="store_true",
                        help="only the opening and check=True rows (no memory or mapped-against-copied rows)")
    args = parser.parse_args()
    if args.cpu_time:
        global CLOCK
        CLOCK = time.thread_time
        timing.CLOCK = time.thread_time
    print(f"CPU: {cpu_model()}; python {platform.python_version()}; numpy {np.__version__}; "
          f"clock: {'thread CPU time' if args.cpu_time else 'wall'}")
    with tempfile.TemporaryDirectory(dir=os.environ.get("QUARN_BENCH_TMP")) as tmp:
        open_rows(tmp, args.gib, args.repeat)
        if args.open_only:
            return
        elias_fano_rows(tmp, args.ef_values, args.repeat)
        path, structures = every_class(tmp, args.scale)
        every_class_check_rows(path, args.repeat)
        if args.checks_only:
            return
        if not args.no_memory:
            memory_rows(path, args.processes)
        for r in range(args.rounds):
            print(f"mapped against copied, round {r + 1} of {args.rounds}")
            speed_rows(path, structures, args.repeat)


if __name__ == "__main__":
    main()
