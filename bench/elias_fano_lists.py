"""EliasFanoLists on a real inverted index, beside pyroaring and EliasFano.

The corpus is the Python standard library's own sources (every .py file of the
running interpreter's stdlib, in path order) cut into documents of 10 lines;
the terms are the identifiers, every one of them (df = 1 included). Printed,
each measured in this one run:

- space: bits per posting of EliasFanoLists (its to_bytes and its memory),
  of one pyroaring BitMap per list (serialized), and the sum of the per-list
  Elias-Fano bounds n (2 + log2(u / n)), u = the list's last value + 1;
- build time per posting, from a uint32 values array and int64 offsets;
- get(t, i) beside EliasFano.get(i) (one call each, the same loop), on all
  postings in one sequence and on as many random 32-bit values;
- intersect of 2 and of 3 lists beside pyroaring's & on the same lists;
- intersect_count of 2 lists (co-occurrence of two terms; common
  neighbours of two nodes of a random power-law graph, as a loop of
  lists.intersect_count, of quarn.intersect_count and as one
  intersect_count_many) beside a loop of pyroaring's
  intersection_cardinality;
- union (and union_count) of 100, 300 and 500 lists beside pyroaring's
  BitMap.union(*maps), which returns a bitmap where union writes every value;
- length(t) beside lengths()[t].

    PYTHONPATH=build python bench/elias_fano_lists.py [--chunk 10] [--queries 3000] [--cpu-time]
"""

from __future__ import annotations

import argparse
import functools
import operator
import pathlib
import re
import sysconfig
import time

import numpy as np
import pyroaring

import quarn
import timing
from timing import best_seconds, cpu_model

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def corpus_index(chunk: int) -> tuple[list[np.ndarray], int]:
    """Posting lists (sorted document ids) of every identifier of the stdlib."""
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in root.rglob("*.py") if "site-packages" not in p.parts)
    postings: dict[str, list[int]] = {}
    doc = 0
    for path in files:
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for k in range(0, len(lines), chunk):
            for term in set(IDENTIFIER.findall("\n".join(lines[k : k + chunk]))):
                postings.setdefault(term, []).append(doc)
            doc += 1
    return [np.array(v, dtype=np.uint32) for v in postings.values()], doc


def skewed_count(pairs, lengths, intersect_count, bitmaps, label: str) -> None:
    """intersect_count against pyroaring on the pairs whose longer list holds
    16 or more times the values of the shorter (searched, not merged)."""
    skewed = [p for p in pairs if max(lengths[p[0]], lengths[p[1]]) >= 16 * max(1, min(lengths[p[0]], lengths[p[1]]))]
    maps = [(bitmaps[u], bitmaps[v]) for u, v in skewed]
    assert [intersect_count(p) for p in skewed] == [x.intersection_cardinality(y) for x, y in maps]
    a = best_seconds(lambda: [intersect_count(p) for p in skewed])
    b = best_seconds(lambda: [x.intersection_cardinality(y) for x, y in maps])
    print(f"{label} {len(skewed)} pairs, {a / len(skewed) * 1e9:.0f} ns, intersection_cardinality "
          f"{b / len(skewed) * 1e9:.0f} ns  ratio {a / b:.3f}  (target < 1.0)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunk", type=int, default=10, help="lines per document")
    parser.add_argument("--queries", type=int, default=3000)
    parser.add_argument("--cpu-time", action="store_true",
                        help="time with this thread's CPU time, not the wall clock (a shared machine)")
    args = parser.parse_args()
    if args.cpu_time:
        timing.CLOCK = time.thread_time

    lists, documents = corpus_index(args.chunk)
    lengths = np.array([len(x) for x in lists], dtype=np.int64)
    n = int(lengths.sum())
    values = np.concatenate(lists)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    print(f"CPU: {cpu_model()}; times: {'this thread CPU time' if args.cpu_time else 'wall clock'}")
    print(f"corpus: {documents} documents of {args.chunk} lines, {len(lists)} terms "
          f"({int((lengths == 1).sum())} with df = 1), {n} postings")

    build = best_seconds(lambda: quarn.EliasFanoLists(values, offsets))
    efl = quarn.EliasFanoLists(values, offsets)
    bitmaps = [pyroaring.BitMap(x) for x in lists]
    ours = len(efl.to_bytes()) * 8 / n
    in_memory = efl.__sizeof__() * 8 / n
    roaring = sum(len(b.serialize()) for b in bitmaps) * 8 / n
    bound = sum(len(x) * (2 + np.log2(max(int(x[-1]) + 1, len(x)) / len(x))) for x in lists) / n
    print("\nspace, bits per posting")
    print(f"  EliasFanoLists to_bytes {ours:.2f}, in memory {in_memory:.2f}")
    print(f"  pyroaring BitMap per list (serialized) {roaring:.2f}   ratio {ours / roaring:.3f}  (target <= 0.8)")
    print(f"  sum of per-list Elias-Fano bounds {bound:.2f}   ratio {ours / bound:.3f}  (target <= 1.15)")
    print(f"\nbuild: {build / n * 1e9:.2f} ns per posting  (target <= 10)")

    rng = np.random.default_rng(1)
    picks = rng.integers(0, n, size=args.queries * 10)
    ts = np.searchsorted(offsets, picks, side="right") - 1
    # The same postings: (t, i) for the lists, their index k in one EliasFano
    # of all N values (sorted) for the reference. Those values lie below the
    # number of documents, so that sequence has no low parts and is a few
    # times smaller than the lists; a second reference of N random 32-bit
    # values takes more memory than the lists.
    pairs = list(zip(ts.tolist(), (picks - offsets[ts]).tolist(), picks.tolist()))
    single = quarn.EliasFano(np.sort(values))
    random32 = np.random.default_rng(2).integers(0, 2**32, size=n, dtype=np.uint64)
    wide = quarn.EliasFano(np.sort(random32).astype(np.uint32))
    efl_get, ef_get, wide_get = efl.get, single.get, wide.get

    def run_lists():
        for t, i, _ in pairs:
            efl_get(t, i)

    def run_single():
        for _, _, k in pairs:
            ef_get(k)

    def run_wide():
        for _, _, k in pairs:
            wide_get(k)

    a, b, c = best_seconds(run_lists), best_seconds(run_single), best_seconds(run_wide)
    per = 1e9 / len(pairs)
    print(f"\nget(t, i) {a * per:.0f} ns, EliasFano.get(k) {b * per:.0f} ns  ratio {a / b:.3f}  (target <= 1.5)")
    print(f"  EliasFano.get(k) on {n} random 32-bit values ({wide.__sizeof__() / 2**20:.1f} MiB, lists "
          f"{efl.__sizeof__() / 2**20:.1f} MiB) {c * per:.0f} ns  ratio {a / c:.3f}")

    frequent = np.flatnonzero(lengths >= 20)
    print("\nintersect, per query (lists of at least 20 postings, random terms)")
    for k in (2, 3):
        groups = [rng.choice(frequent, size=k, replace=False).tolist() for _ in range(args.queries)]
        maps = [[bitmaps[t] for t in g] for g in groups]
        for g, ms in zip(groups[:50], maps[:50]):
            assert efl.intersect(g).tolist() == list(functools.reduce(lambda x, y: x & y, ms))
        intersect, reduce, and_ = efl.intersect, functools.reduce, operator.and_

        def run_ours():
            for g in groups:
                intersect(g)

        def run_roaring():  # BitMap & through C-level calls only, no Python function per query
            for ms in maps:
                reduce(and_, ms)

        a, b = best_seconds(run_ours), best_seconds(run_roaring)
        mean = float(np.mean([lengths[g].sum() for g in groups]))
        print(f"  {k} lists (mean {mean:.0f} postings in all): {a / len(groups) * 1e9:.0f} ns, "
              f"pyroaring & {b / len(groups) * 1e9:.0f} ns  ratio {a / b:.3f}  (target <= 1.0)")

    pairs = [rng.choice(frequent, size=2, replace=False).tolist() for _ in range(args.queries)]
    pair_maps = [(bitmaps[u], bitmaps[v]) for u, v in pairs]
    assert [efl.intersect_count(p) for p in pairs[:50]] == [a.intersection_cardinality(b) for a, b in pair_maps[:50]]
    intersect_count = efl.intersect_count

    def count_ours():
        for p in pairs:
            intersect_count(p)

    def count_roaring():
        for a, b in pair_maps:
            a.intersection_cardinality(b)

    a, b = best_seconds(count_ours), best_seconds(count_roaring)
    print(f"\nintersect_count of 2 lists: {a / len(pairs) * 1e9:.0f} ns, pyroaring intersection_cardinality "
          f"{b / len(pairs) * 1e9:.0f} ns  ratio {a / b:.3f}")
    skewed_count(pairs, lengths, intersect_count, bitmaps, "of those, one 16+ times longer:")

    # Common neighbours in a graph: adjacency lists of a random graph whose
    # degrees follow a power law (5 to 2000), pairs of random nodes.
    nodes = 200_000
    degrees = np.minimum(rng.zipf(1.8, nodes), 2000) + 5
    adjacency = [np.unique(rng.integers(0, nodes, d)).astype(np.uint32) for d in degrees]
    graph = quarn.EliasFanoLists.from_lists(adjacency)
    neighbours = [pyroaring.BitMap(x) for x in adjacency]
    node_pairs = rng.integers(0, nodes, (args.queries, 2)).tolist()
    node_maps = [(neighbours[u], neighbours[v]) for u, v in node_pairs]
    node_operands = [((graph, u), (graph, v)) for u, v in node_pairs]
    us, vs = np.array(node_pairs).T
    expected = [x.intersection_cardinality(y) for x, y in node_maps]
    assert graph.intersect_count_many(us, vs).tolist() == expected
    assert [graph.intersect_count(p) for p in node_pairs] == expected
    graph_count, module_count = graph.intersect_count, quarn.intersect_count
    edges = sum(len(x) for x in adjacency)
    print(f"common neighbours, {nodes} nodes, {edges} edges, {len(node_pairs)} random pairs, per pair:")
    b = best_seconds(lambda: [x.intersection_cardinality(y) for x, y in node_maps])
    for label, run in (("lists.intersect_count([u, v])", lambda: [graph_count(p) for p in node_pairs]),
                       ("quarn.intersect_count((lists, u), (lists, v))",
                        lambda: [module_count(x, y) for x, y in node_operands]),
                       ("lists.intersect_count_many(us, vs), one call", lambda: graph.intersect_count_many(us, vs))):
        a = best_seconds(run)
        print(f"  {label:46} {a / len(node_pairs) * 1e9:5.0f} ns, a loop of intersection_cardinality "
              f"{b / len(node_pairs) * 1e9:.0f} ns  ratio {a / b:.3f}  (target < 1.0)")
    skewed_count(node_pairs, graph.lengths(), graph_count, neighbours, "  of those, one node of 16+ times the degree:")

    print("\nunion of many lists, per query (20 random groups each)")
    for k in (100, 300, 500):
        for pool_name, pool in (("any term", np.arange(len(lists))), ("at least 20 postings", frequent)):
            groups = [rng.choice(pool, size=k, replace=False) for _ in range(20)]
            maps = [[bitmaps[t] for t in g] for g in groups]
            assert efl.union(groups[0]).tolist() == list(pyroaring.BitMap.union(*maps[0]))
            union, roaring_union = efl.union, pyroaring.BitMap.union
            a = best_seconds(lambda: [union(g) for g in groups])
            b = best_seconds(lambda: [roaring_union(*m) for m in maps])
            c = best_seconds(lambda: [efl.union_count(g) for g in groups])
            mean = float(np.mean([lengths[g].sum() for g in groups]))
            print(f"  {k} lists, {pool_name} (mean {mean:.0f} postings): {a / 20 * 1e6:.0f} us, "
                  f"BitMap.union {b / 20 * 1e6:.0f} us  ratio {a / b:.3f}  (target <= 2.0); "
                  f"union_count {c / 20 * 1e6:.0f} us  ratio {c / b:.3f}")

    ids = rng.integers(0, len(lists), 1000).tolist()
    length = efl.length
    a = best_seconds(lambda: [length(t) for t in ids]) / len(ids)
    b = best_seconds(lambda: efl.lengths()[ids[0]], repeat=3)
    print(f"\nlength(t) {a * 1e9:.0f} ns, lengths()[t] {b * 1e6:.0f} us")


if __name__ == "__main__":
    main()
