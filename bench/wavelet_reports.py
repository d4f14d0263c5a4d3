"""WaveletTree whole-range reports and access_many at every depth, beside
NumPy, with ratios against references measured in the same run.

- top_k(start, stop, 10) and range_symbols(start, stop) over slices of
  200,000 tokens of real source code (the standard library's Python files,
  split into names, numbers and operator characters, ids in order of first
  appearance), against numpy.unique(slice, return_counts=True) (plus the
  selection of the 10 most frequent for top_k); target: top_k at least 5x
  faster.
- to_numpy at depths 8, 12, 17, 20 and 24 (alphabets 3 x 2^(depth - 2),
  uniformly random symbols) beside a copy of the array. access_many per
  depth is measured by bench/wavelet_batches.py.

    python bench/wavelet_reports.py [--quick]
"""

import argparse
import pathlib
import re
import subprocess
import sysconfig

import numpy as np

import quarn
from timing import best_seconds

TOKEN = re.compile(rb"\w+|[^\w\s]")


def cpu_model():
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def source_tokens(limit):
    """Token ids of the standard library's .py files in path order, at most limit."""
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    ids, vocabulary = [], {}
    for path in sorted(root.rglob("*.py")):
        try:
            text = path.read_bytes()
        except OSError:
            continue
        ids.extend(vocabulary.setdefault(t, len(vocabulary)) for t in TOKEN.findall(text))
        if len(ids) >= limit:
            break
    return np.array(ids[:limit], dtype=np.uint32), len(vocabulary)


def row(name, value, reference, label, unit="us"):
    print(f"  {name:<44} {value:10.2f} {unit}   x{value / reference:6.2f} {label}")


def reports(quick):
    tokens, sigma = source_tokens(10**6 if quick else 4 * 10**6)
    wt = quarn.WaveletTree(tokens, sigma)
    width, k = 200_000, 10
    rng = np.random.default_rng(1)
    starts = rng.integers(0, len(tokens) - width, 20).tolist()
    print(f"{len(tokens)} tokens of stdlib sources, sigma {sigma} ({wt.sigma.bit_length()} levels); "
          f"slices of {width}, k = {k}")

    def numpy_top():
        for a in starts:
            symbols, counts = np.unique(tokens[a:a + width], return_counts=True)
            top = np.lexsort((symbols, -counts))[:k]
            symbols[top], counts[top]

    for a in starts[:3]:  # the same answers
        symbols, counts = np.unique(tokens[a:a + width], return_counts=True)
        top = np.lexsort((symbols, -counts))[:k]
        got = wt.top_k(a, a + width, k)
        assert np.array_equal(got[0], symbols[top]) and np.array_equal(got[1], counts[top])
        got = wt.range_symbols(a, a + width)
        assert np.array_equal(got[0], symbols) and np.array_equal(got[1], counts)
    per = 1e6 / len(starts)
    unique = best_seconds(lambda: [np.unique(tokens[a:a + width], return_counts=True) for a in starts]) * per
    top_numpy = best_seconds(numpy_top) * per
    row("numpy.unique(slice, return_counts=True)", unique, unique, "numpy.unique")
    row("numpy.unique + the 10 most frequent", top_numpy, unique, "numpy.unique")
    row("top_k(start, stop, 10)", best_seconds(lambda: [wt.top_k(a, a + width, k) for a in starts]) * per,
        unique, "numpy.unique   (target <= 0.2)")
    row("range_symbols(start, stop)", best_seconds(lambda: [wt.range_symbols(a, a + width) for a in starts]) * per,
        unique, "numpy.unique")


def depths(quick):
    n = 10**6 if quick else 10**7
    rng = np.random.default_rng(2)
    print(f"{n} uniformly random symbols; ns per symbol")
    for depth in (8, 12, 17, 20, 24):
        sigma = 3 << (depth - 2)
        tokens = rng.integers(0, sigma, n, dtype=np.uint32)
        wt = quarn.WaveletTree(tokens, sigma)
        print(f"depth {depth}, sigma {sigma}")
        assert np.array_equal(wt.to_numpy(), tokens)
        copy = best_seconds(tokens.copy) * 1e9 / n
        row("numpy copy", copy, copy, "copy", "ns")
        row("to_numpy()", best_seconds(wt.to_numpy, repeat=3) * 1e9 / n, copy, "copy", "ns")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer tokens and symbols")
    quick = parser.parse_args().quick
    print(f"CPU: {cpu_model()}")
    reports(quick)
    depths(quick)


if __name__ == "__main__":
    main()
