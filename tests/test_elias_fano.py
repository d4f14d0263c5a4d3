"""EliasFano: construction, queries and conversions checked against the input
list; the QUAREF01 byte format checked against an encoder written from its
documented layout; every decoding error; and decoded encodings whose parts
disagree, which must answer with IndexError and never crash."""

import ctypes
import gc
import json
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quarn
from hostile import run_clean
from quarn import EliasFano
from test_bitvector_format import decode as decode_bitvector
from test_bitvector_format import reference_encoding as bitvector_encoding
from test_module import index_error_text, interpreter_error

MAGIC = b"QUAREF01"
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
RANGE_TEXT = "out of range integral type conversion attempted"
END = "unexpected end of input"


def u64(*values):
    return struct.pack(f"<{len(values)}Q", *values)


def u32(*values):
    return struct.pack(f"<{len(values)}I", *values)


# ---------------------------------------------------------------- model


def low_width(n, universe):
    """floor(log2(universe // n)), or 0 when universe < n."""
    if n == 0 or universe < n:
        return 0
    return (universe // n).bit_length() - 1


def clamp(values, universe):
    """Each value moved into [previous value, universe]; sorted input in range is unchanged."""
    out, prev = [], 0
    for v in values:
        prev = min(max(v, prev), universe)
        out.append(prev)
    return out


def ef_parts(values, universe):
    """(l, lower words, upper bits) as the construction lays them out.

    Input outside the contract (a value below its predecessor or above the
    universe) is first clamped into [previous, universe]."""
    n = len(values)
    if n == 0:
        return 0, [], []
    l = low_width(n, universe)
    clamped = clamp(values, universe)
    stream = 0
    for i, v in enumerate(clamped):
        stream |= (v & ((1 << l) - 1)) << (i * l)
    lower = [(stream >> (64 * k)) & U64_MAX for k in range(-(-n * l // 64))]
    bits = [False] * (n + (universe >> l) + 1)
    for i, v in enumerate(clamped):
        bits[i + (v >> l)] = True
    return l, lower, bits


def ef_layout(universe, l, n, lower, upper, *, lower_len=None, upper_len=None, magic=MAGIC):
    """An encoding laid out field by field; lower_len and upper_len may lie."""
    return (
        magic
        + u32(universe, l)
        + u64(n, len(lower) if lower_len is None else lower_len)
        + u64(*lower)
        + u64(len(upper) if upper_len is None else upper_len)
        + upper
    )


def ef_encoding(values, universe):
    l, lower, bits = ef_parts(values, universe)
    return ef_layout(universe, l, len(values), lower, bitvector_encoding(bits))


def class_universe(values):
    return 0 if not values else min(values[-1] + 1, U32_MAX)


def parse_ef(data):
    """The fields of a well-formed encoding, the upper vector as (len, set positions)."""
    assert data[:8] == MAGIC
    universe, l, n, lower_len = struct.unpack_from("<IIQQ", data, 8)
    lower = list(struct.unpack_from(f"<{lower_len}Q", data, 32))
    pos = 32 + 8 * lower_len
    (upper_len,) = struct.unpack_from("<Q", data, pos)
    assert pos + 8 + upper_len == len(data)
    length, storage, _, _ = decode_bitvector(data[pos + 8:])
    words = [w for b in range(0, len(storage) - 10, 10) for w in storage[b + 2: b + 10]]
    ones = [64 * k + j for k, w in enumerate(words) for j in range(64) if w >> j & 1]
    return universe, l, n, lower, length, ones


KINDS = ["small", "medium", "full", "duplicates", "clustered"]


def sorted_values(n, kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "small":  # universe below 64: long runs of equal values, l = 0
        v = rng.integers(0, 64, n)
    elif kind == "medium":
        v = rng.integers(0, 10**6, n)
    elif kind == "full":  # always spans 0 .. 2^32 - 1
        v = rng.integers(0, 2**32, n, dtype=np.uint64)
        v[:2] = [U32_MAX, 0][:n]
    elif kind == "duplicates":
        v = rng.choice(rng.integers(0, 2**32, 4, dtype=np.uint64), n)
    elif kind == "clustered":
        centers = rng.integers(0, 2**32 - 2**16, max(1, n // 100), dtype=np.uint64)
        v = centers[rng.integers(0, len(centers), n)] + rng.integers(0, 300, n).astype(np.uint64)
    else:
        raise KeyError(kind)
    return sorted(int(x) for x in v)


def expect_decode_errors(cls_name, cases):
    """Decode every (data, text) in a child interpreter; each must raise
    ValueError with exactly "invalid encoding: " + text."""
    payload = json.dumps([data.hex() for data, _ in cases])
    out = run_clean(
        f"""
        import json, sys
        import quarn
        cls = quarn.{cls_name}
        for i, hexdata in enumerate(json.loads({payload!r})):
            print(i, end=' ', file=sys.stderr, flush=True)   # the last number names a crashing case
            try:
                cls.from_bytes(bytes.fromhex(hexdata))
            except BaseException as exc:
                print(json.dumps([type(exc).__name__, str(exc), len(exc.args)]))
            else:
                print(json.dumps(['accepted', '', 0]))
        """
    )
    results = [json.loads(line) for line in out.splitlines()]
    assert len(results) == len(cases)
    for (data, text), got in zip(cases, results):
        assert got == ["ValueError", f"invalid encoding: {text}", 1], data[:48].hex()


def test_width_rule():
    assert [low_width(5, 1001), low_width(3, 6), low_width(3, 1), low_width(1, U32_MAX), low_width(2, U32_MAX)] == [
        7, 1, 0, 31, 30]


# ---------------------------------------------------------------- class behaviour

EXAMPLE = [10, 20, 30, 100, 1000]


def test_docstring_example():
    ef = EliasFano(EXAMPLE)
    assert ef[0] == 10 and 100 in ef
    assert len(ef) == ef.len() == 5
    assert ef[-1] == 1000 and ef.get(4) == 1000
    assert 25 not in ef and ef.contains(100) is True and ef.contains(25) is False
    assert repr(ef) == str(ef) == "EliasFano(len=5)"
    assert list(ef) == EXAMPLE
    arr = ef.to_numpy()
    assert arr.dtype == np.uint32 and arr.shape == (5,) and arr.tolist() == EXAMPLE


def test_empty():
    ef = EliasFano([])
    assert len(ef) == ef.len() == 0 and repr(ef) == "EliasFano(len=0)"
    assert list(ef) == [] and 0 not in ef and ef.contains(U32_MAX) is False
    arr = ef.to_numpy()
    assert arr.shape == (0,) and arr.dtype == np.uint32
    for key in (0, -1):
        with pytest.raises(IndexError, match=r"^index out of range$"):
            ef[key]
    with pytest.raises(IndexError, match=r"^index out of bounds: 0$"):
        ef.get(0)
    assert list(EliasFano(np.array([], dtype=np.uint32))) == []


@pytest.mark.parametrize(
    "values, earlier, later, index",
    [
        ([5, 3], 5, 3, 1),
        ([1, 2, 2, 1, 0], 2, 1, 3),
        ([0, 0, 7, 7, 6, 5, 4], 7, 6, 4),
        ([U32_MAX, 0], U32_MAX, 0, 1),
        (list(range(1000)) + [998], 999, 998, 1000),
        (list(range(1024)) + [5] + list(range(9)), 1023, 5, 1024),
        (list(range(1025)) + [5, 4], 1024, 5, 1025),
        ([0] * 3000 + [1, 0, 7, 2], 1, 0, 3001),
    ],
)
@pytest.mark.parametrize("container", ["list", "uint32", "int64"])
def test_values_must_not_decrease(values, earlier, later, index, container):
    data = values if container == "list" else np.array(values, dtype=container)
    with pytest.raises(ValueError) as info:
        EliasFano(data)
    assert type(info.value) is ValueError
    assert str(info.value) == f"values must be sorted: found {earlier} before {later} at index {index}"


@pytest.mark.parametrize(
    "values, universe",
    [([], 0), ([0], 1), ([7, 7, 7], 8), (EXAMPLE, 1001), ([4294967293], 4294967294),
     ([4294967294], U32_MAX), ([U32_MAX], U32_MAX), ([0, U32_MAX], U32_MAX), ([U32_MAX] * 3, U32_MAX)],
)
def test_universe_is_last_plus_one_capped(values, universe):
    ef = EliasFano(values)
    data = ef.to_bytes()
    assert struct.unpack_from("<I", data, 8)[0] == universe
    assert list(ef) == values and ef.to_numpy().tolist() == values
    assert [ef.get(i) for i in range(len(values))] == values
    assert all(v in ef for v in values)
    assert list(EliasFano.from_bytes(data)) == values


def test_indexing_and_get():
    ef = EliasFano(EXAMPLE)
    n = len(EXAMPLE)
    assert [ef[i] for i in range(-n, n)] == EXAMPLE * 2
    assert ef[True] == 20 and ef[np.int64(-2)] == 100 and ef.get(np.uint8(3)) == 100 and ef.get(i=2) == 30
    for key in (n, -n - 1, 2**63 - 1, -(2**63)):
        with pytest.raises(IndexError) as info:
            ef[key]
        assert str(info.value) == "index out of range"
    for i in (n, n + 1, 2**63, U64_MAX):
        with pytest.raises(IndexError) as info:
            ef.get(i)
        assert str(info.value) == f"index out of bounds: {i}"
    for i in (-1, 2**64):
        with pytest.raises(OverflowError) as info:
            ef.get(i)
        assert str(info.value) == interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, i)[1]
    with pytest.raises(TypeError) as info:
        ef.get(1.0)
    assert str(info.value) == f"argument 'i': {index_error_text(1.0)}"


def test_contains_scans_until_a_larger_value():
    ef = EliasFano([3, 3, 8, 20, U32_MAX])
    absent = [0, 2, 4, 7, 9, 19, 21, U32_MAX - 1]
    for v in [3, 8, 20, U32_MAX]:
        assert v in ef and ef.contains(v) is True and ef.contains(value=v) is True
    for v in absent:
        assert v not in ef and ef.contains(v) is False
    assert True not in ef and EliasFano([1]).contains(True) is True and True in EliasFano([0, 1])
    assert np.uint32(8) in ef and np.int64(20) in ef


@pytest.mark.parametrize(
    "value, exc, text",
    [
        (-1, OverflowError, RANGE_TEXT),
        (2**32, OverflowError, RANGE_TEXT),
        (2**63 - 1, OverflowError, RANGE_TEXT),
        (np.int64(-5), OverflowError, RANGE_TEXT),
        (2**63, OverflowError, None),
        ("a", TypeError, "argument 'value': " + index_error_text("a")),
        (1.0, TypeError, "argument 'value': " + index_error_text(1.0)),
        (None, TypeError, "argument 'value': " + index_error_text(None)),
    ],
    ids=repr,
)
def test_membership_conversion_errors(value, exc, text):
    if text is None:
        text = interpreter_error("PyLong_AsLong", ctypes.c_long, value)[1]
    ef = EliasFano(EXAMPLE)
    for call in (lambda: value in ef, lambda: ef.contains(value), lambda: value in EliasFano([])):
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc and str(info.value) == text


def test_to_numpy_is_a_fresh_owned_array():
    ef = EliasFano(EXAMPLE)
    a, b = ef.to_numpy(), ef.to_numpy()
    assert a is not b and not np.shares_memory(a, b)
    assert a.dtype == np.dtype(np.uint32) and a.dtype.isnative and a.ndim == 1 and a.strides == (4,)
    assert a.flags.writeable and a.flags.c_contiguous and not a.flags.owndata and a.base is not None
    a[:] = 7
    assert list(ef) == EXAMPLE and b.tolist() == EXAMPLE
    view = b[1:3]
    del ef, b
    gc.collect()
    assert view.tolist() == [20, 30]


def test_iteration_goes_through_indexing():
    ef = EliasFano([1, 1, 2])
    it = iter(ef)
    assert iter(it) is it and [next(it), next(it), next(it)] == [1, 1, 2]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert [v for v in ef] == [1, 1, 2] and tuple(ef) == (1, 1, 2) and sorted(ef) == [1, 1, 2]


def test_input_is_copied():
    values = [1, 5, 9]
    arr = np.array(values, dtype=np.uint32)
    a, b = EliasFano(values), EliasFano(arr)
    values[0] = 100
    arr[:] = 0
    assert list(a) == list(b) == [1, 5, 9]


SAMPLE = np.array([0, 3, 3, 17, 200, 200, 70000, U32_MAX - 1], dtype=np.uint32)


@pytest.mark.parametrize(
    "data, expected",
    [
        (SAMPLE, SAMPLE.tolist()),
        (SAMPLE[::2], SAMPLE.tolist()[::2]),
        (SAMPLE[1::3], SAMPLE.tolist()[1::3]),
        (np.ascontiguousarray(SAMPLE[::-1])[::-1], SAMPLE.tolist()),
        (SAMPLE.astype(np.int64), SAMPLE.tolist()),
        (SAMPLE.astype(np.int64)[::-3][::-1], SAMPLE.tolist()[::-3][::-1]),
        (SAMPLE.astype(np.uint64), SAMPLE.tolist()),
        (np.array([0, 1, 255], dtype=np.uint8), [0, 1, 255]),
        (np.array([[4, 5, 6]], dtype=np.uint32)[0], [4, 5, 6]),
        (np.ma.masked_array(SAMPLE, mask=[True] * len(SAMPLE)), SAMPLE.tolist()),
        ((1, 2, 2), [1, 2, 2]),
        (range(0, 100, 7), list(range(0, 100, 7))),
        (b"\x01\x02\xff", [1, 2, 255]),
        ([True, 2, np.uint32(3), np.int64(4)], [1, 2, 3, 4]),
        ([U32_MAX], [U32_MAX]),
    ],
    ids=["u32", "u32-step2", "u32-step3", "u32-reversed-twice", "i64", "i64-strided-reversed", "u64",
         "u8", "u32-row", "masked", "tuple", "range", "bytes", "mixed-ints", "u32-max"],
)
def test_accepted_contents(data, expected):
    ef = EliasFano(data)
    assert list(ef) == expected and ef.to_numpy().tolist() == expected
    assert ef.to_bytes() == EliasFano(expected).to_bytes()


def test_views_are_read_in_view_order():
    rev = SAMPLE[::-1]
    assert not rev.flags.c_contiguous
    with pytest.raises(ValueError) as info:
        EliasFano(rev)
    assert str(info.value) == f"values must be sorted: found {U32_MAX - 1} before 70000 at index 1"
    readonly = SAMPLE.copy()
    readonly.flags.writeable = False
    assert list(EliasFano(readonly)) == SAMPLE.tolist()


@pytest.mark.parametrize(
    "data, exc, text",
    [
        (np.array([-1], dtype=np.int64), OverflowError, "value -1 out of u32 range"),
        (np.array([5, 2**32, -3], dtype=np.int64), OverflowError, "value 4294967296 out of u32 range"),
        (np.array([5, 2**32, -3], dtype=np.int64)[::-1], OverflowError, "value -3 out of u32 range"),
        (np.array([0, 1, 2**63 - 1], dtype=np.int64), OverflowError, "value 9223372036854775807 out of u32 range"),
        (np.array([3, -(2**63)], dtype=np.int64), OverflowError, "value -9223372036854775808 out of u32 range"),
        (np.array([9, 1, -1], dtype=np.int64), OverflowError, "value -1 out of u32 range"),  # range before order
        ([-1], OverflowError, RANGE_TEXT),
        ([0, 2**32], OverflowError, RANGE_TEXT),
        (np.array([2**32], dtype=np.uint64), OverflowError, RANGE_TEXT),
        (np.array([0, 1], dtype=np.int32) - 2, OverflowError, RANGE_TEXT),
        ([1, 2.0], TypeError, index_error_text(2.0)),
        (np.array([1.0]), TypeError, index_error_text(np.float64(1.0))),
    ],
    ids=repr,
)
def test_content_conversion_errors(data, exc, text):
    with pytest.raises(exc) as info:
        EliasFano(data)
    assert type(info.value) is exc and str(info.value) == text


# ---------------------------------------------------------------- differential

SIZES = [0, 1, 2, 63, 64, 65, 511, 512, 513, 1000, 5000]
DIFF_CASES = [(n, kind) for n in SIZES for kind in KINDS]


def check_against_list(values):
    ef = EliasFano(values)
    n = len(values)
    assert len(ef) == ef.len() == n and repr(ef) == f"EliasFano(len={n})"
    assert [ef.get(i) for i in range(n)] == values
    assert [ef[i - n] for i in range(n)] == values
    assert list(ef) == values
    arr = ef.to_numpy()
    assert arr.dtype == np.uint32 and arr.shape == (n,)
    assert np.array_equal(arr, np.array(values, dtype=np.uint32))
    present = set(values)
    probes = {0, 1, U32_MAX, U32_MAX - 1}
    for v in values[:: max(1, n // 25)]:
        probes |= {v, max(v - 1, 0), min(v + 1, U32_MAX)}
    for p in sorted(probes):
        assert (p in ef) is ef.contains(p) is (p in present), p
    data = ef.to_bytes()
    assert data == ef_encoding(values, class_universe(values))
    back = EliasFano.from_bytes(data)
    assert type(back) is EliasFano and back.to_bytes() == data
    assert back.to_numpy().tolist() == values and [back[i] for i in range(n)] == values
    return ef


@pytest.mark.parametrize("n, kind", DIFF_CASES, ids=[f"n{n}-{k}" for n, k in DIFF_CASES])
def test_matches_input_list(n, kind):
    values = sorted_values(n, kind, seed=1000 * n + KINDS.index(kind))
    ef = check_against_list(values)
    assert list(EliasFano(np.array(values, dtype=np.uint32))) == values
    assert EliasFano(np.array(values, dtype=np.int64)).to_bytes() == ef.to_bytes()


@given(st.lists(st.integers(0, U32_MAX), max_size=300).map(sorted))
def test_matches_input_list_property(values):
    check_against_list(values)


@given(st.lists(st.integers(0, 40), min_size=1, max_size=200).map(sorted), st.integers(0, U32_MAX))
def test_shifted_runs_property(values, shift):
    values = [min(v + shift, U32_MAX) for v in values]
    check_against_list(values)


# ---------------------------------------------------------------- byte format


def test_worked_example_bytes():
    upper = bitvector_encoding([i in (0, 1, 2, 3, 11) for i in range(13)])
    assert decode_bitvector(upper)[1][2] == 0x80F  # first data word of the 13-bit upper vector
    expected = (
        b"QUAREF01" + bytes.fromhex("e9030000") + bytes.fromhex("07000000")
        + u64(5, 1, 0x68C878A0A) + u64(len(upper)) + upper
    )
    assert EliasFano(EXAMPLE).to_bytes() == expected
    assert ef_encoding(EXAMPLE, 1001) == expected
    assert type(EliasFano(EXAMPLE).to_bytes()) is bytes


def test_empty_bytes():
    empty_bv = quarn.BitVector([]).to_bytes()
    assert len(empty_bv) == 128
    expected = MAGIC + bytes(24) + u64(128) + empty_bv
    assert EliasFano([]).to_bytes() == expected == ef_encoding([], 0)
    assert len(EliasFano.from_bytes(expected)) == 0


@pytest.mark.parametrize(
    "values, universe, l, lower, upper_len, ones",
    [
        ([], 0, 0, [], 0, []),
        ([0], 1, 0, [], 3, [0]),
        ([5, 5, 5], 6, 1, [0x7], 7, [2, 3, 4]),
        ([0, 0, 0], 1, 0, [], 5, [0, 1, 2]),
        ([4294967294], U32_MAX, 31, [2**31 - 2], 3, [1]),
        ([U32_MAX], U32_MAX, 31, [2**31 - 1], 3, [1]),
        ([0, U32_MAX], U32_MAX, 30, [(2**30 - 1) << 30], 6, [0, 4]),
        (EXAMPLE, 1001, 7, [0x68C878A0A], 13, [0, 1, 2, 3, 11]),
        # l = 7: the tenth low part (bits 63..69) straddles the first two words
        ([128 * i + 127 for i in range(10)], 1280, 7, [U64_MAX, 0x3F], 21, [2 * i for i in range(10)]),
    ],
    ids=["empty", "zero", "fives", "zeros", "max-1", "max", "zero-and-max", "example", "straddle"],
)
def test_documented_fields(values, universe, l, lower, upper_len, ones):
    data = EliasFano(values).to_bytes()
    assert parse_ef(data) == (universe, l, len(values), lower, upper_len, ones)
    assert list(EliasFano.from_bytes(data)) == values


class Blob(bytes):
    pass


def test_from_bytes_accepts_bytes_subclass_and_any_receiver():
    data = EliasFano(EXAMPLE).to_bytes()
    for ef in (EliasFano.from_bytes(Blob(data)), EliasFano([]).from_bytes(data), EliasFano.from_bytes(data=data)):
        assert type(ef) is EliasFano and list(ef) == EXAMPLE


def test_decoded_sequence_is_independent_of_its_input():
    buf = bytearray(EliasFano(EXAMPLE).to_bytes())
    ef = EliasFano.from_bytes(bytes(buf))
    buf[:] = bytes(len(buf))
    assert list(ef) == EXAMPLE


# ---------------------------------------------------------------- decoding errors


def _error_cases():
    l, lower, bits = ef_parts(EXAMPLE, 1001)
    upper = bitvector_encoding(bits)
    valid = ef_layout(1001, l, 5, lower, upper)
    body = valid[8:]
    empty_bv = bitvector_encoding([])
    cases = [(MAGIC[:k], END) for k in range(8)] + [(b"\xff" * 7, END)]
    cases += [
        (b"QUAREF02" + body, "bad magic for EliasFano"),
        (b"quaref01" + body, "bad magic for EliasFano"),
        (b"XXXXXXXX", "bad magic for EliasFano"),
        (empty_bv, "bad magic for EliasFano"),
        (b"QUARPEF1" + bytes(200), "bad magic for EliasFano"),
        (MAGIC, END),
        (MAGIC + bytes(7), END),
        (MAGIC + u32(0, 32), "EliasFano l=32 exceeds maximum (31) for u32 values"),
        (MAGIC + u32(0, U32_MAX) + bytes(300), "EliasFano l=4294967295 exceeds maximum (31) for u32 values"),
        (MAGIC + u32(0, 31), END),
        (MAGIC + u32(0, 31) + bytes(7), END),
        (MAGIC + u32(0, 0) + u64(0), END),
        (MAGIC + u32(0, 0) + u64(0) + bytes(7), END),
        (MAGIC + u32(0, 0) + u64(0, 5) + u64(0), END),  # 40 bytes: passes the size test, second word missing
        (MAGIC + u32(0, 0) + u64(0, 6) + u64(0), "EliasFano lower_len (6) too large for input (40 bytes)"),
        (MAGIC + u32(0, 0) + u64(0, 2**61), "EliasFano lower_len (2305843009213693952) too large for input (32 bytes)"),
        (MAGIC + u32(0, 0) + u64(0, 2**61) + bytes(2**10),
         "EliasFano lower_len (2305843009213693952) too large for input (1056 bytes)"),
        (MAGIC + u32(0, 0) + u64(0, 2**61 - 1), "EliasFano lower_len (2305843009213693951) too large for input (32 bytes)"),
        (MAGIC + u32(0, 0) + u64(0, U64_MAX) + bytes(64),
         "EliasFano lower_len (18446744073709551615) too large for input (96 bytes)"),
        (MAGIC + u32(0, 0) + u64(0, 0), END),  # no upper_len
        (MAGIC + u32(0, 0) + u64(0, 1) + u64(0) + bytes(7), END),
        (ef_layout(1001, l, 5, lower, upper, upper_len=len(upper) + 1), END),
        (ef_layout(1001, l, 5, lower, upper, upper_len=2**63), END),
        (ef_layout(1001, l, 5, lower, upper, upper_len=U64_MAX), END),
        (ef_layout(1001, l, 5, lower, upper[:-1]), END),  # the bit vector itself is cut short
        (ef_layout(1001, l, 5, lower, upper, upper_len=0), END),
        (valid + b"\x00", "trailing bytes after EliasFano"),
        (ef_layout(0, 0, 0, [], empty_bv) + bytes(8), "trailing bytes after EliasFano"),
        (ef_layout(1001, l, 5, lower, upper + b"\x00", upper_len=len(upper) + 1), "trailing bytes after BitVector"),
        (ef_layout(1001, l, 5, lower, b"QUARBV02" + upper[8:]), "bad magic for BitVector"),
        (ef_layout(1001, l, 5, lower, MAGIC + upper[8:]), "bad magic for BitVector"),
        (ef_layout(0, 0, 0, [], b"QUARBV01" + u64(0, 0) + u64(1) + u32(0) + u64(1) + u32(0)),
         "bitvec storage too small (need >= 10 words)"),
        (ef_layout(0, 0, 0, [], b"QUARBV01" + u64(600, 10) + u64(*[0] * 10) + u64(1) + u32(0) + u64(1) + u32(0)),
         "bitvec len (600) exceeds capacity of 0 blocks (0 bits)"),
    ]
    return cases


def test_from_bytes_errors():
    expect_decode_errors("EliasFano", _error_cases())


def test_empty_input_error_in_process():
    with pytest.raises(ValueError) as info:
        EliasFano.from_bytes(b"")
    assert str(info.value) == "invalid encoding: unexpected end of input" and len(info.value.args) == 1
    with pytest.raises(ValueError) as info:
        EliasFano.from_bytes(quarn.BitVector([True]).to_bytes())
    assert str(info.value) == "invalid encoding: bad magic for EliasFano"


# ---------------------------------------------------------------- accepted but inconsistent


def test_stored_length_beyond_the_upper_bits():
    """n larger than the set bits of upper: the missing values report the rank."""
    l, lower, bits = ef_parts([1, 2, 3], 4)
    upper = bitvector_encoding(bits)
    cases = {n: ef_layout(4, l, n, lower, upper).hex() for n in (5, 2**62, U64_MAX)}
    run_clean(
        f"""
        from quarn import EliasFano
        CASES = {cases!r}

        def index_error(call):
            try:
                call()
            except IndexError as exc:
                return str(exc)
            raise AssertionError('no IndexError')

        sel = 'invalid selection: rank {{}} not found'
        ef = EliasFano.from_bytes(bytes.fromhex(CASES[5]))
        assert len(ef) == ef.len() == 5 and repr(ef) == 'EliasFano(len=5)'
        assert [ef.get(i) for i in range(3)] == [1, 2, 3] and ef[-3] == 3
        assert index_error(lambda: ef.get(3)) == sel.format(3)
        assert index_error(lambda: ef[4]) == sel.format(4)
        assert index_error(lambda: ef[-1]) == sel.format(4)
        assert index_error(lambda: ef[-2]) == sel.format(3)
        assert index_error(lambda: ef.get(5)) == 'index out of bounds: 5'
        assert index_error(lambda: ef[5]) == 'index out of range'
        assert index_error(ef.to_numpy) == sel.format(3)
        assert ef.contains(2) is True and (3 in ef) is True and ef.contains(0) is False
        assert index_error(lambda: ef.contains(4)) == sel.format(3)
        assert index_error(lambda: 4 in ef) == sel.format(3)
        assert list(ef) == [1, 2, 3]          # the iteration protocol ends at the first IndexError
        assert ef.to_bytes() == bytes.fromhex(CASES[5])

        for n in (2**62, 2**64 - 1):
            ef = EliasFano.from_bytes(bytes.fromhex(CASES[n]))
            assert ef.len() == n and repr(ef) == f'EliasFano(len={{n}})'
            if n < 2**63:
                assert len(ef) == n
            else:
                try:
                    len(ef)
                except OverflowError:
                    pass
                else:
                    raise AssertionError('len() above the signed range')
            assert index_error(ef.to_numpy) == sel.format(3)
            assert index_error(lambda: ef.contains(2**32 - 1)) == sel.format(3)
            assert index_error(lambda: ef.get(n - 1)) == sel.format(n - 1)
            assert index_error(lambda: ef[2**63 - 1]) in (sel.format(2**63 - 1), 'index out of range')
            index_error(lambda: ef[-1])
            # list() would size itself by len(); a plain loop reads until the first IndexError
            assert [v for v in ef] == [1, 2, 3] and ef.get(2) == 3
        """
    )


def test_lower_shorter_than_its_stream():
    values = list(range(0, 1000, 10))  # n 100, universe 991, l 3: 300 stream bits in 5 words
    l, lower, bits = ef_parts(values, 991)
    assert (l, len(lower)) == (3, 5)
    upper = bitvector_encoding(bits)
    one_word = ef_layout(991, l, 100, lower[:1], upper).hex()
    no_words = ef_layout(991, l, 100, [], upper).hex()
    four_words = ef_layout(991, l, 100, lower[:4], upper).hex()
    run_clean(
        f"""
        from quarn import EliasFano

        def index_error(call):
            try:
                call()
            except IndexError as exc:
                return str(exc)
            raise AssertionError('no IndexError')

        short = 'invalid encoding: EliasFano lower too short for index {{}}'
        ef = EliasFano.from_bytes(bytes.fromhex({one_word!r}))
        assert len(ef) == 100
        assert [ef.get(i) for i in range(21)] == list(range(0, 210, 10))   # bits 0..62 are stored
        assert index_error(lambda: ef.get(21)) == short.format(21)           # bits 63..65 straddle into word 1
        assert index_error(lambda: ef[-1]) == short.format(99)
        assert index_error(ef.to_numpy) == short.format(21)
        assert ef.contains(200) is True and ef.contains(15) is False
        assert index_error(lambda: 205 in ef) == short.format(21)
        assert list(ef) == list(range(0, 210, 10))

        ef = EliasFano.from_bytes(bytes.fromhex({four_words!r}))
        assert [ef[i] for i in range(85)] == list(range(0, 850, 10))          # index 84 ends at bit 254
        assert index_error(lambda: ef[85]) == short.format(85)               # bits 255..257

        ef = EliasFano.from_bytes(bytes.fromhex({no_words!r}))
        assert index_error(lambda: ef[0]) == short.format(0)
        assert index_error(lambda: 0 in ef) == short.format(0)
        assert list(ef) == []
        """
    )


def test_fewer_values_than_stored_bits_and_extra_words():
    l, lower, bits = ef_parts(EXAMPLE, 1001)
    upper = bitvector_encoding(bits)
    ef = EliasFano.from_bytes(ef_layout(1001, l, 2, lower + [U64_MAX, 5], upper))
    assert len(ef) == 2 and list(ef) == [10, 20] and ef.to_numpy().tolist() == [10, 20]
    assert 100 not in ef and ef.contains(20) is True
    with pytest.raises(IndexError, match=r"^index out of bounds: 2$"):
        ef.get(2)
    ef = EliasFano.from_bytes(ef_layout(7, 0, 0, [1, 2, 3], upper))
    assert len(ef) == 0 and list(ef) == [] and 10 not in ef


_FUZZ = """
import json, random, sys
from quarn import EliasFano

SEEDS = json.loads(SEED_HEX)
rng = random.Random(77)
U32_MAX = 2**32 - 1
outcomes = {'rejected': 0, 'accepted': 0}


def outcome(call):
    try:
        return ('ok', call())
    except IndexError as exc:
        return ('IndexError', str(exc))


def mutate(data):
    data = bytearray(data)
    kind = rng.randrange(5)
    if kind == 0:                       # flip a few bits anywhere
        for _ in range(rng.randint(1, 3)):
            k = rng.randrange(8 * len(data))
            data[k // 8] ^= 1 << (k % 8)
    elif kind == 1:                     # flip a bit in the header and length fields
        k = rng.randrange(8 * min(48, len(data)))
        data[k // 8] ^= 1 << (k % 8)
    elif kind == 2:                     # cut or extend
        data = data[:rng.randrange(len(data))] if rng.random() < 0.8 else data + bytes(rng.randint(1, 9))
    elif kind == 3:                     # overwrite an aligned 64-bit field with an extreme
        pos = 8 * rng.randrange(len(data) // 8)
        value = rng.choice([0, 1, 2**31, 2**32, 2**61, 2**63, 2**64 - 1, rng.randrange(2**64)])
        data[pos:pos + 8] = value.to_bytes(8, 'little')
    else:                               # random bytes over a random span
        pos = rng.randrange(len(data))
        span = rng.randint(1, 16)
        data[pos:pos + span] = bytes(rng.randrange(256) for _ in range(span))
    return bytes(data)


for round_ in range(ROUNDS):
    base = bytes.fromhex(SEEDS[round_ % len(SEEDS)])
    data = mutate(base)
    print(round_, file=sys.stderr, flush=True) if round_ % 500 == 0 else None
    try:
        ef = EliasFano.from_bytes(data)
    except ValueError as exc:
        assert str(exc).startswith('invalid encoding: '), exc
        outcomes['rejected'] += 1
        continue
    outcomes['accepted'] += 1
    assert ef.to_bytes() == data
    n = ef.len()
    assert repr(ef) == f'EliasFano(len={n})'
    idx = {0, 1, n - 1, n, n + 1, 2**63 - 1, 2**64 - 1} | {rng.randrange(n) for _ in range(20) if n}
    for i in sorted(j for j in idx if 0 <= j < 2**64):
        kind, got = outcome(lambda: ef.get(i))
        assert kind == 'IndexError' or (type(got) is int and 0 <= got <= U32_MAX), (i, kind, got)
        if i >= n:
            assert (kind, got) == ('IndexError', f'index out of bounds: {i}')
        if i < 2**63:
            assert outcome(lambda: ef[i]) == ((kind, got) if i < n else ('IndexError', 'index out of range'))
    for key in (-1, -2, -(2**63)):
        kind, got = outcome(lambda: ef[key])
        assert kind == 'IndexError' or type(got) is int
    if n > 4096:
        continue
    reads = [outcome(lambda: ef.get(i)) for i in range(n)]
    first_error = next((r for r in reads if r[0] != 'ok'), None)
    prefix = [v for _, v in reads[:reads.index(first_error)]] if first_error else [v for _, v in reads]
    assert outcome(lambda: ef.to_numpy().tolist()) == (first_error or ('ok', prefix))
    assert list(ef) == prefix
    for probe in [0, U32_MAX] + [rng.randrange(2**32) for _ in range(3)] + prefix[-2:]:
        expected = None
        for kind, v in reads:
            if kind != 'ok':
                expected = (kind, v)
                break
            if v >= probe:
                expected = ('ok', v == probe)
                break
        expected = expected or ('ok', False)
        assert outcome(lambda: ef.contains(probe)) == expected, (probe, expected)
        assert outcome(lambda: probe in ef) == expected
print(json.dumps(outcomes))
"""


def fuzz_seeds():
    seeds = [EliasFano(v).to_bytes() for v in ([], [0], EXAMPLE, [5, 5, 5], [0, U32_MAX])]
    seeds += [EliasFano(sorted_values(n, kind, seed=n)).to_bytes()
              for n, kind in ((70, "medium"), (600, "small"), (300, "full"), (40, "clustered"))]
    return [s.hex() for s in seeds]


def test_mutated_encodings_raise_or_answer():
    """Random corruptions of valid encodings: from_bytes raises ValueError or
    yields a sequence whose every query returns a value or raises IndexError,
    with to_numpy, iteration and membership agreeing with get."""
    code = _FUZZ.replace("SEED_HEX", repr(json.dumps(fuzz_seeds()))).replace("ROUNDS", "4000")
    outcomes = json.loads(run_clean(code))
    assert outcomes["accepted"] > 100 and outcomes["rejected"] > 100, outcomes
