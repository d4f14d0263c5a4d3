"""EliasFanoLists against NumPy on random CSR data, its errors and its byte format."""

import functools

import numpy as np
import pytest

import quarn
from hostile import run_clean

MAX = 2**32 - 1


def random_csr(seed, m=60):
    """Lists of every awkward shape: empty, one value, duplicates, 2^32 - 1, long
    lists that cross 64-bit words and 512-bit blocks, dense and sparse."""
    rng = np.random.default_rng(seed)
    lists = []
    for _ in range(m):
        kind = rng.integers(0, 8)
        if kind == 0:
            values = np.empty(0, dtype=np.uint32)
        elif kind == 1:
            values = rng.integers(0, 2**32, size=1, dtype=np.uint64)
        elif kind == 2:
            values = rng.integers(0, 40, size=rng.integers(2, 30))  # dense, with duplicates
        elif kind == 3:
            values = np.concatenate([rng.integers(0, 2**32, size=rng.integers(1, 5), dtype=np.uint64), [MAX, MAX]])
        elif kind == 4:
            values = rng.integers(0, 2**32, size=rng.integers(500, 1300), dtype=np.uint64)  # sparse, long
        elif kind == 5:
            values = rng.integers(0, 3000, size=rng.integers(500, 1300))  # dense, long
        else:
            values = rng.integers(0, 2 ** int(rng.integers(1, 33)), size=rng.integers(1, 80), dtype=np.uint64)
        lists.append(np.sort(np.asarray(values, dtype=np.uint64)).astype(np.uint32))
    values = np.concatenate(lists) if lists else np.empty(0, dtype=np.uint32)
    offsets = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(np.int64)
    return lists, values, offsets


@pytest.fixture(scope="module", params=[1, 2, 3])
def csr(request):
    lists, values, offsets = random_csr(request.param)
    return lists, quarn.EliasFanoLists(values, offsets)


def probes(values):
    picked = [0, 1, MAX - 1, MAX]
    for v in values[:: max(1, len(values) // 20)]:
        picked += [int(v) - 1, int(v), int(v) + 1]
    return np.array(sorted({p for p in picked if 0 <= p <= MAX}), dtype=np.uint32)


def test_lists_read_back(csr):
    lists, efl = csr
    assert len(efl) == efl.len() == len(lists)
    assert efl.lengths().dtype == np.int64
    assert efl.lengths().tolist() == [len(x) for x in lists]
    for t, expected in enumerate(lists):
        got = efl[t]
        assert got.dtype == np.uint32 and np.array_equal(got, expected)
        for i in sorted({0, len(expected) // 2, len(expected) - 1}) if len(expected) else []:
            assert efl.get(t, i) == expected[i]
    assert np.array_equal(efl[-1], lists[-1])
    assert [x.tolist() for x in efl] == [x.tolist() for x in lists]


def test_searchsorted_and_contains_match_numpy(csr):
    lists, efl = csr
    for t, expected in enumerate(lists):
        vs = probes(expected)
        for side in ("left", "right"):
            want = np.searchsorted(expected, vs, side=side)
            assert efl.searchsorted(t, vs, side=side).tolist() == want.tolist()
            assert [efl.searchsorted(t, int(v), side) for v in vs[:12]] == want[:12].tolist()
        assert [efl.contains(t, int(v)) for v in vs] == np.isin(vs, expected).tolist()


@pytest.mark.parametrize("v, side, expected", [(-1, "left", 0), (-(2**70), "right", 0), (2**32, "left", 3),
                                               (2**70, "right", 3), (np.int64(7), "right", 2), (True, "left", 0)])
def test_searchsorted_of_integers_outside_the_values(v, side, expected):
    assert quarn.EliasFanoLists([5, 7, MAX], [0, 3]).searchsorted(0, v, side) == expected


@pytest.mark.parametrize("side", ["left", "right"])
def test_searchsorted_of_arrays_outside_the_values_answers_as_numpy(side):
    vs = np.array([-(2**40), -1, 0, 5, 7, MAX, 2**32, 2**62], dtype=np.int64)
    got = quarn.EliasFanoLists([5, 7, MAX], [0, 3]).searchsorted(0, vs, side)
    assert got.dtype == np.int64
    assert got.tolist() == np.searchsorted(np.array([5, 7, MAX], dtype=np.int64), vs, side=side).tolist()


def test_set_operations_match_numpy(csr):
    lists, efl = csr
    rng = np.random.default_rng(7)
    for _ in range(40):
        ids = rng.integers(0, len(lists), size=rng.integers(1, 4)).tolist()
        inter = functools.reduce(np.intersect1d, [lists[t] for t in ids])
        union = functools.reduce(np.union1d, [lists[t] for t in ids])
        got_inter, got_union = efl.intersect(ids), efl.union(np.array(ids))
        assert got_inter.dtype == got_union.dtype == np.uint32
        assert got_inter.tolist() == np.unique(inter).tolist()
        assert got_union.tolist() == np.unique(union).tolist()


def test_intersect_of_a_short_list_with_a_long_one():
    long = np.arange(0, 200000, 3, dtype=np.uint32)
    short = np.array([0, 2, 3, 299997, 299999], dtype=np.uint32)
    efl = quarn.EliasFanoLists.from_lists([long, short])
    assert efl.intersect([1, 0]).tolist() == [0, 3]
    assert efl.union([1]).tolist() == short.tolist()


def test_no_ids():
    efl = quarn.EliasFanoLists([1, 2], [0, 2])
    assert efl.intersect([]).tolist() == [] and efl.union([]).tolist() == []


def test_from_lists_equals_csr(csr):
    lists, efl = csr
    again = quarn.EliasFanoLists.from_lists(x.tolist() if k % 2 else x for k, x in enumerate(lists))
    assert again.to_bytes() == efl.to_bytes()


def test_bytes_round_trip(csr):
    lists, efl = csr
    data = efl.to_bytes()
    again = quarn.EliasFanoLists.from_bytes(data)
    assert again.to_bytes() == data
    assert [x.tolist() for x in again] == [x.tolist() for x in lists]


@pytest.mark.parametrize(
    "values, offsets, lists",
    [
        ([], [0], []),
        ([], [0, 0, 0], [[], []]),
        ([7], [0, 1], [[7]]),
        ([0, 0, MAX, MAX], [0, 2, 4], [[0, 0], [MAX, MAX]]),
        ([MAX], [0, 0, 1, 1], [[], [MAX], []]),
        (np.arange(1000, dtype=np.uint32), [0, 1000], [list(range(1000))]),
    ],
)
def test_edge_shapes(values, offsets, lists):
    efl = quarn.EliasFanoLists(values, offsets)
    assert [x.tolist() for x in efl] == lists
    assert [x.tolist() for x in quarn.EliasFanoLists.from_bytes(efl.to_bytes())] == lists
    assert repr(efl) == f"EliasFanoLists(len={len(lists)})"


def test_exact_bytes_of_a_small_structure():
    # List 0 = [5] (l = 3: 101 low, 1 upper bit), list 1 empty.
    data = quarn.EliasFanoLists([5], [0, 1, 1]).to_bytes()
    le = lambda v, k=8: v.to_bytes(k, "little")
    # Directories of the section starts 0, 1, 1 and the low-bit starts 0, 3, 3.
    sections_dir = le(3) + le(0, 4) + le(4) + le(0b1101)  # l = 0: bit i + v_i set
    starts_dir = le(3) + le(0, 4) + le(6) + le(0b110001)
    assert data == b"QUAREFL1" + le(2) + le(1) + sections_dir + starts_dir + le(1) + le(1) + le(3) + le(5)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: quarn.EliasFanoLists([1], []), ValueError, "offsets must hold at least one entry (0)"),
        (lambda: quarn.EliasFanoLists([1], [1, 1]), ValueError, "offsets must start at 0, not 1"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2, 1, 2]), ValueError,
         "offsets must not decrease: found 2 before 1 at index 2"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 1]), ValueError, "offsets must end at len(values) = 2, not 1"),
        (lambda: quarn.EliasFanoLists([1, 2, 9, 4], [0, 2, 4]), ValueError,
         "list 1 must be sorted: found 9 before 4 at index 1"),
        (lambda: quarn.EliasFanoLists.from_lists([[1], [3, 2]]), ValueError,
         "list 1 must be sorted: found 3 before 2 at index 1"),
        (lambda: quarn.EliasFanoLists([1], [0, -1]), OverflowError, "negative value -1 at index 1"),
        (lambda: quarn.EliasFanoLists([-1], [0, 1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: quarn.EliasFanoLists.from_lists([[1], 5]), TypeError, "'int' object is not an instance of 'Sequence'"),
        (lambda: quarn.EliasFanoLists.from_lists(5), TypeError, "'int' object is not iterable"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).get(1, 0), IndexError, "index out of bounds: 1"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).get(0, 2), IndexError, "index out of bounds: 2"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2])[1], IndexError, "index out of range"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2])[-2], IndexError, "index out of range"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).searchsorted(1, 0), IndexError, "index out of bounds: 1"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).contains(3, 0), IndexError, "index out of bounds: 3"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).intersect([0, 5]), IndexError, "index out of bounds: 5"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).union([-1]), OverflowError, "negative value -1 at index 0"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).searchsorted(0, 1, "middle"), ValueError,
         "search side must be 'left' or 'right' (got 'middle')"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).searchsorted(0, 1, side=1), TypeError,
         "argument 'side': search side must be str, not int"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).searchsorted(0, 1.5), TypeError, None),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).contains(0, MAX + 1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: quarn.EliasFanoLists([1, 2], [0, 2]).get(-1, 0), OverflowError, None),
        (lambda: quarn.EliasFanoLists([1]), TypeError,
         "EliasFanoLists.__new__() missing 1 required positional argument: 'offsets'"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


def test_from_bytes_refusals():
    good = quarn.EliasFanoLists([1, 2, 3, 10], [0, 2, 4]).to_bytes()
    cases = [
        (b"", "unexpected end of input"),
        (b"QUAREF01" + good[8:], "bad magic for EliasFanoLists"),
        (good[:8], "unexpected end of input"),
        (good + b"\0", "trailing bytes after EliasFanoLists"),
        (good[:-1], "unexpected end of input"),
        (good[:8] + (3).to_bytes(8, "little") + good[16:], "EliasFanoLists directories do not hold 3 lists"),
        (good[:16] + (5).to_bytes(8, "little") + good[24:], "EliasFanoLists upper bits do not hold exactly its 5 values"),
    ]
    for data, text in cases:
        with pytest.raises(ValueError) as info:
            quarn.EliasFanoLists.from_bytes(data)
        assert str(info.value) == "invalid encoding: " + text


def test_corrupted_encodings_raise_or_answer_consistently():
    # Every truncation and many single-byte changes, in a child process so that
    # a crash fails the test: each either raises ValueError or gives lists that
    # read back, search and round-trip without fault.
    out = run_clean(
        """
        import numpy as np, quarn
        rng = np.random.default_rng(5)
        lists = [np.sort(rng.integers(0, 2**int(rng.integers(1, 33)), size=int(rng.integers(0, 40)), dtype=np.uint64)
                         ).astype(np.uint32) for _ in range(12)]
        good = quarn.EliasFanoLists.from_lists(lists).to_bytes()
        candidates = [good[:k] for k in range(len(good))]
        for _ in range(3000):
            b = bytearray(good)
            for _ in range(int(rng.integers(1, 3))):
                b[int(rng.integers(0, len(b)))] = int(rng.integers(0, 256))
            candidates.append(bytes(b))
        accepted = 0
        for data in candidates:
            try:
                efl = quarn.EliasFanoLists.from_bytes(data)
            except ValueError as e:
                assert str(e).startswith('invalid encoding: '), e
                continue
            accepted += 1
            assert efl.to_bytes() == data
            for t in range(len(efl)):
                x = efl[t]
                assert np.all(x[1:] >= x[:-1]) and len(x) == efl.lengths()[t]
                for v in (0, 7, 2**32 - 1):
                    assert efl.searchsorted(t, v) == np.searchsorted(x, v)
                    assert efl.contains(t, v) == (v in x.tolist())
                if len(x):
                    assert efl.get(t, len(x) - 1) == x[-1]
            if len(efl):
                efl.intersect(range(len(efl)))
                efl.union(range(len(efl)))
        print(accepted > 0)
        """
    )
    assert out == "True\n"


def test_one_huge_list_among_thousands_of_tiny_ones():
    # The directory of section starts then has one gap of thousands of unset
    # bits between two samples; its select must still find every start.
    rng = np.random.default_rng(11)
    tiny = [np.array([v], dtype=np.uint32) for v in rng.integers(0, 2**32, size=5000, dtype=np.uint64)]
    huge = np.sort(rng.integers(0, 2**32, size=1_000_000, dtype=np.uint64)).astype(np.uint32)
    lists = tiny[:2500] + [huge] + tiny[2500:]
    efl = quarn.EliasFanoLists.from_lists(lists)
    assert efl.lengths().tolist() == [len(x) for x in lists]
    for t in [*range(2480, 2530), 0, 4999, 5000]:
        assert np.array_equal(efl[t], lists[t]), t
        assert efl.get(t, len(lists[t]) - 1) == lists[t][-1]
    assert efl.searchsorted(2500, huge[123456]) == np.searchsorted(huge, huge[123456])
    assert efl.intersect([2500, 2501]).tolist() == np.intersect1d(huge, lists[2501]).tolist()


def every_get_matches(efl, lists):
    for t, expected in enumerate(lists):
        got = [efl.get(t, i) for i in range(len(expected))]
        assert got == expected.tolist(), t
        with pytest.raises(IndexError):
            efl.get(t, len(expected))


def mixed_lengths(seed, m):
    """Mostly lists of one to three values, some of tens, a few of hundreds to
    thousands; values below 2^20 or over the whole range."""
    rng = np.random.default_rng(seed)
    lists = []
    for kind in rng.choice(3, size=m, p=[0.7, 0.25, 0.05]):
        n = int(rng.integers(1, 4) if kind == 0 else rng.integers(10, 60) if kind == 1 else rng.integers(200, 2000))
        top = 2**32 if rng.integers(0, 2) else 2**20
        lists.append(np.sort(rng.integers(0, top, size=n, dtype=np.uint64)).astype(np.uint32))
    return lists


@pytest.mark.parametrize("seed", [4, 5])
def test_get_of_every_value_matches_the_lists(seed):
    lists = mixed_lengths(seed, 3000)
    efl = quarn.EliasFanoLists.from_lists(lists)
    every_get_matches(efl, lists)
    assert efl.lengths().tolist() == [len(x) for x in lists]
    every_get_matches(quarn.EliasFanoLists.from_bytes(efl.to_bytes()), lists)


@pytest.mark.parametrize("shift", [0, 1, 40, 63])
@pytest.mark.parametrize("bits", [64, 128, 192, 256, 320])
def test_get_of_sections_of_whole_words(shift, bits):
    # n copies of v < n take no low bits, so their section is n + v bits; shift
    # lists of a single 0 (one bit each) place it at every offset in a word.
    n = bits * 5 // 8
    middle = np.full(n, bits - n, dtype=np.uint32)
    lists = [np.zeros(1, dtype=np.uint32)] * shift + [middle, np.array([7, MAX], dtype=np.uint32)]
    efl = quarn.EliasFanoLists.from_lists(lists)
    every_get_matches(efl, lists)
    every_get_matches(quarn.EliasFanoLists.from_bytes(efl.to_bytes()), lists)


@pytest.mark.parametrize("n", [60, 150, 300])
@pytest.mark.parametrize("before", [1504, 1531, 1535])
def test_get_around_one_longer_list_among_single_values(n, before):
    # Among single values, a list of n values leaves a gap in the directory of
    # section starts: about 190, 340 and 620 bits for these n, placed at the
    # first, a middle and the last of a block of 32 starts.
    rng = np.random.default_rng(n + before)
    single = [np.array([v], dtype=np.uint32) for v in rng.integers(0, 2**32, size=3000, dtype=np.uint64)]
    longer = np.sort(rng.integers(0, 2**32, size=n, dtype=np.uint64)).astype(np.uint32)
    lists = single[:before] + [longer] + single[before:]
    efl = quarn.EliasFanoLists.from_lists(lists)
    every_get_matches(efl, lists)
    assert efl.lengths().tolist() == [len(x) for x in lists]
    every_get_matches(quarn.EliasFanoLists.from_bytes(efl.to_bytes()), lists)
