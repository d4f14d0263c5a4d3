"""The NumPy protocols and pickling beside the paths they stand for, in the
same run: slices against to_numpy() and get_range, np.asarray against
to_numpy(), BitVector's operators against NumPy's on bool arrays and on packed
uint64 words, and pickle round trips against to_bytes / from_bytes.

    python bench/numpy_protocols.py [--quick]
"""

import argparse
import pickle
import subprocess

import numpy as np

import quarn
from timing import best_seconds


def cpu_model():
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def row(name, seconds, reference, per):
    print(f"  {name:<46} {seconds / per * 1e9:9.2f} ns/item   x{seconds / reference:6.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    n = 1 << 20 if parser.parse_args().quick else 1 << 24
    rng = np.random.default_rng(5)
    print(f"CPU: {cpu_model()}; {n:,} items; ratios against the first row of each group")

    values = np.sort(rng.integers(0, 1 << 32, n, dtype=np.uint64)).astype(np.uint32)
    bits = rng.random(n) < 0.5
    symbols = rng.integers(0, 256, n, dtype=np.uint32)
    structures = {
        "EliasFano": quarn.EliasFano(values),
        "PartitionedEliasFano": quarn.PartitionedEliasFano(values),
        "BitVector": quarn.BitVector(bits),
        "WaveletTree (sigma 256)": quarn.WaveletTree(symbols, 256),
    }
    for name, s in structures.items():
        print(name)
        whole = best_seconds(lambda: np.asarray(s))
        row("np.asarray(s)", whole, whole, n)
        if hasattr(s, "to_numpy"):
            row("s.to_numpy()", best_seconds(s.to_numpy), whole, n)
        row("s[:]", best_seconds(lambda: s[:]), whole, n)
        half = n // 2
        row("s[n/4 : 3n/4]", best_seconds(lambda: s[n // 4 : n // 4 + half]), whole, half)
        if hasattr(s, "get_range"):
            row("s.get_range(n/4, 3n/4)", best_seconds(lambda: s.get_range(n // 4, n // 4 + half)), whole, half)
        for step in (3, 64):
            row(f"s[::{step}]", best_seconds(lambda: s[::step]), whole, n // step)
        row("s[::-1]", best_seconds(lambda: s[::-1]), whole, n)

    print("BitVector operators (ns per bit)")
    a, b = rng.random(n) < 0.5, rng.random(n) < 0.5
    x, y = quarn.BitVector(a), quarn.BitVector(b)
    pa, pb = np.packbits(a).view(np.uint64), np.packbits(b).view(np.uint64)
    numpy_bools = best_seconds(lambda: a & b)
    row("numpy bool arrays a & b", numpy_bools, numpy_bools, n)
    row("numpy packed uint64 a & b", best_seconds(lambda: pa & pb), numpy_bools, n)
    row("BitVector x & y (rank/select included)", best_seconds(lambda: x & y), numpy_bools, n)
    row("BitVector x ^ y", best_seconds(lambda: x ^ y), numpy_bools, n)
    row("BitVector ~x", best_seconds(lambda: ~x), numpy_bools, n)
    row("BitVector(a & b) from numpy", best_seconds(lambda: quarn.BitVector(a & b)), numpy_bools, n)

    print("pickle (ns per item)")
    for name, s in structures.items():
        cls = type(s)
        plain = best_seconds(lambda: cls.from_bytes(s.to_bytes()))
        row(f"{name}: from_bytes(to_bytes())", plain, plain, n)
        row(f"{name}: pickle.loads(pickle.dumps(s, 5))", best_seconds(lambda: pickle.loads(pickle.dumps(s, 5))), plain, n)


if __name__ == "__main__":
    main()
