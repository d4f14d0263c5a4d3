"""The worker side of sharded_queries.py: one partition of a line index, saved
to a file of its own, opened memory-mapped once per process and queried.

A partition covers a range of lines of a text. Its file holds two structures
over the whole text's vocabulary (term ids 0 .. sigma - 1):

    tokens     WaveletTree: the term id of every token of its lines, in order
    postings   EliasFanoLists: list t = the (global) ids of its lines holding t

Every partition answers the same batch; the answers of all partitions add up
(occurrences, lines per term) or, taken in partition order, concatenate into
sorted line ids (AND queries).

This is a module of its own so that pool and Dask workers import it by name
and keep what it caches: a function of the script that is run (``__main__``)
reaches Dask workers pickled by value, each task with a fresh copy of its
globals, and the cache below would never be hit.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import quarn


@dataclass(frozen=True)
class Partition:
    tokens: quarn.WaveletTree
    postings: quarn.EliasFanoLists


@dataclass(frozen=True)
class Batch:
    """The queries every partition answers."""

    terms: npt.NDArray[np.int64]  # term ids: occurrences and lines of each
    pairs: npt.NDArray[np.int64]  # shape (k, 2): lines holding both terms


@dataclass(frozen=True)
class Answers:
    occurrences: npt.NDArray[np.int64]  # per term of the batch
    lines: npt.NDArray[np.int64]  # lines holding the term, per term
    matches: list[npt.NDArray[np.uint32]]  # sorted line ids, per pair
    pid: int  # the process that answered
    loaded: bool  # whether it opened the file for this batch


def build_partition(
    term_ids: npt.NDArray[np.uint32], line_ids: npt.NDArray[np.int64], sigma: int
) -> Partition:
    """The partition of the tokens given (term and line of each, in text order)."""
    tokens = quarn.WaveletTree(term_ids, sigma)
    # The distinct (term, line) pairs, by term and then by line: the postings in CSR form.
    n_lines = int(line_ids.max(initial=0)) + 1
    pairs = np.unique(term_ids.astype(np.int64) * n_lines + line_ids)
    offsets = np.zeros(sigma + 1, dtype=np.int64)
    np.cumsum(np.bincount(pairs // n_lines, minlength=sigma), out=offsets[1:])
    postings = quarn.EliasFanoLists((pairs % n_lines).astype(np.uint32), offsets)
    return Partition(tokens, postings)


def save_partition(path: str | os.PathLike[str], partition: Partition) -> None:
    quarn.save(path, tokens=partition.tokens, postings=partition.postings)


# The partitions this process has opened, by path. Each keeps its file mapped
# for as long as the process lives; every later batch on it starts at once.
_OPEN: dict[str, Partition] = {}


def open_partition(path: str | os.PathLike[str]) -> tuple[Partition, bool]:
    """The partition saved at path, and whether this call opened it."""
    key = os.fspath(path)
    if key in _OPEN:
        return _OPEN[key], False
    loaded = quarn.load(key, mmap_mode="r")
    tokens, postings = loaded["tokens"], loaded["postings"]
    if not isinstance(tokens, quarn.WaveletTree) or not isinstance(postings, quarn.EliasFanoLists):
        raise ValueError(f"{key} is not a partition file")
    partition = _OPEN[key] = Partition(tokens, postings)
    return partition, True


def answer(path: str | os.PathLike[str], batch: Batch) -> Answers:
    """The batch's answers on the partition saved at path."""
    partition, loaded = open_partition(path)
    ends = np.full(len(batch.terms), len(partition.tokens), dtype=np.int64)
    return Answers(
        occurrences=partition.tokens.rank_many(batch.terms, ends),
        lines=partition.postings.lengths()[batch.terms],
        matches=[partition.postings.intersect(pair) for pair in batch.pairs],
        pid=os.getpid(),
        loaded=loaded,
    )


def combine(answers: Sequence[Answers]) -> Answers:
    """The answers over the whole text, from those of its partitions in order."""
    pairs = len(answers[0].matches) if answers else 0
    return Answers(
        occurrences=np.sum([a.occurrences for a in answers], axis=0, dtype=np.int64),
        lines=np.sum([a.lines for a in answers], axis=0, dtype=np.int64),
        matches=[np.concatenate([a.matches[k] for a in answers]) for k in range(pairs)],
        pid=os.getpid(),
        loaded=any(a.loaded for a in answers),
    )


def same_answers(a: Answers, b: Answers) -> bool:
    return (
        np.array_equal(a.occurrences, b.occurrences)
        and np.array_equal(a.lines, b.lines)
        and len(a.matches) == len(b.matches)
        and all(np.array_equal(x, y) for x, y in zip(a.matches, b.matches))
    )
