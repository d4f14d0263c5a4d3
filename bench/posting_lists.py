"""Sorted sequences as posting lists, beside pyroaring and NumPy measured in the
same run: membership and searchsorted over 10^7 values, intersection and
union of posting lists over 10^6 documents, and the AND/OR queries of
examples/inverted_index.py. Ratios are quarn's time over the reference's
(below 1: quarn is faster).

    python bench/posting_lists.py [--quick] [--json FILE]
"""

import argparse
import json
import pathlib
import sys
import timeit

import numpy as np

import quarn

try:
    import pyroaring
except ImportError:  # bench/install-deps installs it
    pyroaring = None

ROOT = pathlib.Path(__file__).resolve().parent.parent


def seconds(stmt, namespace, number):
    """Best of five runs of `number` calls, seconds per call."""
    timer = timeit.Timer(stmt, globals=namespace)
    return min(timer.repeat(repeat=5, number=number)) / number


def uniform(n, seed):
    rng = np.random.default_rng(seed)
    return np.unique(rng.integers(0, 2**32, int(n * 1.01), dtype=np.uint64)).astype(np.uint32)[:n]


def clustered(n, seed):
    rng = np.random.default_rng(seed)
    gaps = np.where(rng.random(n) < 0.95, rng.integers(1, 17, n), rng.integers(1, 4000, n))
    return np.cumsum(gaps).astype(np.uint32)


def postings(docs, count, seed):
    return np.sort(np.random.default_rng(seed).choice(docs, count, replace=False)).astype(np.uint32)


def row(rows, section, label, quarn_s, ref_label, ref_s, unit_scale=1e9, unit="ns", target=None):
    rows.append({"section": section, "label": label, "quarn": quarn_s * unit_scale, "reference": ref_label,
                 "ref": ref_s * unit_scale, "ratio": quarn_s / ref_s, "unit": unit, "target": target})


def sequences(quick, rows):
    n = 10**6 if quick else 10**7
    for dist, make in (("uniform", uniform), ("clustered", clustered)):
        values = make(n, 7)
        section = f"{n} values, {dist}"
        ef = quarn.EliasFano(values)
        rng = np.random.default_rng(8)
        probes = rng.integers(0, int(values[-1]) + 1, 100_000).astype(np.uint32)
        ns = {"ef": ef, "pef": quarn.PartitionedEliasFano(values), "x": int(probes[17]), "probes": probes,
              "values": values}
        calls = 20_000 if quick else 200_000
        if pyroaring is not None:
            ns["bm"] = pyroaring.BitMap(values)
            row(rows, section, "x in ef, per call", seconds("x in ef", ns, calls), "x in BitMap",
                seconds("x in bm", ns, calls), target=1.5)
            row(rows, section, "x in pef, per call", seconds("x in pef", ns, calls), "x in BitMap",
                seconds("x in bm", ns, calls))
        reps = 3 if quick else 10
        ref = seconds("np.searchsorted(values, probes)", {**ns, "np": np}, reps) / len(probes)
        row(rows, section, "ef.searchsorted(array), per element", seconds("ef.searchsorted(probes)", ns, reps)
            / len(probes), "np.searchsorted(uint32 array)", ref, target=1.0)
        row(rows, section, "pef.searchsorted(array), per element", seconds("pef.searchsorted(probes)", ns, reps)
            / len(probes), "np.searchsorted(uint32 array)", ref)
        row(rows, section, "ef.contains_many(array), per element", seconds("ef.contains_many(probes)", ns, reps)
            / len(probes), "np.searchsorted(uint32 array)", ref)


def set_operations(quick, rows):
    docs = 10**6
    short, long_a, long_b = postings(docs, 1000, 1), postings(docs, 200_000, 2), postings(docs, 300_000, 3)
    section = f"posting lists over {docs} documents (1k, 200k, 300k postings)"
    number = 20 if quick else 100
    for cls_name, cls in (("EliasFano", quarn.EliasFano), ("PartitionedEliasFano", quarn.PartitionedEliasFano)):
        ns = {"quarn": quarn, "np": np, "s": cls(short), "a": cls(long_a), "b": cls(long_b),
              "sa": short, "aa": long_a, "ba": long_b}
        cases = [("intersect(short, long)", "quarn.intersect(s, b)", "sm & bm", 1.0),
                 ("intersect(long, long)", "quarn.intersect(a, b)", "am & bm", 1.0),
                 ("union(long, long)", "quarn.union(a, b)", "am | bm", 1.0)]
        if pyroaring is not None:
            ns.update(sm=pyroaring.BitMap(short), am=pyroaring.BitMap(long_a), bm=pyroaring.BitMap(long_b))
            for label, ours, theirs, target in cases:
                row(rows, section, f"{label}, {cls_name}", seconds(ours, ns, number), f"BitMap {theirs[3]}",
                    seconds(theirs, ns, number), 1e6, "us", target)
        row(rows, section, f"intersect(long, long), {cls_name}", seconds("quarn.intersect(a, b)", ns, number),
            "np.intersect1d(assume_unique)", seconds("np.intersect1d(aa, ba, assume_unique=True)", ns, number),
            1e6, "us", 0.5)


def inverted_index(quick, rows):
    sys.path.insert(0, str(ROOT / "examples"))
    import inverted_index as example  # noqa: PLC0415 - the example is a script, not a package

    root = pathlib.Path(example.sysconfig.get_paths()["stdlib"])
    index = example.InvertedIndex(example.source_files(root))
    by_frequency = sorted(index.lists, key=lambda t: -len(index.lists[t]))
    common, rare = by_frequency[:40], by_frequency[200:2000:45]
    rng = np.random.default_rng(3)
    queries = [[common[i], common[j], rare[k]] for i, j, k in rng.integers(0, 40, (200, 3))]
    section = f"inverted-index example: {len(index.documents)} documents, {len(queries)} three-term queries"
    if pyroaring is None:
        return
    bitmaps = {t: pyroaring.BitMap(p.to_numpy()) for t, p in index.lists.items()}
    ns = {"index": index, "queries": queries, "bitmaps": bitmaps, "quarn": quarn}
    ours_and = "for q in queries: index.query_and(q)"
    theirs_and = "for q in queries: pyroaring.BitMap.intersection(*(bitmaps[t] for t in q))"
    ours_or = "for q in queries: index.query_or(q)"
    theirs_or = "for q in queries: pyroaring.BitMap.union(*(bitmaps[t] for t in q))"
    ns["pyroaring"] = pyroaring
    number = 3 if quick else 10
    row(rows, section, "AND queries, per query", seconds(ours_and, ns, number) / len(queries),
        "BitMap.intersection", seconds(theirs_and, ns, number) / len(queries), 1e6, "us")
    row(rows, section, "OR queries, per query", seconds(ours_or, ns, number) / len(queries), "BitMap.union",
        seconds(theirs_or, ns, number) / len(queries), 1e6, "us")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller data and fewer calls: a smoke test")
    parser.add_argument("--json", type=pathlib.Path, help="write the rows to this file")
    args = parser.parse_args()
    rows = []
    sequences(args.quick, rows)
    set_operations(args.quick, rows)
    inverted_index(args.quick, rows)
    section = None
    for r in rows:
        if r["section"] != section:
            section = r["section"]
            print(f"\n-- {section} --")
        target = f"  (target <= {r['target']})" if r["target"] else ""
        print(f"{r['label']:<48} {r['quarn']:10.2f} {r['unit']}   {r['reference']:<32} {r['ref']:10.2f} {r['unit']}"
              f"   ratio {r['ratio']:5.2f}{target}")
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
