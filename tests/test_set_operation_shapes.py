"""quarn.union, quarn.intersect and the lists' union and intersect over
inputs of every shape (many or few, sparse or dense over their span, empty,
repeated, of mixed classes) against NumPy on the concatenated values, and
their cost: a union reads each input once, whatever the span."""

import functools
import os

import numpy as np
import pytest

import quarn
from hostile import run_clean

UNDER_TOOL = any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("asan", "vgpreload"))

BUILDERS = [
    quarn.EliasFano,
    lambda a: quarn.PartitionedEliasFano(a, 64),
    lambda a: quarn.PartitionedEliasFano(a, 3),
    lambda a: quarn.EliasFano.from_bytes(quarn.EliasFano(a).to_bytes()),
]


def sorted_u32(rng, n, lo, hi):
    return np.sort(rng.integers(lo, hi, n, dtype=np.uint64)).astype(np.uint32)


# (count of inputs, values per input, span start, span width): around the
# switches between pairwise merging (up to 4 inputs), sorting and a bitmap,
# with spans that start and end off a word edge and at 2^32 - 1.
SHAPES = {
    "two_sparse": (2, 3000, 0, 2**32),
    "four_sparse": (4, 2000, 0, 2**32),
    "five_sparse": (5, 2000, 0, 2**32),
    "many_sparse": (300, 40, 0, 2**32),
    "many_tiny": (2000, 1, 0, 2**32),
    "many_dense": (60, 3000, 65, 2**16),
    "many_at_the_top": (40, 2000, 2**32 - 2**17, 2**17),
    "few_dense": (3, 20_000, 63, 2**15),
    "five_cached_sparse": (5, 3000, 1000, 2**23),
    "many_in_cache_lines": (12, 40_000, 0, 2**25),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_union_and_intersection_match_numpy(shape):
    """Every shape, with empty inputs and repeated ones mixed in, in every
    class: union is numpy.unique of the concatenation, intersection the
    reduction of numpy.intersect1d."""
    count, length, start, width = SHAPES[shape]
    rng = np.random.default_rng(len(shape) * 7919 + count)
    arrays = [sorted_u32(rng, int(rng.integers(1, 2 * length + 1)), start, start + width) for _ in range(count)]
    arrays[0] = np.union1d(arrays[0], [start, start + width - 1]).astype(np.uint32)
    arrays.append(np.empty(0, dtype=np.uint32))
    seqs = [BUILDERS[k % len(BUILDERS)](a) for k, a in enumerate(arrays)]
    seqs += [seqs[0], seqs[-2], seqs[0]]  # repeats cost nothing and change nothing
    union = np.unique(np.concatenate(arrays))
    got = quarn.union(*seqs)
    assert got.dtype == np.uint32 and np.array_equal(got, union)
    assert np.array_equal(quarn.union(*seqs[::-1]), union)
    nonempty = seqs[:-4]
    common = functools.reduce(np.intersect1d, arrays[: len(nonempty)][:3])
    assert np.array_equal(quarn.intersect(*nonempty[:3], nonempty[0]), common)
    assert quarn.intersect(*seqs).tolist() == []  # the empty input

    lists = quarn.EliasFanoLists.from_lists(arrays)
    ids = list(range(len(arrays))) + [0, len(arrays) - 2, 0]
    assert np.array_equal(lists.union(ids), union)
    assert np.array_equal(lists.union(np.array(ids[::-1])), union)
    assert np.array_equal(lists.intersect([0, 1, 2, 0, 1]), functools.reduce(np.intersect1d, arrays[:3]))


def _lists(rng, count, lengths, lo, width, repeat=1):
    """count sorted lists, list k of lengths[k % len(lengths)] values in
    [lo, lo + width), each value repeated repeat times."""
    return [np.repeat(sorted_u32(rng, lengths[k % len(lengths)], lo, lo + width), repeat) for k in range(count)]


# EliasFanoLists built to take each way of its unions and two-list counts:
# lists whose values mostly fall in different bitmap words are marked as
# they are read onto the bitmap, denser ones decoded in runs; the longest is
# marked first into the zeroed bitmap; lists with no low bits; repeated
# values; values at 2^32 - 1; the last list's low parts at the very end of
# the stream (read part by part); pairs short enough for the stack, one much
# longer than the other, or longer than the stack's room.
LIST_SHAPES = {
    "sparse_lists": lambda rng: _lists(rng, 100, [20, 37, 150, 400], 0, 86_000),
    "dense_lists": lambda rng: _lists(rng, 30, [3000, 900], 5, 2**14),
    "one_dense_many_sparse": lambda rng: [sorted_u32(rng, 40_000, 0, 2**16)] + _lists(rng, 60, [30, 70], 0, 2**16),
    "around_one_word_apart": lambda rng: _lists(rng, 40, [60, 64, 70], 0, 64 * 64),
    "no_low_bits": lambda rng: [np.arange(s, s + n, dtype=np.uint32)
                                for s, n in zip(range(0, 4000, 97), range(1, 200, 5))],
    "repeated_values": lambda rng: _lists(rng, 50, [5, 40, 300], 0, 5000, repeat=3),
    "at_the_top": lambda rng: _lists(rng, 40, [10, 100, 1000], 2**32 - 2**16, 2**16),
    "sparse_32_bit": lambda rng: _lists(rng, 50, [1, 3, 50], 0, 2**32),
    "short_and_long_pairs": lambda rng: _lists(rng, 24, [8, 9, 300, 1024, 1025, 5000], 0, 2**20),
    "skewed_pairs": lambda rng: _skewed(rng),
}


def _skewed(rng):
    """Short lists against lists 1, 15, 16, 17 and 1000 times longer (the
    longer one searched, resuming per probe, from 16 on): the short ones'
    values drawn from the long ones', between them, before the first and past
    the last, with repeats, 0 and 2^32 - 1; long lists with repeats and with
    buckets of many values (a narrow span); a list's last bucket before
    another list."""
    top = 2**32 - 1
    long_lists, short_lists = [], []
    for ratio in (1, 15, 16, 17, 1000):
        for lo, width, repeat in ((2**20, 2**31, 1), (2**20, 2**14, 2)):
            n = 20 * ratio
            long = np.repeat(sorted_u32(rng, n // repeat, lo, lo + width), repeat)
            long_lists.append(long)
            held = rng.choice(long, 10)
            between = rng.integers(int(long[0]), int(long[-1]) + 1, 6)
            outside = [0, 1, int(long[0]) - 1, int(long[-1]) + 1, top]
            probes = np.concatenate([held, held[:2], between, outside]).astype(np.uint64)
            short_lists.append(np.sort(probes[probes <= top]).astype(np.uint32))
    long_lists.append(np.array([0, 0, 5, 2**31, top, top], dtype=np.uint32))
    # A long list's last bucket, followed in the stream by a one-value list
    # whose low part reads as all ones at any width: probes in that bucket
    # past the last value must not reach into the next list.
    long = sorted_u32(rng, 1600, 0, 2**20)
    last = int(long[-1])
    probes = np.unique([last | (2**j - 1) for j in range(1, 21)] + [last]).astype(np.uint32)
    return long_lists + short_lists + [long, np.array([2**31 - 1], dtype=np.uint32), probes]


@pytest.mark.parametrize("shape", LIST_SHAPES)
def test_lists_unions_and_pair_counts_match_numpy(shape):
    """Unions of every list, of random groups and of the last lists, and the
    common values of every pair (as intersect_count and as one
    intersect_count_many), against NumPy; a copy read from bytes agrees."""
    rng = np.random.default_rng(sum(map(ord, shape)))
    arrays = LIST_SHAPES[shape](rng)
    built = quarn.EliasFanoLists.from_lists(arrays)
    for lists in (built, quarn.EliasFanoLists.from_bytes(built.to_bytes())):
        m = len(arrays)
        groups = [list(range(m)), list(range(m - 3, m)), [m - 1]]
        groups += [rng.choice(m, int(rng.integers(2, m + 1)), replace=False).tolist() for _ in range(6)]
        for ids in groups:
            union = np.unique(np.concatenate([arrays[t] for t in ids]))
            assert np.array_equal(lists.union(ids), union), ids
            assert lists.union_count(ids) == len(union) == quarn.union_count(*[(lists, t) for t in ids])
        us, vs = np.triu_indices(m)
        us, vs = us[:400], vs[:400]
        expected = [len(np.intersect1d(arrays[u], arrays[v])) for u, v in zip(us, vs)]
        assert [lists.intersect_count([int(u), int(v)]) for u, v in zip(us, vs)] == expected
        assert [quarn.intersect_count((lists, u), (lists, v)) for u, v in zip(us, vs)] == expected
        assert lists.intersect_count_many(us, vs).tolist() == expected
        for u, v in zip(us[:: max(1, len(us) // 60)], vs[:: max(1, len(vs) // 60)]):
            assert np.array_equal(lists.intersect([int(u), int(v)]), np.intersect1d(arrays[u], arrays[v])), (u, v)
    # The same in 64-bit lists: v (2^32 + 1) keeps the order, maps 2^32 - 1
    # to 2^64 - 1 and spreads the values over the high bits.
    wide = [a.astype(np.uint64) * np.uint64(2**32 + 1) for a in arrays]
    lists64 = quarn.EliasFanoLists.from_lists(wide, dtype=np.uint64)
    m = len(arrays)
    us, vs = np.triu_indices(m)
    picks = rng.choice(len(us), min(len(us), 150), replace=False)
    for u, v in zip(us[picks].tolist(), vs[picks].tolist()):
        common = np.intersect1d(wide[u], wide[v])
        assert np.array_equal(lists64.intersect([u, v]), common), (u, v)
        assert lists64.intersect_count([u, v]) == len(common)


@pytest.mark.parametrize("build", BUILDERS, ids=["ef", "pef64", "pef3", "ef_bytes"])
def test_union_of_one_input_named_many_times(build):
    """The same input a thousand times is the input, deduplicated."""
    rng = np.random.default_rng(5)
    a = np.repeat(sorted_u32(rng, 3000, 0, 2**20), 2)
    seq = build(a)
    assert np.array_equal(quarn.union(*[seq] * 1000), np.unique(a))
    assert np.array_equal(quarn.intersect(*[seq] * 1000), np.unique(a))
    lists = quarn.EliasFanoLists.from_lists([a[:10], a])
    assert np.array_equal(lists.union([1] * 1000), np.unique(a))
    assert np.array_equal(lists.intersect([1] * 999 + [0]), np.unique(a[:10]))


@pytest.mark.skipif(UNDER_TOOL, reason="a timing bound: slow under sanitizers and valgrind")
def test_union_cost_does_not_grow_with_the_span_per_input():
    """Inputs dense over a wide span, many of them or one named a thousand
    times: each once took from tens of seconds to minutes (the span's
    bitmap was cleared and combined once per input); now each takes well
    under a second. The bound is generous for a loaded machine."""
    run_clean('''
import time
import numpy as np
import quarn

rng = np.random.default_rng(1)
one = np.sort(rng.integers(0, 2**32, 200_000, dtype=np.uint64)).astype(np.uint32)
ef = quarn.EliasFano(one)
lists = quarn.EliasFanoLists.from_lists([one[:5], one])
many = [quarn.EliasFano(np.sort(rng.integers(0, 2**28, 500, dtype=np.uint64)).astype(np.uint32))
        for _ in range(4000)]
for name, call in [("union(*[ef] * 1000)", lambda: quarn.union(*[ef] * 1000)),
                   ("lists.union([1] * 1000)", lambda: lists.union([1] * 1000)),
                   ("union of 4000 inputs over 2^28", lambda: quarn.union(*many))]:
    start = time.monotonic()
    call()
    took = time.monotonic() - start
    assert took < 15, (name, took)
''', timeout=300)
