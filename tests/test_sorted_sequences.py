"""EliasFano and PartitionedEliasFano as sorted sequences: searchsorted,
membership, get_range and the set operations, each against NumPy on the
values the sequence holds, for built sequences and their from_bytes copies."""

import functools
import struct
import threading

import numpy as np
import pytest

import quarn
from quarn import EliasFano, PartitionedEliasFano

RNG = np.random.default_rng(20261216)
U32_MAX = 2**32 - 1


def u32s(values):
    return np.asarray(values, dtype=np.uint32)


def clustered(n, seed):
    """Runs of small gaps between rare large jumps, as posting lists look."""
    rng = np.random.default_rng(seed)
    gaps = np.where(rng.random(n) < 0.97, rng.integers(0, 8, n), rng.integers(1, 2**24, n))
    return u32s(np.minimum(np.cumsum(gaps), U32_MAX))


def uniform(n, seed):
    return u32s(np.sort(np.random.default_rng(seed).integers(0, 2**32, n, dtype=np.uint64)))


DATA = {
    "empty": u32s([]),
    "single_zero": u32s([0]),
    "single_max": u32s([U32_MAX]),
    "zero_and_max": u32s([0, U32_MAX]),
    "all_equal": u32s([7] * 1000),
    "duplicates": u32s(np.sort(RNG.integers(0, 4, 3000))),
    "ends_at_max": u32s(np.append(np.sort(RNG.integers(0, 5000, 600)), [U32_MAX] * 3)),
    # 513 and 1025 values: just past the 512-one select samples
    "dense": u32s(np.sort(RNG.choice(700, 513, replace=False))),
    "clustered": clustered(5000, 1),
    "uniform": uniform(1025, 2),
    # one value per power of two: every bucket boundary of l = 0..31
    "powers": u32s(sorted({2**k + d for k in range(32) for d in (-1, 0, 1) if 0 <= 2**k + d <= U32_MAX})),
}

BUILDERS = {
    "ef": EliasFano,
    "pef": lambda a: PartitionedEliasFano(a, 128),
    "pef3": lambda a: PartitionedEliasFano(a, 3),
    "ef_bytes": lambda a: EliasFano.from_bytes(EliasFano(a).to_bytes()),
    "pef_bytes": lambda a: PartitionedEliasFano.from_bytes(PartitionedEliasFano(a, 5).to_bytes()),
}

CASES = [(d, b) for d in DATA for b in BUILDERS]


def probes_for(a):
    """Every value, its neighbours, bucket and range edges, and random probes."""
    values = a.astype(np.int64)
    edges = [-(2**70), -1, 0, 1, U32_MAX - 1, U32_MAX, 2**32, 2**63 - 1]
    powers = [2**k + d for k in range(33) for d in (-1, 0, 1)]
    return np.unique(np.concatenate([values, values - 1, values + 1, RNG.integers(-3, 2**32 + 3, 500),
                                     np.array(edges[1:-1] + powers, dtype=np.int64)]))


@pytest.fixture(params=CASES, ids=[f"{d}-{b}" for d, b in CASES])
def case(request):
    data, builder = request.param
    a = DATA[data]
    return a, BUILDERS[builder](a)


def test_searchsorted_matches_numpy(case):
    a, seq = case
    probes = probes_for(a)
    for side in ("left", "right"):
        got = seq.searchsorted(probes, side=side)
        assert got.dtype == np.int64 and got.shape == probes.shape
        np.testing.assert_array_equal(got, np.searchsorted(a, probes, side=side))
        for v in (-(2**70), -1, 0, U32_MAX, 2**32, 2**70, *probes[:: max(1, len(probes) // 40)].tolist()):
            answer = seq.searchsorted(v, side)
            assert type(answer) is int and answer == np.searchsorted(a, v, side=side), (v, side)
    assert seq.searchsorted(probes.tolist()).tolist() == np.searchsorted(a, probes).tolist()


def test_membership_matches_isin(case):
    a, seq = case
    probes = probes_for(a)
    got = seq.contains_many(probes)
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, np.isin(probes, a))
    present = set(a.tolist())
    for v in probes[:: max(1, len(probes) // 60)].tolist():
        assert seq.contains_many(v) is (v in present)
        if 0 <= v <= U32_MAX:
            assert seq.contains(v) is (v in seq) is (v in present), v


RANGES = [(0, 0), (0, 1), (0, 10**9), (-1, 10**9), (3, -2), (-5, -1), (5, 2), (-(2**70), 2**70), (511, 1030),
          (127, 129)]


def test_get_range_and_to_numpy_match_slices(case):
    a, seq = case
    whole = seq.to_numpy()
    assert whole.dtype == np.uint32 and whole.tolist() == a.tolist()
    for start, stop in RANGES:
        got = seq.get_range(start, stop)
        assert got.dtype == np.uint32 and got.tolist() == a[start:stop].tolist(), (start, stop)


SET_INPUTS = [
    ["clustered", "dense"],
    ["uniform", "uniform"],
    ["duplicates", "all_equal", "dense"],
    ["empty", "clustered"],
    ["powers", "ends_at_max", "zero_and_max"],
    ["single_max"],
]


@pytest.mark.parametrize("names", SET_INPUTS, ids="+".join)
@pytest.mark.parametrize("builders", [("ef", "pef"), ("pef3", "ef_bytes"), ("pef_bytes", "pef")])
def test_set_operations_match_numpy(names, builders):
    arrays = [DATA[n] for n in names]
    seqs = [BUILDERS[builders[k % 2]](a) for k, a in enumerate(arrays)]
    for function, reference in ((quarn.intersect, np.intersect1d), (quarn.union, np.union1d)):
        got = function(*seqs)
        expected = functools.reduce(reference, arrays) if len(arrays) > 1 else np.unique(arrays[0])
        assert got.dtype == np.uint32 and got.tolist() == expected.tolist(), function.__name__


@pytest.mark.parametrize("short, long", [(30, 200_000), (5000, 200_000), (100_000, 150_000)])
def test_intersection_of_posting_lists(short, long):
    """Short against long (searched) and long against long (merged), with and
    without the lock, agree with NumPy."""
    docs = 10**6
    a = u32s(np.sort(RNG.choice(docs, short, replace=False)))
    b = u32s(np.sort(RNG.choice(docs, long, replace=False)))
    b = u32s(np.union1d(b, a[::3]))  # a third of the short list is common
    for x, y in ((EliasFano(a), PartitionedEliasFano(b)), (PartitionedEliasFano(a), EliasFano(b))):
        assert quarn.intersect(x, y).tolist() == np.intersect1d(a, b).tolist()
        assert quarn.intersect(y, x, y).tolist() == np.intersect1d(a, b).tolist()
        assert quarn.union(x, y).tolist() == np.union1d(a, b).tolist()


@pytest.mark.parametrize("span", [2**32, 200_000, 20_000], ids=["merged", "bitmap_few_hits", "bitmap_many_hits"])
def test_intersection_with_repeated_values(span):
    """Candidates filtered through a comparable sequence whose values repeat
    (across the four-value blocks and the 4096-value decode runs) keep each
    common value once, in order: merged when sparse, through a bitmap when
    dense."""
    rng = np.random.default_rng(7)
    distinct = np.unique(rng.integers(0, span, 9000, dtype=np.uint64))
    b = u32s(np.repeat(distinct, rng.integers(1, 4, len(distinct))))
    a = u32s(np.union1d(distinct[::2], rng.integers(0, span, 500, dtype=np.uint64)))
    for x, y in ((EliasFano(a), EliasFano(b)), (PartitionedEliasFano(a), PartitionedEliasFano(b, 5))):
        assert quarn.intersect(x, y).tolist() == np.intersect1d(a, b).tolist()
        assert quarn.intersect(y, x, y).tolist() == np.intersect1d(a, b).tolist()
        assert quarn.union(x, y).tolist() == np.union1d(a, b).tolist()


@pytest.mark.parametrize("a, b", [([5], [5, 5]), ([3, 4, 5], [3, 4, 5, 5, 5]), ([0, 2**31], [0, 2**31, 2**31])])
def test_intersection_meets_a_repeat_after_keeping_every_candidate(a, b):
    """Every candidate is kept before the other sequence repeats the last one
    (nothing may be written past the answer: a sanitized build checks)."""
    for cls in (EliasFano, PartitionedEliasFano):
        assert quarn.intersect(cls(a), cls(b)).tolist() == sorted(set(a)), cls.__name__


def dense(n, gap, start, seed):
    """n distinct values about gap apart from start (gap 1: every value), so
    that their sequences keep about log2(gap) low bits."""
    rng = np.random.default_rng(seed)
    values = start + (rng.integers(0, n * gap, n, dtype=np.uint64) if gap > 1 else np.arange(n, dtype=np.uint64))
    return u32s(np.unique(np.minimum(values, U32_MAX)))


@pytest.mark.parametrize("gaps", [(1, 2), (2, 3), (4, 4), (8, 2), (16, 32), (3, 3, 3)], ids=str)
@pytest.mark.parametrize("start", [0, 63, 64, 65, 2**32 - 2**18], ids=["zero", "63", "64", "65", "to_max"])
@pytest.mark.parametrize("builders", [("ef", "ef"), ("pef", "pef3"), ("ef_bytes", "pef_bytes")])
def test_dense_set_operations_match_numpy(gaps, start, builders):
    """Operands dense enough to be marked in bitmaps over their span (0 to 5
    low bits, blocks of 3 and 128, spans starting on and off a word edge and
    ending at 2^32 - 1) agree with NumPy, intersections also with a much
    longer third operand searched afterwards."""
    arrays = [dense(5000 + 700 * k, gap, start + 5 * k, seed=k) for k, gap in enumerate(gaps)]
    if start:
        arrays[0] = u32s(np.union1d(arrays[0], [start, U32_MAX if start > 2**31 else start + 64]))
    seqs = [BUILDERS[builders[k % 2]](a) for k, a in enumerate(arrays)]
    for x in (seqs, seqs[::-1]):
        assert quarn.intersect(*x).tolist() == functools.reduce(np.intersect1d, arrays).tolist()
        assert quarn.union(*x).tolist() == functools.reduce(np.union1d, arrays).tolist()
    longer = u32s(np.union1d(np.arange(start, start + 2**17, dtype=np.uint64)[::2], arrays[0][::5]))
    expected = functools.reduce(np.intersect1d, [*arrays, longer]).tolist()
    assert quarn.intersect(*seqs, BUILDERS[builders[0]](longer)).tolist() == expected


def test_dense_operands_with_parts_that_disagree_are_read_with_get():
    """A decoded sequence whose low parts are swapped (it reads 3, 2) joins a
    dense intersection and union through its values read with get."""
    data = EliasFano([2, 3]).to_bytes()
    swapped = EliasFano.from_bytes(with_word_at(data, 32, 0b01))
    every = u32s(np.arange(0, 1000))
    for other in (EliasFano(every), PartitionedEliasFano(every, 7)):
        assert quarn.intersect(swapped, other).tolist() == [2, 3]
        assert quarn.intersect(other, swapped, other).tolist() == [2, 3]
        assert quarn.union(other, swapped).tolist() == every.tolist()


LONG_LISTS = {
    "spread": lambda rng: rng.integers(0, 2**22, 60_000, dtype=np.uint64),
    "repeats": lambda rng: np.repeat(rng.integers(0, 2**22, 9_000, dtype=np.uint64), rng.integers(1, 12, 9_000)),
    "no_low_bits": lambda rng: rng.integers(0, 50_000, 60_000, dtype=np.uint64),
}


@pytest.mark.parametrize("kind", LONG_LISTS)
@pytest.mark.parametrize("build", [EliasFano, lambda a: PartitionedEliasFano(a, 1), lambda a: PartitionedEliasFano(a, 3),
                                   lambda a: PartitionedEliasFano(a, 128)], ids=["ef", "pef1", "pef3", "pef128"])
def test_short_against_long_searches_forward(kind, build):
    """Rising candidates searched in a sequence over 16 times longer (buckets
    of one value, of up to a dozen repeats, with no low bits; blocks of 1, 3
    and 128): each block's first value, the values just below and above it,
    and values past the last one."""
    rng = np.random.default_rng(len(kind))
    long = u32s(np.sort(LONG_LISTS[kind](rng)))
    seq = build(long)
    firsts = long[::3][::20].astype(np.int64)
    probes = np.concatenate([firsts, firsts - 1, firsts + 1, [0, 2**22, U32_MAX]])
    short = u32s(np.unique(np.clip(probes, 0, U32_MAX)))[: len(long) // 17]
    for s in (EliasFano(short), PartitionedEliasFano(short, 5)):
        assert quarn.intersect(s, seq).tolist() == np.intersect1d(short, long).tolist()
        assert quarn.intersect(seq, s, seq).tolist() == np.intersect1d(short, long).tolist()


def test_partitioned_in_keeps_python_equality():
    pef = PartitionedEliasFano([1, 2, 3, 2**32 - 1])
    assert 3 in pef and 4 not in pef and True in pef and 2.0 in pef and np.uint32(2) in pef
    assert -1 not in pef and 2**70 not in pef and "a" not in pef and None not in pef
    assert U32_MAX in pef


def with_word_at(data, offset, word):
    """data with the little-endian 64-bit word at offset replaced."""
    return data[:offset] + struct.pack("<Q", word) + data[offset + 8 :]


def test_decoded_sequences_whose_parts_disagree_answer_from_get():
    # EliasFano([2, 3]): l = 1, both values in bucket 1, low parts 0 and 1 in
    # the lower word (bytes 32..39). Swapped, the sequence reads 3, 2.
    data = EliasFano([2, 3]).to_bytes()
    assert data[32:40] == struct.pack("<Q", 0b10)
    ef = EliasFano.from_bytes(with_word_at(data, 32, 0b01))
    assert ef.to_numpy().tolist() == [3, 2] and ef.get_range(0, 2).tolist() == [3, 2]
    assert 2 not in ef and not ef.contains(2) and 3 in ef  # the scan stops at 3 >= 2
    assert ef.contains_many([2, 3, 4]).tolist() == [True, True, False]  # numpy.isin
    assert quarn.intersect(ef, EliasFano([2])).tolist() == [2] and quarn.union(ef).tolist() == [2, 3]
    # The same inside a block: local values 0, 6, 7 (l = 1) become 0, 7, 6.
    data = PartitionedEliasFano([10, 16, 17], 3).to_bytes()
    assert data[76:84] == struct.pack("<Q", 0b100)
    pef = PartitionedEliasFano.from_bytes(with_word_at(data, 76, 0b010))
    assert pef.to_numpy().tolist() == [10, 17, 16]
    assert 16 in pef and pef.contains(16) and pef.contains_many([16, 18]).tolist() == [True, False]


def test_decoded_high_part_past_the_universe_is_not_trusted():
    # EliasFano([0, 2**32 - 1]): l = 30, upper of 6 bits with bits 0 and 4 set
    # (data word at bytes 88..95). Moving bit 4 to bit 5, the last position,
    # gives value 1 the high part 4, which wraps: get reads 2**30 - 1.
    data = EliasFano([0, U32_MAX]).to_bytes()
    assert data[88:96] == struct.pack("<Q", 0x11)
    ef = EliasFano.from_bytes(with_word_at(data, 88, 0x21))
    a = ef.to_numpy()
    assert a.tolist() == [0, 2**30 - 1]
    probes = np.array([0, 1, 2**30 - 1, 2**30, 2**31, U32_MAX], dtype=np.int64)
    assert ef.searchsorted(probes).tolist() == np.searchsorted(a, probes).tolist()
    assert ef.contains_many(probes).tolist() == np.isin(probes, a).tolist()
    assert quarn.intersect(ef, EliasFano([2**30 - 1, 2**31])).tolist() == [2**30 - 1]


def test_decoded_sequence_with_missing_values_raises_like_get():
    # Block size 3 stored as 2: the blocks still add up to n, but index 4
    # falls beyond the last block.
    data = bytearray(PartitionedEliasFano([1, 2, 3, 4, 5], 3).to_bytes())
    data[12:16] = struct.pack("<I", 2)
    pef = PartitionedEliasFano.from_bytes(bytes(data))
    for call in (pef.to_numpy, lambda: pef.searchsorted([3]), lambda: pef.contains_many([3]),
                 lambda: pef.get_range(0, 5), lambda: quarn.union(pef), lambda: quarn.intersect(pef, pef)):
        with pytest.raises(IndexError, match=r"^invalid encoding: missing block base$"):
            call()
    assert pef.get_range(0, 3).tolist() == [1, 2, 4]  # as get reads them


ef, pef = EliasFano([1, 2]), PartitionedEliasFano([1, 2])
ERRORS = [
    (lambda s: s.searchsorted(1, side="middle"), ValueError, "search side must be 'left' or 'right' (got 'middle')"),
    (lambda s: s.searchsorted(1, None), TypeError, "argument 'side': search side must be str, not NoneType"),
    (lambda s: s.searchsorted(1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda s: s.searchsorted("12"), TypeError, "a str cannot be converted into a list of values"),
    (lambda s: s.searchsorted([1, 2.5]), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda s: s.searchsorted(np.array([1.5])), TypeError, None),
    (lambda s: s.contains_many([None]), TypeError, "'NoneType' object cannot be interpreted as an integer"),
    (lambda s: s.contains_many({1}), TypeError, "'set' object cannot be interpreted as an integer"),
    (lambda s: s.get_range(0.5, 1), TypeError, "argument 'start': 'float' object cannot be interpreted as an integer"),
    (lambda s: s.get_range(0, None), TypeError, "argument 'stop': 'NoneType' object cannot be interpreted as an integer"),
    (lambda s: s.contains(-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda s: s.contains("1"), TypeError, None),
    (lambda s: quarn.intersect(), TypeError, "intersect() takes at least 1 argument (0 given)"),
    (lambda s: quarn.union(), TypeError, "union() takes at least 1 argument (0 given)"),
    (lambda s: quarn.intersect(s, [1, 2]), TypeError,
     "intersect() argument 2 must be EliasFano, PartitionedEliasFano or (EliasFanoLists, list id), not list"),
    (lambda s: quarn.union(s, s, quarn.BitVector([True])), TypeError,
     "union() argument 3 must be EliasFano, PartitionedEliasFano or (EliasFanoLists, list id), not BitVector"),
    (lambda s: quarn.union(seqs=[s]), TypeError, None),
]


@pytest.mark.parametrize("seq", [ef, pef], ids=["ef", "pef"])
@pytest.mark.parametrize("call, exc, text", ERRORS)
def test_argument_errors(seq, call, exc, text):
    with pytest.raises(exc) as info:
        call(seq)
    assert text is None or str(info.value) == text


def test_set_operations_from_several_threads():
    """Large inputs run without the interpreter lock; concurrent calls on the
    same sequences all get the right answer."""
    a, b = u32s(np.arange(0, 600_000, 3)), u32s(np.arange(0, 600_000, 5))
    x, y = EliasFano(a), PartitionedEliasFano(b)
    expected_and, expected_or = np.intersect1d(a, b).tolist(), np.union1d(a, b).tolist()
    failures = []

    def work():
        for _ in range(3):
            if quarn.intersect(x, y).tolist() != expected_and or quarn.union(y, x).tolist() != expected_or:
                failures.append(1)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
