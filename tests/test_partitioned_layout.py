"""PartitionedEliasFano against numpy around the edges of its in-memory
layout: block boundaries, a short last block, blocks longer than 256 values
(whose upper bits are sampled) and block sizes that are not powers of two,
both widths, 64-bit bases near 2^64, and archives read in place with and
without checks."""

import numpy as np
import pytest

import quarn
from quarn import EliasFano, PartitionedEliasFano

DTYPES = {"uint32": np.uint32, "uint64": np.uint64}


def make_values(kind, n, dtype, seed):
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    if kind == "uniform":
        v = rng.integers(0, top, n, dtype=np.uint64, endpoint=True)
    elif kind == "clustered":  # runs of close values, far jumps between them
        steps = np.where(rng.random(n) < 0.02, rng.integers(0, 1 << 24, n), rng.integers(0, 4, n))
        v = np.cumsum(steps, dtype=np.uint64)
    elif kind == "repeats":  # long runs of one value: buckets of many values
        v = np.repeat(rng.integers(0, 1000, n // 50 + 1), 50)[:n].astype(np.uint64)
    else:  # "top": the largest values of the type, so that a block's bound is the whole range
        v = (top - rng.integers(0, 3 * n + 1, n, dtype=np.uint64)).astype(np.uint64)
        v[: n // 3] = rng.integers(0, 10, n // 3)
    return np.sort(v.astype(dtype))


def boundary_indices(n, block_size):
    idx = set()
    for start in range(0, n + block_size, block_size):
        idx.update({start - 2, start - 1, start, start + 1, start + block_size // 2})
    return np.array(sorted(i for i in idx if 0 <= i < n), dtype=np.int64)


def probes_for(arr, dtype, block_size, seed):
    top = int(np.iinfo(dtype).max)
    rng = np.random.default_rng(seed)
    near = [int(x) + d for x in arr[::max(1, block_size // 2)] for d in (-1, 0, 1)]
    near += [int(x) + d for x in arr[block_size - 1::block_size] for d in (-1, 0, 1)]
    near += [0, 1, top - 1, top] + [int(x) for x in rng.integers(0, top, 200, dtype=np.uint64, endpoint=True)]
    if len(arr):
        near += [int(x) for x in rng.choice(arr, 100)]
    return np.array(sorted({p for p in near if 0 <= p <= top}), dtype=dtype)


def check_against_numpy(pef, arr, dtype, block_size, seed):
    n = len(arr)
    assert len(pef) == n
    assert np.array_equal(np.asarray(pef), arr)
    idx = boundary_indices(n, block_size)
    assert np.array_equal(pef.get_many(idx), arr[idx])
    for i in idx[:: max(1, len(idx) // 40)]:
        assert pef.get(int(i)) == int(arr[i])
        for stop in (i + 1, i + block_size, i + 2 * block_size + 1, n):
            assert np.array_equal(pef.get_range(int(i), int(stop)), arr[i:stop])
    probes = probes_for(arr, dtype, block_size, seed)
    for side in ("left", "right"):
        assert np.array_equal(pef.searchsorted(probes, side=side), np.searchsorted(arr, probes, side=side))
    assert np.array_equal(pef.contains_many(probes), np.isin(probes, arr))
    for p in probes[:: max(1, len(probes) // 30)]:
        assert (int(p) in pef) == bool(np.isin(p, arr))
    # Iteration goes through indexing; a short stretch across a boundary suffices.
    assert [int(x) for x in pef[max(0, block_size - 3) : block_size + 3]] == [
        int(x) for x in arr[max(0, block_size - 3) : block_size + 3]
    ]


def _cases():
    cases = []
    for width in DTYPES:
        for block_size in (1, 3, 64, 127, 128, 256, 257, 300, 512, 513, 1500):
            for kind in ("uniform", "clustered", "repeats", "top"):
                for n in (3 * block_size - 1, 3 * block_size, 3 * block_size + 1):
                    if block_size == 1 or n > 0:
                        cases.append((width, block_size, kind, max(n, 1)))
    return cases


CASES = _cases()


@pytest.mark.parametrize("width, block_size, kind, n", CASES, ids=[f"{w}-b{b}-{k}-n{n}" for w, b, k, n in CASES])
def test_queries_match_numpy(width, block_size, kind, n):
    dtype = DTYPES[width]
    seed = block_size * 7 + n + len(kind)
    arr = make_values(kind, n, dtype, seed)
    pef = PartitionedEliasFano(arr, block_size, dtype=dtype)
    check_against_numpy(pef, arr, dtype, block_size, seed)
    back = PartitionedEliasFano.from_bytes(pef.to_bytes())
    assert back.to_bytes() == pef.to_bytes()
    check_against_numpy(back, arr, dtype, block_size, seed + 1)


@pytest.mark.parametrize("width", DTYPES)
@pytest.mark.parametrize("block_size", [2, 128, 300])
def test_set_operations_match_numpy(width, block_size):
    dtype = DTYPES[width]
    a = make_values("clustered", 5 * block_size + 7, dtype, 3)
    b = np.unique(np.concatenate([a[::3], make_values("clustered", 400, dtype, 4)]))
    pa = PartitionedEliasFano(a, block_size, dtype=dtype)
    pb = PartitionedEliasFano(b, block_size, dtype=dtype)
    eb = EliasFano(b, dtype=dtype)
    for other in (pb, eb):
        assert np.array_equal(quarn.intersect(pa, other), np.intersect1d(a, b))
        assert np.array_equal(quarn.union(pa, other), np.union1d(a, b))
        assert quarn.intersect_count(pa, other) == len(np.intersect1d(a, b))
    # A short operand against a long one: the long one is searched block by block.
    short = np.unique(np.concatenate([a[:: max(1, len(a) // 9)], a[:: max(1, len(a) // 9)] + 1]))
    ps = PartitionedEliasFano(short, dtype=dtype)
    assert np.array_equal(quarn.intersect(ps, pa), np.intersect1d(short, a))


@pytest.mark.parametrize("block_size", [1, 2, 128])
def test_sixty_four_bit_bases_near_the_top(block_size):
    top = 2**64 - 1
    values = np.array([0, 5, 2**63, top - 300, top - 2, top - 2, top - 1, top, top], dtype=np.uint64)
    pef = PartitionedEliasFano(values, block_size, dtype=np.uint64)
    check_against_numpy(pef, values, np.uint64, block_size, 5)
    only_top = np.full(block_size + 1, top, dtype=np.uint64)
    check_against_numpy(PartitionedEliasFano(only_top, block_size, dtype=np.uint64), only_top, np.uint64, block_size, 6)


@pytest.mark.parametrize("width", DTYPES)
def test_empty_sequence(width):
    dtype = DTYPES[width]
    pef = PartitionedEliasFano(np.array([], dtype=dtype), dtype=dtype)
    assert len(pef) == 0 and np.asarray(pef).size == 0
    assert np.array_equal(pef.searchsorted(np.array([0, 5], dtype=dtype)), [0, 0])
    assert not pef.contains_many(np.array([0], dtype=dtype)).any()
    assert pef.get_range(0, 0).size == 0
    assert quarn.intersect(pef, EliasFano([0, 1], dtype=dtype)).size == 0


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("width", DTYPES)
def test_mapped_archive_matches_copy(tmp_path, width, check):
    dtype = DTYPES[width]
    arrays = {f"b{bs}": (make_values("clustered", 4 * bs + 3, dtype, bs), bs) for bs in (3, 128, 257, 600)}
    path = tmp_path / "pef.quarn"
    quarn.save(path, **{k: PartitionedEliasFano(a, bs, dtype=dtype) for k, (a, bs) in arrays.items()})
    loaded = quarn.load(path, mmap_mode="r", check=check)
    for key, (arr, bs) in arrays.items():
        check_against_numpy(loaded[key], arr, dtype, bs, 9)
        assert loaded[key].to_bytes() == PartitionedEliasFano(arr, bs, dtype=dtype).to_bytes()


@pytest.mark.parametrize("width", DTYPES)
@pytest.mark.parametrize("values, block_size", [([0, 7, 3], 128), ([0, 7, 3, 9, 20, 15, 16], 3), ([5, 1], 1)])
def test_decoded_clamped_blocks_keep_every_query(width, values, block_size):
    """Out-of-order input is clamped per block; read back, blocks whose bound
    is not the builder's stay objects, and every query still answers as on the
    values they hold."""
    dtype = DTYPES[width]
    back = PartitionedEliasFano.from_bytes(PartitionedEliasFano(values, block_size, dtype=dtype).to_bytes())
    held = np.array([back.get(i) for i in range(len(back))], dtype=dtype)
    if np.all(held[:-1] <= held[1:]):
        check_against_numpy(back, held, dtype, block_size, 3)
    else:
        assert np.array_equal(np.asarray(back), held)
