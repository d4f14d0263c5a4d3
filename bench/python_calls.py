"""Per-call cost of quarn's queries beside CPython's own dict.get, and the bulk
NumPy paths beside NumPy itself. Ratios are against references measured in
the same run.

    python bench/python_calls.py [--quick]
"""

import argparse
import timeit

import numpy as np

import quarn
from timing import best_seconds


def per_call_ns(stmt, namespace, number):
    """Best of five runs of `number` calls, in nanoseconds per call."""
    timer = timeit.Timer(stmt, globals=namespace)
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9


def row(name, value, reference, unit="ns"):
    print(f"  {name:<44} {value:10.1f} {unit}   x{value / reference:5.2f}")


def calls(quick):
    number = 200_000 if quick else 2_000_000
    rng = np.random.default_rng(1)
    n = 1 << 20
    bits = rng.random(n) < 0.5
    bv = quarn.BitVector(bits)
    ones = bv.count_ones()
    values = np.sort(rng.integers(0, 1 << 32, n, dtype=np.uint64)).astype(np.uint32)
    ef = quarn.EliasFano(values)
    pef = quarn.PartitionedEliasFano(values)
    wt = quarn.WaveletTree(rng.integers(0, 256, n, dtype=np.uint32), 256)
    d = {i: i for i in range(1024)}
    ns = dict(bv=bv, ef=ef, pef=pef, wt=wt, d=d, i=n // 3, k=ones // 3)
    reference = per_call_ns("d.get(500)", ns, number)
    print(f"per call, 2^20 elements in cache (reference: dict.get = {reference:.1f} ns)")
    for name, stmt in [
        ("BitVector.rank(i)", "bv.rank(i)"),
        ("BitVector.rank0(i)", "bv.rank0(i)"),
        ("BitVector.select(k)", "bv.select(k)"),
        ("BitVector.select0(k)", "bv.select0(k)"),
        ("BitVector.get(i)", "bv.get(i)"),
        ("bv[i]", "bv[i]"),
        ("EliasFano.get(i)", "ef.get(i)"),
        ("ef[i]", "ef[i]"),
        ("PartitionedEliasFano.get(i)", "pef.get(i)"),
        ("WaveletTree.access(i)", "wt.access(i)"),
        ("WaveletTree.rank(7, i)", "wt.rank(7, i)"),
        ("WaveletTree.select(7, 100)", "wt.select(7, 100)"),
    ]:
        row(name, per_call_ns(stmt, ns, number), reference)


def batches(quick):
    """Per-element cost of the *_many batch queries on 10^5 random arguments,
    beside the single call on the same structure."""
    rng = np.random.default_rng(3)
    n = 1 << 20
    bv = quarn.BitVector(rng.random(n) < 0.5)
    values = np.sort(rng.integers(0, 1 << 32, n, dtype=np.uint64)).astype(np.uint32)
    ef = quarn.EliasFano(values)
    pef = quarn.PartitionedEliasFano(values)
    wt = quarn.WaveletTree(rng.integers(0, 256, n, dtype=np.uint32), 256)
    queries = rng.integers(0, n, 100_000)
    ks = rng.integers(0, bv.count_ones(), 100_000)
    ns = dict(bv=bv, ef=ef, pef=pef, wt=wt, q=queries, k=ks, i=n // 3, kk=int(ks[0]))
    number = 3 if quick else 20
    print("\nbatches of 100,000 random queries, per element (reference: the single call)")
    for name, many, single in [
        ("BitVector.rank_many", "bv.rank_many(q)", "bv.rank(i)"),
        ("BitVector.select_many", "bv.select_many(k)", "bv.select(kk)"),
        ("BitVector.get_many", "bv.get_many(q)", "bv.get(i)"),
        ("EliasFano.get_many", "ef.get_many(q)", "ef.get(i)"),
        ("PartitionedEliasFano.get_many", "pef.get_many(q)", "pef.get(i)"),
        ("WaveletTree.access_many", "wt.access_many(q)", "wt.access(i)"),
        ("WaveletTree.rank_many", "wt.rank_many(7, q)", "wt.rank(7, i)"),
    ]:
        per_element = per_call_ns(many, ns, number) / len(queries)
        row(name, per_element, per_call_ns(single, ns, 200_000))


def bulk(quick):
    n = 10**7 if quick else 10**8
    rng = np.random.default_rng(2)
    bits = rng.random(n) < 0.5
    print(f"\nbulk paths, {n:,} elements (reference: the NumPy operation)")
    packbits = best_seconds(lambda: np.packbits(bits, bitorder="little"))
    row("BitVector(bool array)  vs packbits", best_seconds(lambda: quarn.BitVector(bits)) * 1e3, packbits * 1e3, "ms")
    bv = quarn.BitVector(bits)
    packed = np.packbits(bits, bitorder="little")
    unpack = best_seconds(lambda: np.unpackbits(packed, bitorder="little"))
    row("BitVector.to_numpy()   vs unpackbits", best_seconds(bv.to_numpy) * 1e3, unpack * 1e3, "ms")
    m = n // 10
    values = np.sort(rng.integers(0, 1 << 32, m, dtype=np.uint64)).astype(np.uint32)
    copy = best_seconds(values.copy)
    row(f"EliasFano({m:,} uint32) vs copy", best_seconds(lambda: quarn.EliasFano(values)) * 1e3, copy * 1e3, "ms")
    ef = quarn.EliasFano(values)
    row("EliasFano.to_numpy()   vs copy", best_seconds(ef.to_numpy) * 1e3, copy * 1e3, "ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls and smaller arrays")
    args = parser.parse_args()
    calls(args.quick)
    batches(args.quick)
    bulk(args.quick)


if __name__ == "__main__":
    main()
