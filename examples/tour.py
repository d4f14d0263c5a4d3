"""A short tour of quarn's structures on real-looking data.

Run it after installing quarn:  python examples/tour.py
"""

import pathlib
import sys
import sysconfig

import numpy as np

import quarn


def bits_per(structure, n):
    return 8 * len(structure.to_bytes()) / max(n, 1)


def corpus_lines(limit_files=400):
    """Lines of the Python standard library's own sources: text every machine has."""
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(root.glob("*.py"))[:limit_files]:
        try:
            yield from path.read_text(encoding="utf-8", errors="replace").splitlines()
        except OSError:
            continue


def section(title):
    print(f"\n== {title} " + "=" * (60 - len(title)))


def tour_bit_vector():
    section("BitVector: the primes below two million")
    n = 2_000_000
    sieve = np.ones(n, dtype=bool)
    sieve[:2] = False
    for p in range(2, int(n**0.5) + 1):
        if sieve[p]:
            sieve[p * p :: p] = False
    bv = quarn.BitVector(sieve)
    print(repr(bv))
    print(f"primes below 1,000,000 (rank):      {bv.rank(1_000_000):,}")
    print(f"the 10,000th prime (select):        {bv.select(9_999):,}")
    print(f"composites below 100 (rank0):       {bv.rank0(100)}")
    print(f"is 1,000,003 prime (get / bv[i]):   {bv.get(1_000_003)} / {bv[1_000_003]}")
    print(f"size: {bits_per(bv, len(bv)):.3f} bits per bit (rank and select included)")
    return np.flatnonzero(sieve).astype(np.uint32)


def tour_elias_fano(primes):
    section("EliasFano: the same primes as a sorted sequence")
    ef = quarn.EliasFano(primes)
    n, universe = len(ef), int(primes[-1]) + 1
    print(repr(ef))
    print(f"ef[0], ef[1000], ef[-1]:            {ef[0]}, {ef[1000]:,}, {ef[-1]:,}")
    print(f"999,983 in ef:                      {999_983 in ef}")
    print(f"round trip through bytes:           {bool((quarn.EliasFano.from_bytes(ef.to_bytes()).to_numpy() == primes).all())}")
    bound = 2 + np.log2(universe / n)
    print(f"size: {bits_per(ef, n):.2f} bits per value (Elias-Fano bound 2 + log2(u/n) = {bound:.2f}; plain uint32: 32)")


def tour_partitioned():
    section("PartitionedEliasFano: bursty event timestamps")
    # A year of server events in Unix seconds: 200 incidents, each a burst of
    # 2,000 events within half an hour. Globally sparse, locally dense: each
    # block of 512 values gets its own small universe.
    rng = np.random.default_rng(2026)
    starts = np.sort(rng.integers(1_767_225_600, 1_798_761_600, 200))
    events = np.sort(np.concatenate([s + rng.integers(0, 1800, 2000) for s in starts])).astype(np.uint32)
    pef = quarn.PartitionedEliasFano(events, block_size=512)
    ef = quarn.EliasFano(events)
    print(repr(pef))
    print(f"pef[0], pef[123456]:                {pef[0]:,}, {pef[123456]:,}")
    print(f"size: {bits_per(pef, len(pef)):.2f} bits per value partitioned, {bits_per(ef, len(ef)):.2f} as one EliasFano")


def tour_wavelet(lines):
    section("WaveletTree: characters of the standard library's sources")
    text = "\n".join(lines).encode("utf-8")
    data = np.frombuffer(text, dtype=np.uint8).astype(np.uint32)
    wt = quarn.WaveletTree(data, sigma=256)
    newline = ord("\n")
    offset = len(wt) // 2
    line = wt.rank(newline, offset)
    print(repr(wt))
    print(f"line number of character {offset:,} (rank of newlines):  {line + 1:,}")
    print(f"that line starts at character (select):            {wt.select(newline, line - 1) + 1:,}")
    print(f"occurrences of '{{' in the whole text (rank):         {wt.rank(ord('{'), len(wt)):,}")
    print(f"character at {offset:,} (access):                    {chr(wt.access(offset))!r}")
    print(f"size: {8 * sys.getsizeof(wt) / len(wt):.2f} bits per character (8 bits plus rank/select directories)")


def tour_lists(lines):
    section("EliasFanoLists: which lines use a word")
    words = [sorted({w for w in line.split() if w.isidentifier()}) for line in lines]
    vocabulary = sorted({w for ws in words for w in ws})
    ids = {w: i for i, w in enumerate(vocabulary)}
    postings = [[] for _ in vocabulary]
    for number, ws in enumerate(words):
        for w in ws:
            postings[ids[w]].append(number)
    lists = quarn.EliasFanoLists.from_lists(postings)
    both = lists.intersect([ids["import"], ids["os"]])
    print(repr(lists))
    print(f"lines with 'import':                {lists.length(ids['import']):,}")
    print(f"lines with 'import' and 'os':       {len(both):,} (the first: {both[0] + 1:,})")
    print(f"size: {bits_per(lists, sum(map(len, postings))):.2f} bits per posting")


def tour_sixty_four_bit():
    section("EliasFano, dtype=uint64: a day of nanosecond timestamps")
    rng = np.random.default_rng(7)
    day = np.datetime64("2026-12-17", "ns").astype(np.int64)
    times = np.sort(day + rng.integers(0, 86_400 * 10**9, 1_000_000))
    ef = quarn.EliasFano(times, dtype=np.uint64)
    noon = day + 12 * 3600 * 10**9
    print(repr(ef), ef.dtype)
    print(f"events before noon (searchsorted):  {ef.searchsorted(noon):,}")
    print(f"size: {bits_per(ef, len(ef)):.2f} bits per event (int64 array: 64)")


def tour_fm_index(lines):
    section("FMIndex: phrases in the standard library's sources")
    fm = quarn.FMIndex("\n".join(lines))
    print(repr(fm))
    for phrase in ("import os", "def __init__(self"):
        print(f"{phrase!r:30} {fm.count(phrase):,} times, first at byte {fm.locate(phrase, limit=1)[0]:,}")
    print(f"size: {bits_per(fm, len(fm)):.2f} bits per byte of text")


def main():
    print(f"quarn {quarn.__version__}")
    primes = tour_bit_vector()
    tour_elias_fano(primes)
    tour_partitioned()
    lines = list(corpus_lines())
    tour_wavelet(lines)
    tour_lists(lines)
    tour_sixty_four_bit()
    tour_fm_index(lines)


if __name__ == "__main__":
    main()
