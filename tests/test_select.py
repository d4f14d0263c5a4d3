"""select and select0, single and batch, against numpy on seeded random bits.

Sizes and densities put the answers on the edges of 64-bit words, 512-bit
blocks, the stored 512-item samples and the in-memory index (whose entries
cover 1 to 512 items depending on density), for built vectors and for the
same vectors read back with from_bytes.
"""

import numpy as np
import pytest

import quarn

RNG = np.random.default_rng(1815)


def check_against_numpy(bv, bits):
    for select_many, select, where in [
        (bv.select_many, bv.select, np.flatnonzero(bits)),
        (bv.select0_many, bv.select0, np.flatnonzero(~bits)),
    ]:
        m = len(where)
        ks = np.arange(m + 3)
        got = select_many(ks)
        assert np.array_equal(got[:m], where)
        assert (got[m:] == -1).all()
        # Single calls on the edges of items, samples and index entries.
        for k in {0, 1, 63, 64, 255, 256, 511, 512, 513, m // 2, m - 1, m}:
            if 0 <= k:
                assert select(k) == (int(where[k]) if k < m else None)


def both(bits):
    bv = quarn.BitVector(bits)
    return [bv, quarn.BitVector.from_bytes(bv.to_bytes())]


@pytest.mark.parametrize("density", [0, 0.001, 0.01, 0.3, 0.5, 0.99, 1])
@pytest.mark.parametrize("n", [1, 63, 64, 511, 512, 513, 1536, 4097, 100_003])
def test_uniform_bits(n, density):
    bits = RNG.random(n) < density
    for bv in both(bits):
        check_against_numpy(bv, bits)


def bursts(n, gap, burst, step=1):
    """Bursts (every step-th bit set) separated by long empty runs: index
    entries whose items spread over many blocks, and groups of entries too
    far apart for offsets (blocks or, for sparse items, positions)."""
    bits = np.zeros(n, dtype=bool)
    for start in range(0, n, gap):
        bits[start : start + RNG.integers(1, burst) : step] = True
    return bits


@pytest.mark.parametrize(
    "bits",
    [
        bursts(300_000, 1000, 600),
        bursts(2_000_000, 70_000, 3000),
        bursts(3_000_000, 2**18, 40_000),
        bursts(4_000_000, 400_000, 80_000, step=37),
        np.repeat(RNG.random(4000) < 0.5, 257),  # long runs of either kind
    ],
    ids=["short gaps", "long gaps", "very long gaps", "sparse bursts", "runs"],
)
def test_clustered_bits(bits):
    for b in (bits, ~bits):
        for bv in both(b):
            check_against_numpy(bv, b)


def exactly_one_in_64(kind, words):
    """words * 64 bits holding exactly words items: the densest vectors with
    an exact (position) index, whose entries then stand for 2 items, so that
    select finds the next set bit after an entry's, across empty words too."""
    n = 64 * words
    bits = np.zeros(n, dtype=bool)
    if kind == "random":
        bits[RNG.choice(n, size=words, replace=False)] = True
    elif kind == "one per word":
        bits[64 * np.arange(words) + RNG.integers(0, 64, size=words)] = True
    else:  # runs of 4 items (two entries) in one word or spread over two
        at = 256 * np.arange(words // 4) + RNG.integers(0, 200, size=words // 4)
        for _ in range(4):
            bits[at] = True
            at = at + RNG.integers(1, 19, size=len(at))
    return bits


@pytest.mark.parametrize("kind", ["random", "one per word", "runs of four"])
@pytest.mark.parametrize("words", [36, 64 * 8 + 4, 5000])
def test_densest_exact_index(kind, words):
    bits = exactly_one_in_64(kind, words)
    assert bits.sum() == words
    for b in (bits, ~bits):
        for bv in both(b):
            check_against_numpy(bv, b)


def test_every_item_of_a_dense_vector_with_sparse_tail():
    # The density that sizes the index is an average: a dense head and a
    # sparse tail make the tail's entries span many blocks.
    bits = np.concatenate([RNG.random(200_000) < 0.9, RNG.random(800_000) < 0.0005])
    for bv in both(bits):
        check_against_numpy(bv, bits)


def test_decoded_vector_whose_directory_disagrees_is_refused():
    bv = quarn.BitVector(RNG.random(5000) < 0.5)
    raw = bytearray(bv.to_bytes())
    raw[24 + 8 * 10 : 24 + 8 * 11] = (1).to_bytes(8, "little")  # absolute count of block 1 off by one
    with pytest.raises(ValueError, match="^invalid encoding: bitvec count before block 1 does not match the bits$"):
        quarn.BitVector.from_bytes(bytes(raw))


def simple_select_bits(n, m):
    """Bits of a two-level select inventory as sux's SimpleSelect lays it
    out with subinventories of 8 words: 1 + 8 words for every
    2^floor(log2(8192 m / n)) items, plus a closing word."""
    if m == 0:
        return 64
    per = 1 << max(0, ((m * 8192 + n - 1) // n).bit_length() - 1)
    return 64 * 9 * -(-m // per) + 64


def test_index_is_counted_in_sizeof_and_stays_within_budget():
    import sys

    # The budget: a rank directory of 2 words per 8 (Rank9) plus the select
    # inventories of both kinds, on the same vector.
    # 0.0104 and 0.0156: just below one item in 96 and in 64 bits, the
    # densest exact indexes with entries for every item and every other one.
    for density in (0.001, 0.01, 0.0104, 0.015, 0.0156, 0.3, 0.5, 0.7, 0.99, 0.9896, 0.9844):
        bits = RNG.random(1 << 21) < density
        n, m = len(bits), int(bits.sum())
        bv = quarn.BitVector(bits)
        budget = 1.25 + (simple_select_bits(n, m) + simple_select_bits(n, n - m)) / n
        per_bit = 8 * sys.getsizeof(bv) / n
        # Data and rank directory (1.25), and both indexes (1/64 at least each).
        assert 1.28 < per_bit <= budget, density
        assert sys.getsizeof(quarn.BitVector.from_bytes(bv.to_bytes())) == sys.getsizeof(bv)
