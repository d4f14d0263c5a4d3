"""quarn.union and EliasFanoLists.union beside NumPy's concatenate, sort and
deduplicate on the same values, over inputs of many shapes, measured in this
run. Ratios are quarn's time over NumPy's (below 1: quarn is faster); the
target is at most a few times for every shape.

    PYTHONPATH=build python3 bench/set_ops.py [--quick]
"""

import argparse

import numpy as np

import quarn
from timing import best_seconds, cpu_model


def sorted_u32(rng, n, hi):
    return np.sort(rng.integers(0, hi, n, dtype=np.uint64)).astype(np.uint32)


def numpy_union(arrays):
    """Concatenate, sort, keep each value once."""
    values = np.sort(np.concatenate(arrays))
    return values[np.concatenate(([True], values[1:] != values[:-1]))]


# label: (inputs, values per input, span)
SHAPES = {
    "2 sparse": (2, 1_000_000, 2**32),
    "2 dense": (2, 1_000_000, 2**21),
    "8 sparse": (8, 100_000, 2**32),
    "16 dense": (16, 1_000_000, 16_000_000),
    "1000 sparse": (1000, 1000, 2**32),
    "3000 over 2^26": (3000, 300, 2**26),
    "320 x 100,000 random 32-bit": (320, 100_000, 2**32),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="skip the largest shape, fewer repeats")
    args = parser.parse_args()
    repeat = 2 if args.quick else 5
    print(f"CPU: {cpu_model()}")
    print(f"{'inputs':34} {'quarn':>10} {'numpy':>10} {'ratio':>7}")
    rng = np.random.default_rng(1)
    for label, (count, n, span) in SHAPES.items():
        if args.quick and count * n > 10**7:
            continue
        arrays = [sorted_u32(rng, n, span) for _ in range(count)]
        seqs = [quarn.EliasFano(a) for a in arrays]
        assert np.array_equal(quarn.union(*seqs), numpy_union(arrays))
        ours = best_seconds(lambda: quarn.union(*seqs), repeat)
        ref = best_seconds(lambda: numpy_union(arrays), repeat)
        print(f"{label:34} {ours * 1e3:8.1f}ms {ref * 1e3:8.1f}ms {ours / ref:7.2f}")
        if count <= 1000:
            lists = quarn.EliasFanoLists.from_lists(arrays)
            ids = np.arange(count)
            ours = best_seconds(lambda: lists.union(ids), repeat)
            print(f"{'  EliasFanoLists.union, same lists':34} {ours * 1e3:8.1f}ms {ref * 1e3:8.1f}ms {ours / ref:7.2f}")
    one = sorted_u32(rng, 200_000, 2**32)
    ef, lists = quarn.EliasFano(one), quarn.EliasFanoLists.from_lists([one])
    ref = best_seconds(lambda: numpy_union([one] * 1000), repeat)
    for label, call in (("one input named 1000 times", lambda: quarn.union(*[ef] * 1000)),
                        ("  EliasFanoLists.union([0] * 1000)", lambda: lists.union([0] * 1000))):
        ours = best_seconds(call, repeat)
        print(f"{label:34} {ours * 1e3:8.1f}ms {ref * 1e3:8.1f}ms {ours / ref:7.2f}")


if __name__ == "__main__":
    main()
