"""Which lines of the Python standard library use these identifiers together?

Every line of every ``.py`` file of the standard library (outside
``site-packages`` and the test suites) is a document; its terms are the
identifiers on it. That gives about 330,000 documents and 50,000 terms, a
third of which occur on a single line: the shape of a real inverted index,
where one compressed object per posting list would cost more than the
postings themselves.

All posting lists go into one EliasFanoLists, built from the CSR form
(a values array and an offsets array). A query ANDs its terms with
``intersect`` (``--any`` ORs them with ``union``) and prints the matching lines.

    python examples/line_index.py                          # a default query
    python examples/line_index.py socket timeout           # your own terms
    python examples/line_index.py --query "a b" --any --all
"""

from __future__ import annotations

import argparse
import pathlib
import re
import sysconfig
import time

import numpy as np

import quarn

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
SKIPPED_DIRECTORIES = frozenset({"site-packages", "test", "tests", "idle_test"})
DEFAULT_QUERY = "socket settimeout"
SHOWN = 10


def source_files(root: pathlib.Path) -> list[pathlib.Path]:
    files = (p for p in root.rglob("*.py") if not SKIPPED_DIRECTORIES & set(p.relative_to(root).parts))
    return sorted(files, key=lambda p: p.relative_to(root).as_posix())


class LineIndex:
    """Posting lists (sorted line ids) of every identifier, in one EliasFanoLists."""

    def __init__(self, root: pathlib.Path) -> None:
        self.lines: list[tuple[str, int]] = []  # line id -> (file, line number)
        postings: dict[str, list[int]] = {}
        for path in source_files(root):
            name = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), start=1):
                line_id = len(self.lines)
                self.lines.append((name, number))
                for term in set(IDENTIFIER.findall(line)):
                    postings.setdefault(term, []).append(line_id)
        self.term_ids = {term: t for t, term in enumerate(postings)}
        lengths = np.fromiter((len(p) for p in postings.values()), dtype=np.int64, count=len(postings))
        offsets = np.concatenate([[0], np.cumsum(lengths)])
        values = np.fromiter((d for p in postings.values() for d in p), dtype=np.uint32, count=int(offsets[-1]))
        self.lists = quarn.EliasFanoLists(values, offsets)

    def query(self, terms: list[str], any_of: bool) -> np.ndarray:
        ids = [self.term_ids[t] for t in terms if t in self.term_ids]
        if not any_of and len(ids) < len(terms):
            return np.empty(0, dtype=np.uint32)  # a term that occurs nowhere
        return self.lists.union(ids) if any_of else self.lists.intersect(ids)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("terms", nargs="*", help="identifiers to look for together")
    parser.add_argument("--query", action="append", default=[], help="a query of space-separated terms (repeatable)")
    parser.add_argument("--any", action="store_true", help="lines with any of the terms, not all")
    parser.add_argument("--all", action="store_true", help=f"list every match, not only the first {SHOWN}")
    args = parser.parse_args()
    queries = args.query + ([" ".join(args.terms)] if args.terms else [])
    if not queries:
        queries = [DEFAULT_QUERY]

    start = time.perf_counter()
    index = LineIndex(pathlib.Path(sysconfig.get_paths()["stdlib"]))
    built = time.perf_counter() - start
    lengths = index.lists.lengths()
    postings = int(lengths.sum())
    stored = len(index.lists.to_bytes())
    print(f"documents: {len(index.lines)} lines")
    print(f"terms: {len(index.lists)} ({int((lengths == 1).sum())} on one line only)")
    print(f"postings: {postings}")
    print(f"stored: {stored} bytes, {8 * stored / postings:.2f} bits per posting (read and indexed in {built:.1f} s)")

    for query in queries:
        terms = query.split()
        found = index.query(terms, args.any)
        counts = " ".join(f"{t}={len(index.lists[index.term_ids[t]]) if t in index.term_ids else 0}" for t in terms)
        print(f"\nquery: {(' OR ' if args.any else ' AND ').join(terms)}\n  {counts}")
        print(f"matches: {len(found)}")
        shown = found if args.all else found[:SHOWN]
        for line_id in shown.tolist():
            name, number = index.lines[line_id]
            print(f"  {name}:{number}")
        if len(shown) < len(found):
            print(f"  ... {len(found) - len(shown)} more")


if __name__ == "__main__":
    main()
