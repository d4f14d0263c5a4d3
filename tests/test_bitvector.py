"""BitVector: construction from Python and NumPy data, and every query
checked against a plain NumPy oracle."""

import gc

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from quarn import BitVector

U64_MAX = 2**64 - 1


# ---------------------------------------------------------------- data


def random_bits(n, density, seed):
    if density == 0:
        return np.zeros(n, dtype=bool)
    if density == 1:
        return np.ones(n, dtype=bool)
    return np.random.default_rng(seed).random(n) < density


def pattern(name):
    if name == "alternating":
        return np.arange(1500) % 2 == 0
    if name == "word-ends":  # the last bit of every 64-bit word
        return np.arange(4096) % 64 == 63
    if name == "block-starts":  # the first bit of every 512-bit block
        return np.arange(5121) % 512 == 0
    if name == "ones-then-zeros-then-one":  # 512 set, 10 unset, 1 set
        return np.array([True] * 512 + [False] * 10 + [True])
    if name == "sparse-2^18":  # two set bits, one sample: long bisection
        bits = np.zeros(2**18, dtype=bool)
        bits[[2**16, 2**17]] = True
        return bits
    if name == "first-and-last-block":
        bits = np.zeros(100 * 512 + 7, dtype=bool)
        bits[:700] = True
        bits[-300:] = True
        return bits
    if name == "dense-with-rare-zeros":
        bits = np.ones(60_000, dtype=bool)
        bits[np.arange(0, 60_000, 997)] = False
        return bits
    raise KeyError(name)


LENGTHS = [0, 1, 63, 64, 65, 511, 512, 513, 1023, 1024, 4097, 200_003]
DENSITIES = [0, 0.01, 0.5, 0.99, 1]
CASES = [(n, d) for n in LENGTHS for d in DENSITIES]
PATTERNS = ["alternating", "word-ends", "block-starts", "ones-then-zeros-then-one",
            "sparse-2^18", "first-and-last-block", "dense-with-rare-zeros"]


def case_bits(case):
    if isinstance(case, str):
        return pattern(case)
    n, density = case
    return random_bits(n, density, seed=n * 1000 + int(density * 100))


ALL_CASES = CASES + PATTERNS
CASE_IDS = [f"n{n}-d{d}" for n, d in CASES] + PATTERNS


def check_against_oracle(bv, bits):
    """Every query of bv against the numpy array bits (what bv must hold)."""
    bits = np.asarray(bits, dtype=bool)
    n = len(bits)
    prefix = np.concatenate([[0], np.cumsum(bits, dtype=np.int64)]).tolist()
    ones_at = np.flatnonzero(bits).tolist()
    zeros_at = np.flatnonzero(~bits).tolist()
    ones = len(ones_at)
    as_list = bits.tolist()

    assert len(bv) == n
    assert bv.count_ones() == ones
    assert repr(bv) == f"BitVector(len={n}, ones={ones})"

    # rank and rank0 at every position and past the end
    assert [bv.rank(i) for i in range(n + 1)] == prefix
    assert [bv.rank0(i) for i in range(n + 1)] == [i - r for i, r in enumerate(prefix)]
    for i in (n + 1, n + 63, n + 512, 2**40, U64_MAX):
        assert bv.rank(i) == ones
        assert bv.rank0(i) == i - ones

    # select and select0 for every k, then nothing
    assert [bv.select(k) for k in range(ones)] == ones_at
    assert [bv.select0(k) for k in range(n - ones)] == zeros_at
    for k in (ones, ones + 1, ones + 512, 2**32, U64_MAX):
        assert bv.select(k) is None
    for k in (n - ones, n - ones + 1, n - ones + 511, n - ones + 512, 2**32, U64_MAX):
        assert bv.select0(k) is None

    # get, indexing (negative keys too) and iteration
    assert [bv.get(i) for i in range(n)] == as_list
    for i in (n, n + 1, n + 511, 2**63, U64_MAX):
        assert bv.get(i) is False
    assert [bv[i] for i in range(n)] == as_list
    assert [bv[i - n] for i in range(n)] == as_list
    for key in (n, n + 1, -n - 1, 2**63 - 1, -(2**63)):
        with pytest.raises(IndexError, match=r"^index out of range$"):
            bv[key]
    assert list(bv) == as_list
    np.testing.assert_array_equal(bv.to_numpy(), bits)


@pytest.mark.parametrize("case", ALL_CASES, ids=CASE_IDS)
def test_queries_match_oracle(case):
    bits = case_bits(case)
    check_against_oracle(BitVector(bits), bits)


@pytest.mark.parametrize("case", ALL_CASES, ids=CASE_IDS)
def test_list_and_array_inputs_build_the_same_vector(case):
    bits = case_bits(case)
    from_array = BitVector(bits)
    assert BitVector(bits.tolist()).to_bytes() == from_array.to_bytes()
    assert BitVector(tuple(bits.tolist())).to_bytes() == from_array.to_bytes()


def test_result_types():
    bv = BitVector([True, False, True, True, False, True])
    for value in (bv.rank(3), bv.rank0(3), bv.select(1), bv.select0(1), bv.count_ones(), len(bv)):
        assert type(value) is int
    assert bv.get(0) is True and bv.get(1) is False and bv[0] is True and bv[1] is False
    assert all(type(b) is bool for b in bv)


def test_worked_example():
    bv = BitVector([True, False, True, True, False, True])
    assert (bv.rank(4), bv.rank0(4), bv.rank(6), bv.rank(100), bv.rank0(100)) == (3, 1, 4, 4, 96)
    assert [bv.select(k) for k in range(5)] == [0, 2, 3, 5, None]
    assert [bv.select0(k) for k in range(3)] == [1, 4, None]
    assert bv.count_ones() == 4 and repr(bv) == "BitVector(len=6, ones=4)"
    assert bv[-1] is True and bv[-6] is True and bv[True] is False
    assert bv.get(6) is False and bv.get(1000) is False
    for key in (-7, 6):
        with pytest.raises(IndexError, match=r"^index out of range$"):
            bv[key]


def test_empty_vector():
    bv = BitVector([])
    assert len(bv) == 0 and repr(bv) == "BitVector(len=0, ones=0)" and bv.count_ones() == 0
    assert bv.get(0) is False and bv.rank(5) == 0 and bv.rank0(5) == 5 and bv.rank0(U64_MAX) == U64_MAX
    assert bv.select(0) is None and bv.select0(0) is None and list(bv) == []
    for key in (0, -1):
        with pytest.raises(IndexError, match=r"^index out of range$"):
            bv[key]
    arr = bv.to_numpy()
    assert arr.shape == (0,) and arr.dtype == np.bool_


def test_select_inverts_rank_on_block_boundaries():
    bits = np.ones(1024, dtype=bool)
    bv = BitVector(bits)
    assert (bv.select(511), bv.select(512), bv.select(1023), bv.select0(0)) == (511, 512, 1023, None)
    bv = BitVector(np.zeros(600, dtype=bool))
    assert (bv.select0(599), bv.select0(600), bv.select(0)) == (599, None, None)
    bv = BitVector([True])
    assert bv.rank0(1) == 0 and bv.select0(0) is None


# runs of equal bits, so that structure around 64- and 512-bit boundaries turns up
runs = st.lists(st.tuples(st.booleans(), st.integers(1, 700)), max_size=12)


@given(st.one_of(st.lists(st.booleans(), max_size=300), runs.map(lambda rs: [b for b, k in rs for _ in range(k)])))
def test_rank_select_property(bits):
    bv = BitVector(bits)
    n = len(bits)
    ones = sum(bits)
    for k in range(ones):
        p = bv.select(k)
        assert bits[p] and bv.rank(p) == k and bv.get(p) is True
    for k in range(n - ones):
        p = bv.select0(k)
        assert p < n and not bits[p] and bv.rank0(p) == k and bv.get(p) is False
    assert bv.select(ones) is None and bv.select0(n - ones) is None
    running = 0
    for i, b in enumerate(bits):
        assert bv.rank(i) == running
        running += b
    assert bv.rank(n) == ones == bv.count_ones()
    assert list(bv) == bits


# ---------------------------------------------------------------- construction paths


def _base():
    return random_bits(1031, 0.5, seed=7)


ARRAY_VIEWS = {
    "contiguous": lambda a: a,
    "reversed": lambda a: a[::-1],
    "step-2": lambda a: a[::2],
    "step-minus-3": lambda a: a[::-3],
    "column-of-2d": lambda a: a[: 1030].reshape(515, 2)[:, 1],
    "single-strided": lambda a: a[5:6:7],
    "empty": lambda a: a[:0],
    "empty-strided": lambda a: a[:0:-1][:0],
}


@pytest.mark.parametrize("view", ARRAY_VIEWS.values(), ids=ARRAY_VIEWS.keys())
@pytest.mark.parametrize("writeable", [True, False], ids=["writeable", "read-only"])
def test_bool_array_views_are_read_in_view_order(view, writeable):
    a = _base()
    a.flags.writeable = writeable
    v = view(a)
    expected = [bool(x) for x in v]
    bv = BitVector(v)
    assert list(bv) == expected
    assert bv.to_bytes() == BitVector(expected).to_bytes()


def test_masked_array_contributes_its_data():
    data = _base()
    masked = np.ma.array(data, mask=np.arange(len(data)) % 3 == 0)
    assert list(BitVector(masked)) == data.tolist()


def test_nonzero_bool_bytes_count_as_true():
    raw = np.array([0, 2, 255, 1, 0, 128] * 100, dtype=np.uint8)
    odd = raw.view(np.bool_)
    expected = (raw != 0).tolist()
    for v in (odd, odd[::-1], odd[::3]):
        bv = BitVector(v)
        want = [bool(x) for x in np.asarray(v).view(np.uint8)]
        assert list(bv) == want
        assert bv.count_ones() == sum(want)
        out = bv.to_numpy()
        assert set(out.view(np.uint8).tolist()) <= {0, 1}
    assert BitVector(odd).to_bytes() == BitVector(expected).to_bytes()


def test_contents_are_copied():
    a = np.array([True, False, True])
    items = [True, False, True]
    from_array, from_list = BitVector(a), BitVector(items)
    a[:] = False
    items[:] = [False]
    assert list(from_array) == list(from_list) == [True, False, True]


def _numpy_named(name, **ns):
    return type(name, (), {"__module__": "numpy", **ns})


class Seq:
    """A minimal sequence: __len__ and __getitem__ only."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = len(items) if length is None else length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class BrokenSeq(Seq):
    def __getitem__(self, i):
        if i == 2:
            raise ValueError("broken item")
        return self.items[i]


@pytest.mark.parametrize(
    "contents, expected",
    [
        ([np.True_, False, np.False_, True], [True, False, False, True]),
        (list(np.array([True, False, True])), [True, False, True]),
        ((True, False), [True, False]),
        (Seq([True, False, True]), [True, False, True]),
        (Seq([True, False, True], length=ValueError("no len")), [True, False, True]),
        (Seq([True, False, True], length=1000), [True, False, True]),
        (Seq([True, True], length=0), [True, True]),
        ([_numpy_named("bool_", __bool__=lambda s: True)(), _numpy_named("bool", __bool__=lambda s: False)()],
         [True, False]),
        (np.array([[True], [False]])[:, 0], [True, False]),
    ],
    ids=["numpy-scalars", "scalars-from-array", "tuple", "custom-sequence", "len-raises", "len-too-large",
         "len-too-small", "numpy-named-types", "column"],
)
def test_sequence_inputs(contents, expected):
    assert list(BitVector(contents)) == expected


@pytest.mark.parametrize(
    "contents, exc, message",
    [
        ([1, 0], TypeError, "'int' object is not an instance of 'bool'"),
        ([True, None], TypeError, None),
        ([True, 1.0], TypeError, "'float' object is not an instance of 'bool'"),
        ([True, "x"], TypeError, "'str' object is not an instance of 'bool'"),
        (np.array([1, 0], dtype=np.uint8), TypeError, "'uint8' object is not an instance of 'bool'"),
        (np.array([0, 1], dtype=np.int64), TypeError, "'int64' object is not an instance of 'bool'"),
        (np.array([[True, False]]), TypeError, "'ndarray' object is not an instance of 'bool'"),
        (b"\x01", TypeError, "'int' object is not an instance of 'bool'"),
        (range(2), TypeError, "'int' object is not an instance of 'bool'"),
        ([_numpy_named("bool_")()], TypeError,
         "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
        ([type("bool_", (), {"__bool__": lambda s: True})()], TypeError,
         "'bool_' object is not an instance of 'bool'"),
        ([_numpy_named("bool_", __bool__=lambda s: 1 / 0)()], ZeroDivisionError, None),
        (BrokenSeq([True, True, True]), ValueError, "broken item"),
        (np.array(True), TypeError, None),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        ({True}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ("101", TypeError, None),
    ],
    ids=["item-int", "item-None", "item-float", "item-str", "uint8-array", "int64-array", "2d-array", "bytes", "range",
         "numpy-bool-without-bool", "bool_-outside-numpy", "bool-slot-raises", "iteration-raises", "0d-array",
         "bits-int", "bits-None", "bits-set", "bits-str"],
)
def test_construction_errors(contents, exc, message):
    with pytest.raises(exc) as info:
        BitVector(contents)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------- iteration


def test_iterator_protocol():
    bv = BitVector([True, False, True])
    it = iter(bv)
    assert iter(it) is it
    assert [next(it), next(it), next(it)] == [True, False, True]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert list(it) == []


def test_iterators_are_independent_and_outlive_the_vector():
    bits = random_bits(1500, 0.5, seed=3).tolist()
    bv = BitVector(bits)
    a, b = iter(bv), iter(bv)
    first = [next(a) for _ in range(700)]
    assert next(b) is bits[0]
    del bv
    gc.collect()
    assert first + list(a) == bits
    assert list(b) == bits[1:]


# ---------------------------------------------------------------- to_numpy


def test_to_numpy_array_properties():
    bits = random_bits(777, 0.5, seed=11)
    bv = BitVector(bits)
    arr = bv.to_numpy()
    assert type(arr) is np.ndarray
    assert arr.dtype == np.bool_ and arr.shape == (777,) and arr.ndim == 1 and arr.strides == (1,)
    assert arr.flags.writeable and arr.flags.c_contiguous and not arr.flags.owndata
    assert arr.base is not None and not isinstance(arr.base, np.ndarray) and arr.base is not bv
    np.testing.assert_array_equal(arr, bits)
    np.testing.assert_array_equal(arr, np.array(list(bv)))

    # a fresh buffer: writing into it leaves the vector alone
    other = bv.to_numpy()
    assert not np.shares_memory(arr, other)
    arr[:] = ~arr
    assert list(bv) == bits.tolist()
    np.testing.assert_array_equal(other, bits)

    # the array keeps its buffer after the vector and its views are gone
    view = other[::-1]
    del bv, other
    gc.collect()
    np.testing.assert_array_equal(view[::-1], bits)
