"""PartitionedEliasFano: construction and queries checked against the input
list and against a model of the block partition; the QUARPEF1 byte format
built independently from its documented layout; every decoding error; and
decoded encodings whose blocks do not cover the sequence."""

import ctypes
import json
import random
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quarn
from hostile import run_clean
from quarn import EliasFano, PartitionedEliasFano
from test_elias_fano import (
    END,
    KINDS,
    SIZES,
    U32_MAX,
    U64_MAX,
    clamp,
    class_universe,
    ef_encoding,
    ef_layout,
    ef_parts,
    expect_decode_errors,
    sorted_values,
    u32,
    u64,
)
from test_bitvector_format import reference_encoding as bitvector_encoding
from test_module import index_error_text, interpreter_error

MAGIC = b"QUARPEF1"
DOC = [10, 20, 30, 31, 32, 100, 1000]


# ---------------------------------------------------------------- model


def pef_layout(universe, block_size, n, bases, blocks, *, num_blocks=None, magic=MAGIC):
    """An encoding laid out field by field from already encoded blocks."""
    return (
        magic
        + u32(universe, block_size)
        + u64(n, len(bases) if num_blocks is None else num_blocks)
        + u32(*bases)
        + b"".join(u64(len(b)) + b for b in blocks)
    )


def pef_model(values, block_size=128):
    """(encoding, values read back) of PartitionedEliasFano(values, block_size).

    Every block holds its values relative to its first value (modulo 2^32)
    with the bound last + 1 (2^32 - 1 instead of wrapping to 0); values
    outside that contract are clamped by the block's sequence. A block size
    beyond the 4-byte field is written as the smallest one giving the same
    single block."""
    n = len(values)
    size = block_size or 1
    stored = size if size <= U32_MAX else max(n, 1)
    bases, blocks, readback = [], [], []
    for start in range(0, n, size):
        chunk = values[start:start + size]
        base = chunk[0]
        local = [(v - base) % 2**32 for v in chunk]
        bound = (local[-1] + 1) % 2**32 or U32_MAX
        bases.append(base)
        blocks.append(ef_encoding(local, bound))
        readback += [(base + v) % 2**32 for v in clamp(local, bound)]
    return pef_layout(class_universe(values), stored, n, bases, blocks), readback


def index_error(call):
    with pytest.raises(IndexError) as info:
        call()
    assert type(info.value) is IndexError and len(info.value.args) == 1
    return str(info.value)


# ---------------------------------------------------------------- class behaviour


def test_docstring_example():
    pef = PartitionedEliasFano(DOC, block_size=3)
    assert pef[0] == 10 and len(pef) == pef.len() == 7
    assert pef[-1] == 1000 and pef.get(4) == 32 and pef.get(6) == 1000
    assert list(pef) == DOC and [pef[i] for i in range(-7, 0)] == DOC
    assert repr(pef) == str(pef) == "PartitionedEliasFano(len=7)"
    assert index_error(lambda: pef[7]) == index_error(lambda: pef[-8]) == "index out of range"
    assert index_error(lambda: pef.get(7)) == "index out of bounds: 7"
    assert index_error(lambda: pef.get(U64_MAX)) == f"index out of bounds: {U64_MAX}"
    for key in (2**63 - 1, -(2**63)):
        assert index_error(lambda: pef[key]) == "index out of range"
    with pytest.raises(OverflowError) as info:
        pef.get(-1)
    assert str(info.value) == interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, -1)[1]
    assert pef[True] == 20 and pef.get(np.int64(5)) == 100 and pef[np.int32(-2)] == 100


def test_empty():
    for pef in (PartitionedEliasFano([]), PartitionedEliasFano(np.array([], dtype=np.uint32), 0)):
        assert len(pef) == pef.len() == 0 and repr(pef) == "PartitionedEliasFano(len=0)"
        assert list(pef) == [] and 0 not in pef
        assert index_error(lambda: pef.get(0)) == "index out of bounds: 0"
        assert index_error(lambda: pef[0]) == index_error(lambda: pef[-1]) == "index out of range"


def test_membership_and_iteration_through_indexing():
    pef = PartitionedEliasFano([1, 2, 3])
    assert 3 in pef and 4 not in pef and "a" not in pef and None not in pef
    assert 2.0 in pef and True in pef  # Python equality, no conversion
    it = iter(pef)
    assert iter(it) is it and [next(it), next(it), next(it)] == [1, 2, 3]
    with pytest.raises(StopIteration):
        next(it)
    assert [v for v in PartitionedEliasFano(DOC, 2)] == DOC


@pytest.mark.parametrize("block_size", [0, 1])
def test_block_size_zero_acts_as_one(block_size):
    pef = PartitionedEliasFano([5, 5, 5], block_size=block_size)
    assert list(pef) == [5, 5, 5] and [pef.get(i) for i in range(3)] == [5, 5, 5]
    assert pef.to_bytes() == PartitionedEliasFano([5, 5, 5], 1).to_bytes()
    data = pef.to_bytes()
    assert struct.unpack_from("<IIQQ3I", data, 8) == (6, 1, 3, 3, 5, 5, 5)


@pytest.mark.parametrize(
    "values, block_size, stored",
    [
        (DOC, 0, 1), (DOC, 3, 3), (DOC, 7, 7), (DOC, 8, 8), (DOC, 2**31, 2**31),
        (DOC, U32_MAX, U32_MAX), (DOC, 2**32, 7), (DOC, 2**32 + 3, 7), (DOC, U64_MAX, 7),
        ([], 5, 5), ([], 0, 1), ([], 2**40, 1), ([], U64_MAX, 1), ([9], 2**33, 1),
    ],
)
def test_stored_block_size(values, block_size, stored):
    pef = PartitionedEliasFano(values, block_size)
    data = pef.to_bytes()
    assert struct.unpack_from("<I", data, 12)[0] == stored
    assert data == pef_model(values, block_size)[0]
    back = PartitionedEliasFano.from_bytes(data)
    assert list(back) == values and back.to_bytes() == data


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: PartitionedEliasFano([1, 2, 3], block_size=-1), OverflowError,
         interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, -1)[1]),
        (lambda: PartitionedEliasFano([1, 2, 3], 2**64), OverflowError,
         interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, 2**64)[1]),
        (lambda: PartitionedEliasFano("abc", block_size="x"), TypeError, f"argument 'block_size': {index_error_text('x')}"),
        (lambda: PartitionedEliasFano([1], None), TypeError, f"argument 'block_size': {index_error_text(None)}"),
        (lambda: PartitionedEliasFano([1], 2.0), TypeError, f"argument 'block_size': {index_error_text(2.0)}"),
        # block_size is converted before the contents are read
        (lambda: PartitionedEliasFano(5, -1), OverflowError,
         interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, -1)[1]),
        (lambda: PartitionedEliasFano(np.array([-1], dtype=np.int64), "x"), TypeError,
         f"argument 'block_size': {index_error_text('x')}"),
        (lambda: PartitionedEliasFano(np.array([-1], dtype=np.int64)), OverflowError, "value -1 out of u32 range"),
        (lambda: PartitionedEliasFano(np.array([5, 2**32, -3], dtype=np.int64), 2), OverflowError,
         "value 4294967296 out of u32 range"),
        (lambda: PartitionedEliasFano(np.array([5, 2**32, -3], dtype=np.int64)[::-1]), OverflowError,
         "value -3 out of u32 range"),
        (lambda: PartitionedEliasFano([0, 2**32]), OverflowError, "out of range integral type conversion attempted"),
    ],
    ids=["bs-negative", "bs-2^64", "bs-first-str", "bs-None", "bs-float", "bs-before-contents",
         "bs-before-int64", "int64-negative", "int64-first-offender", "int64-reversed", "list-2^32"],
)
def test_construction_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text


def test_block_size_accepts_integers():
    for block_size in (True, np.uint8(1), np.int64(1)):
        assert PartitionedEliasFano(DOC, block_size).to_bytes() == PartitionedEliasFano(DOC, 1).to_bytes()


SAMPLE = np.array([3, 3, 9, 100, 100, 70000, 2**31, U32_MAX], dtype=np.uint32)


@pytest.mark.parametrize(
    "data, expected",
    [
        (SAMPLE, SAMPLE.tolist()),
        (SAMPLE[::3], SAMPLE.tolist()[::3]),
        (np.ascontiguousarray(SAMPLE[::-1])[::-1], SAMPLE.tolist()),
        (SAMPLE.astype(np.int64)[::2], SAMPLE.tolist()[::2]),
        (SAMPLE.astype(np.uint64), SAMPLE.tolist()),
        (range(5, 50, 5), list(range(5, 50, 5))),
    ],
    ids=["u32", "u32-strided", "u32-negative-stride", "i64-strided", "u64", "range"],
)
def test_accepted_contents(data, expected):
    pef = PartitionedEliasFano(data, 3)
    assert list(pef) == expected
    assert pef.to_bytes() == PartitionedEliasFano(expected, 3).to_bytes() == pef_model(expected, 3)[0]


def test_reversed_view_is_read_in_view_order():
    pef = PartitionedEliasFano(SAMPLE[::-1], 1)  # one value per block: read back as given
    assert list(pef) == SAMPLE.tolist()[::-1]


def test_input_is_copied():
    values = [1, 5, 9]
    arr = np.array(values, dtype=np.uint32)
    a, b = PartitionedEliasFano(values, 2), PartitionedEliasFano(arr, 2)
    values[0] = 100
    arr[:] = 0
    assert list(a) == list(b) == [1, 5, 9]


# ---------------------------------------------------------------- differential


def check_against_model(values, block_size, *, sorted_input=True):
    pef = PartitionedEliasFano(values, block_size)
    expected, readback = pef_model(values, block_size)
    if sorted_input:
        assert readback == values
    n = len(values)
    assert len(pef) == pef.len() == n and repr(pef) == f"PartitionedEliasFano(len={n})"
    assert [pef.get(i) for i in range(n)] == readback
    assert [pef[i - n] for i in range(n)] == readback
    assert list(pef) == readback
    assert index_error(lambda: pef.get(n)) == f"index out of bounds: {n}"
    data = pef.to_bytes()
    assert data == expected
    back = PartitionedEliasFano.from_bytes(data)
    assert type(back) is PartitionedEliasFano and back.to_bytes() == data
    assert [back.get(i) for i in range(n)] == readback
    return pef


def _diff_cases():
    cases = []
    for n in SIZES:
        for block_size in sorted({0, 1, 2, 3, 7, 64, 128, 1000, n, n + 1, U32_MAX, 2**32, U64_MAX}):
            cases.append((n, block_size, KINDS[(n + block_size) % len(KINDS)]))
    return cases


DIFF_CASES = _diff_cases()


@pytest.mark.parametrize("n, block_size, kind", DIFF_CASES, ids=[f"n{n}-b{b}-{k}" for n, b, k in DIFF_CASES])
def test_matches_input_list(n, block_size, kind):
    values = sorted_values(n, kind, seed=7 * n + KINDS.index(kind))
    pef = check_against_model(values, block_size)
    if n:
        probes = {values[0], values[-1], values[n // 2], values[-1] + 1 if values[-1] < U32_MAX else 0}
        for p in probes:
            assert (p in pef) == (p in values)


@given(st.lists(st.integers(0, U32_MAX), max_size=200).map(sorted), st.integers(0, 70))
def test_matches_input_list_property(values, block_size):
    check_against_model(values, block_size)


@given(st.lists(st.integers(0, 2000), min_size=1, max_size=150).map(sorted), st.integers(1, 20),
       st.integers(0, U32_MAX - 2000))
def test_clustered_property(values, block_size, shift):
    check_against_model([v + shift for v in values], block_size)


# ---------------------------------------------------------------- byte format


def test_worked_example_bytes():
    data = PartitionedEliasFano(DOC, block_size=3).to_bytes()
    assert data[:44] == bytes.fromhex(
        "5155415250454631" "e9030000" "03000000" "0700000000000000" "0300000000000000"
        "0a000000" "1f000000" "e8030000"
    )
    blocks = [ef_encoding([0, 10, 20], 21), ef_encoding([0, 1, 69], 70), ef_encoding([0], 1)]
    rest = b"".join(u64(len(b)) + b for b in blocks)
    assert data[44:] == rest
    # each block is what EliasFano writes for its local values (bound = last + 1)
    assert blocks == [EliasFano(v).to_bytes() for v in ([0, 10, 20], [0, 1, 69], [0])]


def test_empty_bytes():
    assert PartitionedEliasFano([]).to_bytes() == MAGIC + u32(0, 128) + u64(0, 0)
    assert len(PartitionedEliasFano([], 9).to_bytes()) == 32


def test_full_range_block():
    pef = PartitionedEliasFano([0, U32_MAX])
    data = pef.to_bytes()
    assert data[8:12] == b"\xff\xff\xff\xff"
    assert list(pef) == [0, U32_MAX] and pef.get(1) == U32_MAX
    # one block, base 0, whose local bound is 2^32 - 1 rather than a wrapped 0
    block = data[32 + 4 + 8:]
    assert struct.unpack_from("<I", data, 32)[0] == 0
    assert struct.unpack_from("<I", block, 8)[0] == U32_MAX
    assert block == EliasFano([0, U32_MAX]).to_bytes()
    assert list(PartitionedEliasFano.from_bytes(data)) == [0, U32_MAX]


def test_equal_values_give_local_zeros_and_bound_one():
    data = PartitionedEliasFano([7] * 4 + [9] * 3, 4).to_bytes()
    assert data == pef_layout(10, 4, 7, [7, 9], [ef_encoding([0] * 4, 1), ef_encoding([0] * 3, 1)])


class Blob(bytes):
    pass


def test_from_bytes_accepts_bytes_subclass_and_any_receiver():
    data = PartitionedEliasFano(DOC, 3).to_bytes()
    for pef in (PartitionedEliasFano.from_bytes(Blob(data)), PartitionedEliasFano([]).from_bytes(data),
                PartitionedEliasFano.from_bytes(data=data)):
        assert type(pef) is PartitionedEliasFano and list(pef) == DOC
    with pytest.raises(ValueError) as info:
        PartitionedEliasFano.from_bytes(b"")
    assert str(info.value) == "invalid encoding: unexpected end of input"


# ---------------------------------------------------------------- values that are not sorted


def test_unsorted_values_are_clamped_within_a_block():
    pef = PartitionedEliasFano([0, 1000, 5])
    assert list(pef) == [0, 6, 6] and pef.get(1) == 6
    data = pef.to_bytes()
    assert data == PartitionedEliasFano([0, 1000, 5]).to_bytes() == pef_model([0, 1000, 5])[0]
    assert list(PartitionedEliasFano.from_bytes(data)) == [0, 6, 6]
    # below the base, values wrap modulo 2^32 and read back while the local run stays sorted
    assert list(PartitionedEliasFano([100, 5], 2)) == [100, 5]
    assert list(PartitionedEliasFano([9, 8, 7, 6], 1)) == [9, 8, 7, 6]


def _unsorted_cases():
    rng = random.Random(99)
    cases = [([0, 1000, 5], 128), ([U32_MAX, 0], 2), ([U32_MAX, 0, U32_MAX], 3), ([5, 4, 3, 2, 1, 0], 2),
             ([1, 0] * 50, 7), ([2**31, 0, 2**31 - 1, U32_MAX], U64_MAX)]
    for _ in range(60):
        n = rng.randrange(0, 300)
        style = rng.randrange(4)
        if style == 0:
            values = [rng.randrange(2**32) for _ in range(n)]
        elif style == 1:
            values = [rng.randrange(50) for _ in range(n)]
        elif style == 2:
            values = sorted(rng.randrange(2**32) for _ in range(n))[::-1]
        else:
            values = sorted(rng.randrange(10**6) for _ in range(n))
            for _ in range(3):
                if n > 1:
                    i, j = rng.randrange(n), rng.randrange(n)
                    values[i], values[j] = values[j], values[i]
        cases.append((values, rng.choice([0, 1, 2, 3, 7, 64, max(n, 1), U32_MAX, U64_MAX])))
    return cases


def test_unsorted_values_match_the_model():
    """Out-of-order input is accepted, deterministic and round-trips; built in a
    child so that a fault fails this test only."""
    cases = _unsorted_cases()
    out = run_clean(
        f"""
        import json
        from quarn import PartitionedEliasFano as P
        for values, block_size in json.loads({json.dumps(cases)!r}):
            pef = P(values, block_size)
            data = pef.to_bytes()
            assert P(values, block_size).to_bytes() == data
            back = P.from_bytes(data)
            assert back.to_bytes() == data
            got = [pef.get(i) for i in range(len(pef))]
            assert list(pef) == got == [back[i] for i in range(len(back))]
            print(json.dumps([got, data.hex()]))
        """
    )
    results = [json.loads(line) for line in out.splitlines()]
    assert len(results) == len(cases)
    for (values, block_size), (got, hexdata) in zip(cases, results):
        encoding, readback = pef_model(values, block_size)
        assert got == readback, (values[:10], block_size)
        assert bytes.fromhex(hexdata) == encoding, (values[:10], block_size)


# ---------------------------------------------------------------- decoding errors


def _error_cases():
    blocks = [ef_encoding([0, 10, 20], 21), ef_encoding([0, 1, 69], 70), ef_encoding([0], 1)]
    bases = [10, 31, 1000]
    valid = pef_layout(1001, 3, 7, bases, blocks)
    assert valid == PartitionedEliasFano(DOC, 3).to_bytes()

    def header(n, num_blocks, block_size=3):
        return MAGIC + u32(1001, block_size) + u64(n, num_blocks)

    bad_ef = [
        (b"QUAREF02" + blocks[0][8:], "bad magic for EliasFano"),
        (blocks[0][:8] + u32(21, 32) + blocks[0][16:], "EliasFano l=32 exceeds maximum (31) for u32 values"),
        (blocks[0] + b"\x00", "trailing bytes after EliasFano"),
        (blocks[0][:-1], END),
        (b"", END),
        (blocks[0][:48] + b"QUARBV00" + blocks[0][56:], "bad magic for BitVector"),  # l 2: one lower word
    ]
    cases = [(MAGIC[:k], END) for k in range(8)]
    cases += [
        (b"QUARPEF2" + valid[8:], "bad magic for PartitionedEliasFano"),
        (b"XXXXXXXX", "bad magic for PartitionedEliasFano"),
        (EliasFano([1]).to_bytes(), "bad magic for PartitionedEliasFano"),
        (quarn.BitVector([]).to_bytes(), "bad magic for PartitionedEliasFano"),
        (MAGIC, END),
        (MAGIC + bytes(15), END),
        (MAGIC + bytes(16), END),
        (MAGIC + bytes(23), END),
        (header(7, 9), "PEF num_blocks (9) too large for input (32 bytes)"),
        (header(7, 8), END),  # 4 * 8 <= 32: fails reading the first base
        (header(7, 2**62), "PEF num_blocks (4611686018427387904) too large for input (32 bytes)"),
        (header(7, 2**62 - 1), "PEF num_blocks (4611686018427387903) too large for input (32 bytes)"),
        (header(7, U64_MAX) + bytes(100), "PEF num_blocks (18446744073709551615) too large for input (132 bytes)"),
        (header(7, 3) + u32(10, 31), END),
        (header(7, 3) + u32(*bases), END),  # no block_len
        (header(7, 3) + u32(*bases) + bytes(7), END),
        (header(7, 1) + u32(10) + u64(U64_MAX) + blocks[0], END),
        (header(7, 1) + u32(10) + u64(len(blocks[0]) + 1) + blocks[0], END),
        (valid[:-1], END),
        (valid + b"\x00", "trailing bytes after PartitionedEliasFano"),
        (pef_layout(1001, 0, 7, bases, blocks), "block_size must be >= 1"),
        (pef_layout(1001, 0, 7, bases, blocks) + b"\x00", "trailing bytes after PartitionedEliasFano"),
        (pef_layout(1001, 0, 8, bases, blocks), "block_size must be >= 1"),
        (pef_layout(1001, 3, 8, bases, blocks), "PEF n (8) does not match sum of block lengths (7)"),
        (pef_layout(1001, 3, 0, bases, blocks), "PEF n (0) does not match sum of block lengths (7)"),
        (MAGIC + u32(0, 128) + u64(1, 0), "PEF n (1) does not match sum of block lengths (0)"),
        (MAGIC + u32(0, 0) + u64(0, 0), "block_size must be >= 1"),
        # the sum of the blocks' counts wraps around 2^64
        (pef_layout(1, 1, 7, [0, 0], [ef_layout(1, 0, U64_MAX, [], blocks[2][40:]), ef_encoding([0, 0], 1)]),
         "PEF n (7) does not match sum of block lengths (1)"),
    ]
    for block, text in bad_ef:  # a bad block, first or after a good one, fails with its own text
        cases.append((pef_layout(1001, 3, 7, bases, [block, *blocks[1:]]), text))
        cases.append((pef_layout(1001, 3, 7, bases, [blocks[0], block, blocks[2]]), text))
    return cases


def test_from_bytes_errors():
    expect_decode_errors("PartitionedEliasFano", _error_cases())


# ---------------------------------------------------------------- accepted but inconsistent


def test_blocks_that_do_not_cover_the_sequence():
    short_blocks = pef_layout(1001, 3, 7, [10, 100], [ef_encoding([0, 10, 20, 21, 22], 23), ef_encoding([0, 900], 901)])
    long_block_size = pef_layout(1001, 5, 7, [10, 31], [ef_encoding([0, 10, 20], 21), ef_encoding([0, 1, 69, 969], 970)])
    short_first = pef_layout(1001, 3, 7, [10, 20], [ef_encoding([0], 1), ef_encoding([0, 10, 11, 12, 80, 980], 981)])
    l, lower, bits = ef_parts([0, 10], 11)
    lying_block = pef_layout(11, 3, 3, [5], [ef_layout(11, l, 3, lower, bitvector_encoding(bits))])
    wrapped_sum = pef_layout(1, 1, 1, [4, 9], [ef_layout(1, 0, U64_MAX, [], bitvector_encoding([True, False, True])),
                                             ef_encoding([0, 0], 1)])
    empty = MAGIC + u32(77, 9) + u64(0, 0)
    cases = {name: data.hex() for name, data in [
        ("short_blocks", short_blocks), ("long_block_size", long_block_size), ("short_first", short_first),
        ("lying_block", lying_block), ("wrapped_sum", wrapped_sum), ("empty", empty)]}
    run_clean(
        f"""
        from quarn import PartitionedEliasFano as P
        CASES = {{k: bytes.fromhex(v) for k, v in {cases!r}.items()}}

        def index_error(call):
            try:
                call()
            except IndexError as exc:
                assert type(exc) is IndexError and len(exc.args) == 1
                return str(exc)
            raise AssertionError('no IndexError')

        missing = 'invalid encoding: missing block base'
        for name, data in CASES.items():
            assert P.from_bytes(data).to_bytes() == data, name

        pef = P.from_bytes(CASES['short_blocks'])      # blocks of 5 and 2 values, block size 3
        assert len(pef) == 7 and repr(pef) == 'PartitionedEliasFano(len=7)'
        assert [pef.get(i) for i in range(5)] == [10, 20, 30, 100, 1000]
        assert index_error(lambda: pef.get(5)) == 'index out of bounds: 2'   # block 1, offset 2
        assert index_error(lambda: pef[6]) == missing
        assert index_error(lambda: pef[-1]) == missing
        assert index_error(lambda: pef[-2]) == 'index out of bounds: 2'
        assert index_error(lambda: pef.get(7)) == 'index out of bounds: 7'
        assert index_error(lambda: pef[7]) == 'index out of range'
        assert list(pef) == [10, 20, 30, 100, 1000]      # iteration ends at the first IndexError
        assert 1000 in pef and 2000 not in pef

        pef = P.from_bytes(CASES['long_block_size'])   # blocks of 3 and 4 values, block size 5
        assert [pef.get(i) for i in range(3)] == [10, 20, 30]
        assert index_error(lambda: pef.get(3)) == 'index out of bounds: 3'
        assert index_error(lambda: pef.get(4)) == 'index out of bounds: 4'
        assert [pef.get(5), pef.get(6)] == [31, 32]
        assert list(pef) == [10, 20, 30]

        pef = P.from_bytes(CASES['short_first'])       # blocks of 1 and 6 values, block size 3
        assert pef[0] == 10
        assert index_error(lambda: pef[1]) == 'index out of bounds: 1'
        assert index_error(lambda: pef[2]) == 'index out of bounds: 2'
        assert [pef[i] for i in range(3, 6)] == [20, 30, 31]
        assert index_error(lambda: pef[6]) == missing

        pef = P.from_bytes(CASES['lying_block'])       # the block claims 3 values but has 2 set bits
        assert [pef.get(0), pef.get(1)] == [5, 15]
        assert index_error(lambda: pef.get(2)) == 'invalid selection: rank 2 not found'
        assert list(pef) == [5, 15]

        pef = P.from_bytes(CASES['wrapped_sum'])       # counts 2^64 - 1 and 2 add up to 1
        assert len(pef) == 1 and pef.get(0) == 4 and list(pef) == [4]
        assert index_error(lambda: pef.get(1)) == 'index out of bounds: 1'

        pef = P.from_bytes(CASES['empty'])
        assert len(pef) == 0 and list(pef) == []
        """
    )


_FUZZ = """
import json, random, sys
from quarn import PartitionedEliasFano as P

SEEDS = json.loads(SEED_HEX)
rng = random.Random(31)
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
    if kind == 0:
        for _ in range(rng.randint(1, 3)):
            k = rng.randrange(8 * len(data))
            data[k // 8] ^= 1 << (k % 8)
    elif kind == 1:                     # the PEF header, the bases and the first block's framing
        k = rng.randrange(8 * min(96, len(data)))
        data[k // 8] ^= 1 << (k % 8)
    elif kind == 2:
        data = data[:rng.randrange(len(data))] if rng.random() < 0.8 else data + bytes(rng.randint(1, 9))
    elif kind == 3:
        pos = 4 * rng.randrange(len(data) // 4)
        width = rng.choice([4, 8])
        value = rng.choice([0, 1, 2, 3, 2**31, 2**32 - 1, 2**63, 2**64 - 1, rng.randrange(2**64)]) % (1 << 8 * width)
        data[pos:pos + width] = value.to_bytes(width, 'little')
    else:
        pos = rng.randrange(len(data))
        span = rng.randint(1, 16)
        data[pos:pos + span] = bytes(rng.randrange(256) for _ in range(span))
    return bytes(data)


for round_ in range(ROUNDS):
    data = mutate(bytes.fromhex(SEEDS[round_ % len(SEEDS)]))
    if round_ % 500 == 0:
        print(round_, file=sys.stderr, flush=True)
    try:
        pef = P.from_bytes(data)
    except ValueError as exc:
        assert str(exc).startswith('invalid encoding: '), exc
        outcomes['rejected'] += 1
        continue
    outcomes['accepted'] += 1
    assert pef.to_bytes() == data
    n = pef.len()
    assert repr(pef) == f'PartitionedEliasFano(len={n})'
    idx = {0, 1, n - 1, n, n + 1, 2**63 - 1, 2**64 - 1} | {rng.randrange(n) for _ in range(20) if n}
    for i in sorted(j for j in idx if 0 <= j < 2**64):
        kind, got = outcome(lambda: pef.get(i))
        assert kind == 'IndexError' or (type(got) is int and 0 <= got <= U32_MAX), (i, kind, got)
        if i >= n:
            assert (kind, got) == ('IndexError', f'index out of bounds: {i}')
        if i < 2**63:
            assert outcome(lambda: pef[i]) == ((kind, got) if i < n else ('IndexError', 'index out of range'))
    for key in (-1, -2, -(2**63)):
        kind, got = outcome(lambda: pef[key])
        assert kind == 'IndexError' or type(got) is int
    if n > 4096:
        continue
    reads = [outcome(lambda: pef.get(i)) for i in range(n)]
    prefix = []
    for kind, v in reads:
        if kind != 'ok':
            break
        prefix.append(v)
    assert [v for v in pef] == prefix
    for probe in [0, U32_MAX, rng.randrange(2**32)] + prefix[-2:]:
        assert (probe in pef) is (probe in prefix)
print(json.dumps(outcomes))
"""


def test_mutated_encodings_raise_or_answer():
    """Random corruptions of valid encodings: from_bytes raises ValueError or
    yields a sequence whose every query returns a value or raises IndexError."""
    seeds = [PartitionedEliasFano(v, b).to_bytes() for v, b in (
        ([], 128), (DOC, 3), (DOC, 1), ([0, U32_MAX], 1), ([5, 5, 5, 5], 2),
        (sorted_values(300, "clustered", 3), 64), (sorted_values(200, "full", 4), 7),
        (sorted_values(500, "small", 5), 100))]
    code = _FUZZ.replace("SEED_HEX", repr(json.dumps([s.hex() for s in seeds]))).replace("ROUNDS", "4000")
    outcomes = json.loads(run_clean(code))
    assert outcomes["accepted"] > 100 and outcomes["rejected"] > 100, outcomes
