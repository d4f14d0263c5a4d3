"""Concurrent use: shared instances queried from many threads, and one
BitVectorIter shared by two threads.

Every answer is compared with an oracle computed beforehand with NumPy and
plain Python, so a torn read or a borrow that leaks between calls shows up as
a wrong answer or an unexpected exception.
"""

import bisect
import itertools
import random
import sys
import threading
import time

import numpy as np
import pytest

import quarn

THREADS = 8


@pytest.fixture(autouse=True)
def frequent_switches():
    """Switch threads as often as the interpreter allows, to interleave calls."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(target, count):
    """Start count threads on target(tid) together; return the exceptions they raised."""
    barrier = threading.Barrier(count)
    errors = []

    def body(tid):
        try:
            barrier.wait()
            target(tid)
        except BaseException as exc:  # noqa: BLE001 - reported to the test thread
            errors.append((tid, repr(exc)))

    threads = [threading.Thread(target=body, args=(tid,)) for tid in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def _data():
    rng = np.random.default_rng(2024)
    bits = rng.random(5000) < 0.3
    bits[1024:1600] = True
    values = np.sort(rng.integers(0, 10**6, size=3000, dtype=np.int64)).astype(np.uint32)
    values[100:200] = values[100]  # a run of equal values
    symbols = rng.integers(0, 37, size=3000).astype(np.uint32)
    return bits, values, symbols


def _oracle_queries(bits, values, symbols):
    """(callable, expected) pairs covering every method of every class."""
    bv = quarn.BitVector(bits)
    ef = quarn.EliasFano(values)
    pef = quarn.PartitionedEliasFano(values, block_size=64)
    wt = quarn.WaveletTree(symbols, 37)
    bv2 = quarn.BitVector.from_bytes(bv.to_bytes())
    ef2 = quarn.EliasFano.from_bytes(ef.to_bytes())
    pef2 = quarn.PartitionedEliasFano.from_bytes(pef.to_bytes())

    n = len(bits)
    prefix = np.concatenate([[0], np.cumsum(bits)])
    ones = np.flatnonzero(bits)
    zeros = np.flatnonzero(~bits)
    bit_list = [bool(b) for b in bits]
    vals = [int(v) for v in values]
    syms = [int(s) for s in symbols]
    positions = {s: [i for i, x in enumerate(syms) if x == s] for s in range(38)}

    rng = random.Random(7)
    q = []
    for i in rng.sample(range(n + 10), 600):
        r = int(prefix[min(i, n)])
        for v in (bv, bv2):
            q.append((lambda v=v, i=i: v.rank(i), r))
            q.append((lambda v=v, i=i: v.rank0(i), i - r))
            q.append((lambda v=v, i=i: v.get(i), i < n and bit_list[i]))
        if i < n:
            q.append((lambda i=i: bv[i], bit_list[i]))
            q.append((lambda i=i: bv[i - n], bit_list[i]))
    for k in rng.sample(range(n), 400):
        for v in (bv, bv2):
            q.append((lambda v=v, k=k: v.select(k), int(ones[k]) if k < len(ones) else None))
            q.append((lambda v=v, k=k: v.select0(k), int(zeros[k]) if k < len(zeros) else None))
    q.append((lambda: bv.count_ones(), len(ones)))
    q.append((lambda: len(bv), n))
    q.append((lambda: repr(bv), f"BitVector(len={n}, ones={len(ones)})"))
    q.append((lambda: bv.to_numpy().tolist(), bit_list))
    q.append((lambda: list(bv), bit_list))
    q.append((lambda: bv2.to_bytes(), bv.to_bytes()))

    m = len(vals)
    for i in rng.sample(range(m), 400):
        for e in (ef, ef2, pef, pef2):
            q.append((lambda e=e, i=i: e.get(i), vals[i]))
            q.append((lambda e=e, i=i: e[i], vals[i]))
            q.append((lambda e=e, i=i: e[i - m], vals[i]))
    for x in rng.sample(range(10**6 + 5), 150) + vals[::97]:
        present = bisect.bisect_left(vals, x) < m and vals[bisect.bisect_left(vals, x)] == x
        q.append((lambda x=x: ef.contains(x), present))
        q.append((lambda x=x: x in ef2, present))
    q.append((lambda: ef.to_numpy().tolist(), vals))
    q.append((lambda: ef.len(), m))
    q.append((lambda: pef.len(), m))
    q.append((lambda: repr(pef), f"PartitionedEliasFano(len={m})"))
    q.append((lambda: ef2.to_bytes(), ef.to_bytes()))
    q.append((lambda: pef2.to_bytes(), pef.to_bytes()))

    # EliasFanoLists: the values cut into three lists (the middle one empty).
    cut = [0, 1000, 1000, m]
    efl = quarn.EliasFanoLists(values, cut)
    efl2 = quarn.EliasFanoLists.from_bytes(efl.to_bytes())
    parts = [vals[cut[t]:cut[t + 1]] for t in range(3)]
    for t, part in enumerate(parts):
        for i in rng.sample(range(len(part)), min(len(part), 100)):
            for e in (efl, efl2):
                q.append((lambda e=e, t=t, i=i: e.get(t, i), part[i]))
        for x in rng.sample(range(10**6 + 5), 40):
            q.append((lambda t=t, x=x: efl.searchsorted(t, x, "right"), bisect.bisect_right(part, x)))
        q.append((lambda t=t: efl2[t].tolist(), part))
    both = sorted(set(parts[0]) & set(parts[2]))
    q.append((lambda: efl.intersect([0, 2]).tolist(), both))
    q.append((lambda: efl2.union([2, 0, 1]).tolist(), sorted(set(vals))))

    w = len(syms)
    for i in rng.sample(range(w + 5), 300):
        q.append((lambda i=i: wt.access(i), syms[i] if i < w else 0))
        if i < w:
            q.append((lambda i=i: wt[i], syms[i]))
    for s in range(38):
        pos = positions[s] if s < 37 else []
        for i in rng.sample(range(w + 1), 10):
            q.append((lambda s=s, i=i: wt.rank(s, i), bisect.bisect_left(pos, i)))
        for k in range(0, len(pos) + 2, 7):
            q.append((lambda s=s, k=k: wt.select(s, k), pos[k] if k < len(pos) else None))
    return q


def test_shared_instances_answer_every_query_from_eight_threads():
    queries = _oracle_queries(*_data())
    # Every query is right before any thread starts.
    for call, expected in queries:
        assert call() == expected
    wrong = []

    def worker(tid):
        order = list(range(len(queries)))
        random.Random(tid).shuffle(order)
        for _ in range(2):
            for j in order:
                call, expected = queries[j]
                got = call()
                if got != expected:
                    wrong.append((tid, j, got, expected))

    errors = run_threads(worker, THREADS)
    assert errors == []
    assert wrong == []


def test_batches_large_enough_to_leave_the_lock_answer_from_eight_threads():
    bits, values, symbols = _data()
    bv = quarn.BitVector(bits)
    ef = quarn.EliasFano(values)
    pef = quarn.PartitionedEliasFano(values, block_size=64)
    wt = quarn.WaveletTree(symbols, 37)
    rng = np.random.default_rng(99)
    n, m, w = len(bits), len(values), len(symbols)
    prefix = np.concatenate([[0], np.cumsum(bits)])
    ones, zeros = np.flatnonzero(bits), np.flatnonzero(~bits)

    def select_oracle(where, ks):
        return np.where(ks < len(where), where[np.minimum(ks, len(where) - 1)], -1)

    pos = rng.integers(0, n + 100, 20_000).astype(np.uint64)
    ks = rng.integers(0, n, 20_000).astype(np.uint64)
    idx = rng.integers(0, m, 20_000).astype(np.uint64)
    wpos = rng.integers(0, w, 20_000).astype(np.uint64)
    clipped = np.minimum(pos, n)
    jobs = [
        (lambda: bv.rank_many(pos), prefix[clipped]),
        (lambda: bv.rank0_many(pos), pos - prefix[clipped].astype(np.uint64)),
        (lambda: bv.get_many(pos), np.append(bits, np.zeros(100, dtype=bool))[pos]),
        (lambda: bv.select_many(ks), select_oracle(ones, ks)),
        (lambda: bv.select0_many(ks), select_oracle(zeros, ks)),
        (lambda: ef.get_many(idx), values[idx]),
        (lambda: pef.get_many(idx), values[idx]),
        (lambda: wt.access_many(wpos), symbols[wpos]),
    ]
    for s in (0, 5, 36):
        where = np.flatnonzero(symbols == s)
        counts = np.concatenate([[0], np.cumsum(symbols == s)])
        jobs.append((lambda s=s: wt.rank_many(s, wpos), counts[wpos]))
        jobs.append((lambda s=s: wt.select_many(s, ks), select_oracle(where, ks)))
    for call, expected in jobs:
        assert call().tolist() == expected.tolist()
    wrong = []

    def worker(tid):
        order = list(range(len(jobs))) * 3
        random.Random(tid).shuffle(order)
        for j in order:
            call, expected = jobs[j]
            if call().tolist() != expected.tolist():
                wrong.append((tid, j))

    assert run_threads(worker, THREADS) == []
    assert wrong == []


def test_construction_and_decoding_in_many_threads_at_once():
    bits, values, symbols = _data()
    blobs = {
        "bv": quarn.BitVector(bits).to_bytes(),
        "ef": quarn.EliasFano(values).to_bytes(),
        "pef": quarn.PartitionedEliasFano(values, 64).to_bytes(),
    }
    wt_ref = [int(s) for s in symbols]

    def worker(tid):
        for _ in range(5):
            assert quarn.BitVector(bits).to_bytes() == blobs["bv"]
            assert quarn.BitVector(list(bits)).to_bytes() == blobs["bv"]
            assert quarn.EliasFano(values).to_bytes() == blobs["ef"]
            assert quarn.PartitionedEliasFano(values, 64).to_bytes() == blobs["pef"]
            assert quarn.BitVector.from_bytes(blobs["bv"]).to_bytes() == blobs["bv"]
            assert quarn.EliasFano.from_bytes(blobs["ef"]).to_bytes() == blobs["ef"]
            assert quarn.PartitionedEliasFano.from_bytes(blobs["pef"]).to_bytes() == blobs["pef"]
            assert list(quarn.WaveletTree(symbols, 37)) == wt_ref
            with pytest.raises(ValueError):
                quarn.EliasFano.from_bytes(blobs["ef"][:-1])

    assert run_threads(worker, THREADS) == []


@pytest.mark.parametrize("n", [0, 1, 700, 4000])
def test_one_iterator_shared_by_two_threads_loses_and_repeats_nothing(n):
    bits = [bool(b) for b in np.random.default_rng(n).random(n) < 0.5]
    it = iter(quarn.BitVector(bits))
    # list.extend pulls from the zip and appends in C, with no Python code in
    # between, so entries land in seq in the order the positions were consumed.
    # zip takes the thread's tag first and stops at a StopIteration of it.
    seq = []
    refused = [0, 0]
    stopped = [False, False]

    def worker(tid):
        while len(seq) < n:
            try:
                seq.extend(zip(itertools.repeat(tid, 1), it))
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"
                refused[tid] += 1
        # Once every position is taken, the iterator stays exhausted.
        for _ in range(3):
            try:
                next(it)
            except StopIteration:
                stopped[tid] = True
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"
            else:
                raise AssertionError("a bit after the end")

    assert run_threads(worker, 2) == []
    assert all(type(bit) is bool for _, bit in seq)
    assert [bit for _, bit in seq] == bits
    assert stopped == [True, True]


def test_a_long_from_bytes_leaves_the_lock_to_other_threads():
    # FMIndex.from_bytes checks every row of its text (a tenth of a second or
    # more here): a thread running meanwhile must get to run in its middle,
    # not only around it (the lock changes hands every few milliseconds).
    rng = np.random.default_rng(3)
    data = quarn.FMIndex(rng.integers(0, 4, 4_000_000, dtype=np.uint8).tobytes(), sample_rate=64).to_bytes()
    seen, stop = [], threading.Event()

    def note():
        while not stop.is_set():
            seen.append(time.perf_counter())

    thread = threading.Thread(target=note)
    thread.start()
    try:
        while not seen:
            pass
        start = time.perf_counter()
        quarn.FMIndex.from_bytes(data)
        took = time.perf_counter() - start
    finally:
        stop.set()
        thread.join()
    middle = [t for t in seen if start + 0.3 * took < t < start + 0.7 * took]
    assert len(middle) > 10, (took, len(middle))
