"""In which files, and how often, a name occurs: range counting over the
names of the Python standard library, with one wavelet tree.

The top-level modules of the standard library (``<stdlib>/*.py``, in name
order) are tokenized; their names (identifiers and keywords) form one
sequence, capped at --max-tokens. Each distinct name gets its rank in
alphabetical order as its id, so the names that start with a prefix are one
range of ids [lo, hi). With file f covering the positions [start, stop):

    wt.range_count(start, stop, id, id + 1)   occurrences of a name in f
    wt.range_count(start, stop, lo, hi)       names in f with the prefix
    wt.range_next_value(start, stop, lo)      f's alphabetically first name >= the prefix
    wt.quantile(start, stop, k)               f's k-th name in alphabetical order

each in O(log sigma) steps, without a posting list per name or per file.

    python examples/word_files.py                        # default names and prefix
    python examples/word_files.py yield await --prefix get --max-tokens 100000
"""

from __future__ import annotations

import argparse
import bisect
import pathlib
import sys
import sysconfig
import tokenize
from collections.abc import Sequence

import numpy as np

import quarn

DEFAULT_NAMES = ("self", "yield", "await", "nonlocal")


def module_names(path: pathlib.Path) -> list[str]:
    """The names of one file, in order; [] if it does not tokenize."""
    try:
        with path.open("rb") as f:
            return [tok.string for tok in tokenize.tokenize(f.readline) if tok.type == tokenize.NAME]
    except (tokenize.TokenError, SyntaxError, UnicodeDecodeError):
        return []


def read_corpus(root: pathlib.Path, max_tokens: int) -> tuple[list[str], list[str], list[int]]:
    """(names, file names, first position of each file plus the end)."""
    names: list[str] = []
    files: list[str] = []
    starts: list[int] = []
    for path in sorted(root.glob("*.py"), key=lambda p: p.name):
        if len(names) >= max_tokens:
            break
        kept = module_names(path)[: max_tokens - len(names)]
        if kept:
            files.append(path.name)
            starts.append(len(names))
            names += kept
    return names, files, starts + [len(names)]


def prefix_range(vocabulary: list[str], prefix: str) -> tuple[int, int]:
    """The ids [lo, hi) of the names that start with prefix (vocabulary sorted)."""
    lo = bisect.bisect_left(vocabulary, prefix)
    hi = lo
    while hi < len(vocabulary) and vocabulary[hi].startswith(prefix):
        hi += 1
    return lo, hi


def most(counts: list[tuple[int, str]], top: int = 5) -> str:
    ranked = sorted((pair for pair in counts if pair[0]), key=lambda pair: (-pair[0], pair[1]))
    return ", ".join(f"{name}={count}" for count, name in ranked[:top])


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Where and how often names occur, by range counting.")
    parser.add_argument("names", nargs="*", help=f"names to look up (default: {' '.join(DEFAULT_NAMES)})")
    parser.add_argument("--prefix", default="get")
    parser.add_argument("--max-tokens", type=int, default=300_000)
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(sysconfig.get_paths()["stdlib"]))
    args = parser.parse_args(argv)
    queries: list[str] = list(args.names) or list(DEFAULT_NAMES)

    names, files, bounds = read_corpus(args.root, args.max_tokens)
    vocabulary = sorted(set(names))
    index = {name: i for i, name in enumerate(vocabulary)}
    ids = np.fromiter((index[name] for name in names), dtype=np.uint32, count=len(names))
    wt = quarn.WaveletTree(ids, len(vocabulary))
    spans = list(zip(bounds[:-1], bounds[1:]))
    print(f"files: {len(files)}")
    print(f"tokens: {len(names)}")
    print(f"distinct names (sigma): {len(vocabulary)}")

    for name in queries:
        symbol = index.get(name)
        if symbol is None:
            print(f"name {name!r}: not present")
            continue
        per_file = [(wt.range_count(start, stop, symbol, symbol + 1), f) for (start, stop), f in zip(spans, files)]
        in_files = sum(1 for count, _ in per_file if count)
        print(f"name {name!r}: {wt.rank(symbol, len(names))} occurrences in {in_files} files; most in: {most(per_file)}")

    lo, hi = prefix_range(vocabulary, args.prefix)
    per_file = [(wt.range_count(start, stop, lo, hi), f) for (start, stop), f in zip(spans, files)]
    total = wt.range_count(0, len(names), lo, hi)
    print(f"prefix {args.prefix!r}: {hi - lo} distinct names, {total} occurrences in "
          f"{sum(1 for count, _ in per_file if count)} files; most in: {most(per_file)}")
    for (start, stop), f in list(zip(spans, files))[:3]:
        first = wt.range_next_value(start, stop, lo)
        shown = vocabulary[first] if first is not None and first < hi else None
        median = vocabulary[wt.quantile(start, stop, (stop - start) // 2)]
        print(f"  {f}: first name with the prefix {shown!r}, median name {median!r}")

    again = quarn.WaveletTree.from_bytes(wt.to_bytes())
    same = all(again.range_count(start, stop, lo, hi) == count for ((start, stop), (count, _)) in zip(spans, per_file))
    print(f"tree through bytes ({len(wt.to_bytes())} bytes) answers alike: {same}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
