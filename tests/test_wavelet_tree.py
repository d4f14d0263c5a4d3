"""WaveletTree: construction, queries, conversions and out-of-range behaviour,
checked against a plain-Python wavelet tree that follows the same descent
rules (ranges recomputed on the fly, so a huge alphabet costs nothing)."""

import ctypes
import random

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hostile import run_clean

import quarn
from quarn import WaveletTree

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
RANGE_TEXT = "out of range integral type conversion attempted"


def interpreter_error(func, restype, value):
    """(type, text) of the exception the interpreter's own C conversion raises for value."""
    f = getattr(ctypes.pythonapi, func)
    f.argtypes, f.restype = [ctypes.py_object], restype
    try:
        f(value)
    except Exception as exc:  # noqa: BLE001 - we want whatever the interpreter raised
        return type(exc), str(exc)
    raise AssertionError(f"{func}({value!r}) did not raise")


# ---------------------------------------------------------------- model


class Model:
    """A wavelet tree over [0, sigma) simulated level by level.

    Each internal node of range [lo, hi) splits at mid = lo + (hi - lo) // 2
    and holds one bit per symbol reaching it (1: symbol >= mid, go right).
    Bit vector primitives: get is False past the end, rank1 clamps, rank0 is
    i - rank1 without clamping, select0/select1 give None when too few bits.
    A query symbol no stored symbol can equal (>= sigma; not 0 when sigma
    <= 1) counts 0 and is never found, and select stops at the end.
    """

    def __init__(self, data, sigma):
        self.data = [int(v) for v in data]
        self.sigma = sigma

    @staticmethod
    def _rank1(bits, i):
        return sum(bits[: min(i, len(bits))])

    @staticmethod
    def _select(bits, bit, k):
        seen = 0
        for pos, b in enumerate(bits):
            if b == bit:
                if seen == k:
                    return pos
                seen += 1
        return None

    @staticmethod
    def _split(seq, mid):
        bits = [v >= mid for v in seq]
        return bits, [v for v in seq if v < mid], [v for v in seq if v >= mid]

    def access(self, i):
        lo, hi, seq = 0, self.sigma, self.data
        while lo + 1 < hi:
            mid = lo + (hi - lo) // 2
            bits, left, right = self._split(seq, mid)
            if i < len(bits) and bits[i]:
                i, lo, seq = self._rank1(bits, i), mid, right
            else:
                i, hi, seq = i - self._rank1(bits, i), mid, left
        return lo

    def in_alphabet(self, symbol):
        return symbol < max(self.sigma, 1)

    def rank(self, symbol, i):
        if not self.in_alphabet(symbol):
            return 0
        lo, hi, seq = 0, self.sigma, self.data
        if lo + 1 >= hi:
            return i
        while True:
            mid = lo + (hi - lo) // 2
            bits, left, right = self._split(seq, mid)
            r = self._rank1(bits, i)
            if symbol < mid:
                i, hi, seq = i - r, mid, left
            else:
                i, lo, seq = r, mid, right
            if lo + 1 >= hi:
                return i

    def select(self, symbol, k):
        if not self.in_alphabet(symbol) or k >= len(self.data):
            return None

        def rec(lo, hi, seq):
            if lo + 1 >= hi:
                return k if lo == symbol else None
            mid = lo + (hi - lo) // 2
            bits, left, right = self._split(seq, mid)
            if symbol < mid:
                p = rec(lo, mid, left)
                return None if p is None else self._select(bits, False, p)
            p = rec(mid, hi, right)
            return None if p is None else self._select(bits, True, p)

        return rec(0, self.sigma, self.data)


def check_against_model(data, sigma, rng):
    wt, model = WaveletTree(data, sigma), Model(data, sigma)
    n = len(data)
    assert len(wt) == n and repr(wt) == f"WaveletTree(len={n})"

    positions = sorted({*range(min(n, 40) + 3), *rng.sample(range(n + 3), min(n + 3, 20)), n, n + 1, n + 100,
                        2**63, U64_MAX})
    for i in positions:
        assert wt.access(i) == model.access(i), ("access", i)
    if n:
        assert [wt[i] for i in range(n)] == [model.access(i) for i in range(n)]

    hi_sym = max(sigma - 1, 0)
    symbols = {0, 1, hi_sym, hi_sym // 2, min(sigma, U32_MAX), U32_MAX, *data[:30]}
    symbols |= {rng.randrange(max(sigma, 1)) for _ in range(3)}
    for s in sorted(symbols):
        for i in {0, 1, n // 2, n, n + 1, n + 37, rng.randrange(n + 1), U64_MAX}:
            assert wt.rank(s, i) == model.rank(s, i), ("rank", s, i)
        count = sum(1 for v in data if min(v, hi_sym) == s) if sigma >= 2 else n
        for k in {0, 1, count // 2, max(count - 1, 0), count, count + 1, U64_MAX}:
            assert wt.select(s, k) == model.select(s, k), ("select", s, k)


def random_data(sigma, n, rng):
    """Symbols from a few distinct values (so counts are interesting), the
    alphabet's edges, and values at or above sigma when those exist."""
    top = max(sigma, 1)
    pool = [0, top - 1, top // 2, *(rng.randrange(top) for _ in range(6))]
    if sigma < U32_MAX:
        pool += [sigma, U32_MAX, rng.randrange(sigma, U32_MAX + 1)]
    else:
        pool.append(U32_MAX)  # the one value >= 2**32 - 1
    return [rng.choice(pool) for _ in range(n)]


# ---------------------------------------------------------------- the model itself


def test_model_reproduces_the_documented_results():
    m = Model([3, 1, 2, 0, 3, 0, 1, 2], 4)
    assert (m.access(0), m.rank(3, 8), m.select(3, 0), m.select(3, 1), m.select(3, 2), m.rank(0, 4)) == \
        (3, 2, 0, 4, None, 1)
    assert Model([1, 1, 0], 2).rank(0, 10) == 8 and Model([1, 1, 0], 2).rank(1, 10) == 2


# ---------------------------------------------------------------- examples

DOC_DATA = [3, 1, 2, 0, 3, 0, 1, 2]


@pytest.fixture
def doc_tree():
    return WaveletTree(DOC_DATA, sigma=4)


def test_docstring_example(doc_tree):
    wt = doc_tree
    assert (wt.access(0), wt.rank(3, 8), wt.select(3, 0)) == (3, 2, 0)
    assert (wt.select(3, 1), wt.select(3, 2), wt.rank(0, 4)) == (4, None, 1)
    assert len(wt) == 8 and repr(wt) == "WaveletTree(len=8)" == str(wt)
    assert [wt.access(i) for i in range(8)] == DOC_DATA
    assert [wt.rank(s, 8) for s in range(4)] == [2, 2, 2, 2]
    assert [[wt.select(s, k) for k in range(2)] for s in range(4)] == [[3, 5], [1, 6], [2, 7], [0, 4]]


def test_keyword_arguments(doc_tree):
    wt = doc_tree
    assert wt.rank(symbol=1, i=2) == wt.rank(1, i=2) == 1
    assert wt.select(k=1, symbol=0) == 5
    assert wt.access(i=7) == 2
    assert list(WaveletTree(sigma=4, data=DOC_DATA)) == DOC_DATA


def test_integer_like_arguments(doc_tree):
    wt = doc_tree
    assert wt.rank(np.uint32(3), np.int64(8)) == 2
    assert wt.rank(True, True) == wt.rank(1, 1) == 0
    assert wt.select(np.int8(3), np.uint64(1)) == 4
    assert wt[np.int64(-1)] == 2 and wt[True] == 1
    assert list(WaveletTree([np.int64(3), True, np.uint8(2)], np.uint16(4))) == [3, 1, 2]


def test_getitem_normalises_negative_keys(doc_tree):
    wt = doc_tree
    assert [wt[i] for i in range(-8, 0)] == DOC_DATA
    for key in (8, -9, 100, -(2**63), 2**63 - 1):
        with pytest.raises(IndexError) as info:
            wt[key]
        assert str(info.value) == "index out of range"
    with pytest.raises(IndexError, match="^index out of range$"):
        WaveletTree([], 4)[0]


def test_iteration_and_membership_go_through_indexing(doc_tree):
    wt = doc_tree
    assert list(wt) == DOC_DATA and list(iter(wt)) == DOC_DATA
    assert 3 in wt and 0 in wt and 7 not in wt and "x" not in wt
    assert list(WaveletTree([], 3)) == [] and 0 not in WaveletTree([], 3)
    assert list(WaveletTree([9, 1], 4)) == [3, 1]


def test_values_at_or_above_sigma_read_back_as_the_last_symbol():
    wt = WaveletTree([9, 1], 4)
    assert (wt.access(0), wt.rank(3, 2), wt.rank(9, 2), wt.select(3, 0), wt.select(9, 0)) == (3, 1, 0, 0, None)
    wt = WaveletTree([U32_MAX, 5, 4, 3], 5)
    assert list(wt) == [4, 4, 4, 3]
    assert (wt.rank(4, 4), wt.rank(U32_MAX, 4), wt.rank(100, 4), wt.rank(5, 4)) == (3, 0, 0, 0)


@pytest.mark.parametrize("data, sigma, symbols", [
    ([1, 2, 3, 2], 4, [4, 9, U32_MAX]),
    (DOC_DATA, 4, [4, 7, U32_MAX]),
    ([U32_MAX, 0, 7], 5, [5, 6, U32_MAX]),
    ([5, 7, 0], 1, [1, 5, U32_MAX]),  # every symbol is stored as 0
    ([5, 7, 0], 0, [1, 5, U32_MAX]),
    ([], 3, [3, U32_MAX]),
])
def test_symbols_no_stored_symbol_equals_are_never_counted(data, sigma, symbols):
    """rank 0 (past the end too), select None and no count, in the single
    and the batch forms alike."""
    wt = WaveletTree(data, sigma)
    n = len(data)
    positions = np.array([0, 1, n, n + 1, n + 100, U64_MAX], np.uint64)
    for s in symbols:
        assert [wt.rank(s, int(i)) for i in positions] == [0] * len(positions)
        assert wt.rank_many(s, positions).tolist() == [0] * len(positions)
        assert wt.rank_many(np.full(len(positions), s, np.uint32), positions).tolist() == [0] * len(positions)
        assert [wt.select(s, int(k)) for k in positions] == [None] * len(positions)
        assert wt.select_many(s, positions).tolist() == [-1] * len(positions)
        assert wt.select_many(np.full(len(positions), s, np.uint32), positions).tolist() == [-1] * len(positions)
        assert wt.range_count(0, n + 5, s, s + 1) == 0


def test_the_reported_contradiction_is_mended():
    wt = WaveletTree([1, 2, 3, 2], sigma=4)
    assert (wt.rank(9, 4), wt.select(9, 0), wt.range_count(0, 4, 9, 10)) == (0, None, 0)
    wt = WaveletTree([0, 0, 0], sigma=1)
    assert (wt.select(0, 2), wt.select(0, 3), wt.select(0, 100)) == (2, None, None)
    assert wt.select_many(0, [2, 3, 100]).tolist() == [2, -1, -1]
    assert WaveletTree([0, 0, 0], sigma=2).select(0, 100) is None


def test_rank_past_the_end_keeps_the_excess_on_left_steps_only():
    wt = WaveletTree([1, 1, 0], 2)
    assert (wt.rank(0, 10), wt.rank(1, 10), wt.rank(5, 10)) == (8, 2, 0)
    wt = WaveletTree(DOC_DATA, 4)
    assert [wt.rank(s, 100) for s in range(5)] == [2 + 92, 2, 2, 2, 0]
    assert wt.rank(0, U64_MAX) == 2 + U64_MAX - 8
    assert WaveletTree([], 5).rank(0, 7) == 7 and WaveletTree([], 5).rank(2, 7) == 0


@pytest.mark.parametrize("sigma", [0, 1, 2, 4, 5, U32_MAX])
def test_access_past_the_end_is_zero(sigma):
    wt = WaveletTree([U32_MAX, 3, 2], sigma)
    assert [wt.access(i) for i in (3, 4, 1000, 2**63, U64_MAX)] == [0] * 5


@pytest.mark.parametrize("sigma", [0, 1])
def test_sigma_below_two_is_a_single_leaf(sigma):
    wt = WaveletTree([5, 7, 0], sigma)
    assert len(wt) == 3 and list(wt) == [0, 0, 0]
    assert [wt.access(i) for i in (0, 2, 3, U64_MAX)] == [0] * 4
    assert [wt.rank(0, i) for i in (0, 2, 3, 10, U64_MAX)] == [0, 2, 3, 10, U64_MAX]
    for s in (1, 5, U32_MAX):
        assert [wt.rank(s, i) for i in (0, 2, 3, 10, U64_MAX)] == [0] * 5
    assert [wt.select(0, k) for k in (0, 2, 3, 10, U64_MAX)] == [0, 2, None, None, None]
    assert wt.select(1, 0) is None and wt.select(5, 0) is None
    empty = WaveletTree([], sigma)
    assert (empty.rank(0, 4), empty.rank(3, 4), empty.select(0, 0), empty.access(0)) == (4, 0, None, 0)


def test_sigma_five_splits_two_and_three():
    # [0, 5) -> [0, 2) + [2, 5); [2, 5) -> [2, 3) + [3, 5).  A symbol 2 goes
    # right, then left: past the end its rank loses the excess at the root.
    wt = WaveletTree([4, 2, 1, 3, 0, 2], 5)
    assert list(wt) == [4, 2, 1, 3, 0, 2]
    assert [wt.rank(s, 6) for s in range(5)] == [1, 1, 2, 1, 1]
    assert [wt.rank(s, 9) for s in range(5)] == [4, 1, 2, 1, 1]
    assert [wt.select(s, 0) for s in range(5)] == [4, 2, 1, 3, 0]
    assert [wt.select(2, k) for k in range(3)] == [1, 5, None]


@pytest.mark.parametrize("sigma", [2, 3, 4, 5, 256, U32_MAX])
def test_empty_sequence(sigma):
    wt = WaveletTree([], sigma)
    assert len(wt) == 0 and repr(wt) == "WaveletTree(len=0)" and list(wt) == []
    for s in (0, 1, sigma - 1, sigma, U32_MAX):
        assert wt.rank(s, 0) == 0 and wt.select(s, 0) is None
    assert wt.access(0) == 0


def test_the_tree_is_a_copy():
    data = [3, 1, 2]
    arr = np.array(data, dtype=np.uint32)
    wt_list, wt_arr = WaveletTree(data, 4), WaveletTree(arr, 4)
    data[0], arr[0] = 0, 0
    del data[:]
    assert list(wt_list) == list(wt_arr) == [3, 1, 2]


# ---------------------------------------------------------------- NumPy inputs


def test_uint32_arrays_in_view_order():
    rng = np.random.default_rng(7)
    base = rng.integers(0, 50, size=301, dtype=np.uint32)
    readonly = base.copy()
    readonly.flags.writeable = False
    for arr in (base, base[::-1], base[::2], base[::-3], base[5:6], readonly, base[:0]):
        wt = WaveletTree(arr, 40)
        assert list(wt) == [min(int(v), 39) for v in arr]
        assert wt.rank(39, len(arr)) == int(np.count_nonzero(arr >= 39))


def test_other_dtypes_take_the_sequence_path():
    expected = list(WaveletTree(np.array([3, 1], dtype=np.uint32), 4))
    for arr in (np.array([3, 1]), np.array([3, 1], dtype=np.int64), np.array([3, 1], dtype=">u4"),
                np.array([3, 1], dtype=np.uint8), np.array([3, 1], dtype=np.uint64)):
        assert list(WaveletTree(arr, 4)) == expected == [3, 1]
    masked = np.ma.masked_array(np.array([3, 1, 2], dtype=np.uint32), mask=[False, True, False])
    assert list(WaveletTree(masked, 4)) == [3, 1, 2]


@pytest.mark.parametrize(
    "arr, exc, text",
    [
        (np.array([-1], dtype=np.int64), OverflowError, RANGE_TEXT),
        (np.array([1, 2**32], dtype=np.int64), OverflowError, RANGE_TEXT),
        (np.array([2**32], dtype=np.uint64), OverflowError, RANGE_TEXT),
        (np.array([2**63], dtype=np.uint64), *interpreter_error("PyLong_AsLong", ctypes.c_long, np.uint64(2**63))),
        (np.array([1.0]), *interpreter_error("PyLong_AsLong", ctypes.c_long, np.float64(1.0))),
        (np.zeros((2, 3), dtype=np.uint32),
         *interpreter_error("PyLong_AsLong", ctypes.c_long, np.zeros(3, dtype=np.uint32))),
        (np.zeros((2, 1), dtype=np.uint32),
         *interpreter_error("PyLong_AsLong", ctypes.c_long, np.zeros(1, dtype=np.uint32))),
    ],
    ids=["int64 -1", "int64 2**32", "uint64 2**32", "uint64 2**63", "float64", "2-D", "2-D column"],
)
def test_array_conversion_errors(arr, exc, text):
    with pytest.raises(exc) as info:
        WaveletTree(arr, 4)
    assert type(info.value) is exc and str(info.value) == text


# ---------------------------------------------------------------- conversion errors

STR_TEXT = interpreter_error("PyLong_AsLong", ctypes.c_long, "4")[1]
FLOAT_INDEX_TEXT = interpreter_error("PyNumber_Index", ctypes.py_object, 1.5)[1]
LONG_OVERFLOW = interpreter_error("PyLong_AsLong", ctypes.c_long, 2**64)
ULL_NEGATIVE = interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, -1)
ULL_TOO_BIG = interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, 2**64)
WT = WaveletTree(DOC_DATA, 4)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # sigma is converted before data, so its error wins
        (lambda: WaveletTree([1], -1), OverflowError, RANGE_TEXT),
        (lambda: WaveletTree("abc", -1), OverflowError, RANGE_TEXT),
        (lambda: WaveletTree(5, 2**32), OverflowError, RANGE_TEXT),
        (lambda: WaveletTree(None, 2**64), *LONG_OVERFLOW),
        (lambda: WaveletTree("abc", "4"), TypeError, f"argument 'sigma': {STR_TEXT}"),
        (lambda: WaveletTree([1], 4.0), TypeError,
         f"argument 'sigma': {interpreter_error('PyLong_AsLong', ctypes.c_long, 4.0)[1]}"),
        (lambda: WaveletTree(5, 4), TypeError, "'int' object is not an instance of 'Sequence'"),
        (lambda: WaveletTree(None, 4), TypeError, "'None' is not an instance of 'Sequence'"),
        (lambda: WaveletTree((x for x in [1]), 4), TypeError, "'generator' object is not an instance of 'Sequence'"),
        # data items
        (lambda: WaveletTree([1, -1], 4), OverflowError, RANGE_TEXT),
        (lambda: WaveletTree([2**32], 4), OverflowError, RANGE_TEXT),
        (lambda: WaveletTree([2**63 - 1], 4), OverflowError, RANGE_TEXT),
        (lambda: WaveletTree([2**63], 4), *interpreter_error("PyLong_AsLong", ctypes.c_long, 2**63)),
        (lambda: WaveletTree([-(2**100)], 4), *interpreter_error("PyLong_AsLong", ctypes.c_long, -(2**100))),
        (lambda: WaveletTree([1, 2.0], 4), *interpreter_error("PyLong_AsLong", ctypes.c_long, 2.0)),
        (lambda: WaveletTree([1, "2"], 4), TypeError, STR_TEXT),
        # queries
        (lambda: WT.rank(-1, 2), OverflowError, RANGE_TEXT),
        (lambda: WT.rank(2**32, 2), OverflowError, RANGE_TEXT),
        (lambda: WT.select(-1, 0), OverflowError, RANGE_TEXT),
        (lambda: WT.rank(2**64, 0), *LONG_OVERFLOW),
        (lambda: WT.rank(1, -1), *ULL_NEGATIVE),
        (lambda: WT.rank(1, 2**64), *ULL_TOO_BIG),
        (lambda: WT.select(1, -1), *ULL_NEGATIVE),
        (lambda: WT.access(-1), *ULL_NEGATIVE),
        (lambda: WT.access(2**100), *interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, 2**100)),
        (lambda: WT.rank("1", 2), TypeError, f"argument 'symbol': {STR_TEXT}"),
        (lambda: WT.rank(1, 1.5), TypeError, f"argument 'i': {FLOAT_INDEX_TEXT}"),
        (lambda: WT.select(1, 1.5), TypeError, f"argument 'k': {FLOAT_INDEX_TEXT}"),
        (lambda: WT.rank("x", -1), TypeError, f"argument 'symbol': {STR_TEXT}"),  # symbol before i
        (lambda: WT.access(None), TypeError,
         f"argument 'i': {interpreter_error('PyNumber_Index', ctypes.py_object, None)[1]}"),
        (lambda: WT[1:3:0], ValueError, "slice step cannot be zero"),
        (lambda: WT["1":3], TypeError, "slice indices must be integers or None or have an __index__ method"),
        (lambda: WT[2**63], *interpreter_error("PyLong_AsLong", ctypes.c_long, 2**63)),
    ],
)
def test_conversion_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text


def test_text_is_refused():
    for data in ("abc", ""):
        with pytest.raises(TypeError) as info:
            WaveletTree(data, 4)
        assert "Sequence" not in str(info.value) and not str(info.value).startswith("argument")


def test_other_sequences_are_read_item_by_item():
    assert list(WaveletTree(bytes([1, 2]), 4)) == [1, 2]
    assert list(WaveletTree((3, 0), 4)) == [3, 0]
    assert list(WaveletTree(range(6), 4)) == [0, 1, 2, 3, 3, 3]
    assert list(WaveletTree([U32_MAX, 0], U32_MAX)) == [U32_MAX - 1, 0]


# ---------------------------------------------------------------- differential

SIGMAS = [0, 1, 2, 3, 4, 5, 7, 8, 16, 17, 255, 256, 1000, 65536, 2**31, U32_MAX]


@pytest.mark.parametrize("sigma", SIGMAS)
@pytest.mark.parametrize("n", [0, 1, 5, 64, 200])
def test_matches_model_on_random_sequences(sigma, n):
    rng = random.Random(sigma * 1009 + n)
    check_against_model(random_data(sigma, n, rng), sigma, rng)


@given(
    sigma=st.one_of(st.integers(0, 20), st.sampled_from([255, 256, 2**16 + 1, 2**31 + 3, U32_MAX])),
    data=st.lists(st.integers(0, 40) | st.sampled_from([U32_MAX, 2**31]), max_size=40),
    queries=st.lists(st.tuples(st.integers(0, 45) | st.just(U32_MAX), st.integers(0, 50) | st.just(U64_MAX)),
                     max_size=12),
)
def test_matches_model_property(sigma, data, queries):
    wt, model = WaveletTree(data, sigma), Model(data, sigma)
    assert list(wt) == [model.access(i) for i in range(len(data))]
    for s, i in queries:
        assert wt.access(i) == model.access(i)
        assert wt.rank(s, i) == model.rank(s, i)
        assert wt.select(s, i) == model.select(s, i)


# ---------------------------------------------------------------- huge alphabets, hostile inputs

LIMITED = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import numpy as np
import quarn
"""


def test_huge_sigma_fits_in_one_gibibyte():
    out = run_clean(LIMITED + """
M = 2**32 - 1
wt = quarn.WaveletTree([5, 7], M)
assert len(wt) == 2 and list(wt) == [5, 7]
assert (wt.access(0), wt.access(1), wt.access(2), wt.access(2**64 - 1)) == (5, 7, 0, 0)
assert [wt.rank(s, 2) for s in (0, 5, 6, 7, M - 1, M)] == [0, 1, 0, 1, 0, 0]
assert wt.rank(5, 1) == 1 and wt.rank(7, 1) == 0
assert [wt.select(5, 0), wt.select(7, 0), wt.select(5, 1), wt.select(6, 0), wt.select(M - 1, 0)] == \\
    [0, 1, None, None, None]
assert wt.rank(0, 10) == 8 and wt.rank(5, 10) == 1 and wt.rank(M - 1, 10) == 0
wt = quarn.WaveletTree([M, 0, M - 1], M)
assert list(wt) == [M - 1, 0, M - 1] and wt.rank(M, 3) == 0 and wt.rank(M - 1, 3) == 2 and wt.select(M - 1, 1) == 2 and wt.select(M, 0) is None
for sigma in (2**31, 2**31 + 1, M):
    assert quarn.WaveletTree([], sigma).rank(0, 5) == 5

rng = np.random.default_rng(11)
n = 10**5
data = rng.integers(0, 2**32, size=n, dtype=np.uint64).astype(np.uint32)
data[::7] = data[3]           # one frequent symbol
data[::1000] = M              # values >= sigma read as M - 1
wt = quarn.WaveletTree(data, M)
expect = np.minimum(data, M - 1)
assert len(wt) == n
for i in rng.integers(0, n, size=300):
    assert wt.access(int(i)) == int(expect[i]) == wt[int(i) - n]
for s in [int(data[3]), M - 1, M, 0, *map(int, data[rng.integers(0, n, size=20)])]:
    hits = np.flatnonzero(expect == s)  # none for s = M
    for i in (0, 1, n // 3, n, n + 5):
        want = int(np.count_nonzero(hits < i))
        if s == 0 and i > n:
            want += i - n
        assert wt.rank(s, i) == want, (s, i)
    if s >= M:
        assert wt.select(s, 0) is None
        continue
    for k in {0, len(hits) // 2, max(len(hits) - 1, 0), len(hits)}:
        assert wt.select(s, k) == (int(hits[k]) if k < len(hits) else None), (s, k)
print("ok")
""")
    assert out == "ok\n"


def test_hostile_inputs_raise_or_work():
    out = run_clean("""
import numpy as np
import quarn
from quarn import WaveletTree

def raises(exc, fn, text=None):
    try:
        fn()
    except exc as e:
        assert text is None or str(e) == text, str(e)
    else:
        raise AssertionError("no exception")

class Boom:
    def __index__(self):
        raise ZeroDivisionError("boom")

class NotInt:
    def __index__(self):
        return "3"

raises(ZeroDivisionError, lambda: WaveletTree([1, Boom(), 2], 4), "boom")
raises(ZeroDivisionError, lambda: WaveletTree([1], Boom()), "boom")
raises(ZeroDivisionError, lambda: WaveletTree([1], 4).rank(Boom(), 0), "boom")
raises(TypeError, lambda: WaveletTree([NotInt()], 4))

class Seq:
    def __init__(self, items, length):
        self.items, self.length = items, length
    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length
    def __getitem__(self, i):
        return self.items[i]

for length in (2**62, 2**63 - 1, 0, 1, ValueError("len"), OverflowError("len")):
    try:
        wt = WaveletTree(Seq([3, 1, 2], length), 4)
    except MemoryError:
        continue
    assert list(wt) == [3, 1, 2], (length, list(wt))

class BadIter(Seq):
    def __iter__(self):
        raise KeyError("iter")
raises(KeyError, lambda: WaveletTree(BadIter([1], 1), 4))

class BadItem(Seq):
    def __getitem__(self, i):
        if i == 2:
            raise RuntimeError("item")
        return i
raises(RuntimeError, lambda: WaveletTree(BadItem(None, 5), 4), "item")

# items whose conversion grows or empties the list being read
class Grow:
    def __init__(self, lst, v):
        self.lst, self.v = lst, v
    def __index__(self):
        if len(self.lst) < 200:
            self.lst.append(Grow(self.lst, (self.v + 1) % 5))
        return self.v
lst = []
lst.append(Grow(lst, 0))
wt = WaveletTree(lst, 5)
assert list(wt) == [i % 5 for i in range(200)]

class Clear:
    def __init__(self, lst, v):
        self.lst, self.v = lst, v
    def __index__(self):
        self.lst.clear()
        return self.v
lst = []
lst.extend(Clear(lst, v) for v in (2, 3, 1))
wt = WaveletTree(lst, 4)
assert list(wt) == [2] and lst == []

class Shrink:
    def __init__(self, lst, v):
        self.lst, self.v = lst, v
    def __index__(self):
        del self.lst[:2]
        return self.v
lst = []
lst.extend(Shrink(lst, v) for v in range(6))
wt = WaveletTree(lst, 8)
assert list(wt) == [0, 3], list(wt)

raises(TypeError, lambda: WaveletTree(np.zeros((3, 2), dtype=np.uint32), 4))
assert list(WaveletTree(np.zeros((0, 2), dtype=np.uint32), 4)) == []
raises(TypeError, lambda: WaveletTree(np.zeros((2, 2, 2), dtype=np.int64), 4))
raises(TypeError, lambda: WaveletTree(np.array([[1]], dtype=object), 4))
raises(TypeError, lambda: WaveletTree(np.uint32(3), 4))
assert list(WaveletTree(np.array([3, 1], dtype=object), 4)) == [3, 1]

for big in (2**64, 2**100, -(2**100), 10**400):
    raises(OverflowError, lambda: WaveletTree([big], 4))
    raises(OverflowError, lambda: WaveletTree([1], big))
    raises(OverflowError, lambda: WaveletTree([1], 4).rank(big, 0))
    raises(OverflowError, lambda: WaveletTree([1], 4).select(0, big))
    raises(OverflowError, lambda: WaveletTree([1], 4)[big])
print("ok")
""")
    assert out == "ok\n"
