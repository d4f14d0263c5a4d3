"""Where does a phrase occur in the Python standard library's sources?

Every ``.py`` file of the standard library (outside ``site-packages`` and
the test suites) is concatenated into one text of some tens of megabytes,
which one FMIndex indexes. A phrase query then counts its occurrences
without scanning the text, locates the first ones, and names the file and
line each lies on: file starts and line starts are two BitVectors over the
text's byte positions, so a position's file is a rank in one and its line a
rank in the other.

    python examples/fm_index_stdlib.py                       # default phrases
    python examples/fm_index_stdlib.py "with open(" "yield from"
    python examples/fm_index_stdlib.py --megabytes 5 "import re"
"""

from __future__ import annotations

import argparse
import pathlib
import sysconfig
import time

import numpy as np

import quarn

SKIPPED_DIRECTORIES = frozenset({"site-packages", "test", "tests", "idle_test"})
DEFAULT_PHRASES = ["def __init__(self", "raise NotImplementedError", "import socket", "zxqv never here"]
SHOWN = 3


def source_files(root: pathlib.Path) -> list[pathlib.Path]:
    files = (p for p in root.rglob("*.py") if not SKIPPED_DIRECTORIES & set(p.relative_to(root).parts))
    return sorted(files, key=lambda p: p.relative_to(root).as_posix())


class SourceIndex:
    """The concatenated sources, an FMIndex of them and where files and lines start."""

    def __init__(self, root: pathlib.Path, max_bytes: int | None) -> None:
        self.names: list[str] = []
        parts: list[bytes] = []
        size = 0
        for path in source_files(root):
            data = path.read_bytes()
            if max_bytes is not None and size + len(data) > max_bytes:
                break
            self.names.append(path.relative_to(root).as_posix())
            parts.append(data)
            size += len(data)
        self.text = b"".join(parts)
        n = len(self.text)
        file_starts = np.zeros(n + 1, dtype=bool)
        file_starts[np.cumsum([0] + [len(p) for p in parts[:-1]])] = True
        line_starts = np.zeros(n + 1, dtype=bool)
        line_starts[0] = True
        line_starts[np.flatnonzero(np.frombuffer(self.text, dtype=np.uint8) == ord("\n")) + 1] = True
        line_starts |= file_starts
        self.files = quarn.BitVector(file_starts)
        self.lines = quarn.BitVector(line_starts)
        self.index = quarn.FMIndex(self.text)

    def where(self, position: int) -> tuple[str, int, bytes]:
        """The file, the line number within it and the line's text of a position."""
        f = self.files.rank(position + 1) - 1
        line = self.lines.rank(position + 1) - 1  # lines before and at position
        file_start, start = self.files.select(f), self.lines.select(line)
        assert file_start is not None and start is not None  # position lies in the text
        first_line = self.lines.rank(file_start + 1) - 1
        stop = self.lines.select(line + 1)
        text = self.index.extract(start, len(self.text) if stop is None else stop)
        assert isinstance(text, bytes)  # a byte text extracts bytes
        return self.names[f], line - first_line + 1, text.rstrip(b"\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("phrases", nargs="*", help="phrases to look for")
    parser.add_argument("--megabytes", type=float, help="index only the first files, up to this many MB")
    args = parser.parse_args()
    phrases = args.phrases or DEFAULT_PHRASES
    max_bytes = None if args.megabytes is None else int(args.megabytes * 1e6)

    start = time.perf_counter()
    sources = SourceIndex(pathlib.Path(sysconfig.get_paths()["stdlib"]), max_bytes)
    built = time.perf_counter() - start
    n = len(sources.text)
    size = len(sources.index.to_bytes())
    print(f"indexed {len(sources.names):,} files, {n:,} bytes in {built:.1f} s; "
          f"index {size:,} bytes ({size / max(n, 1):.2f} per byte of text)")
    for phrase in phrases:
        start = time.perf_counter()
        count = sources.index.count(phrase)
        first = sources.index.locate(phrase, limit=SHOWN)
        took = (time.perf_counter() - start) * 1e6
        print(f"\n{phrase!r}: {count:,} occurrences ({took:.0f} us)")
        for position in first.tolist():
            name, line, text = sources.where(position)
            print(f"  {name}:{line}: {text.decode('utf-8', 'replace').strip()[:90]}")


if __name__ == "__main__":
    main()
