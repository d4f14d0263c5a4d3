"""WaveletTree reports over whole ranges: the alphabet size, every symbol
(to_numpy), the distinct symbols of a range with their counts and the k most
frequent, checked against NumPy on the stored symbols (values at or above
sigma stored as sigma - 1, all 0 for sigma <= 1)."""


import numpy as np
import pytest
from hostile import run_clean

from quarn import WaveletTree

U32_MAX = 2**32 - 1
# One split, uneven splits, powers of two and their neighbours, the largest.
SIGMAS = [0, 1, 2, 3, 4, 5, 7, 8, 9, 255, 256, 257, 1000, 4095, 4096, 4097, 2**16, 2**20 + 3, 2**31, U32_MAX]


def stored_symbols(data, sigma):
    return np.zeros(len(data), np.uint32) if sigma < 2 else np.minimum(data, sigma - 1).astype(np.uint32)


def sequence(sigma, n, rng, zipf):
    """Uniform over the alphabet or Zipf-distributed (a few frequent symbols,
    many rare ones, as in text), with the alphabet's edges and values past it."""
    top = max(sigma, 1)
    if zipf:
        data = np.minimum(rng.zipf(1.2, n) - 1, U32_MAX).astype(np.uint64)
    else:
        data = rng.integers(0, top, n, dtype=np.uint64)
    edges = np.array([0, top - 1, top, U32_MAX], dtype=np.uint64)
    mix = rng.random(n) < 0.05
    data[mix] = rng.choice(edges, int(mix.sum()))
    return data.astype(np.uint32)


@pytest.fixture(params=[(s, z) for s in SIGMAS for z in (False, True)], ids=lambda p: f"{p[0]}-{'zipf' if p[1] else 'uniform'}")
def case(request):
    sigma, zipf = request.param
    rng = np.random.default_rng(sigma % 10007 + zipf)
    data = sequence(sigma, 2100, rng, zipf)  # four 512-bit blocks per row and a partial one
    return WaveletTree(data, sigma), stored_symbols(data, sigma), rng


def ranges(n, rng):
    """Empty, full, clamped past the end, reversed, and random ones."""
    ends = [0, 1, 511, 512, 513, n // 2, n - 1, n, n + 1, 2**40, 2**64 - 1]
    pairs = {(a, b) for a in ends for b in ends}
    pairs |= {tuple(sorted(int(x) for x in rng.integers(0, n + 2, 2))) for _ in range(30)}
    return sorted(pairs)


def by_frequency(seg):
    """NumPy's distinct symbols of seg ordered most frequent first, ties by the smaller symbol."""
    symbols, counts = np.unique(seg, return_counts=True)
    order = np.lexsort((symbols, -counts))
    return symbols[order], counts[order]


def test_sigma_is_a_read_only_attribute():
    wt = WaveletTree([3, 1, 2], 4)
    assert wt.sigma == 4 and type(wt.sigma) is int
    assert WaveletTree([5], 0).sigma == 0 and WaveletTree([], U32_MAX).sigma == U32_MAX
    assert WaveletTree.from_bytes(WaveletTree([3, 1, 2], 1000).to_bytes()).sigma == 1000
    with pytest.raises(AttributeError):
        wt.sigma = 5
    with pytest.raises(AttributeError):
        del wt.sigma


@pytest.mark.parametrize("sigma", SIGMAS)
@pytest.mark.parametrize("n", [0, 1, 63, 64, 65, 511, 512, 513, 1537])
def test_to_numpy_is_every_stored_symbol(sigma, n):
    rng = np.random.default_rng(sigma % 997 + n)
    data = sequence(sigma, n, rng, zipf=bool(n % 2))
    wt = WaveletTree(data, sigma)
    out = wt.to_numpy()
    assert out.dtype == np.uint32 and out.shape == (n,) and out.flags.c_contiguous and out.flags.writeable
    assert np.array_equal(out, stored_symbols(data, sigma))
    assert np.array_equal(WaveletTree.from_bytes(wt.to_bytes()).to_numpy(), out)


@pytest.mark.parametrize("order", ["ascending", "descending", "blocks"])
@pytest.mark.parametrize("sigma", [2, 5, 256, 1000, 2**20 + 3])
def test_to_numpy_of_ordered_sequences(order, sigma):
    """Rows whose 1s all come first or last, so that the two runs of the row
    below are read at very different paces."""
    rng = np.random.default_rng(sigma)
    data = np.sort(rng.integers(0, sigma, 5000, dtype=np.uint64).astype(np.uint32))
    if order == "descending":
        data = data[::-1].copy()
    elif order == "blocks":
        data = np.concatenate([data[2500:], data[:2500]])
    assert np.array_equal(WaveletTree(data, sigma).to_numpy(), data)


def test_range_symbols_match_numpy_unique(case):
    wt, stored, rng = case
    for a, b in ranges(len(stored), rng):
        symbols, counts = wt.range_symbols(a, b)
        expected_symbols, expected_counts = np.unique(stored[a:b], return_counts=True)
        assert symbols.dtype == np.uint32 and counts.dtype == np.int64
        assert np.array_equal(symbols, expected_symbols) and np.array_equal(counts, expected_counts), (a, b)


def test_top_k_matches_numpy_frequency_order(case):
    wt, stored, rng = case
    for a, b in ranges(len(stored), rng)[::3]:
        expected_symbols, expected_counts = by_frequency(stored[a:b])
        distinct = len(expected_symbols)
        for k in sorted({-(2**63), -1, 0, 1, 2, 10, max(distinct - 1, 0), distinct, distinct + 1, 2**63 - 1}):
            symbols, counts = wt.top_k(a, b, k)
            assert symbols.dtype == np.uint32 and counts.dtype == np.int64
            top = max(k, 0)
            assert symbols.tolist() == expected_symbols[:top].tolist(), (a, b, k)
            assert counts.tolist() == expected_counts[:top].tolist(), (a, b, k)


@pytest.mark.parametrize("data, sigma, start, stop, k, symbols, counts", [
    # ties go to the smaller symbol, whichever side of the tree it is on
    ([3, 1, 2, 0, 3, 0, 1, 2], 4, 0, 8, 3, [0, 1, 2], [2, 2, 2]),
    ([3, 3, 0, 1, 1, 2], 4, 0, 6, 2, [1, 3], [2, 2]),
    ([4, 4, 4, 0, 2, 2], 5, 1, 6, 2, [2, 4], [2, 2]),
    ([9, 9, 1], 4, 0, 3, 5, [3, 1], [2, 1]),  # 9 is stored as 3
    ([9, 9, 1], 1, 0, 3, 5, [0], [3]),
    ([], 4, 0, 10, 5, [], []),
])
def test_top_k_examples(data, sigma, start, stop, k, symbols, counts):
    got_symbols, got_counts = WaveletTree(data, sigma).top_k(start, stop, k)
    assert (got_symbols.tolist(), got_counts.tolist()) == (symbols, counts)


def test_keywords_and_argument_errors():
    wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], 4)
    symbols, counts = wt.range_symbols(stop=4, start=1)
    assert (symbols.tolist(), counts.tolist()) == ([0, 1, 2], [1, 1, 1])
    symbols, counts = wt.top_k(k=1, start=0, stop=8)
    assert (symbols.tolist(), counts.tolist()) == ([0], [2])
    for call in (lambda: wt.range_symbols(-1, 2), lambda: wt.range_symbols(0, 2**64),
                 lambda: wt.top_k(0, -1, 1), lambda: wt.top_k(0, 2, 2**63)):
        with pytest.raises(OverflowError):
            call()
    with pytest.raises(TypeError):
        wt.top_k(0, 2, 1.0)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'k'"):
        wt.top_k(0, 2)


def test_rows_with_random_bits_report_what_access_reads():
    """Rows with arbitrary bits (no real sequence behind them): to_numpy reads
    what access reads, and the range reports agree with it."""
    out = run_clean("""
import struct
import numpy as np
from quarn import BitVector, WaveletTree

rng = np.random.default_rng(5)
for n, sigma in [(700, 5), (1500, 1000), (64, 2**32 - 1), (513, 3), (2000, 2**13 + 1)]:
    depth = max(sigma - 1, 1).bit_length()
    rows = BitVector(rng.random(n * depth) < 0.5).to_bytes()
    wt = WaveletTree.from_bytes(b"QUARWT01" + struct.pack("<QIQ", n, sigma, len(rows)) + rows)
    every = wt.to_numpy()
    assert every.tolist() == [wt.access(i) for i in range(n)]
    assert np.array_equal(wt.access_many(np.arange(n)), every)
    for a, b in [(0, n), (3, n // 2)]:
        symbols, counts = wt.range_symbols(a, b)
        u, c = np.unique(every[a:b], return_counts=True)
        assert np.array_equal(symbols, u) and np.array_equal(counts, c)
        top, top_counts = wt.top_k(a, b, 7)
        order = np.lexsort((u, -c))[:7]
        assert np.array_equal(top, u[order]) and np.array_equal(top_counts, c[order])
print("ok")
""")
    assert out == "ok\n"
