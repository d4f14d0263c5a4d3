"""An inverted index over the Python standard library's own source files.

Every ``.py`` file of the standard library (outside ``site-packages`` and the
test suites) is a document; its terms are the identifiers it contains. The
posting list of a term is the sorted list of the ids of the documents that
contain it, kept compressed: an EliasFano for a short list, a
PartitionedEliasFano for a long one (clustered ids compress better per block).

Queries run on the compressed lists without decoding them first:
``quarn.intersect`` starts from the shortest list and searches the longer ones
with successor queries, so a rare term ANDed with a common one touches only a
few values of the common list; ``quarn.union`` merges block-decoded runs.

    python examples/inverted_index.py                      # a default query
    python examples/inverted_index.py socket select       # your own terms
    python examples/inverted_index.py --query "a b" --any "c d e" --all
"""

from __future__ import annotations

import argparse
import pathlib
import re
import sys
import sysconfig
import time
from collections.abc import Iterable, Sequence

import numpy as np
import numpy.typing as npt

import quarn

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
SKIPPED_DIRECTORIES = frozenset({"site-packages", "test", "tests", "idle_test"})
DEFAULT_QUERY = "socket select timeout"
# Lists at least this long are partitioned into blocks of PARTITION_BLOCK.
PARTITION_FROM = 256
PARTITION_BLOCK = 128
# Every list pays a header of about 200 bytes in its encoding, which the
# many one- and two-document lists of a vocabulary are dominated by; the
# space of the lists that hold the postings is reported from this length on.
LONG_LIST = 64

PostingList = quarn.EliasFano | quarn.PartitionedEliasFano
EMPTY = quarn.EliasFano([])


def source_files(root: pathlib.Path) -> list[pathlib.Path]:
    """The documents, in a fixed order: their paths relative to root, sorted."""
    files = (p for p in root.rglob("*.py") if not SKIPPED_DIRECTORIES & set(p.relative_to(root).parts))
    return sorted(files, key=lambda p: p.relative_to(root).as_posix())


def terms_of(path: pathlib.Path) -> set[str]:
    return set(IDENTIFIER.findall(path.read_text(encoding="utf-8", errors="replace")))


def compress(doc_ids: list[int]) -> PostingList:
    values = np.array(doc_ids, dtype=np.uint32)
    if len(values) >= PARTITION_FROM:
        return quarn.PartitionedEliasFano(values, block_size=PARTITION_BLOCK)
    return quarn.EliasFano(values)


class InvertedIndex:
    """One compressed posting list per term."""

    def __init__(self, documents: Sequence[pathlib.Path]) -> None:
        self.documents = list(documents)
        if len(self.documents) >= 2**32:
            raise SystemExit("too many documents for 32-bit ids")
        postings: dict[str, list[int]] = {}
        for doc_id, path in enumerate(self.documents):
            for term in terms_of(path):
                postings.setdefault(term, []).append(doc_id)
        self.lists = {term: compress(doc_ids) for term, doc_ids in sorted(postings.items())}

    def posting_list(self, term: str) -> PostingList:
        return self.lists.get(term, EMPTY)

    def document_frequency(self, term: str) -> int:
        return len(self.posting_list(term))

    def query_and(self, terms: Iterable[str]) -> npt.NDArray[np.uint32]:
        """Ids of the documents that contain every term."""
        return quarn.intersect(*(self.posting_list(t) for t in terms))

    def query_or(self, terms: Iterable[str]) -> npt.NDArray[np.uint32]:
        """Ids of the documents that contain any of the terms."""
        return quarn.union(*(self.posting_list(t) for t in terms))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("terms", nargs="*", help="terms of one AND query")
    parser.add_argument("--query", action="append", default=[], help="an AND query as space-separated terms")
    parser.add_argument("--any", action="append", default=[], help="an OR query as space-separated terms")
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(sysconfig.get_paths()["stdlib"]))
    parser.add_argument("--all", action="store_true", help="list every matching document")
    args = parser.parse_args(argv)
    queries: list[tuple[str, list[str]]] = [("AND", q.split()) for q in args.query]
    queries += [("OR", q.split()) for q in args.any]
    if args.terms or not queries:
        queries.insert(0, ("AND", list(args.terms) or DEFAULT_QUERY.split()))

    root: pathlib.Path = args.root
    started = time.perf_counter()
    index = InvertedIndex(source_files(root))
    n_postings = sum(len(p) for p in index.lists.values())
    encoded = sum(len(p.to_bytes()) for p in index.lists.values())
    partitioned = sum(isinstance(p, quarn.PartitionedEliasFano) for p in index.lists.values())
    long_lists = [p for p in index.lists.values() if len(p) >= LONG_LIST]
    long_postings = sum(len(p) for p in long_lists)
    long_encoded = sum(len(p.to_bytes()) for p in long_lists)
    print(f"root: {root}")
    print(f"documents: {len(index.documents)}")
    print(f"terms: {len(index.lists)}")
    print(f"postings: {n_postings}")
    print(f"posting lists: {encoded} bytes encoded, {partitioned} of them partitioned")
    print(
        f"lists of {LONG_LIST} or more postings: {len(long_lists)} lists, {long_postings} postings, "
        f"{8 * long_encoded / max(long_postings, 1):.2f} bits per posting (32 as plain uint32)"
    )
    print(f"index built in {time.perf_counter() - started:.2f} s")

    for operator, terms in queries:
        if not terms:
            continue
        started = time.perf_counter()
        matches = (index.query_and if operator == "AND" else index.query_or)(terms).tolist()
        elapsed_ms = 1000 * (time.perf_counter() - started)
        frequencies = ", ".join(f"{t}={index.document_frequency(t)}" for t in terms)
        print()
        print(f"query: {f' {operator} '.join(terms)}")
        print(f"document frequencies: {frequencies}")
        print(f"matches: {len(matches)} ({elapsed_ms:.2f} ms)")
        shown = matches if args.all else matches[:10]
        for doc_id in shown:
            print(f"  {index.documents[doc_id].relative_to(root).as_posix()}")
        if len(shown) < len(matches):
            print(f"  ... and {len(matches) - len(shown)} more (--all lists them)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
