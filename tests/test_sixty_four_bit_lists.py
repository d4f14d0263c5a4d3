"""EliasFanoLists of 64-bit values (dtype=numpy.uint64) checked against NumPy."""

import struct

import numpy as np
import pytest

import quarn
from hostile import run_clean

U64_MAX = 2**64 - 1
EDGES = [0, 2**32 - 1, 2**32, 2**32 + 1, 2**63, U64_MAX]


def csr_cases():
    rng = np.random.default_rng(2929)
    day = np.datetime64("2026-12-17T00:00:00", "ns").astype(np.int64)
    # Per-user event times of one day: users of 0 to 300 events, some bursts.
    users = []
    for u in range(120):
        n = int(rng.choice([0, 1, 2, 17, 31, 32, 33, 300]))
        t = day + rng.integers(0, 86_400 * 10**9, n)
        if u % 7 == 0 and n:
            t[: n // 2] = t[0] + rng.integers(0, 40, n // 2)  # a burst, with repeats
        users.append(np.sort(t))
    bursts = [np.sort(2**40 + rng.integers(0, 50, 90)), np.sort(2**62 + rng.integers(0, 10**12, 90))]
    full = np.sort(rng.integers(0, U64_MAX, 400, dtype=np.uint64, endpoint=True))
    return {
        "edges": [np.array(EDGES, dtype=np.uint64), [], [0], [U64_MAX], [2**63, 2**63, U64_MAX]],
        "duplicates": [[2**33] * 5 + [2**33 + 1] * 3, [U64_MAX] * 4, [2**32 - 1] * 40],
        "events": users,
        "bursts": bursts + [[2**40], []],
        "full_span": [full[:150], full[150:151], full[151:], np.array([0, U64_MAX], dtype=np.uint64)],
        "below_2_32": [np.sort(rng.integers(0, 2**32, k, dtype=np.uint64)) for k in (0, 5, 64, 600)],
        "high_only": [[2**63 + k for k in range(0, 3000, 3)], [2**63 + 1]],
        "no_lists": [],
        "empty_lists": [[], [], []],
    }


CASES = csr_cases()


def as_u64_lists(lists):
    return [np.asarray(x, dtype=np.uint64) for x in lists]


def probes_for(lists):
    every = np.concatenate(as_u64_lists(lists)) if lists else np.array([], dtype=np.uint64)
    around = [int(x) + d for x in every[:: max(1, len(every) // 40)] for d in (-1, 0, 1)]
    return [p for p in around + EDGES + [1, 2**32 - 2, 2**63 - 1, 2**63 + 1, U64_MAX - 1] if 0 <= p <= U64_MAX]


@pytest.mark.parametrize("build", ["from_lists", "csr"])
@pytest.mark.parametrize("name", CASES)
def test_queries_match_numpy(name, build):
    lists = as_u64_lists(CASES[name])
    if build == "from_lists":
        efl = quarn.EliasFanoLists.from_lists(lists, dtype=np.uint64)
    else:
        offsets = np.cumsum([0] + [len(x) for x in lists])
        values = np.concatenate(lists) if lists else np.array([], dtype=np.uint64)
        efl = quarn.EliasFanoLists(values, offsets, dtype="uint64")
    assert efl.dtype == np.dtype(np.uint64) and len(efl) == len(lists)
    assert efl.lengths().tolist() == [len(x) for x in lists]
    forward, backward = list(efl), list(reversed(efl))
    assert len(forward) == len(backward) == len(lists)
    assert all(np.array_equal(x, y) and x.dtype == np.uint64 for x, y in zip(forward, lists))
    assert all(np.array_equal(x, y) for x, y in zip(backward, lists[::-1]))
    probes = probes_for(lists)
    for t, expect in enumerate(lists):
        got = efl[t]
        assert got.dtype == np.uint64 and np.array_equal(got, expect)
        assert efl.length(t) == len(expect)
        assert [efl.get(t, i) for i in range(len(expect))] == expect.tolist()
        if len(expect):
            idx = np.arange(len(expect))[::-1]
            many = efl.get_many(t, idx)
            assert many.dtype == np.uint64 and np.array_equal(many, expect[idx])
        with pytest.raises(IndexError):
            efl.get(t, len(expect))
        for side in ("left", "right"):
            got_ss = efl.searchsorted(t, probes, side=side)
            want = np.searchsorted(expect, np.array(probes, dtype=np.uint64), side=side)
            assert got_ss.tolist() == want.tolist()
            assert [efl.searchsorted(t, p, side=side) for p in probes[:20]] == want[:20].tolist()
        assert efl.contains_many(t, probes).tolist() == np.isin(np.array(probes, dtype=np.uint64), expect).tolist()
        assert [efl.contains(t, p) for p in probes[:20]] == [p in set(expect.tolist()) for p in probes[:20]]
    # Broadcast list ids against one probe and one index per list.
    if lists:
        ts = np.arange(len(lists))
        for p in (0, 2**32, 2**63, U64_MAX):
            want = [int(np.searchsorted(x, np.uint64(p))) for x in lists]
            assert efl.searchsorted(ts, p).tolist() == want
            assert efl.contains_many(ts, p).tolist() == [p in set(x.tolist()) for x in lists]
        full = [t for t in range(len(lists)) if len(lists[t])]
        if full:
            assert efl.get_many(full, [0]).tolist() == [int(lists[t][0]) for t in full]
    # Probes outside 0..2^64-1 answer as the 32-bit form does outside its range.
    for t in range(min(len(lists), 3)):
        assert efl.searchsorted(t, [-5, 2**64, 2**70]).tolist() == [0, len(lists[t]), len(lists[t])]
        assert efl.contains_many(t, [-1, 2**64]).tolist() == [False, False]


@pytest.mark.parametrize("name", ["events", "edges", "bursts", "full_span", "duplicates", "below_2_32"])
def test_set_operations_match_numpy(name):
    lists = as_u64_lists(CASES[name])
    efl = quarn.EliasFanoLists.from_lists(lists, dtype=np.uint64)
    m = len(lists)
    groups = [[0], [0, 1], [1, 0, 1], list(range(m)), [m - 1, 0, m // 2]]
    groups += [[a, b] for a in range(0, m, max(1, m // 6)) for b in range(1, m, max(1, m // 5))]
    for ids in groups:
        both = lists[ids[0]]
        for t in ids[1:]:
            both = np.intersect1d(both, lists[t])
        either = np.unique(np.concatenate([lists[t] for t in ids]))
        inter, union = efl.intersect(ids), efl.union(ids)
        assert inter.dtype == union.dtype == np.uint64
        assert np.array_equal(inter, np.unique(both)) and np.array_equal(union, either)
        assert efl.intersect_count(ids) == len(np.unique(both)) and efl.union_count(ids) == len(either)
        pairs = [(efl, t) for t in ids]
        assert np.array_equal(quarn.intersect(*pairs), inter) and np.array_equal(quarn.union(*pairs), union)
    assert efl.intersect([]).dtype == np.uint64 and len(efl.intersect([])) == 0


def test_lists_mix_with_sequences_of_either_width():
    rng = np.random.default_rng(5)
    a = np.unique(rng.integers(0, 2**33, 4000, dtype=np.uint64))
    b = np.unique(np.concatenate([a[::4], rng.integers(0, 2**33, 3000, dtype=np.uint64)]))
    c = np.unique(rng.integers(0, 2**32, 5000, dtype=np.uint64))
    wide_lists = quarn.EliasFanoLists.from_lists([a, b], dtype=np.uint64)
    narrow_lists = quarn.EliasFanoLists.from_lists([c.astype(np.uint32), c[::3].astype(np.uint32)])
    ef_b = quarn.EliasFano(b, dtype=np.uint64)
    narrow_c = quarn.EliasFano(c.astype(np.uint32))
    pef_a = quarn.PartitionedEliasFano(a, dtype=np.uint64, block_size=32)
    cases = [
        (((wide_lists, 0), ef_b), (a, b)),
        (((narrow_lists, 0), ef_b), (c, b)),
        (((narrow_lists, 1), (wide_lists, 1), narrow_c), (c[::3], b, c)),
        (((wide_lists, 0), pef_a, (narrow_lists, 0)), (a, a, c)),
        (((narrow_lists, 0), (wide_lists, 0)), (c, a)),
    ]
    for seqs, arrays in cases:
        expect = arrays[0]
        for x in arrays[1:]:
            expect = np.intersect1d(expect, x)
        union = np.unique(np.concatenate(arrays))
        for got, want in ((quarn.intersect(*seqs), expect), (quarn.union(*seqs), union)):
            assert got.dtype == np.uint64 and np.array_equal(got, want)
        assert quarn.intersect_count(*seqs) == len(expect) and quarn.union_count(*seqs) == len(union)
    # All 32-bit: the answer stays uint32.
    assert quarn.union((narrow_lists, 0), narrow_c).dtype == np.uint32


@pytest.mark.parametrize(
    "dtype, wide", [(None, False), (np.uint32, False), ("uint32", False), (np.uint64, True), ("uint64", True), (np.dtype(">u8"), True)]
)
def test_dtype_argument(dtype, wide):
    efl = quarn.EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5], dtype=dtype)
    same = quarn.EliasFanoLists.from_lists([[3, 9], [], [4, 5, 7]], dtype=dtype)
    want = np.dtype(np.uint64 if wide else np.uint32)
    for x in (efl, same):
        assert x.dtype == want and x[2].dtype == want and x.get_many(2, [0]).dtype == want
        assert x[2].tolist() == [4, 5, 7] and x.union([0, 2]).dtype == want
    assert efl.to_bytes() == same.to_bytes()
    assert efl.to_bytes()[:8] == (b"QUARWEL1" if wide else b"QUAREFL1")


@pytest.mark.parametrize("dtype, text", [("int64", "int64"), (np.float64, "float64"), ("uint16", "uint16")])
def test_other_dtypes_are_refused(dtype, text):
    for make in (lambda: quarn.EliasFanoLists([1], [0, 1], dtype=dtype), lambda: quarn.EliasFanoLists.from_lists([[1]], dtype=dtype)):
        with pytest.raises(TypeError, match=f"^dtype must be uint32 or uint64, not {text}$"):
            make()


@pytest.mark.parametrize(
    "values, offsets, exc, text",
    [
        ([1, -1], [0, 2], OverflowError, "negative value -1 at index 1"),
        (np.array([5, -3], dtype=np.int64), [0, 2], OverflowError, "negative value -3 at index 1"),
        ([0, 2**64], [0, 2], OverflowError, r"value 18446744073709551616 at index 1 exceeds 2\*\*64 - 1"),
        ([2**64 - 1, 1], [0, 2], ValueError, "list 0 must be sorted: found 18446744073709551615 before 1 at index 1"),
        ([1, 2**40, 2**40 - 1], [0, 1, 3], ValueError, "list 1 must be sorted: found 1099511627776 before 1099511627775 at index 1"),
    ],
)
def test_refused_values(values, offsets, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        quarn.EliasFanoLists(values, offsets, dtype=np.uint64)


def test_inputs_of_any_integer_layout():
    day = np.datetime64("2026-12-17", "ns")
    stamps = np.sort(day + np.random.default_rng(3).integers(0, 10**12, 50).astype("timedelta64[ns]"))
    as_int64 = stamps.astype(np.int64)
    want = as_int64.astype(np.uint64)
    for values in (as_int64, stamps.view(np.int64), as_int64.astype(">i8"), np.repeat(as_int64, 2)[::2], as_int64.tolist()):
        efl = quarn.EliasFanoLists(values, [0, 20, 50], dtype=np.uint64)
        assert np.array_equal(np.concatenate([efl[0], efl[1]]), want)


def test_encoding_bytes():
    efl = quarn.EliasFanoLists([2**40 + 3, 2**40 + 9, 2**40 + 1], [0, 2, 3], dtype=np.uint64)
    data = efl.to_bytes()
    # magic, m, n, the base (the smallest value), then the directories as in the 32-bit format.
    assert data[:32] == b"QUARWEL1" + struct.pack("<QQQ", 2, 3, 2**40 + 1)
    narrow = quarn.EliasFanoLists([3, 9, 1], [0, 2, 3])
    assert narrow.to_bytes()[:24] == b"QUAREFL1" + struct.pack("<QQ", 2, 3)
    # Past the header the 64-bit form relative to its base equals the 32-bit one.
    relative = quarn.EliasFanoLists([2, 8, 0], [0, 2, 3])
    assert data[32:] == relative.to_bytes()[24:]
    empty = quarn.EliasFanoLists([], [0], dtype=np.uint64).to_bytes()
    assert empty[:32] == b"QUARWEL1" + struct.pack("<QQQ", 0, 0, 0)


def test_span_sets_the_size():
    rng = np.random.default_rng(11)
    day = np.datetime64("2026-12-17", "ns").astype(np.int64)
    lists = [np.sort(rng.integers(0, 86_400 * 10**9, int(n))).astype(np.uint64) for n in rng.integers(1, 200, 300)]
    lists[0][0] = 0  # the smallest value, so that the base is day exactly
    from_zero = quarn.EliasFanoLists.from_lists(lists, dtype=np.uint64).to_bytes()
    from_day = quarn.EliasFanoLists.from_lists([x + np.uint64(day) for x in lists], dtype=np.uint64).to_bytes()
    assert len(from_day) == len(from_zero)
    assert set(k for k in range(len(from_day)) if from_day[k] != from_zero[k]) <= set(range(24, 32))
    assert struct.unpack_from("<Q", from_day, 24)[0] == day and struct.unpack_from("<Q", from_zero, 24)[0] == 0


@pytest.mark.parametrize("name", ["edges", "events", "full_span", "no_lists", "empty_lists"])
def test_bytes_archives_and_pickles_round_trip(name, tmp_path):
    import pickle

    lists = as_u64_lists(CASES[name])
    efl = quarn.EliasFanoLists.from_lists(lists, dtype=np.uint64)
    back = quarn.EliasFanoLists.from_bytes(efl.to_bytes())
    assert back.dtype == np.uint64 and back.to_bytes() == efl.to_bytes()
    assert all(np.array_equal(back[t], x) for t, x in enumerate(lists))
    for protocol in (2, 5):
        again = pickle.loads(pickle.dumps(efl, protocol=protocol))
        assert again.dtype == np.uint64 and again.to_bytes() == efl.to_bytes()
    narrow = quarn.EliasFanoLists.from_lists([[1, 2], [3]])
    path = tmp_path / "lists.quarn"
    quarn.save(path, wide=efl, narrow=narrow)
    for mode in (None, "r"):
        loaded = quarn.load(path, mmap_mode=mode)
        wide = loaded["wide"]
        assert wide.dtype == np.uint64 and loaded["narrow"].dtype == np.uint32
        assert all(np.array_equal(wide[t], x) for t, x in enumerate(lists))
        assert loaded["narrow"][0].tolist() == [1, 2]
        if lists and len(lists[0]):
            assert wide.searchsorted(0, int(lists[0][-1])) == np.searchsorted(lists[0], lists[0][-1])
            assert np.array_equal(wide.union(list(range(len(lists)))), np.unique(np.concatenate(lists)))


CORRUPT = r"""
import numpy as np, quarn, random
from hostile import damaged, read_and_ask
random.seed({seed})
rng = np.random.default_rng({seed})
def queries(s):
    ids = list(range(min(len(s), 6)))
    return (lambda: list(s), lambda: s.lengths(),
            lambda: [s.searchsorted(t, [0, 2**63, 2**64 - 1]) for t in ids],
            lambda: [s.contains_many(t, [0, 5, 2**64 - 1]) for t in ids],
            lambda: [s.get(t, 0) for t in ids], lambda: s.intersect(ids), lambda: s.union(ids),
            lambda: s.union_count(ids), lambda: quarn.union(*[(s, t) for t in ids]))

for lists in [
    [np.array([0, 3, 2**32, 2**32 + 7, 2**63, 2**64 - 1], dtype=np.uint64), [], [5, 5, 2**40]],
    [np.sort(2**60 + rng.integers(0, 2**40, int(k))).astype(np.uint64) for k in rng.integers(0, 80, 40)],
    [np.arange(0, 700, dtype=np.uint64) * 2**50 + 11, [2**63]],
]:
    good = quarn.EliasFanoLists.from_lists(lists, dtype=np.uint64).to_bytes()
    # Huge counts, the base, directory lengths and widths.
    cases = damaged(good, random, huge_at=(8, 16, 24, 32, 40, 44))
    read_and_ask(cases, quarn.EliasFanoLists.from_bytes, queries)
print("ok")
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_corrupted_encodings_never_crash(seed):
    assert run_clean(CORRUPT.format(seed=seed)) == "ok\n"


def _with_base(data, base):
    return data[:24] + struct.pack("<Q", base) + data[32:]


GOOD = quarn.EliasFanoLists.from_lists([[2**40 + 5, 2**40 + 9], [2**40 + 7]], dtype=np.uint64).to_bytes()
EMPTY = quarn.EliasFanoLists([], [0, 0], dtype=np.uint64).to_bytes()


@pytest.mark.parametrize(
    "data, text",
    [
        (_with_base(GOOD, 2**64 - 3), "EliasFanoLists list 0 has values beyond 64 bits"),
        (_with_base(EMPTY, 7), "EliasFanoLists base 7 is not its smallest value"),
        (GOOD[:31], "unexpected end of input"),
        (GOOD[:-1], "unexpected end of input"),
        (GOOD + b"\0", "trailing bytes after EliasFanoLists"),
        (b"QUARWEL1" + struct.pack("<QQQ", 2**63, 2**63, 0), "unexpected end of input"),
    ],
)
def test_refused_encodings(data, text):
    with pytest.raises(ValueError, match=f"^invalid encoding: {text}$"):
        quarn.EliasFanoLists.from_bytes(data)


def test_the_base_shifts_every_value():
    # Any base is a valid encoding: the lists' values move with it.
    moved = quarn.EliasFanoLists.from_bytes(_with_base(GOOD, 3))
    assert moved[0].tolist() == [3, 7] and moved[1].tolist() == [5] and moved.to_bytes() == _with_base(GOOD, 3)
