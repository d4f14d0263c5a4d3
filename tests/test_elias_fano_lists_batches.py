"""EliasFanoLists' batch and count forms (length, lengths(ids), get_many,
searchsorted and contains_many over many list ids, intersect_count,
union_count, intersect_count_many) against loops of the single calls and NumPy, and lists as
operands of the module's set operations, named by (lists, t)."""

import functools

import numpy as np
import pytest

import quarn
from hostile import run_clean
from test_elias_fano_lists import random_csr

MAX = 2**32 - 1


@pytest.fixture(scope="module", params=[3, 11])
def csr(request):
    lists, values, offsets = random_csr(request.param, m=80)
    return lists, quarn.EliasFanoLists(values, offsets)


def queries(rng, lists, n):
    """List ids and indices inside each list (empty lists get none)."""
    nonempty = np.flatnonzero([len(x) > 0 for x in lists])
    ts = rng.choice(nonempty, n)
    return ts, np.array([rng.integers(0, len(lists[t])) for t in ts], dtype=np.int64)


def test_lengths_of_lists_named(csr):
    lists, efl = csr
    expected = np.array([len(x) for x in lists])
    assert [efl.length(t) for t in range(len(lists))] == expected.tolist()
    ids = np.random.default_rng(1).integers(0, len(lists), 500)
    got = efl.lengths(ids)
    assert got.dtype == np.int64 and got.tolist() == expected[ids].tolist()
    assert efl.lengths().tolist() == expected.tolist() == efl.lengths(None).tolist()
    assert efl.lengths([]).tolist() == []


def test_get_many_is_get_in_a_loop(csr):
    lists, efl = csr
    rng = np.random.default_rng(2)
    ts, idx = queries(rng, lists, 2000)
    got = efl.get_many(ts, idx)
    assert got.dtype == np.uint32 and got.tolist() == [efl.get(t, i) for t, i in zip(ts, idx)]
    longest = int(np.argmax([len(x) for x in lists]))
    every = np.arange(len(lists[longest]))
    for t in (longest, np.int64(longest), [longest], np.array([longest])):  # one id for all: broadcast
        assert efl.get_many(t, every).tolist() == lists[longest].tolist()
    assert efl.get_many(ts[:5], [0]).tolist() == [lists[t][0] for t in ts[:5]]
    assert efl.get_many([], []).tolist() == [] and efl.get_many(longest, []).tolist() == []


@pytest.mark.parametrize("side", ["left", "right"])
def test_searchsorted_and_contains_many_over_many_lists(csr, side):
    """Per-query list ids against probes on and beside every value, 0,
    2^32 - 1 and values outside 0..2^32 - 1, as numpy.searchsorted and
    numpy.isin on each list."""
    lists, efl = csr
    rng = np.random.default_rng(4)
    ts, idx = queries(rng, lists, 3000)
    near = np.array([int(lists[t][i]) for t, i in zip(ts, idx)], dtype=np.int64)
    probes = near + rng.integers(-1, 2, len(near))
    probes[::97] = rng.choice([-5, 0, MAX, 2**32, 2**40], len(probes[::97]))
    expected = [int(np.searchsorted(lists[t], p, side=side)) if 0 <= p <= MAX else (0 if p < 0 else len(lists[t]))
                for t, p in zip(ts, probes)]
    got = efl.searchsorted(ts, probes, side=side)
    assert got.dtype == np.int64 and got.tolist() == expected
    assert got.tolist() == [efl.searchsorted(int(t), int(p), side) for t, p in zip(ts, probes)]
    member = efl.contains_many(ts, probes)
    assert member.dtype == np.bool_
    assert member.tolist() == [bool(0 <= p <= MAX and np.isin(p, lists[t])) for t, p in zip(ts, probes)]
    t = int(ts[0])
    assert efl.searchsorted(t, probes, side).tolist() == np.searchsorted(lists[t], np.clip(probes, -1, 2**32), side).tolist()
    assert efl.searchsorted(ts, int(probes[0]), side).tolist() == [efl.searchsorted(int(u), int(probes[0]), side) for u in ts]
    assert isinstance(efl.searchsorted(t, int(probes[0]), side), int)
    assert efl.contains_many(t, int(near[0])) is True and isinstance(efl.contains_many(t, -1), bool)
    assert efl.contains_many([t], near[:1]).tolist() == [True]


@pytest.mark.parametrize("seed", [5, 6])
def test_counts_match_the_arrays_and_pyroaring(csr, seed):
    pyroaring = pytest.importorskip("pyroaring")  # a test extra; not in every interpreter CI builds
    lists, efl = csr
    rng = np.random.default_rng(seed)
    maps = [pyroaring.BitMap(x) for x in lists]
    for k in (1, 2, 2, 3, 7, 40):
        ids = rng.integers(0, len(lists), k).tolist()
        union = functools.reduce(lambda a, b: a | b, (maps[t] for t in ids))
        common = functools.reduce(lambda a, b: a & b, (maps[t] for t in ids))
        assert efl.union_count(ids) == len(efl.union(ids)) == len(union)
        assert efl.intersect_count(ids) == len(efl.intersect(ids)) == len(common)
        if k == 2:
            assert efl.intersect_count(ids) == maps[ids[0]].intersection_cardinality(maps[ids[1]])
    assert efl.union_count([]) == 0 and efl.intersect_count([]) == 0


def test_intersect_count_many_is_intersect_count_in_a_loop(csr):
    """Per-pair counts against a loop of intersect_count and NumPy, with the
    ids broadcast as NumPy does: one id for all, one per pair, length 1."""
    lists, efl = csr
    rng = np.random.default_rng(8)
    m = len(lists)
    us, vs = rng.integers(0, m, 700), rng.integers(0, m, 700)
    us[:m], vs[:m] = np.arange(m), np.arange(m)[::-1]  # every list, itself included
    vs[5] = us[5]
    got = efl.intersect_count_many(us, vs)
    assert got.dtype == np.int64
    assert got.tolist() == [efl.intersect_count([int(u), int(v)]) for u, v in zip(us, vs)]
    assert got.tolist() == [len(np.intersect1d(lists[u], lists[v])) for u, v in zip(us, vs)]
    u = int(us[0])
    expected = [len(np.intersect1d(lists[u], lists[v])) for v in vs]
    for first in (u, np.int64(u), [u], np.array([u])):
        assert efl.intersect_count_many(first, vs).tolist() == expected
        assert efl.intersect_count_many(vs.tolist(), first).tolist() == expected
    count = efl.intersect_count_many(u, int(vs[0]))
    assert isinstance(count, int) and count == expected[0]
    assert efl.intersect_count_many([], []).tolist() == [] and efl.intersect_count_many(u, []).tolist() == []


def test_set_operations_take_ids_of_any_form(csr):
    """A short list or tuple of ints (read in place), a long one, a NumPy
    array, NumPy integers and bools: the same ids, the same answers."""
    lists, efl = csr
    rng = np.random.default_rng(9)
    for k in (1, 2, 8, 9, 30):
        ids = rng.integers(0, len(lists), k)
        forms = [ids.tolist(), tuple(ids.tolist()), ids, ids.astype(np.uint64), [np.int64(t) for t in ids], range(0)]
        union = np.unique(np.concatenate([lists[t] for t in ids]))
        for form in forms[:-1]:
            assert efl.union(form).tolist() == union.tolist()
            assert efl.union_count(form) == len(union)
            assert efl.intersect_count(form) == len(efl.intersect(form)) == len(efl.intersect(ids))
        assert efl.union(forms[-1]).tolist() == []
    assert efl.intersect_count([True, 1]) == efl.intersect_count([1, 1]) == len(np.unique(lists[1]))


def test_lists_as_operands_of_the_module_functions(csr):
    """(lists, t) pairs mixed with EliasFano and PartitionedEliasFano, lists
    of two structures, repeated pairs: the same values as the decoded lists."""
    lists, efl = csr
    other_lists, other_values, other_offsets = random_csr(9, m=20)
    other = quarn.EliasFanoLists(other_values, other_offsets)
    rng = np.random.default_rng(7)
    for _ in range(30):
        ids = rng.integers(0, len(lists), rng.integers(1, 5)).tolist()
        u = int(rng.integers(0, len(other_lists)))
        extra = np.sort(rng.choice(np.concatenate([lists[ids[0]], [0, 7, MAX]]), 5)).astype(np.uint32)
        seqs = [(efl, t) for t in ids] + [(other, u), quarn.EliasFano(extra), quarn.PartitionedEliasFano(extra, 3)]
        arrays = [lists[t] for t in ids] + [other_lists[u], extra, extra]
        union = functools.reduce(np.union1d, arrays)
        common = functools.reduce(np.intersect1d, arrays)
        assert quarn.union(*seqs).tolist() == union.tolist() and quarn.union_count(*seqs) == len(union)
        assert quarn.intersect(*seqs).tolist() == common.tolist() and quarn.intersect_count(*seqs) == len(common)
        assert quarn.intersect((efl, np.int64(ids[0])), (efl, ids[0])).tolist() == np.unique(lists[ids[0]]).tolist()
    ef = quarn.EliasFano(lists[0])
    assert quarn.intersect_count(ef) == len(np.unique(lists[0])) == quarn.union_count(ef)


lists = quarn.EliasFanoLists([3, 9, 4, 5, 7], [0, 2, 2, 5])
ERRORS = [
    (lambda: lists.length(3), IndexError, "index out of bounds: 3"),
    (lambda: lists.lengths([0, 3]), IndexError, "index out of bounds: 3"),
    (lambda: lists.lengths([-1]), OverflowError, "negative value -1 at index 0"),
    (lambda: lists.get_many([0, 2], [1, 3]), IndexError, "index out of bounds: 3"),
    (lambda: lists.get_many([0, 2**64 - 1], [0, 0]), IndexError, f"index out of bounds: {2**64 - 1}"),
    (lambda: lists.get_many(1, [0]), IndexError, "index out of bounds: 0"),
    (lambda: lists.get_many([0, 1, 2], [0, 1]), ValueError, "operands could not be broadcast together with shapes (3,) (2,)"),
    (lambda: lists.searchsorted([0, 4], 3), IndexError, "index out of bounds: 4"),
    (lambda: lists.searchsorted([0, 1], [1, 2, 3]), ValueError,
     "operands could not be broadcast together with shapes (2,) (3,)"),
    (lambda: lists.searchsorted([0], 3, side="up"), ValueError, "search side must be 'left' or 'right' (got 'up')"),
    (lambda: lists.contains_many(7, [1]), IndexError, "index out of bounds: 7"),
    (lambda: lists.contains_many([0, 0], [1.5, 2]), TypeError, None),
    (lambda: lists.intersect_count([0, 3]), IndexError, "index out of bounds: 3"),
    (lambda: lists.union_count([2**64 - 1]), IndexError, f"index out of bounds: {2**64 - 1}"),
    (lambda: lists.intersect_count([0, -1]), OverflowError, "negative value -1 at index 1"),
    (lambda: lists.intersect_count((0, 5)), IndexError, "index out of bounds: 5"),
    (lambda: lists.union([0, 2**64]), OverflowError, f"value {2**64} at index 1 exceeds 2**64 - 1"),
    (lambda: lists.union_count([0, 2.0]), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda: lists.intersect("ab"), TypeError, "a str cannot be converted into a list of values"),
    (lambda: lists.intersect_count_many([0, 1], [0, 3]), IndexError, "index out of bounds: 3"),
    (lambda: lists.intersect_count_many(4, [0]), IndexError, "index out of bounds: 4"),
    (lambda: lists.intersect_count_many([0, 1, 2], [0, 1]), ValueError,
     "operands could not be broadcast together with shapes (3,) (2,)"),
    (lambda: lists.intersect_count_many([0], [-1]), OverflowError, "negative value -1 at index 0"),
    (lambda: lists.intersect_count_many(0), TypeError, None),
    (lambda: quarn.union((lists, 3)), IndexError, "index out of bounds: 3"),
    (lambda: quarn.intersect_count((lists, 0), (lists, -1)), OverflowError, None),
    (lambda: quarn.union_count((lists, 0, 1)), TypeError,
     "union_count() argument 1 must be EliasFano, PartitionedEliasFano or (EliasFanoLists, list id), not tuple"),
    (lambda: quarn.intersect((quarn.EliasFano([1]), 0)), TypeError,
     "intersect() argument 1 must be EliasFano, PartitionedEliasFano or (EliasFanoLists, list id), not tuple"),
    (lambda: quarn.intersect_count(), TypeError, "intersect_count() takes at least 1 argument (0 given)"),
]


@pytest.mark.parametrize("call, exc, text", ERRORS)
def test_errors_match_the_single_calls(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


def test_hostile_arguments_raise():
    run_clean('''
import numpy as np
import quarn

lists = quarn.EliasFanoLists.from_lists([[1, 2, 3], [], [2**32 - 1]])

class Lying:
    def __len__(self): return 10**9
    def __getitem__(self, k): raise IndexError(k)

calls = [
    lambda: lists.get_many(np.full(10**5, 2**64 - 1, dtype=np.uint64), [0]),
    lambda: lists.get_many([0], np.full(10**5, 2**63, dtype=np.uint64)),
    lambda: lists.contains_many(np.zeros((2, 2), dtype=np.int64), 1),
    lambda: lists.searchsorted("0", 1),
    lambda: lists.intersect_count_many(np.full(10**5, 2**64 - 1, dtype=np.uint64), 0),
    lambda: lists.intersect_count_many([0], np.zeros((2, 2), dtype=np.int64)),
    lambda: quarn.union((lists, 2**70)),
    lambda: quarn.intersect((lists, None)),
    lambda: quarn.union_count((lists, "1")),
    lambda: quarn.intersect_count(*[(lists, 1)] * 10000, (lists, 9)),
]
for call in calls:
    try:
        call()
    except (TypeError, ValueError, IndexError, OverflowError):
        pass
    else:
        raise AssertionError("accepted")
# A sequence whose len() lies reads as the items it yields: none.
assert lists.searchsorted(Lying(), [1]).tolist() == [] and lists.lengths(Lying()).tolist() == []
assert lists.get_many(np.zeros(10**5, dtype=np.int64), [2]).tolist() == [3] * 10**5
assert quarn.union_count(*[(lists, 0)] * 10000, (lists, 1), (lists, 2)) == 4
''')
