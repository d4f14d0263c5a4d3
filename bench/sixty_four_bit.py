"""64-bit sequences (dtype=numpy.uint64) beside pyroaring's BitMap64 and NumPy,
on 10^7 nanosecond timestamps of one day and 10^7 uniform 62-bit ids, and the
64-bit form beside the 32-bit one on values below 2^32. Every line is a ratio
against a reference measured in the same run (lower is better for quarn).

    python3 bench/sixty_four_bit.py [--n N]

Targets: bits per value at most 1.0x BitMap64.serialize() and at most 1.08x
the Elias-Fano bound over the span (2 + log2(span / n)); `x in seq` at most
1.5x `x in BitMap64`; searchsorted(array) at most 1.0x numpy.searchsorted;
intersect of two sequences at most 0.5x numpy.intersect1d(assume_unique=True);
get_many of values below 2^32 at most 1.15x the 32-bit form (measured in
interleaved pairs of runs, so that a slow spell of the machine hits both).
Also quarn.union of k 64-bit sequences and lists beside NumPy's
concatenate, sort and keep-once (as bench/set_ops.py for 32 bits; no target,
the 32-bit forms' is at most 1.9x). numpy.unique itself is not the
reference: NumPy 2.4's takes seconds on a few million uint64 values.
"""

import argparse
import math
import platform
import subprocess

import numpy as np

import quarn
from timing import best_seconds

try:
    from pyroaring import BitMap64
except ImportError:  # bench/install-deps installs pyroaring
    BitMap64 = None


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def datasets(n, rng):
    day = np.datetime64("2026-12-17", "ns").astype(np.int64)
    times = np.unique(day + rng.integers(0, 86_400 * 10**9, n)).astype(np.uint64)
    ids = np.unique(rng.integers(0, 2**62, n, dtype=np.uint64))
    return {"timestamps (one day, ns)": times, "uniform 62-bit ids": ids}


def per_call_ns(fn, probes):
    number = len(probes)
    return best_seconds(lambda: [fn(p) for p in probes], repeat=3) / number * 1e9


def line(label, ours, ref, target):
    goal = f"  (target <= {target}x)" if target else ""
    print(f"  {label:<46} {ours / ref:6.2f}x{goal}")


def compare(name, values, rng):
    n = len(values)
    print(f"\n{name}: n = {n:,}")
    ef = quarn.EliasFano(values, dtype=np.uint64)
    other = np.unique(np.concatenate([values[::2], rng.choice(values, n // 4)]))
    ef_other = quarn.EliasFano(other, dtype=np.uint64)
    span = float(values[-1] - values[0])
    bits = 8 * len(ef.to_bytes()) / n
    bound = 2 + math.log2(span / n)
    line("bits per value vs the Elias-Fano bound", bits, bound, 1.08)
    probes_np = np.concatenate([rng.choice(values, 50_000), rng.integers(0, 2**63, 50_000, dtype=np.uint64)])
    probes = [int(p) for p in probes_np[:20_000]]
    if BitMap64 is not None:
        bm = BitMap64(values)
        bm.run_optimize()
        line("bits per value vs BitMap64.serialize()", bits, 8 * len(bm.serialize()) / n, 1.0)
        line("x in seq vs x in BitMap64", per_call_ns(ef.__contains__, probes), per_call_ns(bm.__contains__, probes), 1.5)
    ours = best_seconds(lambda: ef.searchsorted(probes_np))
    ref = best_seconds(lambda: np.searchsorted(values, probes_np))
    line("searchsorted(array) vs numpy.searchsorted", ours, ref, 1.0)
    ours = best_seconds(lambda: quarn.intersect(ef, ef_other), repeat=3)
    ref = best_seconds(lambda: np.intersect1d(values, other, assume_unique=True), repeat=3)
    line("intersect vs numpy.intersect1d(assume_unique)", ours, ref, 0.5)


def interleaved(ours, ref, pairs=15):
    """Best times of ours and ref over pairs of runs taken one after the
    other, and the median of the pairs' ratios."""
    a, b, ratios = [], [], []
    for k in range(pairs):
        first, second = (ours, ref) if k % 2 == 0 else (ref, ours)
        t1, t2 = best_seconds(first, repeat=1), best_seconds(second, repeat=1)
        x, y = (t1, t2) if k % 2 == 0 else (t2, t1)
        a.append(x), b.append(y), ratios.append(x / y)
    return min(a), min(b), float(np.median(ratios))


def narrow_beside_wide(n, rng):
    values = np.unique(rng.integers(0, 2**32, n, dtype=np.uint64))
    wide = quarn.EliasFano(values, dtype=np.uint64)
    narrow = quarn.EliasFano(values.astype(np.uint32))
    idx = rng.integers(0, len(values), 1_000_000)
    print(f"\nvalues below 2^32: n = {len(values):,}")
    best_wide, best_narrow, median = interleaved(lambda: wide.get_many(idx), lambda: narrow.get_many(idx))
    line("get_many, uint64 vs uint32 form (best of 15)", best_wide, best_narrow, 1.15)
    print(f"  {'  median of 15 interleaved pairs':<46} {median:6.2f}x")
    sorted_idx = np.sort(idx)
    best_wide, best_narrow, median = interleaved(lambda: wide.get_many(sorted_idx),
                                                 lambda: narrow.get_many(sorted_idx))
    line("get_many of sorted indices, uint64 vs uint32", best_wide, best_narrow, None)
    lists = np.array_split(values, len(values) // 64)
    wide_lists = quarn.EliasFanoLists.from_lists(lists, dtype=np.uint64)
    narrow_lists = quarn.EliasFanoLists.from_lists([x.astype(np.uint32) for x in lists])
    ts = rng.integers(0, len(lists), 1_000_000)
    at = rng.integers(0, 64, 1_000_000) % np.array([len(x) for x in lists])[ts]
    best_wide, best_narrow, median = interleaved(lambda: wide_lists.get_many(ts, at),
                                                 lambda: narrow_lists.get_many(ts, at))
    line("EliasFanoLists.get_many, uint64 vs uint32", best_wide, best_narrow, None)
    line("to_numpy, uint64 vs uint32 form", best_seconds(wide.to_numpy, repeat=3),
         best_seconds(narrow.to_numpy, repeat=3), None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000_000)
    args = parser.parse_args()
    print(f"CPU: {cpu_model()}")
    if BitMap64 is None:
        print("pyroaring is not installed: the BitMap64 lines are left out")
    rng = np.random.default_rng(29)
    for name, values in datasets(args.n, rng).items():
        compare(name, values, rng)
    narrow_beside_wide(args.n, rng)
    unions(args.n, rng)


def numpy_union(arrays):
    values = np.sort(np.concatenate(arrays))
    return values[np.concatenate(([True], values[1:] != values[:-1]))]


def unions(n, rng):
    """quarn.union of k 64-bit operands beside NumPy's concatenate, sort, keep once."""
    print(f"\nunion of k 64-bit sequences, {n:,} values in all, vs numpy concatenate + sort + keep once")
    day = np.datetime64("2026-12-17", "ns").astype(np.int64)
    for k in (2, 8, 64, 320):
        for shape, span in (("sparse (62-bit ids)", 2**62), ("dense (gaps ~8)", 8 * n)):
            base = 0 if shape.startswith("sparse") else int(day)
            arrays = [np.unique(base + rng.integers(0, span, n // k, dtype=np.uint64)) for _ in range(k)]
            seqs = [quarn.EliasFano(a, dtype=np.uint64) for a in arrays]
            ref = best_seconds(lambda: numpy_union(arrays), repeat=3)
            line(f"k={k:<4} {shape}", best_seconds(lambda: quarn.union(*seqs), repeat=3), ref, None)
            if k == 64:
                lists = quarn.EliasFanoLists.from_lists(arrays, dtype=np.uint64)
                ids = list(range(k))
                line(f"k={k:<4} {shape}, EliasFanoLists.union", best_seconds(lambda: lists.union(ids), repeat=3),
                     ref, None)


if __name__ == "__main__":
    main()
