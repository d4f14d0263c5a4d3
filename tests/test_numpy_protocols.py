"""NumPy's protocols on the structures: __array__ (np.asarray, np.array with
dtype and copy), slices in [] against NumPy's slicing of the same contents,
and BitVector's &, |, ^ and ~ against NumPy's on bool arrays."""

import operator
import struct

import numpy as np
import pytest

import quarn
from hostile import run_clean
from test_bitvector_format import directory, encode

NUMPY_2 = int(np.__version__.split(".")[0]) >= 2
RNG = np.random.default_rng(3201)
# Lengths around the 64-bit words and 512-bit blocks of the bit vectors, and
# past the 4096 items a slice decodes at a time.
LENGTHS = [0, 1, 63, 64, 65, 511, 512, 513, 1025, 4097, 13_000]


def sorted_values(n):
    return np.sort(RNG.integers(0, 2**32, n, dtype=np.uint64)).astype(np.uint32)


def samples():
    """(name, structure, the NumPy array it stands for) for every class and length."""
    out = []
    for n in LENGTHS:
        bits = RNG.random(n) < 0.4
        values = sorted_values(n)
        symbols = RNG.integers(0, 300, n).astype(np.uint32)
        out += [
            (f"bv{n}", quarn.BitVector(bits), bits),
            (f"ef{n}", quarn.EliasFano(values), values),
            (f"pef{n}", quarn.PartitionedEliasFano(values, block_size=64), values),
            (f"wt{n}", quarn.WaveletTree(symbols, 300), symbols),
        ]
    return out


SAMPLES = samples()
IDS = [name for name, _, _ in SAMPLES]


@pytest.fixture(scope="module")
def mapped(tmp_path_factory):
    path = tmp_path_factory.mktemp("protocols") / "all.quarn"
    quarn.save(path, **{name: s for name, s, _ in SAMPLES})
    return quarn.load(path, mmap_mode="r")


def both(name, s, mapped):
    return (s, mapped[name])


# ---------------------------------------------------------------- __array__


@pytest.mark.parametrize("name, s, expected", SAMPLES, ids=IDS)
def test_asarray_is_the_contents(name, s, expected, mapped):
    for obj in both(name, s, mapped):
        for got in (np.asarray(obj), np.array(obj), obj.__array__(), obj.__array__(None, None),
                    obj.__array__(copy=True)):
            assert type(got) is np.ndarray and got.dtype == expected.dtype and got.shape == expected.shape
            np.testing.assert_array_equal(got, expected)
        if hasattr(obj, "to_numpy"):
            np.testing.assert_array_equal(np.asarray(obj), obj.to_numpy())
        # a new array each time, the caller's to change
        a = np.asarray(obj)
        if len(a):
            a[0] = not a[0] if a.dtype == bool else a[0] + 1
            assert np.asarray(obj)[0] == expected[0]


@pytest.mark.parametrize("dtype", [np.int64, np.uint32, np.float64, np.int8, bool, "U12"])
@pytest.mark.parametrize("name, s, expected", SAMPLES[4:8] + SAMPLES[-4:], ids=IDS[4:8] + IDS[-4:])
def test_asarray_casts_to_dtype(name, s, expected, dtype):
    want = expected.astype(dtype)
    # NumPy 2 passes dtype and copy; NumPy 1 passes dtype alone, positionally
    for got in (np.asarray(s, dtype=dtype), np.array(s, dtype=dtype), s.__array__(np.dtype(dtype)),
                s.__array__(dtype=dtype, copy=None)):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name, s, expected", SAMPLES[:4], ids=IDS[:4])
def test_array_copy_false_cannot_be_honoured(name, s, expected):
    text = "Unable to avoid copy while creating an array as requested: the contents are stored encoded."
    for call in (lambda: s.__array__(copy=False), lambda: s.__array__(np.dtype(np.int64), False)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text
    if NUMPY_2:
        with pytest.raises(ValueError):
            np.array(s, copy=False)
        with pytest.raises(ValueError):
            np.asarray(s, copy=False)
    with pytest.raises(TypeError):
        s.__array__(np.int64, None, 1)
    with pytest.raises(TypeError):
        s.__array__(dtype="no such dtype")


def test_lists_have_no_array_protocol():
    assert "__array__" not in vars(quarn.EliasFanoLists)


def test_numpy_functions_accept_structures():
    ef = quarn.EliasFano([1, 5, 9, 200])
    assert np.sum(ef) == 215 and np.diff(ef).tolist() == [4, 4, 191]
    bv = quarn.BitVector([True, False, True])
    assert np.count_nonzero(bv) == 2 and np.flatnonzero(bv).tolist() == [0, 2]
    wt = quarn.WaveletTree([3, 1, 2, 0], 4)
    assert np.bincount(wt).tolist() == [1, 1, 1, 1]
    assert (np.asarray(ef) + 1).tolist() == [2, 6, 10, 201]


# ---------------------------------------------------------------- slices

BIG = 10**20
SLICES = [
    slice(None), slice(None, None, -1), slice(0, 0), slice(1, 3), slice(5, 2), slice(-1, None), slice(None, -1),
    slice(-3, -1), slice(-BIG, BIG), slice(BIG, -BIG, -1), slice(None, None, 2), slice(1, None, 3),
    slice(None, None, -2), slice(-2, 0, -3), slice(7, 500, 8), slice(None, None, 9), slice(3, None, 1000),
    slice(None, None, -4097), slice(60, 70), slice(500, 530), slice(4090, 8200, 5), slice(12_999, 1, -7),
    slice(np.int64(2), np.uint8(40), np.int32(3)),
]


@pytest.mark.parametrize("name, s, expected", SAMPLES, ids=IDS)
def test_slices_match_numpy(name, s, expected, mapped):
    for obj in both(name, s, mapped):
        for key in SLICES:
            got = obj[key]
            want = expected[key]
            assert type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape, key
            np.testing.assert_array_equal(got, want, err_msg=str(key))
        # the sorted sequences' get_range is the slice of step 1
        if hasattr(obj, "get_range"):
            for key in SLICES:
                if key.step is None:
                    np.testing.assert_array_equal(obj.get_range(key.start or 0, BIG if key.stop is None else key.stop),
                                                  expected[key.start:key.stop])


def test_random_slices_match_numpy():
    rng = np.random.default_rng(11)
    for _, s, expected in SAMPLES[-8:]:
        n = len(expected)
        for _ in range(60):
            start, stop = rng.integers(-n - 5, n + 5, 2)
            step = int(rng.choice([1, 2, 3, 8, 9, 77, -1, -2, -8, -9, -300]))
            np.testing.assert_array_equal(s[start:stop:step], expected[start:stop:step])


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("name, s, expected", SAMPLES[-4:], ids=IDS[-4:])
def test_slice_key_errors(name, s, expected):
    with pytest.raises(ValueError) as info:
        s[::0]
    assert str(info.value) == "slice step cannot be zero"
    for key in (slice("1", 3), slice(1.5, None), slice(None, None, 1.0)):
        with pytest.raises(TypeError) as info:
            s[key]
        assert str(info.value) == "slice indices must be integers or None or have an __index__ method"
    np.testing.assert_array_equal(s[Index(2):Index(-3):Index(4)], expected[2:-3:4])


def test_lists_keep_their_own_subscript():
    lists = quarn.EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5])
    assert lists[2].tolist() == [4, 5, 7]
    with pytest.raises(TypeError):
        lists[0:2]


def with_word_at(data, offset, word):
    return data[:offset] + struct.pack("<Q", word) + data[offset + 8 :]


def test_slices_of_decoded_sequences_whose_parts_disagree_read_like_get():
    # EliasFano([2, 3]) with its two low parts swapped reads 3, 2
    ef = quarn.EliasFano.from_bytes(with_word_at(quarn.EliasFano([2, 3]).to_bytes(), 32, 0b01))
    assert ef[:].tolist() == [3, 2] and ef[::-1].tolist() == [2, 3] and ef[1:].tolist() == [2]
    # block size 3 stored as 2: get reads 1, 2, 4, 5 and index 4 falls beyond the last block
    data = bytearray(quarn.PartitionedEliasFano([1, 2, 3, 4, 5], 3).to_bytes())
    data[12:16] = struct.pack("<I", 2)
    pef = quarn.PartitionedEliasFano.from_bytes(bytes(data))
    assert pef[:4].tolist() == [1, 2, 4, 5] and pef[3::-2].tolist() == [5, 2]
    for key in (slice(None), slice(None, None, 2), slice(None, None, -1), slice(4, 5)):
        with pytest.raises(IndexError) as info:
            pef[key]
        assert str(info.value) == "invalid encoding: missing block base"


# ---------------------------------------------------------------- bit operations

OPS = [operator.and_, operator.or_, operator.xor]
BIT_LENGTHS = [0, 1, 63, 64, 65, 127, 511, 512, 513, 1023, 1024, 1025, 2560, 2561, 4096 * 8 + 5]


def bits_of(n, density, seed):
    return np.random.default_rng(seed).random(n) < density


def check_vector(bv, expected):
    """bv answers exactly as the vector built from expected (bytes included)."""
    assert type(bv) is quarn.BitVector and len(bv) == len(expected)
    np.testing.assert_array_equal(bv.to_numpy(), expected)
    assert bv.to_bytes() == quarn.BitVector(expected).to_bytes()
    ones, zeros = np.flatnonzero(expected), np.flatnonzero(~expected)
    assert bv.count_ones() == len(ones)
    np.testing.assert_array_equal(bv.select_many(np.arange(len(ones))), ones)
    np.testing.assert_array_equal(bv.select0_many(np.arange(len(zeros))), zeros)
    positions = np.arange(len(expected) + 1)
    np.testing.assert_array_equal(bv.rank_many(positions), np.concatenate([[0], np.cumsum(expected)]))


@pytest.mark.parametrize("n", BIT_LENGTHS)
@pytest.mark.parametrize("densities", [(0.5, 0.5), (0.0, 1.0), (1.0, 1.0), (0.02, 0.97)], ids=str)
def test_bit_operations_match_numpy(n, densities):
    a, b = bits_of(n, densities[0], n), bits_of(n, densities[1], n + 1)
    x, y = quarn.BitVector(a), quarn.BitVector(b)
    for op in OPS:
        check_vector(op(x, y), op(a, b))
    check_vector(~x, ~a)
    check_vector(~~x, a)
    check_vector(~(x ^ y) | (x & ~y), ~(a ^ b) | (a & ~b))


def test_bit_operations_on_mapped_and_decoded_operands(tmp_path):
    a, b = bits_of(5000, 0.3, 1), bits_of(5000, 0.6, 2)
    quarn.save(tmp_path / "v.quarn", a=quarn.BitVector(a), b=quarn.BitVector(b))
    loaded = quarn.load(tmp_path / "v.quarn", mmap_mode="r")
    x = quarn.BitVector.from_bytes(quarn.BitVector(a).to_bytes())
    for op in OPS:
        check_vector(op(loaded["a"], loaded["b"]), op(a, b))
        check_vector(op(x, loaded["b"]), op(a, b))
    check_vector(~loaded["a"], ~a)
    # an encoding with more (all-zero) blocks than its length needs
    few = np.array([True, False, True])
    padded = quarn.BitVector.from_bytes(encode(3, *directory(few.tolist() + [False] * 1533)))
    for op in OPS:
        check_vector(op(padded, quarn.BitVector(~few)), op(few, ~few))
        check_vector(op(quarn.BitVector(few), padded), op(few, few))
    check_vector(~padded, ~few)
    np.testing.assert_array_equal(padded[::-1], few[::-1])


def test_bit_operation_results_are_new_vectors():
    x = quarn.BitVector([True, False, True])
    y = x
    y &= quarn.BitVector([False, True, True])
    assert y is not x and x.to_numpy().tolist() == [True, False, True] and y.to_numpy().tolist() == [False, False, True]
    assert (x | x) is not x and (~x) is not x


def test_bit_operation_errors():
    x = quarn.BitVector([True, False, True])
    with pytest.raises(ValueError) as info:
        x & quarn.BitVector([True])
    assert str(info.value) == "operands must have equal lengths, not 3 and 1"
    with pytest.raises(ValueError):
        quarn.BitVector([]) ^ x
    for other in (1, True, "x", None, [True, False, True], quarn.EliasFano([1, 2, 3])):
        for op, sign in ((operator.and_, "&"), (operator.or_, "|"), (operator.xor, "^")):
            with pytest.raises(TypeError) as info:
                op(x, other)
            assert str(info.value) == (
                f"unsupported operand type(s) for {sign}: 'builtins.BitVector' and '{type(other).__qualname__}'"
                if not isinstance(other, quarn.EliasFano) else
                f"unsupported operand type(s) for {sign}: 'builtins.BitVector' and 'builtins.EliasFano'")
            with pytest.raises(TypeError):
                op(other, x)
    # a NumPy array on either side answers as NumPy, through __array__
    a = np.array([False, True, True])
    assert (x & a).tolist() == (a & x).tolist() == [False, False, True]
    assert type(x ^ a) is np.ndarray


def test_operations_on_uninitialized_vectors_raise():
    out = run_clean(
        """
        import quarn
        good = quarn.BitVector([True])
        cls = quarn.BitVector
        cls.__new__ = lambda c, *a: object.__new__(c)
        bare = cls([True])
        for call in (lambda: bare & good, lambda: good | bare, lambda: ~bare, lambda: bare[0:1],
                     lambda: bare.__array__()):
            try:
                call()
            except TypeError as e:
                print(e)
        """
    )
    assert out == "BitVector object is not initialized\n" * 5
