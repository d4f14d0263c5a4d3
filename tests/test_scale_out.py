"""Batch queries over partition files answered in worker processes (a process
pool, a Dask cluster), each worker memory-mapping the files it is given; the
worker side is examples/shards.py, the module that examples/sharded_queries.py
sends to its workers."""

import concurrent.futures
import copy
import logging
import multiprocessing
import os
import pathlib
import sys
import time

import numpy as np
import pytest

import quarn

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
# Workers started with spawn get this process's sys.path, and so import
# shards (and this module, for the probes below) by name.
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))
import shards  # noqa: E402

SIGMA = 1000
LINES = 20000
PARTITIONS = 4
WORKERS = 2
ROUNDS = 2


# Processes are spawned, never forked: a fork would inherit the files this
# process has open, and forking a process that runs threads (a Dask client's)
# is unsafe.
SPAWN = multiprocessing.get_context("spawn")


def spawn_pool(workers):
    return concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=SPAWN)


@pytest.fixture(scope="module")
def corpus():
    """(term ids, line ids) of seeded tokens: skewed term frequencies, 0 to 15 tokens a line."""
    rng = np.random.default_rng(21)
    per_line = rng.integers(0, 16, LINES)
    term_ids = np.minimum(rng.zipf(1.3, int(per_line.sum())) - 1, SIGMA - 1).astype(np.uint32)
    line_ids = np.repeat(np.arange(LINES, dtype=np.int64), per_line)
    return term_ids, line_ids


@pytest.fixture(scope="module")
def paths(corpus, tmp_path_factory):
    """The corpus cut at line bounds into partition files, the third one empty."""
    term_ids, line_ids = corpus
    line_bounds = [0, 5000, 12500, 12500, LINES]
    token_bounds = np.searchsorted(line_ids, line_bounds).tolist()
    directory = tmp_path_factory.mktemp("partitions")
    result = []
    for p in range(PARTITIONS):
        lo, hi = token_bounds[p], token_bounds[p + 1]
        path = directory / f"part-{p}.quarn"
        shards.save_partition(path, shards.build_partition(term_ids[lo:hi], line_ids[lo:hi], SIGMA))
        result.append(str(path))
    return result


@pytest.fixture(scope="module")
def batch():
    rng = np.random.default_rng(4)
    pairs = np.concatenate([[[0, 1], [5, 5], [0, SIGMA - 1], [SIGMA - 2, SIGMA - 3]], rng.integers(0, 40, (60, 2))])
    return shards.Batch(terms=np.arange(SIGMA, dtype=np.int64), pairs=pairs.astype(np.int64))


@pytest.fixture(scope="module")
def single(paths, batch):
    return shards.combine([shards.answer(path, batch) for path in paths])


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.ERROR
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        pids = list(client.run(os.getpid).values())
        yield client
    # No worker outlives its cluster.
    deadline = time.monotonic() + 30
    while any(pathlib.Path(f"/proc/{pid}").exists() for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not [pid for pid in pids if pathlib.Path(f"/proc/{pid}").exists()]


def test_single_process_answers_match_plain_counts(corpus, single, batch):
    term_ids, line_ids = corpus
    lines_of = [set() for _ in range(SIGMA)]
    for term, line in zip(term_ids.tolist(), line_ids.tolist()):
        lines_of[term].add(line)
    assert single.occurrences.tolist() == np.bincount(term_ids, minlength=SIGMA).tolist()
    assert single.lines.tolist() == [len(s) for s in lines_of]
    for (a, b), matches in zip(batch.pairs.tolist(), single.matches):
        assert matches.tolist() == sorted(lines_of[a] & lines_of[b])
    assert any(len(m) for m in single.matches) and not all(len(m) for m in single.matches)


def check_rounds(rounds, single, paths):
    """rounds: the answers of each round, in partition order."""
    for answers in rounds:
        assert shards.same_answers(shards.combine(answers), single)
    tasks = [a for answers in rounds for a in answers]
    workers = {a.pid for a in tasks}
    assert os.getpid() not in workers and 1 <= len(workers) <= WORKERS
    # Each worker opens a file once, whatever the number of rounds.
    assert sum(a.loaded for a in tasks) == len({(a.pid, p) for answers in rounds for a, p in zip(answers, paths)})


def test_process_pool_answers_equal_single_process(paths, batch, single):
    with spawn_pool(WORKERS) as pool:
        rounds = [list(pool.map(shards.answer, paths, [batch] * len(paths))) for _ in range(ROUNDS)]
    check_rounds(rounds, single, paths)


def test_dask_answers_equal_single_process(dask_client, paths, batch, single):
    def one_round():
        shared = dask_client.scatter(batch, broadcast=True, hash=False)
        return dask_client.gather(dask_client.map(shards.answer, paths, batch=shared, pure=False))

    check_rounds([one_round() for _ in range(ROUNDS)], single, paths)


def encoded(structure):
    """Run in a worker: the class and bytes of a structure it was sent."""
    return type(structure).__name__, structure.to_bytes()


def test_dask_moves_structures_by_pickle(dask_client, paths):
    """Scattered structures (mapped ones included), task arguments and task
    results travel through their byte format."""
    mapped = shards.open_partition(paths[0])[0]
    structures = [mapped.tokens, mapped.postings, quarn.BitVector([True, False] * 40), quarn.EliasFano([1, 5, 9]),
                  quarn.PartitionedEliasFano(range(0, 900, 7), 16), quarn.EliasFanoLists.from_lists([[1, 2], [], [4]])]
    expected = [(type(s).__name__, s.to_bytes()) for s in structures]
    scattered = dask_client.scatter(structures, broadcast=True)
    assert dask_client.gather(dask_client.map(encoded, scattered, pure=False)) == expected
    assert dask_client.gather(dask_client.map(encoded, structures, pure=False)) == expected
    returned = dask_client.gather(dask_client.map(copy.copy, scattered, pure=False))
    assert [(type(s).__name__, s.to_bytes()) for s in returned] == expected


# --- what a worker holds ---------------------------------------------------------


def mapping_report(path, batch):
    """Run in a worker: whether the partition at path, once it has answered
    the batch, is mapped from the file, and its size in memory."""
    shards.answer(path, batch)
    partition, _ = shards.open_partition(path)
    maps = pathlib.Path("/proc/self/maps").read_text()
    return {
        "pid": os.getpid(),
        "mapped": any(line.endswith(" " + path) for line in maps.splitlines()),
        "sizeof": sys.getsizeof(partition.tokens) + sys.getsizeof(partition.postings),
        "file": os.path.getsize(path),
    }


def check_mapped(reports):
    for report in reports:
        assert report["mapped"], report
    # Not a copy of the file's arrays (the empty partition's file is a few headers).
    large = [r for r in reports if r["file"] >= 64 * 1024]
    assert large and all(r["sizeof"] < r["file"] // 4 for r in large), reports


def test_pool_workers_map_their_files(paths, batch):
    with spawn_pool(WORKERS) as pool:
        check_mapped(list(pool.map(mapping_report, paths, [batch] * len(paths))))


def test_dask_workers_map_their_files(dask_client, paths, batch):
    # client.run: on every worker, each given every file.
    reports = [dask_client.run(mapping_report, path, batch) for path in paths]
    assert all(len(r) == WORKERS for r in reports)
    check_mapped([report for r in reports for report in r.values()])


# --- processes that map one file share its pages --------------------------------

SHARERS = 3
BITS = 1 << 25


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """A BitVector of 32 Mi random bits in a file of its own, written back to disk (its pages clean)."""
    data = np.random.default_rng(7).integers(0, 256, BITS // 8, dtype=np.uint8)
    path = tmp_path_factory.mktemp("shared") / "bits.quarn"
    with open(path, "wb") as f:
        quarn.save(f, bits=quarn.BitVector.from_packed(data, BITS))
        f.flush()
        os.fsync(f.fileno())
    return str(path)


def smaps_of(path):
    """Rss, Pss, Shared and Private (kB) over this process's mappings of path."""
    totals = {"Rss": 0, "Pss": 0, "Shared": 0, "Private": 0}
    inside = False
    for line in pathlib.Path("/proc/self/smaps").read_text().splitlines():
        fields = line.split()
        if "-" in fields[0] and not fields[0].endswith(":"):  # a mapping's header line
            inside = fields[-1] == path
        elif inside and fields[0] in ("Rss:", "Pss:", "Shared_Clean:", "Shared_Dirty:", "Private_Clean:", "Private_Dirty:"):
            key = fields[0].rstrip(":").split("_")[0]
            totals[key] += int(fields[1])
    return totals


_barrier = None


def keep_barrier(barrier):
    """Pool initializer: a barrier reaches spawned workers only as they start."""
    global _barrier
    _barrier = barrier


def map_and_touch(path):
    """Run in SHARERS workers at once: maps path, reads every page, waits until all
    have, and reports its share of the pages while every worker still maps them."""
    barrier = _barrier
    bits = quarn.load(path, mmap_mode="r")["bits"]
    n = len(bits)
    bits.get_many(np.arange(0, n, 64))
    bits.rank_many(np.arange(511, n, 512))
    bits.select_many(np.arange(0, bits.count_ones(), 256))
    barrier.wait(timeout=60)
    report = smaps_of(path)
    barrier.wait(timeout=60)
    return report


def test_processes_mapping_one_file_share_its_pages(large_file):
    size_kb = os.path.getsize(large_file) // 1024
    # A barrier of its own rather than a manager's: a manager's server process
    # exits with its connection threads running, which a leak checker reports.
    barrier = SPAWN.Barrier(SHARERS)
    with concurrent.futures.ProcessPoolExecutor(
        max_workers=SHARERS, mp_context=SPAWN, initializer=keep_barrier, initargs=(barrier,)
    ) as pool:
        reports = list(pool.map(map_and_touch, [large_file] * SHARERS))
    for report in reports:
        # The queries read the file's pages in place, and every worker maps the same ones ...
        assert report["Rss"] >= size_kb // 2, reports
        assert report["Shared"] >= 0.9 * report["Rss"], reports
        # ... so each is charged a third of them: one copy in memory, not three.
        assert report["Pss"] <= report["Rss"] / SHARERS * 1.1 + 8, reports
    assert sum(r["Pss"] for r in reports) <= 1.1 * max(r["Rss"] for r in reports) + 8 * SHARERS
