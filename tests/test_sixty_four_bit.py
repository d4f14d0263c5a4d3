"""Sequences of 64-bit values (dtype=numpy.uint64) checked against NumPy."""

import io
import struct

import numpy as np
import pytest

import quarn
from hostile import run_clean

U64_MAX = 2**64 - 1
EDGES = [0, 2**32 - 1, 2**32, 2**32 + 1, 2**63, U64_MAX]


def datasets():
    rng = np.random.default_rng(29)
    day = np.datetime64("2026-12-17T00:00:00", "ns").astype(np.int64)
    events = np.sort(day + rng.integers(0, 86_400 * 10**9, 5000))
    bursts = np.sort(np.concatenate([2**40 + rng.integers(0, 50, 300), 2**62 + rng.integers(0, 10**12, 300)]))
    return {
        "edges": np.array(EDGES, dtype=np.uint64),
        "duplicates": np.array([2**33] * 5 + [2**33 + 1] * 3 + [U64_MAX] * 4, dtype=np.uint64),
        "timestamps": events.astype(np.uint64),
        "bursts": bursts.astype(np.uint64),
        "ids62": np.sort(rng.integers(0, 2**62, 1000, dtype=np.uint64)),
        "full_span": np.sort(np.concatenate([rng.integers(0, U64_MAX, 700, dtype=np.uint64, endpoint=True), np.array([0, U64_MAX], dtype=np.uint64)])),
        "below_2_32": np.sort(rng.integers(0, 2**32, 600, dtype=np.uint64)),
        "single": np.array([2**63 + 5], dtype=np.uint64),
        "empty": np.array([], dtype=np.uint64),
    }


DATA = datasets()
# Partitioned sequences: the default block size and small blocks that leave a
# short last block, a single-value block and whole blocks.
BUILDERS = {
    "EliasFano": lambda v: quarn.EliasFano(v, dtype=np.uint64),
    "PEF128": lambda v: quarn.PartitionedEliasFano(v, dtype=np.uint64),
    "PEF7": lambda v: quarn.PartitionedEliasFano(v, block_size=7, dtype="uint64"),
    "PEF1": lambda v: quarn.PartitionedEliasFano(v, block_size=1, dtype="uint64"),
}


def probes_for(values):
    around = [int(x) + d for x in values[:: max(1, len(values) // 50)] for d in (-1, 0, 1)]
    return [p for p in around + EDGES + [2**32 - 2, 2**63 - 1, 2**63 + 1] if 0 <= p <= U64_MAX]


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("name", DATA)
def test_queries_match_numpy(builder, name):
    values = DATA[name]
    s = BUILDERS[builder](values)
    assert s.dtype == np.dtype(np.uint64) and len(s) == len(values)
    out = s.to_numpy()
    assert out.dtype == np.uint64 and np.array_equal(out, values)
    n = len(values)
    assert [s[i] for i in range(n)] == values.tolist() == list(s)
    assert list(reversed(s)) == values.tolist()[::-1]
    if n:
        assert s[-1] == int(values[-1]) and s.get(n - 1) == int(values[-1])
        idx = np.arange(n)[::-1]
        assert s.get_many(idx).dtype == np.uint64 and np.array_equal(s.get_many(idx), values[idx])
        for a, b in [(0, n), (1, n - 1), (n // 3, n // 2), (-5, n + 10)]:
            assert np.array_equal(s.get_range(a, b), values[a:b])
    with pytest.raises(IndexError):
        s[n]
    probes = probes_for(values)
    expect = np.array(probes, dtype=np.uint64)
    for side in ("left", "right"):
        got = s.searchsorted(probes, side=side)
        assert got.dtype == np.int64 and np.array_equal(got, np.searchsorted(values, expect, side=side))
        assert [s.searchsorted(p, side=side) for p in probes[:20]] == np.searchsorted(values, expect[:20], side=side).tolist()
    assert np.array_equal(s.contains_many(probes), np.isin(expect, values))
    assert np.array_equal(s.contains_many(np.array(probes, dtype=np.uint64)), np.isin(expect, values))
    members = set(values.tolist())
    for p in probes[:60]:
        assert (p in s) == (p in members) == s.contains(p)


@pytest.mark.parametrize("builder", BUILDERS)
def test_probes_outside_the_value_range(builder):
    s = BUILDERS[builder](DATA["edges"])
    n = len(DATA["edges"])
    for side in ("left", "right"):
        assert s.searchsorted(-1, side=side) == 0 and s.searchsorted(-(2**70), side=side) == 0
        assert s.searchsorted(2**64, side=side) == n and s.searchsorted(2**90, side=side) == n
        assert s.searchsorted([-1, 2**64, U64_MAX], side=side).tolist() == [0, n, n - 1 if side == "left" else n]
        assert s.searchsorted(np.array([-3, 7], dtype=np.int64), side=side).tolist() == [0, 1]
    assert s.contains_many([-1, 2**64, U64_MAX, 0]).tolist() == [False, False, True, True]
    assert s.contains_many(2**64) is False and s.contains_many(U64_MAX) is True


@pytest.mark.parametrize(
    "dtype, wide",
    [(None, False), (np.uint32, False), ("uint32", False), (np.dtype("<u4"), False),
     (np.uint64, True), ("uint64", True), ("u8", True), (np.dtype(">u8"), True), ("Q", True)],
)
@pytest.mark.parametrize("cls", ["EliasFano", "PartitionedEliasFano"])
def test_dtype_argument(cls, dtype, wide):
    values = [3, 9, 9, 2**20]
    s = getattr(quarn, cls)(values, dtype=dtype)
    assert s.dtype == (np.dtype(np.uint64) if wide else np.dtype(np.uint32))
    assert s.to_numpy().dtype == s.dtype and s.get_range(0, 2).dtype == s.dtype
    if not wide:  # the default form, byte for byte
        assert s.to_bytes() == getattr(quarn, cls)(values).to_bytes()


@pytest.mark.parametrize(
    "dtype, text",
    [(np.int64, "int64"), ("float64", "float64"), (np.uint8, "uint8"), (np.uint16, "uint16"), (bool, "bool"),
     (np.dtype(">i8"), ">i8")],
)
@pytest.mark.parametrize("cls", ["EliasFano", "PartitionedEliasFano"])
def test_other_dtypes_are_refused(cls, dtype, text):
    with pytest.raises(TypeError) as info:
        getattr(quarn, cls)([1, 2], dtype=dtype)
    assert str(info.value) == f"dtype must be uint32 or uint64, not {text}"


def test_inputs_of_any_integer_layout():
    values = np.array([0, 5, 2**40, 2**62, 2**63 - 1], dtype=np.int64)
    inputs = [values, values.astype(">i8"), values.astype(np.uint64), np.repeat(values, 3)[::3],
              values.tolist(), tuple(values.tolist()), values.astype(np.int64).view("datetime64[ns]").astype(np.int64)]
    for data in inputs:
        for cls in ("EliasFano", "PartitionedEliasFano"):
            s = getattr(quarn, cls)(data, dtype=np.uint64)
            assert s.to_numpy().tolist() == values.tolist()


@pytest.mark.parametrize(
    "values, exc, text",
    [
        ([1, -2], OverflowError, "negative value -2 at index 1"),
        (np.array([5, -7], dtype=np.int64), OverflowError, "negative value -7 at index 1"),
        ([0, 1, 2**64], OverflowError, "value 18446744073709551616 at index 2 exceeds 2**64 - 1"),
        ([2**64 - 1, 2**63], ValueError, "values must be sorted: found 18446744073709551615 before 9223372036854775808 at index 1"),
        (np.array([2**33, 2**32], dtype=np.uint64), ValueError, "values must be sorted: found 8589934592 before 4294967296 at index 1"),
        ("abc", TypeError, "a str cannot be converted into a list of values"),
    ],
)
def test_refused_values(values, exc, text):
    with pytest.raises(exc) as info:
        quarn.EliasFano(values, dtype=np.uint64)
    assert str(info.value) == text
    if exc is OverflowError:  # the partitioned form does not require order, but still the range
        with pytest.raises(exc, match=text.replace("*", r"\*")):
            quarn.PartitionedEliasFano(values, dtype=np.uint64)


def test_encoding_bytes():
    ef = quarn.EliasFano([2**40 + 3, 2**40 + 9, 2**40 + 20], dtype=np.uint64)
    data = ef.to_bytes()
    # magic, base, the span's bound (20 - 3 + 1 = 18 after the base), l, 0, n
    assert data[:40] == b"QUARWEF1" + struct.pack("<QQIIQ", 2**40 + 3, 18, 2, 0, 3)
    assert struct.unpack_from("<Q", data, 40)[0] == 1  # one word of low parts (3 x 2 bits)
    pef = quarn.PartitionedEliasFano([7, 2**50, 2**50 + 1], block_size=2, dtype=np.uint64)
    head = pef.to_bytes()[:48]
    assert head == b"QUARWPF1" + struct.pack("<QIIQQ", 2**50 + 2, 2, 0, 3, 2) + struct.pack("<Q", 7)
    # The 32-bit formats keep their magic.
    assert quarn.EliasFano([1]).to_bytes()[:8] == b"QUAREF01"
    assert quarn.PartitionedEliasFano([1]).to_bytes()[:8] == b"QUARPEF1"


@pytest.mark.parametrize("cls", ["EliasFano", "PartitionedEliasFano"])
@pytest.mark.parametrize("name", ["edges", "timestamps", "full_span", "empty"])
def test_bytes_and_archives_round_trip(cls, name, tmp_path):
    values = DATA[name]
    s = getattr(quarn, cls)(values, dtype=np.uint64)
    back = getattr(quarn, cls).from_bytes(s.to_bytes())
    assert back.dtype == np.uint64 and np.array_equal(back.to_numpy(), values)
    assert back.to_bytes() == s.to_bytes()
    narrow = getattr(quarn, cls)([1, 2, 3])
    path = tmp_path / "a.quarn"
    quarn.save(path, wide=s, narrow=narrow)
    for mode in (None, "r"):
        loaded = quarn.load(path, mmap_mode=mode)
        assert loaded["wide"].dtype == np.uint64 and np.array_equal(loaded["wide"].to_numpy(), values)
        assert loaded["narrow"].dtype == np.uint32 and loaded["narrow"].to_numpy().tolist() == [1, 2, 3]
        if len(values):
            assert loaded["wide"].searchsorted(int(values[-1])) == np.searchsorted(values, values[-1])
    buffer = io.BytesIO()
    quarn.save(buffer, wide=s)
    buffer.seek(0)
    assert np.array_equal(quarn.load(buffer)["wide"].to_numpy(), values)


def test_set_operations_of_any_mix():
    rng = np.random.default_rng(7)
    a = np.unique(rng.integers(0, 2**34, 3000, dtype=np.uint64))
    b = np.unique(np.concatenate([a[::3], rng.integers(0, 2**34, 2000, dtype=np.uint64)]))
    c = np.unique(rng.integers(0, 2**32, 4000, dtype=np.uint64))
    long = np.unique(np.concatenate([a[::5], rng.integers(0, 2**34, 200000, dtype=np.uint64)]))
    ef_a = quarn.EliasFano(a, dtype=np.uint64)
    pef_b = quarn.PartitionedEliasFano(b, dtype=np.uint64, block_size=64)
    narrow_c = quarn.EliasFano(c.astype(np.uint32))
    ef_long = quarn.EliasFano(long, dtype=np.uint64)
    cases = [
        ((ef_a, pef_b), (a, b)),
        ((ef_a, narrow_c), (a, c)),
        ((narrow_c, pef_b, ef_a), (c, b, a)),
        ((ef_a, ef_long), (a, long)),
        ((quarn.PartitionedEliasFano(c[:5].astype(np.uint32)), ef_long), (c[:5], long)),
        ((ef_a,), (a,)),
    ]
    for seqs, arrays in cases:
        inter, union = quarn.intersect(*seqs), quarn.union(*seqs)
        assert inter.dtype == union.dtype == np.uint64
        expect = arrays[0]
        for x in arrays[1:]:
            expect = np.intersect1d(expect, x)
        assert np.array_equal(inter, expect)
        assert np.array_equal(union, np.unique(np.concatenate(arrays)))
    assert quarn.intersect(narrow_c, narrow_c).dtype == np.uint32


def test_span_sets_the_size():
    # The same gaps from 0 and from a day of nanoseconds since the epoch: the
    # same bytes but for the base.
    day = np.datetime64("2026-12-17", "ns").astype(np.int64)
    gaps = np.sort(np.random.default_rng(1).integers(0, 86_400 * 10**9, 100_000)).astype(np.uint64)
    for cls in (quarn.EliasFano, quarn.PartitionedEliasFano):
        from_zero = cls(gaps - gaps[0], dtype=np.uint64).to_bytes()
        from_day = cls(gaps + np.uint64(day), dtype=np.uint64).to_bytes()
        assert len(from_day) == len(from_zero)
        if cls is quarn.EliasFano:  # only the base in the header differs
            assert [k for k in range(len(from_day)) if from_day[k] != from_zero[k]] == list(range(8, 16))
CORRUPT = r"""
import numpy as np, quarn, random
from hostile import damaged, read_and_ask
random.seed({seed})
for cls, values in [
    (quarn.EliasFano, np.array([0, 3, 2**32, 2**32 + 7, 2**63, 2**64 - 1], dtype=np.uint64)),
    (quarn.EliasFano, np.arange(0, 3000, dtype=np.uint64) * 2**40),
    (quarn.PartitionedEliasFano, np.arange(0, 600, dtype=np.uint64) * 2**50 + 11),
]:
    good = cls(values, dtype=np.uint64, **({{}} if cls is quarn.EliasFano else {{"block_size": 16}})).to_bytes()
    cases = damaged(good, random, huge_at=(16, 24, 40))  # huge lengths and widths
    read_and_ask(cases, cls.from_bytes, lambda s: (
        lambda: s.to_numpy(), lambda: s.searchsorted([0, 2**63, 2**64 - 1]),
        lambda: s.contains_many([0, 5, 2**64 - 1]), lambda: s.get_range(0, 50),
        lambda: [s[i] for i in range(min(len(s), 50))], lambda: 7 in s,
        lambda: quarn.intersect(s, s), lambda: quarn.union(s, s)))
print("ok")
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_corrupted_encodings_never_crash(seed):
    assert run_clean(CORRUPT.format(seed=seed)) == "ok\n"
