"""Scatter-gather queries over an index cut into partition files: in one
process, across a process pool and across a Dask cluster, every worker
memory-mapping the files it is given.

The lines of the standard library's top-level modules (``<stdlib>/*.py``, in
name order) are the documents, the identifiers on them the terms. The lines
are cut into --partitions ranges; each range is indexed on its own (see
shards.py: a WaveletTree of its tokens and an EliasFanoLists of its posting
lists) and saved with ``quarn.save`` to a file of its own. Then the same
batch of queries (occurrences and lines of every term, lines holding both
terms of a pair) is sent to every partition, --rounds times over:

    one process        shards.answer(path, batch) for each file in turn
    process pool       concurrent.futures.ProcessPoolExecutor
    Dask               a dask.distributed LocalCluster of worker processes

A worker opens a file with ``quarn.load(path, mmap_mode="r")`` the first time
it is given it and keeps it open: later rounds cost no load at all, and the
workers of one machine share the file's pages in the page cache. The answers
of all three runs must be equal.

    python examples/sharded_queries.py
    python examples/sharded_queries.py --partitions 8 --workers 3 --dir /tmp/index
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import importlib
import importlib.util
import itertools
import logging
import multiprocessing
import pathlib
import re
import sys
import sysconfig
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence

import numpy as np
import numpy.typing as npt

from shards import Answers, Batch, answer, build_partition, combine, same_answers, save_partition

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
DEFAULT_TERMS = ("self", "return", "yield", "lambda", "nonlocal", "socket")
DEFAULT_PAIRS = ("self:return", "yield:lambda", "socket:timeout", "nonlocal:yield")
# AND queries of frequent terms drawn at random, on top of the given pairs.
RANDOM_PAIRS = 200
FREQUENT = 500

# Answers a batch on every partition file: the answers in partition order.
Runner = Callable[[Sequence[str], Batch], list[Answers]]


class Corpus:
    """The term and line of every token of the text, in order."""

    def __init__(self, root: pathlib.Path) -> None:
        self.files: list[str] = []
        self.file_starts: list[int] = []  # first line of each file
        lines: list[list[str]] = []
        for path in sorted(root.glob("*.py"), key=lambda p: p.name):
            self.files.append(path.name)
            self.file_starts.append(len(lines))
            lines += [IDENTIFIER.findall(line) for line in path.read_text("utf-8", errors="replace").splitlines()]
        self.vocabulary = sorted({term for line in lines for term in line})
        self.ids = {term: i for i, term in enumerate(self.vocabulary)}
        per_line = np.fromiter(map(len, lines), dtype=np.int64, count=len(lines))
        self.n_lines = len(lines)
        self.term_ids = np.fromiter(
            (self.ids[t] for line in lines for t in line), dtype=np.uint32, count=int(per_line.sum())
        )
        self.line_ids = np.repeat(np.arange(len(lines), dtype=np.int64), per_line)

    def where(self, line: int) -> str:
        f = int(np.searchsorted(self.file_starts, line, side="right")) - 1
        return f"{self.files[f]}:{line - self.file_starts[f] + 1}"

    def save_partitions(self, directory: pathlib.Path, count: int) -> list[str]:
        """Cuts the lines into count ranges, saves each; the paths, in order."""
        line_bounds = np.linspace(0, self.n_lines, count + 1).astype(np.int64)
        token_bounds = np.searchsorted(self.line_ids, line_bounds)
        paths = []
        for p, (lo, hi) in enumerate(itertools.pairwise(token_bounds.tolist())):
            path = directory / f"lines-{p:03d}-of-{count:03d}.quarn"
            save_partition(path, build_partition(self.term_ids[lo:hi], self.line_ids[lo:hi], len(self.vocabulary)))
            paths.append(str(path))
        return paths


def make_batch(corpus: Corpus, pairs: Sequence[tuple[str, ...]]) -> Batch:
    """Every term of the vocabulary, the given pairs, then random pairs of frequent terms."""
    frequency = np.bincount(corpus.term_ids, minlength=len(corpus.vocabulary))
    frequent = np.argsort(-frequency, kind="stable")[:FREQUENT]
    drawn = np.random.default_rng(0).choice(frequent, size=(RANDOM_PAIRS, 2))
    given = np.array([[corpus.ids[a], corpus.ids[b]] for a, b in pairs], dtype=np.int64).reshape(-1, 2)
    return Batch(terms=np.arange(len(corpus.vocabulary), dtype=np.int64), pairs=np.concatenate([given, drawn]))


def in_one_process(paths: Sequence[str], batch: Batch) -> list[Answers]:
    return [answer(path, batch) for path in paths]


@contextlib.contextmanager
def process_pool(workers: int) -> Iterator[Runner]:
    # Spawned workers start from scratch, as on other machines; a forked one
    # would inherit the files this process has open.
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield lambda paths, batch: list(pool.map(answer, paths, itertools.repeat(batch)))


@contextlib.contextmanager
def dask_cluster(workers: int) -> Iterator[Runner]:
    # Imported by name: dask.distributed's functions carry no type hints,
    # which a strict type check of this file would refuse.
    distributed = importlib.import_module("dask.distributed")
    with (
        distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.ERROR
        ) as cluster,
        distributed.Client(cluster) as client,
    ):

        def run(paths: Sequence[str], batch: Batch) -> list[Answers]:
            # The batch travels to each worker once; pure=False: every round runs anew.
            shared = client.scatter(batch, broadcast=True, hash=False)
            answers: list[Answers] = client.gather(client.map(answer, paths, batch=shared, pure=False))
            return answers

        yield run


def run_rounds(name: str, runner: Runner, paths: Sequence[str], batch: Batch, rounds: int) -> Answers:
    """The combined answers of the last round; says how long each round took."""
    times, opened, pids = [], 0, set()
    answers: list[Answers] = []
    for _ in range(rounds):
        started = time.perf_counter()
        answers = runner(paths, batch)
        times.append(time.perf_counter() - started)
        opened += sum(a.loaded for a in answers)
        pids |= {a.pid for a in answers}
    rounds_ms = ", ".join(f"{1000 * t:.0f}" for t in times)
    print(
        f"{name}: rounds of {rounds_ms} ms; {rounds * len(paths)} tasks in {len(pids)} process(es), "
        f"which opened a file {opened} times"
    )
    return combine(answers)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Scatter-gather queries over memory-mapped partition files.")
    parser.add_argument("--partitions", type=int, default=4)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", type=pathlib.Path, help="where the partition files go (default: a temporary directory)")
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(sysconfig.get_paths()["stdlib"]))
    parser.add_argument("--terms", nargs="*", default=list(DEFAULT_TERMS))
    parser.add_argument("--pairs", nargs="*", default=list(DEFAULT_PAIRS), help="AND queries as term:term")
    args = parser.parse_args(argv)
    if args.partitions < 1 or args.workers < 1 or args.rounds < 1:
        parser.error("--partitions, --workers and --rounds must be positive")

    pairs = [tuple(p.split(":")) for p in args.pairs]
    if any(len(p) != 2 for p in pairs):
        parser.error("--pairs are given as term:term")
    corpus = Corpus(args.root)
    missing = [t for t in [*args.terms, *itertools.chain(*pairs)] if t not in corpus.ids]
    if missing:
        parser.error(f"not in the text: {' '.join(missing)}")
    batch = make_batch(corpus, pairs)
    print(f"text: {corpus.n_lines} lines, {len(corpus.term_ids)} tokens, {len(corpus.vocabulary)} terms")
    print(f"batch: occurrences and lines of {len(batch.terms)} terms, {len(batch.pairs)} AND queries")

    with tempfile.TemporaryDirectory() as scratch:
        directory: pathlib.Path = args.dir or pathlib.Path(scratch)
        directory.mkdir(parents=True, exist_ok=True)
        paths = corpus.save_partitions(directory, args.partitions)
        size = sum(pathlib.Path(p).stat().st_size for p in paths)
        print(f"partitions: {len(paths)} files, {size} bytes in all")

        runs = {"one process": run_rounds("one process", in_one_process, paths, batch, args.rounds)}
        pools: list[tuple[str, Callable[[int], contextlib.AbstractContextManager[Runner]]]] = [
            ("process pool", process_pool)
        ]
        if importlib.util.find_spec("distributed") is None:
            print("Dask: dask.distributed is not installed (pip install distributed); its run is left out")
        else:
            pools.append(("Dask LocalCluster", dask_cluster))
        for name, start in pools:
            with start(args.workers) as runner:
                runs[name] = run_rounds(f"{name} ({args.workers} workers)", runner, paths, batch, args.rounds)

    reference = runs["one process"]
    equal = {name: same_answers(reference, answers) for name, answers in runs.items()}
    for name in list(runs)[1:]:
        print(f"answers of {name} equal to one process: {equal[name]}")

    for term in args.terms:
        t = corpus.ids[term]
        print(f"{term!r}: {reference.occurrences[t]} occurrences on {reference.lines[t]} lines")
    for k, (a, b) in enumerate(pairs):
        lines = reference.matches[k]
        first = f", first {corpus.where(int(lines[0]))}" if len(lines) else ""
        print(f"{a} AND {b}: {len(lines)} lines{first}")
    return 0 if all(equal.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
