"""A sparse set of ids as a rank/select bitmap: Unicode code points by category.

The ids are the code points 0 .. sys.maxunicode whose Unicode general
category starts with a given prefix ("L", the letters, by default; "Nd" for
decimal digits, "Sc" for currency symbols, ...). The set is one BitVector of
1,114,112 bits, and every question about it is one call:

    membership           bv[c]          is code point c in the set?
    how many ids below x bv.rank(x)     letters before U+3000, say
    the k-th id          bv.select(k)   the 1000th letter
    dense remapping      bv.rank(c)     code point -> 0 .. n-1 and, with
                         bv.select(r)   select, back again

    python examples/sparse_membership.py
    python examples/sparse_membership.py --category Nd --text "2024 ٢٠٢٤"
"""

from __future__ import annotations

import argparse
import sys
import time
import unicodedata
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

import quarn

CODE_POINTS = sys.maxunicode + 1
SAMPLES = "A\u00df\u4e2d1\u20ac\U0001f600"  # A, sharp s, a CJK ideograph, 1, euro sign, an emoji
BOUNDS = (0x80, 0x100, 0x3000, 0x10000, CODE_POINTS)
DEFAULT_TEXT = "Gr\u00fc\u00dfe, \u4e16\u754c! 42"


def describe(code_point: int) -> str:
    name = unicodedata.name(chr(code_point), "<unnamed>")
    return f"U+{code_point:04X} {name}"


def membership_mask(category: str) -> npt.NDArray[np.bool_]:
    """mask[c] is True when the general category of chr(c) starts with category."""
    return np.fromiter(
        (unicodedata.category(chr(c)).startswith(category) for c in range(CODE_POINTS)),
        dtype=np.bool_,
        count=CODE_POINTS,
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Unicode code points of a category as a rank/select bitmap.")
    parser.add_argument("--category", default="L", help="prefix of the general category (default: L)")
    parser.add_argument("--text", default=DEFAULT_TEXT, help="text whose members are remapped to dense ids")
    args = parser.parse_args(argv)
    category: str = args.category
    text: str = args.text

    started = time.perf_counter()
    mask = membership_mask(category)
    bits = quarn.BitVector(mask)
    n = bits.count_ones()
    print(f"unicode {unicodedata.unidata_version}, category {category}*")
    print(f"members: {n} of {len(bits)} code points")
    set_table = sys.getsizeof(set(np.flatnonzero(mask).tolist()))
    print(
        f"storage: {len(bits.to_bytes())} bytes as a BitVector; {4 * n} bytes as a sorted uint32 array; "
        f"{set_table} bytes for the table of a Python set"
    )
    print(f"built in {time.perf_counter() - started:.2f} s")

    print("\nmembership (bv[c]):")
    for ch in SAMPLES:
        print(f"  {describe(ord(ch))}: {bits[ord(ch)]}")

    print("\nhow many members below x (bv.rank(x)):")
    for bound in BOUNDS:
        print(f"  below U+{bound:04X}: {bits.rank(bound)}")

    print("\nthe k-th member, counting from 0 (bv.select(k)):")
    for k in sorted({0, 1, 1000, n // 2, n - 1, n}):
        position = bits.select(k)
        print(f"  #{k}: {'none' if position is None else describe(position)}")

    # Dense remapping: a member's rank is its index among all members, so the
    # members map onto 0 .. n-1 without gaps, and select maps back.
    members = [ord(ch) for ch in text if bits[ord(ch)]]
    dense = bits.rank_many(members)
    back = bits.select_many(dense)
    print(f"\ndense ids (bv.rank_many) of the {len(members)} members in the text:")
    for code_point, dense_id in zip(members, dense.tolist()):
        print(f"  U+{code_point:04X} -> {dense_id}")
    print(f"select_many maps them back: {back.tolist() == members}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
