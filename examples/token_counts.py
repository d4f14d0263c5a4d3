"""Token statistics over the Python standard library with a wavelet tree.

The top-level modules of the standard library (``<stdlib>/*.py``, in name
order) are tokenized with the ``tokenize`` module; the names and operators
(``self``, ``def``, ``(``, ``+=``, ...) form one token sequence, capped at
--max-tokens. Each distinct token gets an id (in order of first appearance)
and the ids go into one WaveletTree. Then, for a token t,

    wt.rank(t, i)     how often t occurs in the first i tokens
    wt.select(t, k)   where the k-th occurrence of t is (0-indexed)

each in O(log sigma) steps, with no per-token position lists.

    python examples/token_counts.py                   # default tokens
    python examples/token_counts.py await async --max-tokens 100000
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import sysconfig
import time
import tokenize
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np

import quarn

DEFAULT_TOKENS = ("self", "return", "yield", "lambda", "nonlocal")
KEPT_TYPES = frozenset({tokenize.NAME, tokenize.OP})


def module_tokens(path: pathlib.Path) -> list[tuple[str, int]]:
    """(text, line) of the names and operators of one file; [] if it does not tokenize."""
    try:
        with path.open("rb") as f:
            return [(tok.string, tok.start[0]) for tok in tokenize.tokenize(f.readline) if tok.type in KEPT_TYPES]
    except (tokenize.TokenError, SyntaxError, UnicodeDecodeError):
        return []


@dataclass
class TokenSequence:
    ids: list[int] = field(default_factory=list)
    lines: list[int] = field(default_factory=list)
    file_starts: list[int] = field(default_factory=list)  # first token of each file
    files: list[pathlib.Path] = field(default_factory=list)
    vocabulary: dict[str, int] = field(default_factory=dict)

    def where(self, position: int) -> str:
        file_index = int(np.searchsorted(self.file_starts, position, side="right")) - 1
        return f"{self.files[file_index].name}:{self.lines[position]}"


def read_corpus(root: pathlib.Path, max_tokens: int) -> TokenSequence:
    seq = TokenSequence()
    for path in sorted(root.glob("*.py"), key=lambda p: p.name):
        if len(seq.ids) >= max_tokens:
            break
        tokens = module_tokens(path)[: max_tokens - len(seq.ids)]
        if not tokens:
            continue
        seq.file_starts.append(len(seq.ids))
        seq.files.append(path)
        for text, line in tokens:
            seq.ids.append(seq.vocabulary.setdefault(text, len(seq.vocabulary)))
            seq.lines.append(line)
    return seq


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Token counts and positions with a wavelet tree.")
    parser.add_argument("tokens", nargs="*", help=f"tokens to look up (default: {' '.join(DEFAULT_TOKENS)})")
    parser.add_argument("--max-tokens", type=int, default=200_000)
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(sysconfig.get_paths()["stdlib"]))
    args = parser.parse_args(argv)
    queries: list[str] = list(args.tokens) or list(DEFAULT_TOKENS)

    started = time.perf_counter()
    seq = read_corpus(args.root, args.max_tokens)
    tokenized = time.perf_counter() - started
    n, sigma = len(seq.ids), len(seq.vocabulary)
    wt = quarn.WaveletTree(np.array(seq.ids, dtype=np.uint32), sigma)
    print(f"files: {len(seq.files)} ({seq.files[0].name} .. {seq.files[-1].name})" if seq.files else "files: 0")
    print(f"tokens: {n}")
    print(f"distinct tokens (sigma): {sigma}")
    print(f"tokenized in {tokenized:.2f} s, tree built in {time.perf_counter() - started - tokenized:.2f} s")

    totals = [(wt.rank(symbol, n), token) for token, symbol in seq.vocabulary.items()]
    totals.sort(key=lambda pair: (-pair[0], pair[1]))
    print("most frequent: " + ", ".join(f"{token!r}={count}" for count, token in totals[:10]))

    checkpoints = [n * q // 4 for q in (1, 2, 3, 4)]
    for token in queries:
        print()
        symbol = seq.vocabulary.get(token)
        if symbol is None:
            print(f"token {token!r}: not present")
            continue
        total = wt.rank(symbol, n)
        print(f"token {token!r} (id {symbol}): {total} occurrences")
        for i, count in zip(checkpoints, wt.rank_many(symbol, checkpoints).tolist()):
            print(f"  in the first {i} tokens: {count}")
        ks = sorted(k for k in {0, 1, total // 2, total - 1} if 0 <= k < total)
        for k, position in zip(ks, wt.select_many(symbol, ks).tolist()):
            print(f"  occurrence #{k}: token {position} at {seq.where(position)}")
        print(f"  occurrence #{total}: {wt.select(symbol, total)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
