"""WaveletTree batches and range queries beside NumPy, per element, on 10^7
uniformly random symbols. Ratios are against references measured in the same
run: the batches against a NumPy gather `tokens[positions]` (what access_many
answers), a range count against one single rank call and against NumPy
counting the same slice. The per-element loop of single calls that the
batches replace is measured in C++ by bench/core (rows access_many,
rank_many, select_many).

    python bench/wavelet_batches.py [--quick]
"""

import argparse

import numpy as np

import quarn
from timing import best_seconds


def row(name, value, reference, label):
    print(f"  {name:<40} {value:9.1f} ns   x{value / reference:6.2f} {label}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^6 symbols and 10^5 queries")
    quick = parser.parse_args().quick
    n, m = (10**6, 10**5) if quick else (10**7, 10**6)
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
        print(f"sigma {sigma}, {n} symbols, {m} queries (lscpu model: see README)")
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


if __name__ == "__main__":
    main()
