"""WaveletTree batches and range queries beside NumPy, per element, on 10^7
uniformly random symbols. Ratios are against references measured in the same
run: the batches against a NumPy gather `tokens[positions]` (what access_many
answers), a range count against one single rank call and against NumPy
counting the same slice. The per-element loop of single calls that the
batches replace is measured in C++ by bench/core (rows access_many,
rank_many, select_many).

Then access_many at every depth from 1 to 24 levels (alphabets 3 x 2^(depth
- 2), 2 for one level: every row read at random) in batches of 10^3 to 10^6
random positions over the whole sequence, 10^6 positions in all so that
repeated runs find none of them in cache (and one batch of 10^7, which
decodes every symbol), against the gather on the symbols
as a NumPy array of the narrowest dtype that holds them (uint8, uint16 or
uint32; the uint32 gather is shown beside it); target: at most 8x.

    python bench/wavelet_batches.py [--quick] [--depths 8,17,24] [--depths-only] [--cpu-time]

--cpu-time times with this thread's CPU time instead of the wall clock: on
a machine shared with other work it leaves out the time spent waiting for a
core (the ratios are then stable to a few percent where wall-clock ratios
moved by 2x from run to run).
"""

import argparse
import time

import numpy as np

import quarn
import timing
from timing import best_seconds, cpu_model


def row(name, value, reference, label):
    print(f"  {name:<40} {value:9.1f} ns   x{value / reference:6.2f} {label}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^6 symbols and 10^5 queries")
    parser.add_argument("--depths", default=",".join(map(str, range(1, 25))), help="depths of the access_many rows")
    parser.add_argument("--depths-only", action="store_true", help="only the access_many rows per depth")
    parser.add_argument("--cpu-time", action="store_true", help="time with this thread's CPU time")
    args = parser.parse_args()
    if args.cpu_time:
        timing.CLOCK = time.thread_time
    quick = args.quick
    print(f"CPU: {cpu_model()}; times: {'this thread CPU time' if args.cpu_time else 'wall clock'}")
    n, m = (10**6, 10**5) if quick else (10**7, 10**6)
    if args.depths_only:
        return depths([int(d) for d in args.depths.split(",")], n)
    rng = np.random.default_rng(3)
    for sigma in (2**8, 2**16):
        tokens = rng.integers(0, sigma, n, dtype=np.uint32)
        wt = quarn.WaveletTree(tokens, sigma)
        positions = rng.integers(0, n, m)
        symbols = tokens[positions]  # so that select(symbols[j], ks[j]) = positions[j]
        ks = wt.rank_many(symbols, positions)
        assert np.array_equal(wt.access_many(positions), symbols)
        assert np.array_equal(wt.select_many(symbols, ks), positions)

        per = 1e9 / m
        gather = best_seconds(lambda: tokens[positions]) * per
        print(f"sigma {sigma}, {n} symbols, {m} queries")
        row("numpy gather tokens[positions]", gather, gather, "gather")
        row("access_many(positions)", best_seconds(lambda: wt.access_many(positions)) * per, gather, "gather")
        row("rank_many(one symbol, positions)", best_seconds(lambda: wt.rank_many(7, positions)) * per, gather,
            "gather")
        row("rank_many(symbols, positions)", best_seconds(lambda: wt.rank_many(symbols, positions)) * per, gather,
            "gather")
        row("select_many(symbols, ks)", best_seconds(lambda: wt.select_many(symbols, ks)) * per, gather, "gather")

        calls = 20_000
        starts = rng.integers(0, n // 2, calls).tolist()
        lengths = rng.integers(0, n // 2, calls).tolist()
        los = rng.integers(0, sigma // 2, calls).tolist()

        def counts():
            for a, b, lo in zip(starts, lengths, los):
                wt.range_count(a, a + b, lo, lo + sigma // 4)

        def ranks():
            for a, lo in zip(starts, los):
                wt.rank(lo, a)

        rank = best_seconds(ranks) * 1e9 / calls
        count = best_seconds(counts) * 1e9 / calls
        few = 200  # NumPy scans the slice: a few calls suffice
        slice_count = best_seconds(lambda: [np.count_nonzero((tokens[a:a + b] >= lo) & (tokens[a:a + b] < lo + sigma // 4))
                                            for a, b, lo in zip(starts[:few], lengths[:few], los[:few])]) * 1e9 / few
        row("rank(symbol, i), one call", rank, rank, "rank")
        row("range_count(start, stop, lo, hi)", count, rank, "rank")
        row("numpy count over the slice", slice_count, count, "range_count")

    depths([int(d) for d in args.depths.split(",")], n)


def depths(levels, n):
    """access_many per depth against the narrowest gather; one line a depth."""
    rng = np.random.default_rng(2)
    sizes = [m for m in (10**3, 10**4, 10**5, 10**6) if m < n] + [n]
    print(f"\naccess_many / numpy gather (narrowest dtype), {n} symbols, batches of m random positions;"
          " ns per query in brackets")
    print(f"  {'depth':>5} {'dtype':>6} {'gather':>7} {'u32':>7}" + "".join(f" {f'm = {m}':>16}" for m in sizes))
    worst = 0.0
    for depth in levels:
        sigma = 2 if depth == 1 else 3 << (depth - 2)
        tokens = rng.integers(0, sigma, n, dtype=np.uint32)
        narrow = tokens.astype(np.min_scalar_type(sigma - 1))
        wt = quarn.WaveletTree(tokens, sigma)
        gathers, cells = [], []
        for m in sizes:
            batches = [rng.integers(0, n, m) for _ in range(max(1, 10**6 // m))]
            assert np.array_equal(wt.access_many(batches[0]), tokens[batches[0]])
            per = 1e9 / (m * len(batches))
            gather = best_seconds(lambda: [narrow[p] for p in batches]) * per
            wide = best_seconds(lambda: [tokens[p] for p in batches]) * per
            access = best_seconds(lambda: [wt.access_many(p) for p in batches]) * per
            worst = max(worst, access / gather)
            gathers.append((gather, wide))
            cells.append(f" {access / gather:6.2f} ({access:6.0f})")
        gather = min(g for g, _ in gathers)
        wide = min(w for _, w in gathers)
        print(f"  {depth:>5} {narrow.dtype.name:>6} {gather:7.1f} {wide:7.1f}" + "".join(cells), flush=True)
    print(f"  worst ratio {worst:.2f} (target <= 8); the gather columns give the fastest of the batch sizes, in ns")


if __name__ == "__main__":
    main()
