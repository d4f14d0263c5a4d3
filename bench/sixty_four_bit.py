"""64-bit sequences (dtype=numpy.uint64) beside pyroaring's BitMap64 and NumPy,
on 10^7 nanosecond timestamps of one day and 10^7 uniform 62-bit ids, and the
64-bit form beside the 32-bit one on values below 2^32. Every line is a ratio
against a reference measured in the same run (lower is better for quarn).

    python3 bench/sixty_four_bit.py [--n N]

Targets: bits per value at most 1.0x BitMap64.serialize() and at most 1.08x
the Elias-Fano bound over the span (2 + log2(span / n)); `x in seq` at most
1.5x `x in BitMap64`; searchsorted(array) at most 1.0x numpy.searchsorted;
intersect of two sequences at most 0.5x numpy.intersect1d(assume_unique=True);
get_many of values below 2^32 at most 1.15x the 32-bit form.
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


def narrow_beside_wide(n, rng):
    values = np.unique(rng.integers(0, 2**32, n, dtype=np.uint64))
    wide = quarn.EliasFano(values, dtype=np.uint64)
    narrow = quarn.EliasFano(values.astype(np.uint32))
    idx = rng.integers(0, len(values), 1_000_000)
    print(f"\nvalues below 2^32: n = {len(values):,}")
    line("get_many, uint64 vs uint32 form", best_seconds(lambda: wide.get_many(idx)),
         best_seconds(lambda: narrow.get_many(idx)), 1.15)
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


if __name__ == "__main__":
    main()
