"""WaveletTree batches with per-query symbols, range queries and the byte
format, checked against NumPy on the stored symbols (values at or above sigma
stored as sigma - 1, all 0 for sigma <= 1) for every class of alphabet."""

import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hostile import run_clean

from quarn import WaveletTree

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
# One split, uneven splits, powers of two and their neighbours, the largest.
SIGMAS = [0, 1, 2, 3, 5, 7, 8, 100, 256, 257, 1000, 2**16, 2**20 + 3, 2**31, U32_MAX]


def stored_symbols(data, sigma):
    data = np.asarray(data, dtype=np.uint64)
    return np.zeros(len(data), np.uint64) if sigma < 2 else np.minimum(data, sigma - 1)


def sequence(sigma, n, rng, zipf=False):
    """Symbols spread over the alphabet (or Zipf-distributed), with values at
    and above sigma and the alphabet's edges mixed in."""
    top = max(sigma, 1)
    if zipf:
        data = np.minimum(rng.zipf(1.3, n) - 1, U32_MAX).astype(np.uint64)
    else:
        data = rng.integers(0, top, n, dtype=np.uint64)
    edges = np.array([0, top - 1, top, top + 1, U32_MAX], dtype=np.uint64) % (2**32)
    mix = rng.random(n) < 0.1
    data[mix] = rng.choice(edges, int(mix.sum()))
    return data.astype(np.uint32)


def single_select(wt, s, k):
    """select as the batch writes it: -1 for None."""
    p = wt.select(int(s), int(k))
    return -1 if p is None else p


@pytest.fixture(params=[(s, zipf) for s in SIGMAS for zipf in (False, True)], ids=lambda p: f"{p[0]}-{'zipf' if p[1] else 'uniform'}")
def case(request):
    sigma, zipf = request.param
    rng = np.random.default_rng(sigma % 1000 + zipf)
    data = sequence(sigma, 1500, rng, zipf)  # three 512-bit blocks per row, and a partial one
    return WaveletTree(data, sigma), stored_symbols(data, sigma), sigma, rng


# ---------------------------------------------------------------- batches


def test_batches_equal_single_calls_with_per_query_symbols(case):
    wt, stored, sigma, rng = case
    n = len(stored)
    positions = np.concatenate([rng.integers(0, n + 3, 300), [0, n - 1, n, n + 1, 2**40]]).astype(np.uint64)
    symbols = np.concatenate([stored[rng.integers(0, n, len(positions) - 5)],
                              [0, max(sigma - 1, 0), sigma % 2**32, U32_MAX, 1]]).astype(np.uint32)
    assert wt.access_many(positions).tolist() == [wt.access(int(i)) for i in positions]
    assert wt.rank_many(symbols, positions).tolist() == [wt.rank(int(s), int(i)) for s, i in zip(symbols, positions)]
    ks = np.minimum(wt.rank_many(symbols, positions), 2**40).astype(np.uint64) + rng.integers(0, 2, len(positions), dtype=np.uint64)
    ks[-3:] = [0, 2**63, U64_MAX]
    assert wt.select_many(symbols, ks).tolist() == [single_select(wt, s, k) for s, k in zip(symbols, ks)]
    for s in {0, int(stored[0]), max(sigma - 1, 0), U32_MAX}:  # one symbol for all
        assert wt.rank_many(s, positions).tolist() == [wt.rank(s, int(i)) for i in positions]
        assert wt.select_many(np.uint32(s), ks).tolist() == [single_select(wt, s, k) for k in ks]


def test_batches_cross_group_boundaries_and_release_the_lock():
    rng = np.random.default_rng(7)
    data = rng.integers(0, 300, 20_000).astype(np.uint32)
    wt = WaveletTree(data, 300)
    for m in (0, 1, 31, 32, 33, 5000):  # around the group size; above the lock threshold
        positions = rng.integers(0, 20_010, m)
        symbols = data[rng.integers(0, 20_000, m)]
        assert np.array_equal(wt.access_many(positions), np.where(positions < 20_000, data[positions.clip(0, 19_999)], 0))
        expected = [int(np.count_nonzero(data[:p] == s)) for s, p in zip(symbols, positions)]
        assert wt.rank_many(symbols, positions).tolist() == expected
        ks = np.array(expected) // 2
        found = wt.select_many(symbols, ks)
        assert [data[p] for p in found] == symbols.tolist()


def occurrences_oracle(stored, sigma):
    """select by NumPy: the k-th occurrence of s is order[first[s] + k] for
    k < count[s] (symbols at or above sigma have none)."""
    order = np.argsort(stored, kind="stable")
    count = np.bincount(stored.astype(np.int64), minlength=max(sigma, 1))
    first = np.concatenate([[0], np.cumsum(count)[:-1]])

    def select(symbols, ks):
        symbols = np.broadcast_to(np.asarray(symbols, np.uint64), ks.shape)
        inside = symbols < sigma
        s = np.where(inside, symbols, 0).astype(np.int64)
        hit = inside & (ks < count[s].astype(np.uint64))
        at = first[s] + np.where(hit, ks, 0).astype(np.int64)
        return np.where(hit, order[np.minimum(at, len(order) - 1)], -1)

    return select


@pytest.mark.parametrize("sigma", [2, 3, 257, 1000, 2**16, 2**16 + 1, 2**20 + 3])
@pytest.mark.parametrize("n, m", [(4096, 300), (5121, 70_000), (100_003, 300)])
def test_access_many_matches_a_gather(sigma, n, m):
    """Dense batches (alphabets of up to 16 rows with a query in one word,
    deeper ones with the wide state) and sparse ones, past the end mixed in."""
    rng = np.random.default_rng(sigma % 991 + n)
    data = sequence(sigma, n, rng)
    wt, stored = WaveletTree(data, sigma), stored_symbols(data, sigma)
    positions = rng.integers(0, n + 5, m).astype(np.uint64)
    positions[::101] = rng.choice(np.array([0, n - 1, n, 2**40, U64_MAX], np.uint64), len(positions[::101]))
    expected = np.where(positions < n, stored[np.minimum(positions, n - 1).astype(np.int64)], 0)
    for order in (np.arange(m), np.argsort(positions)):
        assert np.array_equal(wt.access_many(positions[order]), expected[order])


@pytest.mark.parametrize("n, sigma, m", [
    (3000, 1000, 2**20 + 700),  # at least one query per five symbols: every symbol decoded
    (2**19, 2**29, 70_000),  # position, path and index bits fill a word: chunks of 2^16
    (2**19, 2**29 + 5, 70_000),  # one path bit more: the wide state, chunks of 2^16
])
def test_access_many_in_several_chunks(n, sigma, m):
    rng = np.random.default_rng(5)
    data = rng.integers(0, sigma, n, dtype=np.uint64).astype(np.uint32)
    positions = rng.integers(0, n + 3, m)
    expected = np.where(positions < n, data[np.minimum(positions, n - 1)], 0)
    assert np.array_equal(WaveletTree(data, sigma).access_many(positions), expected)


def position_batches(n, m, rng):
    """Batches of m positions over [0, n): spread over the whole sequence, in
    increasing order, and a few positions repeated; past the end mixed in."""
    spread = rng.integers(0, n, m).astype(np.uint64)
    spread[::97] = rng.choice(np.array([0, n - 1, n, 2**40, U64_MAX], np.uint64), len(spread[::97]))
    repeated = rng.choice(rng.integers(0, n, 7), m).astype(np.uint64)
    return {"spread": spread, "sorted": np.sort(spread), "repeated": repeated}


def assert_access_many_gathers(wt, stored, m, rng):
    n = len(stored)
    for kind, positions in position_batches(n, m, rng).items():
        expected = np.where(positions < n, stored[np.minimum(positions, n - 1).astype(np.int64)], 0)
        assert np.array_equal(wt.access_many(positions), expected), (kind, m)


@pytest.mark.parametrize("depth", range(1, 25))
def test_access_many_at_every_depth(depth):
    """Every depth, an alphabet of a power of two or one more (so that some
    paths end above the last row), 3000 symbols: the groups below 12 queries,
    sweeps from there (sizes around the 32 queries whose lines a sweep
    requests ahead), every symbol decoded from 600 on."""
    sigma = 2**depth if depth % 2 else 2 ** (depth - 1) + 1
    rng = np.random.default_rng(depth)
    data = sequence(sigma, 3000, rng)
    wt, stored = WaveletTree(data, sigma), stored_symbols(data, sigma)
    for m in (1, 11, 12, 31, 32, 33, 65, 599, 600):
        assert_access_many_gathers(wt, stored, m, rng)


@pytest.mark.parametrize("sigma", [2, 257, 2**16 + 1, 3 << 22, 2**29 + 5])
def test_access_many_sparse_sweeps(sigma):
    """Fewer than one query per 256 symbols: groups below 2^14 queries, a
    sweep from there (a query in one word, or the wide state for 2^29 + 5)."""
    rng = np.random.default_rng(sigma % 1009)
    n = 2**23 + 4099
    data = rng.integers(0, sigma, n, dtype=np.uint64).astype(np.uint32)
    wt = WaveletTree(data, sigma)
    for m in (2**14 - 1, 2**14, 2**14 + 1, 3 * 2**13 + 5):
        assert_access_many_gathers(wt, data.astype(np.uint64), m, rng)


@pytest.mark.parametrize("depth", range(1, 25))
def test_access_many_at_every_depth_of_three_quarter_alphabets(depth):
    """The alphabets of bench/wavelet_batches.py (3 x 2^(depth - 2): leaves
    on the last two rows, so paths end at two depths) on 20,000 symbols, at
    every way through the batch: groups (around their 32 queries), the
    density from which a batch is swept (one query per 256 symbols: 78 or
    79 queries), and the density from which every symbol is decoded (one
    per five: 4000); spread, sorted and repeated positions, and no
    positions at all."""
    sigma = 2 if depth == 1 else 3 << (depth - 2)
    n = 20_000
    rng = np.random.default_rng(100 + depth)
    data = rng.integers(0, sigma, n, dtype=np.uint64).astype(np.uint32)
    wt = WaveletTree(data, sigma)
    stored = data.astype(np.uint64)
    for m in (1, 31, 32, 33, 77, 78, 79, 80, 3999, 4000, 4001):
        assert_access_many_gathers(wt, stored, m, rng)
    for empty in (np.array([], np.uint64), np.array([], np.int64), []):
        answer = wt.access_many(empty)
        assert answer.dtype == np.uint32 and answer.shape == (0,)


@pytest.mark.parametrize("sigma", [2, 3, 256, 257, 1000, 2**16, 2**20 + 3])
@pytest.mark.parametrize("n, m", [(5121, 70_000), (100_003, 300), (100_003, 5000)])  # sweeps (two chunks), groups
def test_select_many_matches_numpy_in_every_order(sigma, n, m):
    """Dense and sparse batches, per-query symbols (alphabets smaller and
    larger than the batch) and one for all, ks unsorted and sorted, at and
    past each symbol's count."""
    rng = np.random.default_rng(sigma % 997 + n + m)
    data = sequence(sigma, n, rng)
    wt, stored = WaveletTree(data, sigma), stored_symbols(data, sigma)
    select = occurrences_oracle(stored, sigma)
    count = np.bincount(stored.astype(np.int64), minlength=sigma)
    symbols = stored[rng.integers(0, n, m)].astype(np.uint32)
    symbols[::97] = rng.choice([0, sigma - 1, sigma, U32_MAX], len(symbols[::97]))
    top = count[np.minimum(symbols, sigma - 1)].astype(np.int64)
    ks = (rng.random(m) * (top + 3)).astype(np.uint64)  # some at and past the count
    ks[::89] = rng.choice(np.array([0, 2**63, U64_MAX], np.uint64), len(ks[::89]))
    for order in (np.arange(m), np.argsort(ks, kind="stable"), np.lexsort((ks, symbols))):
        got = wt.select_many(symbols[order], ks[order])
        assert np.array_equal(got, select(symbols[order], ks[order]))
    for s in {0, int(stored[0]), int(np.argmax(count)), sigma - 1, sigma, U32_MAX}:
        c = int(count[s]) if s < sigma else 0
        ks = rng.integers(0, c + 3, m).astype(np.uint64)
        for batch in (ks, np.sort(ks), np.arange(min(c + 2, m), dtype=np.uint64)):
            assert np.array_equal(wt.select_many(s, batch), select(s, batch))


@pytest.mark.parametrize(
    "symbols, positions, expected",
    [
        (1, [0, 4, 8], [0, 1, 2]),
        ([1], [0, 4, 8], [0, 1, 2]),  # a length-1 array broadcasts
        ([0, 1, 3], [8], [2, 2, 2]),  # and so do length-1 positions
        ([0, 1, 3], [8, 8, 1], [2, 2, 1]),
        ([], [5], []),
        (np.array([3, 3], np.int64), np.array([1, 8], np.uint8), [1, 2]),
        (np.array(3), [1, 8], [1, 2]),  # a 0-d array is a scalar
        (np.uint8(3), [1, 8], [1, 2]),
        ((3, 3), (1, 8), [1, 2]),
    ],
)
def test_rank_many_broadcasts_like_numpy(symbols, positions, expected):
    wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], 4)
    out = wt.rank_many(symbols, positions)
    assert out.dtype == np.int64 and out.tolist() == expected
    assert wt.rank_many(symbols=symbols, positions=positions).tolist() == expected


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda wt: wt.rank_many([1, 2], [1, 2, 3]), ValueError,
         "operands could not be broadcast together with shapes (2,) (3,)"),
        (lambda wt: wt.select_many([1, 2, 3], []), ValueError,
         "operands could not be broadcast together with shapes (3,) (0,)"),
        (lambda wt: wt.rank_many([1, 2**32], [1, 2]), OverflowError, "value 4294967296 at index 1 out of u32 range"),
        (lambda wt: wt.rank_many([1, -1], [1, 2]), OverflowError, "negative value -1 at index 1"),
        (lambda wt: wt.rank_many(-1, [1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda wt: wt.rank_many(2**32, [1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda wt: wt.select_many("ab", [1]), TypeError, None),
        (lambda wt: wt.rank_many(1.5, [1]), TypeError, None),
    ],
)
def test_symbol_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call(WaveletTree([3, 1, 2, 0], 4))
    assert text is None or str(info.value) == text


# ---------------------------------------------------------------- range queries


def ranges(n, rng):
    ends = [0, 1, n // 2, n - 1, n, n + 1, 2**40]
    pairs = {(a, b) for a in ends for b in ends}
    pairs |= {tuple(int(x) for x in rng.integers(0, n + 2, 2)) for _ in range(40)}
    return sorted(pairs)


def test_range_count_matches_numpy(case):
    wt, stored, sigma, rng = case
    top = max(sigma, 1)
    bounds = sorted({0, 1, top // 2, top - 1, top, top + 1, U32_MAX, 2**32, 2**64 - 1,
                     *(int(x) for x in stored[:4]), *(int(x) + 1 for x in stored[:4])})
    for a, b in ranges(len(stored), rng):
        seg = stored[a:b]
        for lo in bounds[::2]:
            for hi in bounds:
                assert wt.range_count(a, b, lo, hi) == int(np.count_nonzero((seg >= lo) & (seg < hi))), (a, b, lo, hi)


def test_quantile_matches_sorted_ranges(case):
    wt, stored, _, rng = case
    for a, b in ranges(len(stored), rng):
        seg = np.sort(stored[a:b])
        for k in {0, 1, len(seg) // 3, len(seg) - 1} - {-1}:
            if k < len(seg):
                assert wt.quantile(a, b, k) == seg[k], (a, b, k)
        with pytest.raises(IndexError, match=rf"^k \({len(seg)}\) out of range for {len(seg)} positions$"):
            wt.quantile(a, b, len(seg))


def test_range_next_value_matches_numpy(case):
    wt, stored, sigma, rng = case
    top = max(sigma, 1)
    values = sorted({0, 1, top // 2, top - 1, top, U32_MAX, 2**40, *(int(x) for x in stored[:5]),
                     *(int(x) + 1 for x in stored[:5])})
    for a, b in ranges(len(stored), rng):
        seg = stored[a:b]
        for v in values:
            above = seg[seg >= v]
            assert wt.range_next_value(a, b, v) == (int(above.min()) if len(above) else None), (a, b, v)


def test_range_queries_on_the_documented_example():
    wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], 4)
    assert wt.range_count(0, 8, 1, 3) == 4
    assert wt.range_count(start=2, stop=6, lo=0, hi=1) == 2
    assert [wt.quantile(0, 8, k) for k in range(8)] == [0, 0, 1, 1, 2, 2, 3, 3]
    assert wt.range_next_value(1, 4, 3) is None
    assert wt.range_next_value(0, 4, 3) == 3
    assert wt.range_next_value(stop=4, start=1, value=1) == 1


@given(
    sigma=st.sampled_from([0, 1, 2, 3, 6, 9, 16, 33, 2**32 - 1]),
    data=st.lists(st.integers(0, 40), max_size=80),
    a=st.integers(0, 90), b=st.integers(0, 90), lo=st.integers(0, 45), hi=st.integers(0, 45), k=st.integers(0, 90),
)
def test_range_queries_property(sigma, data, a, b, lo, hi, k):
    wt = WaveletTree(data, sigma)
    seg = np.sort(stored_symbols(data, sigma)[a:b])
    assert wt.range_count(a, b, lo, hi) == int(np.count_nonzero((seg >= lo) & (seg < hi)))
    above = seg[seg >= lo]
    assert wt.range_next_value(a, b, lo) == (int(above[0]) if len(above) else None)
    if k < len(seg):
        assert wt.quantile(a, b, k) == seg[k]
    else:
        with pytest.raises(IndexError):
            wt.quantile(a, b, k)


@pytest.mark.parametrize("sigma", [0, 4])
def test_empty_ranges(sigma):
    wt = WaveletTree([0, 1, 2, 3], sigma)
    assert wt.range_count(3, 1, 0, 4) == wt.range_count(4, 9, 0, 4) == wt.range_count(0, 4, 2, 2) == 0
    assert wt.range_next_value(2, 2, 0) is None
    with pytest.raises(IndexError, match=r"^k \(0\) out of range for 0 positions$"):
        wt.quantile(5, 9, 0)


@pytest.mark.parametrize("call", [
    lambda wt: wt.range_count(-1, 2, 0, 1),
    lambda wt: wt.range_count(0, 2, 0, -1),
    lambda wt: wt.quantile(0, -2, 0),
    lambda wt: wt.range_next_value(0, 2, -1),
    lambda wt: wt.quantile(0, 2, 2**64),
])
def test_negative_or_huge_arguments_raise_overflow_error(call):
    with pytest.raises(OverflowError):
        call(WaveletTree([1, 2], 4))


# ---------------------------------------------------------------- byte format

# WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], sigma=4): magic, len, sigma, then the
# byte length of the one bit vector encoding that holds both rows (16 bits).
# Row 0 is the root's bits 1 0 1 0 1 0 0 1 (symbol >= 2); row 1 the
# children's bits of 1 0 0 1 | 3 2 3 2, so the data word is 0x5995 (eight
# ones: each 9-bit relative count of the block is 8).
EXAMPLE = [3, 1, 2, 0, 3, 0, 1, 2]
EXAMPLE_HEADER = b"QUARWT01" + struct.pack("<QIQ", 8, 4, 208)
EXAMPLE_ROWS = (
    b"QUARBV01" + struct.pack("<QQ", 16, 20)
    + struct.pack("<10Q", 0, sum(8 << 9 * j for j in range(7)), 0x5995, 0, 0, 0, 0, 0, 0, 0)
    + struct.pack("<10Q", 8, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    + struct.pack("<QI", 1, 0) + struct.pack("<QI", 1, 0)
)


def test_example_bytes():
    data = WaveletTree(EXAMPLE, 4).to_bytes()
    assert data == EXAMPLE_HEADER + EXAMPLE_ROWS and len(data) == 236
    wt = WaveletTree.from_bytes(data)
    assert list(wt) == EXAMPLE and wt.to_bytes() == data


@pytest.mark.parametrize("data, sigma, hexdata", [
    ([], 4, "5155415257543031" "0000000000000000" "04000000"),
    ([5, 5], 1, "5155415257543031" "0200000000000000" "01000000"),  # no rows: a single leaf
    ([5, 5], 0, "5155415257543031" "0200000000000000" "00000000"),
])
def test_trees_without_rows_are_their_header(data, sigma, hexdata):
    wt = WaveletTree(data, sigma)
    assert wt.to_bytes().hex() == hexdata
    back = WaveletTree.from_bytes(bytes.fromhex(hexdata))
    assert len(back) == len(data) and back.rank(7, 9) == wt.rank(7, 9) and back.select(0, 3) == wt.select(0, 3)


def test_round_trips_answer_alike(case):
    wt, stored, sigma, rng = case
    back = WaveletTree.from_bytes(wt.to_bytes())
    assert back.to_bytes() == wt.to_bytes() and len(back) == len(wt)
    positions = np.arange(len(stored) + 2)
    assert np.array_equal(back.access_many(positions), wt.access_many(positions))
    symbols = stored[rng.integers(0, len(stored), 50)]
    assert np.array_equal(back.rank_many(symbols, positions[:50]), wt.rank_many(symbols, positions[:50]))
    assert back.range_count(3, 900, 1, max(sigma // 2, 2)) == wt.range_count(3, 900, 1, max(sigma // 2, 2))


def test_from_bytes_accepts_any_receiver_and_keywords():
    data = WaveletTree(EXAMPLE, 4).to_bytes()
    assert list(WaveletTree([], 0).from_bytes(data=data)) == EXAMPLE


def invalid(text):
    return "invalid encoding: " + text


@pytest.mark.parametrize("data, text", [
    (b"", "unexpected end of input"),
    (b"QUARWT0", "unexpected end of input"),
    (b"QUARBV01" + bytes(12), "bad magic for WaveletTree"),
    (b"QUARWT01" + bytes(11), "unexpected end of input"),
    (EXAMPLE_HEADER[:-8], "unexpected end of input"),  # rows announced by len and sigma, missing
    (EXAMPLE_HEADER + EXAMPLE_ROWS[:-1], "unexpected end of input"),
    (EXAMPLE_HEADER + EXAMPLE_ROWS + b"\0", "trailing bytes after WaveletTree"),
    (b"QUARWT01" + struct.pack("<QI", 0, 4) + b"\0", "trailing bytes after WaveletTree"),
    (b"QUARWT01" + struct.pack("<QI", 2**40, 4), "WaveletTree len (1099511627776) too large for input (20 bytes)"),
    # Rows of the right encoding but the wrong length for len and sigma.
    (b"QUARWT01" + struct.pack("<QIQ", 9, 4, 208) + EXAMPLE_ROWS, "WaveletTree rows hold 16 bits, expected 2 x 9"),
    (b"QUARWT01" + struct.pack("<QIQ", 8, 8, 208) + EXAMPLE_ROWS, "WaveletTree rows hold 16 bits, expected 3 x 8"),
    (EXAMPLE_HEADER + b"QUARBV02" + EXAMPLE_ROWS[8:], "bad magic for BitVector"),
])
def test_from_bytes_errors(data, text):
    with pytest.raises(ValueError) as info:
        WaveletTree.from_bytes(data)
    assert str(info.value) == invalid(text)


@pytest.mark.parametrize(
    "offset, value",
    [
        (24 + 8 * 10, 99),  # the sentinel's count of ones
        (24 + 16, 0xFFFF_0000_5995),  # bits 16.. past the two rows
    ],
)
def test_rows_whose_directory_disagrees_with_their_bits_are_refused(offset, value):
    rows = bytearray(EXAMPLE_ROWS)
    struct.pack_into("<Q", rows, offset, value)
    with pytest.raises(ValueError, match="^invalid encoding: bitvec "):
        WaveletTree.from_bytes(EXAMPLE_HEADER + bytes(rows))


def test_corrupted_encodings_raise_or_answer_within_range():
    """Every truncation and every byte of the example flipped (and a larger
    tree's rows with random bytes): a clean ValueError, or a tree whose
    answers stay in range for every query, in a child interpreter."""
    out = run_clean(f"""
import numpy as np
from quarn import WaveletTree

def check(data):
    try:
        wt = WaveletTree.from_bytes(data)
    except ValueError as e:
        assert str(e).startswith("invalid encoding: "), str(e)
        return 0
    n, top = len(wt), 2**32
    pos = np.array([0, 1, n // 2, max(n - 1, 0), n, n + 5], dtype=np.uint64)
    assert (wt.access_many(pos) < top).all()
    for s in (0, 1, 2, 3, 7, 2**32 - 1):
        r = wt.rank_many(s, pos)
        assert (r <= pos + n).all()
        sel = wt.select_many(s, [0, 1, 2, n])
        assert ((sel >= -1) & (sel < max(n, 1) + 2**32)).all()
        assert wt.range_count(0, n, 0, s) <= n
        v = wt.range_next_value(0, n, s)
        assert v is None or s <= v < top
    for k in range(min(n, 4)):
        wt.quantile(0, n, k)
    return 1

good = {bytes(EXAMPLE_HEADER + EXAMPLE_ROWS)!r}
accepted = 0
for cut in range(len(good)):
    accepted += check(good[:cut])
for i in range(len(good)):
    for flip in (0x01, 0x80, 0xFF):
        b = bytearray(good)
        b[i] ^= flip
        accepted += check(bytes(b))
rng = np.random.default_rng(3)
big = bytearray(WaveletTree(rng.integers(0, 1000, 3000).astype(np.uint32), 1000).to_bytes())
for _ in range(300):
    b = bytearray(big)
    at = int(rng.integers(28, len(b) - 8))
    b[at:at + 8] = rng.bytes(8)
    accepted += check(bytes(b))
print("ok", accepted > 0)
""")
    assert out == "ok True\n"


def test_random_row_bits_answer_within_range():
    """Rows with arbitrary bits (no real sequence behind them) still answer
    within range: positions stay in [0, len]."""
    out = run_clean("""
import struct
import numpy as np
from quarn import BitVector, WaveletTree

rng = np.random.default_rng(11)
for n, sigma in [(700, 5), (1500, 1000), (64, 2**32 - 1), (513, 3)]:
    depth = max(sigma - 1, 1).bit_length()
    rows = BitVector(rng.random(n * depth) < 0.5).to_bytes()
    wt = WaveletTree.from_bytes(b"QUARWT01" + struct.pack("<QIQ", n, sigma, len(rows)) + rows)
    read = wt.access_many(np.arange(n + 2))
    assert (read < sigma).all() and read.tolist() == [wt.access(i) for i in range(n + 2)]
    sym = rng.integers(0, sigma, 200, dtype=np.uint64).astype(np.uint32)
    ranks = wt.rank_many(sym, rng.integers(0, n + 1, 200))
    assert (ranks <= n).all()
    sel = wt.select_many(sym, ranks // 2)
    assert ((sel >= -1) & (sel < n)).all()
    expected = [wt.select(int(s), int(k)) for s, k in zip(sym, ranks // 2)]
    assert sel.tolist() == [-1 if p is None else p for p in expected]
    assert wt.select_many(sym[0], ranks).tolist() == [-1 if p is None else p for p in (wt.select(int(sym[0]), int(k)) for k in ranks)]
    for a, b in [(0, n), (3, n // 2)]:
        total = wt.range_count(a, b, 0, sigma)
        assert total == b - a
        assert all(wt.quantile(a, b, k) < sigma for k in range(0, b - a, 37))
        v = wt.range_next_value(a, b, sigma // 3)
        assert v is None or sigma // 3 <= v < sigma
print("ok")
""")
    assert out == "ok\n"
