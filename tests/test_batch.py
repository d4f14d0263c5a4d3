"""Batch queries (*_many) answer exactly what the single calls answer."""

import threading

import numpy as np
import pytest

import quarn

RNG = np.random.default_rng(20261215)


def single_answers(call, args):
    return [call(int(a)) for a in args]


def bit_vectors():
    for n, density in [(0, 0.5), (1, 1.0), (700, 0.5), (5000, 0.02), (20000, 0.97)]:
        yield quarn.BitVector(RNG.random(n) < density)


@pytest.mark.parametrize("bv", list(bit_vectors()), ids=repr)
def test_bit_vector_batches_match_single_calls(bv):
    n, ones = len(bv), bv.count_ones()
    # rank0 reaches 2**63 only past that position (see the overflow test).
    edges = np.array([0, n, n + 1, 2**40, 2**63 - 1], dtype=np.uint64)
    positions = np.concatenate([RNG.integers(0, n + 1, 3000).astype(np.uint64), edges])
    ks = np.concatenate([RNG.integers(0, n + 1, 3000), [0, ones, n - ones, 2**62]]).astype(np.uint64)
    for many, single, args, dtype in [
        (bv.rank_many, bv.rank, np.append(positions, np.uint64(2**64 - 1)), np.int64),
        (bv.rank0_many, bv.rank0, positions, np.int64),
        (bv.get_many, bv.get, positions, np.bool_),
        (bv.select_many, bv.select, ks, np.int64),
        (bv.select0_many, bv.select0, ks, np.int64),
    ]:
        got = many(args)
        assert got.dtype == dtype and got.shape == (len(args),)
        expected = [-1 if v is None else v for v in single_answers(single, args)]
        assert got.tolist() == expected, many.__name__


def test_counts_are_int64_so_differences_stay_signed():
    bv = quarn.BitVector([False, True, False])
    ranks = bv.rank_many([0, 1, 2])
    assert ranks.dtype == np.int64 and (ranks - 1).tolist() == [-1, -1, 0]
    assert (bv.rank_many(np.arange(4)) - np.arange(4)).tolist() == [0, -1, -1, -2]
    assert quarn.WaveletTree([1, 2, 1], 3).rank_many(1, [0, 3]).dtype == np.int64


@pytest.mark.parametrize(
    "positions, index",
    [([2**63 + 5], 0), ([0, 3, 2**63, 2**63 + 2, 2**64 - 1], 3), (np.array([1, 2**64 - 1], dtype=np.uint64), 1)],
)
def test_rank0_count_past_int64_names_the_first_index(positions, index):
    bv = quarn.BitVector([True, True])
    assert bv.rank0(2**63 + 1) == 2**63 - 1  # still fits: two of the positions are set
    with pytest.raises(OverflowError) as caught:
        bv.rank0_many(positions)
    p = int(np.asarray(positions, dtype=np.uint64)[index])
    assert str(caught.value) == f"rank0({p}) at index {index} does not fit in int64"
    assert bv.rank0_many([2**63 + 1]).tolist() == [2**63 - 1]


def test_wavelet_rank_count_past_int64_names_the_first_index():
    wt = quarn.WaveletTree([], 0)
    assert wt.rank(0, 2**64 - 1) == 2**64 - 1  # the single call's count, past int64
    with pytest.raises(OverflowError, match=r"^rank\(18446744073709551615\) at index 1 does not fit in int64$"):
        wt.rank_many(0, [0, 2**64 - 1])


@pytest.mark.parametrize("cls", [quarn.EliasFano, quarn.PartitionedEliasFano])
def test_sequence_get_many_matches_get(cls):
    values = np.sort(RNG.integers(0, 2**32, 3000, dtype=np.uint64)).astype(np.uint32)
    seq = cls(values)
    indices = RNG.integers(0, len(values), 5000)
    got = seq.get_many(indices)
    assert got.dtype == np.uint32
    assert got.tolist() == values[indices].tolist()
    assert seq.get_many([]).shape == (0,)


@pytest.mark.parametrize("cls", [quarn.EliasFano, quarn.PartitionedEliasFano])
def test_sequence_get_many_raises_like_get_for_the_first_bad_index(cls):
    seq = cls([10, 20, 30])
    with pytest.raises(IndexError, match=r"^index out of bounds: 7$"):
        seq.get_many([0, 2, 7, 9])


@pytest.mark.parametrize("sigma", [0, 1, 2, 5, 256, 2**32 - 1])
def test_wavelet_batches_match_single_calls(sigma):
    data = RNG.integers(0, max(sigma, 1) + 3, 2000) % 2**32
    wt = quarn.WaveletTree(data.tolist(), sigma)
    positions = np.append(RNG.integers(0, 2100, 1000).astype(np.uint64), np.uint64(2**63 - 1))
    assert wt.access_many(positions).tolist() == single_answers(wt.access, positions)
    for symbol in {0, 1, int(data[0]), sigma - 1 if sigma else 0, sigma, 7}:
        assert wt.rank_many(symbol, positions).tolist() == single_answers(lambda i: wt.rank(symbol, i), positions)
        ks = np.arange(0, 2100, 7)
        expected = [-1 if v is None else v for v in single_answers(lambda k: wt.select(symbol, k), ks)]
        assert wt.select_many(symbol, ks).tolist() == expected


@pytest.mark.parametrize(
    "arg",
    [
        [3, 1],
        (3, 1),
        range(3, 0, -2),
        np.array([3, 1], dtype=np.int8),
        np.array([3, 1], dtype=">u2"),
        np.array([9, 3, 7, 1], dtype=np.int64)[1::2],
        np.array([1, 3], dtype=np.uint64)[::-1],
        [np.int16(3), True],
    ],
    ids=repr,
)
def test_arguments_take_any_integer_array_or_sequence(arg):
    bv = quarn.BitVector([True] * 8)
    assert bv.rank_many(arg).tolist() == [3, 1]


@pytest.mark.parametrize(
    "arg, error, text",
    [
        ([1, -2], OverflowError, "negative value -2 at index 1"),
        (np.array([0, -5, -1]), OverflowError, "negative value -5 at index 1"),
        (np.array([[1, 2]]), TypeError, None),
        (np.array([1.0]), TypeError, None),
        ([1.5], TypeError, None),
        ("12", TypeError, "a str cannot be converted into a list of values"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([2**64], OverflowError, None),
    ],
    ids=repr,
)
def test_bad_arguments_raise(arg, error, text):
    bv = quarn.BitVector([True, False])
    with pytest.raises(error) as caught:
        bv.rank_many(arg)
    if text is not None:
        assert str(caught.value) == text


def test_result_is_a_private_array():
    bv = quarn.BitVector([True, False, True])
    args = np.array([1, 2, 3])
    ranks = bv.rank_many(args)
    args[:] = 0
    assert ranks.tolist() == [1, 1, 2]
    ranks[:] = 99
    assert bv.rank_many([3]).tolist() == [2]


def test_large_batches_run_in_parallel_threads_with_correct_answers():
    bits = RNG.random(1 << 18) < 0.5
    bv = quarn.BitVector(bits)
    prefix = np.concatenate([[0], np.cumsum(bits)])
    queries = RNG.integers(0, len(bits) + 1, 200_000)
    failures = []

    def work():
        for _ in range(5):
            if not np.array_equal(bv.rank_many(queries), prefix[queries]):
                failures.append("wrong answer")

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
