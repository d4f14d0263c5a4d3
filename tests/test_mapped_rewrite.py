"""A mapped archive whose file is rewritten in place after its structures are in
use: answers may change (as numpy.memmap's do), but every query of every
class keeps to the structure's memory.

Each case runs in a child interpreter: it saves one structure of each class,
maps the file, uses every structure once (so each passes its first-use
check), then applies many seeded rewrites of the file's bytes and runs every
query after each. Ordinary exceptions are allowed answers; the child must end
normally, not by a signal.
"""

from __future__ import annotations

import pytest

from hostile import run_clean

# The child's program: {seed}, {rounds} and {writer} are filled in.
CHILD = r'''
import mmap, operator, os, pickle, random, tempfile
import numpy as np
import quarn

rng = np.random.default_rng({seed})
pick = random.Random({seed})

def sorted_values(n, span):
    return np.sort(rng.integers(0, span, n, dtype=np.uint64)).astype(np.uint32)

structures = dict(
    # More than the few blocks select searches from its samples, and fewer.
    bits=quarn.BitVector(rng.random(20_000) < 0.3),
    sparse_bits=quarn.BitVector(rng.random(3_000) < 0.01),
    small_bits=quarn.BitVector(rng.random(1_500) < 0.5),
    dense=quarn.EliasFano(sorted_values(6_000, 12_000)),       # few low bits: marked straight in bitmaps
    wide=quarn.EliasFano(sorted_values(3_000, 1 << 30)),
    blocks=quarn.PartitionedEliasFano(sorted_values(5_000, 40_000), 64),
    tree=quarn.WaveletTree(rng.integers(0, 300, 6_000).astype(np.uint32), 300),
    small_tree=quarn.WaveletTree(rng.integers(0, 5, 700).astype(np.uint32), 5),
)
# Short lists over a wide span too: a union of many of them is sorted, not marked in a bitmap.
LISTS = ([sorted_values(int(k), 50_000) for k in rng.integers(0, 400, 40)] + [sorted_values(3_000, 5_000)]
         + [sorted_values(int(k), 1 << 31) for k in rng.integers(1, 60, 8)])
structures["lists"] = quarn.EliasFanoLists.from_lists(LISTS)
# The same lists in 64 bits, spread over 2^51 from 2^50.
structures["lists64"] = quarn.EliasFanoLists.from_lists([x.astype(np.uint64) * 2**20 + 2**50 for x in LISTS],
                                                        dtype=np.uint64)
SIGMA = dict(tree=300, small_tree=5)
path = os.path.join(tempfile.mkdtemp(), "a.quarn")
quarn.save(path, **structures)
size = os.path.getsize(path)
mapped = quarn.load(path, mmap_mode="r")

def probes(n):
    edge = [0, 1, 63, 64, 511, 512, 513, n - 1, n, n + 1, 2**32, 2**63 - 1]
    return np.array([p for p in edge if 0 <= p < 2**63] + list(rng.integers(0, max(n, 1) + 64, 300)), dtype=np.int64)

STEPS = (1, 2, 3, 7, 16, 17, -1, -5)
LENGTHS = structures["lists"].lengths()  # of the intact lists (both widths), for indices that stay in range

def ask(f, *args, **kwargs):
    # One query: an ordinary exception answers it and the next one still
    # runs, so that a damaged structure goes through every query.
    try:
        f(*args, **kwargs)
    except (ValueError, IndexError, OverflowError, MemoryError):
        pass

def slices_and_copies(x):
    n = len(x)
    for step in STEPS:
        a, b = sorted(int(e) for e in rng.integers(-n - 2, n + 3, 2))
        for key in (slice(a, b, step), slice(None, None, step), slice(b, a, step)):
            ask(x.__getitem__, key)
    ask(np.asarray, x); ask(pickle.dumps, x); ask(pickle.dumps, x, protocol=5)

def bit_queries(bv):
    n = len(bv)
    p = probes(n)
    ask(bv.to_numpy); ask(bv.count_ones); ask(list, bv); ask(list, reversed(bv))
    for batch in (bv.rank_many, bv.rank0_many, bv.select_many, bv.select0_many):
        ask(batch, p)
    ask(bv.get_many, p[p < n])
    for i in p[:40]:
        for one in (bv.rank, bv.rank0, bv.select, bv.select0):
            ask(one, int(i))
        if i < n:
            ask(bv.get, int(i)); ask(bv.__getitem__, int(i))
    slices_and_copies(bv)
    ask(operator.invert, bv); ask(operator.and_, bv, bv); ask(operator.xor, bv, bv)
    ask(lambda: (bv | ~bv).count_ones()); ask(lambda: (bv & ~bv).to_numpy())

def sequence_queries(s):
    n = len(s)
    p = probes(n)
    v = np.concatenate([np.array([0, 1, 2**32 - 1], dtype=np.int64), rng.integers(0, 2**32, 200)])
    ask(s.to_numpy); ask(list, s); ask(list, reversed(s))
    ask(s.get_many, p[p < n]); ask(s.get_range, 0, n); ask(s.get_range, n // 3, n // 2)
    ask(s.searchsorted, v); ask(s.searchsorted, v, side="right"); ask(s.contains_many, v)
    for x in v[:20]:
        ask(s.searchsorted, int(x)); ask(s.contains, int(x)); ask(s.__contains__, int(x))
    for i in p[:20]:
        if i < n:
            ask(s.get, int(i)); ask(s.__getitem__, int(i))
    dense, wide, blocks, lists = mapped["dense"], mapped["wide"], mapped["blocks"], mapped["lists"]
    for op, operands in [
        (quarn.intersect, (s, dense)), (quarn.union, (s, blocks)),
        (quarn.intersect, (s, wide, blocks)), (quarn.union, (s, s, dense, wide)),
        (quarn.intersect_count, (s, dense)), (quarn.union_count, (s, blocks, (lists, 40))),
        (quarn.intersect, (s, (lists, 40), (lists, 3))),
        (quarn.union, (s, (lists, 40), s, (lists, 41), (lists, 1), wide)),
        (quarn.intersect_count, (s, (lists, 40))), (quarn.union_count, (*[(lists, t) for t in range(41, 49)], s)),
    ]:
        ask(op, *operands)
    slices_and_copies(s)

def tree_queries(t, sigma):
    n = len(t)
    p = probes(n)
    symbols = rng.integers(0, sigma + 2, p.size).astype(np.int64)
    dense = rng.integers(0, n + 1, 4 * n)  # enough to sweep the rows, and to decode them all
    ask(list, t); ask(list, reversed(t))
    ask(t.access_many, p[p < n]); ask(t.access_many, dense[dense < n])
    ask(t.rank_many, 3, p); ask(t.rank_many, symbols, p); ask(t.rank_many, 1, dense)
    ask(t.select_many, 3, p); ask(t.select_many, symbols, p); ask(t.select_many, symbols[:1], dense)
    for i, c in zip(p[:30], symbols[:30]):
        ask(t.rank, int(c), int(i)); ask(t.select, int(c), int(i))
        if i < n:
            ask(t.access, int(i)); ask(t.__getitem__, int(i))
        a, b = sorted((int(i), int(p[-1 - int(c) % p.size])))
        ask(t.range_count, a, b, int(c), int(c) + 7); ask(t.range_next_value, a, b, int(c))
        ask(t.quantile, a, b, int(c)); ask(t.range_symbols, a, b); ask(t.top_k, a, b, int(c) % 9)
    ask(t.to_numpy); ask(getattr, t, "sigma"); ask(t.range_symbols, 0, n); ask(t.top_k, 0, n, sigma)
    slices_and_copies(t)

def list_queries(lists):
    m = len(lists)
    ids = np.arange(m)
    v = rng.integers(0, 2**32, 50)
    ask(lists.lengths); ask(list, lists); ask(list, reversed(lists))
    # Many dense lists (one bitmap), many sparse ones (sorted), repeated ones.
    wide = ids[41:]
    for op in (lists.intersect, lists.union, lists.intersect_count, lists.union_count):
        for group in (ids[-2:], ids[:5], ids[-3:], ids, ids[:41], wide, np.concatenate([wide, wide, ids[:3]]), ids[40:41].repeat(2)):
            ask(op, group)
    ask(quarn.intersect_count, (lists, 40), (lists, 0)); ask(quarn.union_count, *[(lists, int(t)) for t in wide])
    ask(quarn.union, *[(lists, int(t)) for t in np.concatenate([ids, ids[:9]])])
    ts = rng.integers(0, m, 200)
    # Pairs counted from the lists' streams; ids read in place from a short list.
    ask(lists.intersect_count_many, ts, rng.integers(0, m, 200)); ask(lists.intersect_count_many, 40, ids)
    ask(lists.intersect_count, [m - 1, 40]); ask(lists.union, [int(t) for t in ids[-8:]])
    ask(lists.lengths, ts); ask(lists.get_many, ts, rng.integers(0, 2**16, 200) % np.maximum(LENGTHS[ts], 1))
    ask(lists.searchsorted, ts, v[:1]); ask(lists.searchsorted, ts, rng.integers(0, 2**32, 200), side="right")
    ask(lists.contains_many, ts, rng.integers(0, 50_000, 200)); ask(lists.contains_many, 40, v)
    ask(pickle.dumps, lists)
    for t in range(m):
        ask(lists.__getitem__, t); ask(lists.searchsorted, t, v); ask(lists.searchsorted, t, v, side="right")
        ask(lists.contains, t, int(v[0])); ask(lists.get, t, 0); ask(lists.length, t)
        ask(lists.get_many, t, np.arange(min(int(LENGTHS[t]), 70)))

def queries(name, s):
    kind = type(s).__name__
    if kind == "BitVector":
        bit_queries(s)
    elif kind == "WaveletTree":
        tree_queries(s, SIGMA[name])
    elif kind == "EliasFanoLists":
        list_queries(s)
    else:
        sequence_queries(s)

def run_all():
    for name, s in mapped.items():
        queries(name, s)

run_all()  # every structure passes its first-use check on the intact file

{writer}

# Where each structure's encoding and its stored indexes (read in place too)
# lie, from the archive's directory: the rewrites go to each in turn.
import struct
with open(path, "rb") as f:
    head = f.read(1 << 16)
spans, at = [], 16
for _ in range(struct.unpack_from("<Q", head, 8)[0]):
    offset, length, _type, index_offset, index_size, name_size = struct.unpack_from("<QQ8sQQI", head, at)
    spans.append((offset, length))
    if index_size:
        spans.append((index_offset, index_size))
    at += (44 + name_size + 7) // 8 * 8

assert len(spans) > len(structures)

for step in range({rounds}):
    offset, length = spans[step % len(spans)]
    width = min(length, pick.choice([1, 8, 64, 512, 4096]))
    at = offset + pick.randrange(0, length - width + 1)
    fill = pick.choice(["random", "zeros", "ones", "shift"])
    if fill == "random":
        data = bytes(pick.getrandbits(8) for _ in range(width))
    elif fill == "zeros":
        data = bytes(width)
    elif fill == "ones":
        data = b"\xff" * width
    else:  # bytes of another part of the file: plausible counts in the wrong place
        src = pick.randrange(0, size - width + 1)
        with open(path, "rb") as f:
            f.seek(src)
            data = f.read(width)
    write(at, data)
    run_all()
print("ok")
'''

# The bytes go to the file through another open file, or through a writable
# mapping of it (the pages the reader maps change at once, not at a flush).
WRITERS = {
    "file": r'''
def write(at, data):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)
''',
    "mmap": r'''
_rw_file = open(path, "r+b")
_rw = mmap.mmap(_rw_file.fileno(), 0)
def write(at, data):
    _rw[at:at + len(data)] = data
''',
}


@pytest.mark.parametrize(
    ("writer", "seed"),
    # 13, 17 and 18 rewrite the lists' stored directories and upper vector,
    # which are used in place, into what crashed unclamped set operations.
    [("file", 1), ("mmap", 2), ("file", 3), ("mmap", 4), ("file", 13), ("mmap", 17), ("file", 18)],
)
def test_queries_of_a_rewritten_mapping_stay_in_memory(writer, seed):
    # Four rewrites of each of the ten structures.
    code = CHILD.replace("{seed}", str(seed)).replace("{rounds}", "40").replace("{writer}", WRITERS[writer])
    assert run_clean(code, timeout=600) == "ok\n"
