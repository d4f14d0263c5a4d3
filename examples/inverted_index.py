"""An inverted index over the Python standard library's own source files.

Every ``.py`` file of the standard library (outside ``site-packages`` and the
test suites) is a document; its terms are the identifiers it contains. The
posting list of a term is the sorted list of the ids of the documents that
contain it.

All posting lists live in one PartitionedEliasFano: the list of term t is
stored shifted by t * D (D = the number of documents), so the concatenation
of all lists, in term order, is one non-decreasing sequence. An EliasFano of
the list boundaries tells where each term's list starts. A query ANDs its
terms by walking the shortest list and galloping (exponential, then binary
search with ``get``) through the others.

    python examples/inverted_index.py                      # a default query
    python examples/inverted_index.py socket select       # your own terms
    python examples/inverted_index.py --query "a b" --query "c d e" --all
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

import quarn

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
SKIPPED_DIRECTORIES = frozenset({"site-packages", "test", "tests", "idle_test"})
DEFAULT_QUERY = "socket select timeout"
# Each block costs a few hundred bytes of headers; with about 300,000
# postings, large blocks keep that overhead small.
BLOCK_SIZE = 4096


def source_files(root: pathlib.Path) -> list[pathlib.Path]:
    """The documents, in a fixed order: their paths relative to root, sorted."""
    files = (p for p in root.rglob("*.py") if not SKIPPED_DIRECTORIES & set(p.relative_to(root).parts))
    return sorted(files, key=lambda p: p.relative_to(root).as_posix())


def terms_of(path: pathlib.Path) -> set[str]:
    return set(IDENTIFIER.findall(path.read_text(encoding="utf-8", errors="replace")))


class InvertedIndex:
    """Posting lists of all terms in one compressed, shifted sequence."""

    def __init__(self, documents: Sequence[pathlib.Path]) -> None:
        self.documents = list(documents)
        postings: dict[str, list[int]] = {}
        for doc_id, path in enumerate(self.documents):
            for term in terms_of(path):
                postings.setdefault(term, []).append(doc_id)
        self.terms = {term: term_id for term_id, term in enumerate(sorted(postings))}
        n_docs = len(self.documents)
        if len(self.terms) * n_docs >= 2**32:
            raise SystemExit("corpus too large for 32-bit shifted postings")
        self.stride = n_docs
        shifted: list[int] = []
        boundaries = [0]
        for term, term_id in self.terms.items():
            base = term_id * n_docs
            shifted.extend(base + doc_id for doc_id in postings[term])
            boundaries.append(len(shifted))
        self.postings = quarn.PartitionedEliasFano(np.array(shifted, dtype=np.uint32), block_size=BLOCK_SIZE)
        self.boundaries = quarn.EliasFano(np.array(boundaries, dtype=np.uint32))

    def posting_range(self, term: str) -> tuple[int, int, int]:
        """(first index, end index, shift) of term's list in the sequence."""
        term_id = self.terms.get(term)
        if term_id is None:
            return 0, 0, 0
        return self.boundaries.get(term_id), self.boundaries.get(term_id + 1), term_id * self.stride

    def document_frequency(self, term: str) -> int:
        start, end, _ = self.posting_range(term)
        return end - start

    def gallop(self, lo: int, end: int, target: int) -> int:
        """The first index in [lo, end) whose value is >= target, else end."""
        get = self.postings.get
        step, hi = 1, lo
        while hi < end and get(hi) < target:
            lo = hi + 1
            hi += step
            step *= 2
        hi = min(hi, end)
        while lo < hi:
            mid = (lo + hi) // 2
            if get(mid) < target:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def query_and(self, terms: Iterable[str]) -> list[int]:
        """Ids of the documents that contain every term."""
        ranges = sorted((self.posting_range(t) for t in set(terms)), key=lambda r: r[1] - r[0])
        if not ranges:
            return []
        start, end, shift = ranges[0]
        # The shortest list is decoded in one batch call; the others are probed.
        candidates = self.postings.get_many(np.arange(start, end)).astype(np.int64) - shift
        cursors = [r[0] for r in ranges[1:]]
        result: list[int] = []
        for doc in candidates.tolist():
            for j, (_, other_end, other_shift) in enumerate(ranges[1:]):
                cursors[j] = self.gallop(cursors[j], other_end, doc + other_shift)
                if cursors[j] == other_end or self.postings.get(cursors[j]) != doc + other_shift:
                    break
            else:
                result.append(doc)
        return result


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("terms", nargs="*", help="terms of one AND query")
    parser.add_argument("--query", action="append", default=[], help="an AND query as space-separated terms")
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(sysconfig.get_paths()["stdlib"]))
    parser.add_argument("--all", action="store_true", help="list every matching document")
    args = parser.parse_args(argv)
    queries: list[list[str]] = [q.split() for q in args.query]
    if args.terms or not queries:
        queries.insert(0, list(args.terms) or DEFAULT_QUERY.split())

    root: pathlib.Path = args.root
    started = time.perf_counter()
    index = InvertedIndex(source_files(root))
    n_postings = len(index.postings)
    encoded = len(index.postings.to_bytes())
    print(f"root: {root}")
    print(f"documents: {len(index.documents)}")
    print(f"terms: {len(index.terms)}")
    print(f"postings: {n_postings}")
    print(
        f"posting lists: {encoded} bytes as PartitionedEliasFano(block_size={BLOCK_SIZE}), "
        f"{8 * encoded / max(n_postings, 1):.2f} bits per posting (32 as plain uint32)"
    )
    print(f"index built in {time.perf_counter() - started:.2f} s")

    for terms in queries:
        started = time.perf_counter()
        matches = index.query_and(terms)
        elapsed_ms = 1000 * (time.perf_counter() - started)
        frequencies = ", ".join(f"{t}={index.document_frequency(t)}" for t in terms)
        print()
        print(f"query: {' AND '.join(terms)}")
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
