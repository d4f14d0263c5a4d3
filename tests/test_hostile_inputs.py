"""Hostile inputs to every constructor and method: integer arguments whose
__index__ raises or misbehaves, contents whose __len__ or __iter__ raise or
lie, contents changed while they are read, extreme sizes and extreme
arguments. Each must give a Python exception or a correct result, never a
crash, so every check runs in a child interpreter (hostile.run_clean).

WaveletTree's own conversions and lying lengths are covered in
test_wavelet_tree.py, and argument binding in test_module.py.
"""

import os

import pytest

from hostile import run_clean

UNDER_TOOL = any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("asan", "vgpreload"))

PRELUDE = r'''
import gc, os, sys
import numpy as np
import quarn
from quarn import BitVector, EliasFano, PartitionedEliasFano, WaveletTree

PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

def raises(exc, fn, *args, text=None, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc as e:
        assert type(e) is exc, (type(e), e)
        assert text is None or str(e) == text, str(e)
        return e
    except BaseException as e:
        raise AssertionError(f"{fn!r}{args} raised {type(e).__name__}: {e}, not {exc.__name__}") from e
    raise AssertionError(f"{fn!r}{args} did not raise {exc.__name__}")

class Boom(Exception):
    pass

class RaisingIndex:
    def __index__(self):
        raise Boom("index")

class StrIndex:
    def __index__(self):
        return "7"

class HugeIndex:
    def __index__(self):
        return 2**100

class BoolIndex:
    def __index__(self):
        return True

class IntSub(int):
    pass

class SubIndex:
    def __index__(self):
        return IntSub(3)

class Seq:
    """__len__ and __getitem__ only; len may lie or raise."""
    def __init__(self, items, length=None):
        self.items, self.length = items, length
    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length
    def __getitem__(self, i):
        return self.items[i]

class BadIter(Seq):
    def __iter__(self):
        raise Boom("iter")

class NotAnIterator(Seq):
    def __iter__(self):
        return 5

class FailingIterator(Seq):
    """Its iterator yields two items, then raises."""
    def __iter__(self):
        def gen():
            yield self.items[0]
            yield self.items[1]
            raise Boom("next")
        return gen()

# A NumPy-named boolean type whose truth value runs Python code.
def numpy_bool(fn):
    return type("bool_", (), {"__module__": "numpy", "__bool__": fn})()

bits = [True, False, True, True, False, True]
values = [10, 20, 30, 100, 1000]
bv = BitVector(bits)
ef = EliasFano(values)
pef = PartitionedEliasFano(values, block_size=2)
wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], 4)
'''


def check(body):
    assert run_clean(PRELUDE + body + '\nprint("ok")\n') == "ok\n"


def test_integer_arguments_whose_index_misbehaves():
    check(r'''
methods = [
    (bv.get, bv.rank, bv.rank0, bv.select, bv.select0, bv.__getitem__),
    (ef.get, ef.__getitem__, pef.get, pef.__getitem__),
    (quarn.EliasFanoLists.from_lists([[1]]).__getitem__,),
    (ef.contains, ef.__contains__),
]
for group in methods:
    for m in group:
        raises(Boom, m, RaisingIndex(), text="index")
        raises(TypeError, m, StrIndex())
        raises(OverflowError, m, HugeIndex())
raises(Boom, PartitionedEliasFano, values, RaisingIndex())
raises(Boom, PartitionedEliasFano, values, block_size=RaisingIndex())
raises(TypeError, PartitionedEliasFano, values, StrIndex())
raises(OverflowError, PartitionedEliasFano, values, HugeIndex())
# __index__ results that are ints in disguise are taken at their value.
assert bv.rank(BoolIndex()) == 1 and bv.rank(SubIndex()) == 2 and bv[SubIndex()] is True
assert ef.get(SubIndex()) == 100 and pef[SubIndex()] == 100 and ef.contains(BoolIndex()) is False
assert list(PartitionedEliasFano(values, SubIndex())) == values
# Contents items whose __index__ raises, for both integer constructors.
for build in (EliasFano, PartitionedEliasFano):
    raises(Boom, build, [1, RaisingIndex(), 3], text="index")
    raises(TypeError, build, [1, StrIndex()])
    raises(OverflowError, build, [1, HugeIndex()])
    assert list(build([BoolIndex(), SubIndex()])) == [1, 3]
# Boolean items whose truth value raises or is not a bool.
raises(Boom, BitVector, [True, numpy_bool(lambda s: (_ for _ in ()).throw(Boom("bool")))], text="bool")
raises(TypeError, BitVector, [True, numpy_bool(lambda s: 1)])
''')


def test_index_that_drops_or_reuses_the_instance():
    # __index__ runs while the method holds the instance: it may drop every
    # other reference to it or query it again (nested shared borrows).
    check(r'''
class Dropper:
    def __init__(self, holder, value):
        self.holder, self.value = holder, value
    def __index__(self):
        self.holder.clear()
        gc.collect()
        return self.value

for make, name, arg, expected in [
    (lambda: BitVector(bits), "rank", 4, 3),
    (lambda: BitVector(bits), "select", 2, 3),
    (lambda: BitVector(bits), "__getitem__", 5, True),
    (lambda: EliasFano(values), "get", 4, 1000),
    (lambda: EliasFano(values), "contains", 100, True),
    (lambda: EliasFano(values), "__getitem__", -1, 1000),
    (lambda: PartitionedEliasFano(values), "get", 3, 100),
    (lambda: WaveletTree([3, 1, 2], 4), "access", 2, 2),
]:
    holder = [make()]
    method = getattr(holder[0], name)
    assert method(Dropper(holder, arg)) == expected
    del method

class Reenter:
    def __init__(self, target, value):
        self.target, self.value = target, value
    def __index__(self):
        t = self.target
        if isinstance(t, BitVector):
            assert list(t) == bits and t.select(1) == 2 and t.to_bytes() == bv.to_bytes()
        elif isinstance(t, WaveletTree):
            assert list(t) == [3, 1, 2, 0, 3, 0, 1, 2] and t.rank(3, 8) == 2
        else:
            assert list(t) == values and t.to_bytes()
        return self.value

assert bv.rank(Reenter(bv, 6)) == 4
assert ef.get(Reenter(ef, 0)) == 10 and Reenter(ef, 30) in ef
assert pef[Reenter(pef, -2)] == 100
assert wt.select(Reenter(wt, 3), Reenter(wt, 1)) == 4
''')


def test_contents_whose_len_or_iter_raise():
    check(r'''
for build, items, want, limit in [
    (BitVector, bits, bits, "a BitVector holds at most 2199023255040 bits"),
    (EliasFano, values, values, "a sequence holds at most 4294967295 values"),
    (PartitionedEliasFano, values, values, "a sequence holds at most 4294967295 values"),
]:
    # A __len__ that raises an ordinary exception, or that lies within the
    # limit, is only a capacity hint: it is ignored.
    for length in (ValueError("len"), Boom("len"), OverflowError("len"), 0, 1, 10**6):
        assert list(build(Seq(items, length))) == want, (build, length)
    # Above the limit it refuses the input before any item is read.
    for length in (2**62, 2**63 - 1):
        raises(OverflowError, build, Seq(items, length), text=f"{limit}, got {length}")
    # KeyboardInterrupt, SystemExit and MemoryError from __len__ propagate.
    for stop in (KeyboardInterrupt("len"), SystemExit(3), MemoryError("len")):
        try:
            build(Seq(items, stop))
        except BaseException as exc:
            assert exc is stop, (build, exc)
        else:
            raise AssertionError((build, stop))
    raises(Boom, build, BadIter(items), text="iter")
    raises(TypeError, build, NotAnIterator(items))
    raises(Boom, build, FailingIterator(items), text="next")
# __len__ returning something that is not a size is ignored the same way.
class OddLen(Seq):
    def __len__(self):
        return self.length
for odd in (-1, "3", 2.5, None, 2**64):
    assert list(EliasFano(OddLen(values, odd))) == values
    assert list(BitVector(OddLen(bits, odd))) == bits
''')


def test_lying_lengths_reserve_no_memory():
    # A claimed length of 2**62 must neither fail nor reserve for that many
    # items: resident memory stays flat over many such constructions.
    check(r'''
def build_all():
    for length in (2**32 - 1, 2**40, 2**62):
        if length <= 512 * (2**32 - 1):
            assert list(BitVector(Seq(bits, length))) == bits
        if length <= 2**32 - 1:
            assert list(EliasFano(Seq(values, length))) == values
            assert list(PartitionedEliasFano(Seq(values, length), 3)) == values
        assert list(WaveletTree(Seq([3, 1], length), 4)) == [3, 1]
build_all()
before = rss()
for _ in range(50):
    build_all()
grown = rss() - before
assert grown < 64 * 2**20, grown
''')


def test_contents_changed_while_they_are_read():
    check(r'''
# Integer items that grow, empty or shrink the list being read.
class Grow:
    def __init__(self, lst, v):
        self.lst, self.v = lst, v
    def __index__(self):
        if len(self.lst) < 300:
            self.lst.append(Grow(self.lst, self.v + 1))
        return self.v

class Clear:
    def __init__(self, lst, v):
        self.lst, self.v = lst, v
    def __index__(self):
        self.lst.clear()
        return self.v

class Shrink:
    def __init__(self, lst, v):
        self.lst, self.v = lst, v
    def __index__(self):
        del self.lst[:2]
        return self.v

class Replace:
    """Replaces every later item by a plain int while being converted."""
    def __init__(self, lst, v):
        self.lst, self.v = lst, v
    def __index__(self):
        for k in range(len(self.lst)):
            if self.lst[k] is not self:
                self.lst[k] = 10**6 + k
        return self.v

for build in (EliasFano, PartitionedEliasFano):
    lst = []
    lst.append(Grow(lst, 0))
    assert list(build(lst)) == list(range(300))
    lst = []
    lst.extend(Clear(lst, v) for v in (2, 3, 4))
    assert list(build(lst)) == [2] and lst == []
    lst = []
    lst.extend(Shrink(lst, v) for v in range(6))
    assert list(build(lst)) == [0, 3]
    # Tuples cannot change, but their items can drop the last other reference.
    lst = []
    lst.extend(Replace(lst, v) for v in (1, 2, 3))
    assert list(build(lst)) == [1, 10**6 + 1, 10**6 + 2]
    # A custom sequence whose __getitem__ rewrites what comes next.
    class Rewriting(Seq):
        def __getitem__(self, i):
            if i < len(self.items) - 1:
                self.items[i + 1] = self.items[i] + 5
            return self.items[i]
    assert list(build(Rewriting([1, 0, 0, 0]))) == [1, 6, 11, 16]
    # An object array whose items rewrite the array while it is read.
    arr = np.empty(3, dtype=object)
    class Zeroing:
        def __index__(self):
            arr[1:] = 7
            return 5
    arr[:] = [Zeroing(), 1, 2]
    assert list(build(arr)) == [5, 7, 7]

# Boolean items that change the list being read (NumPy-named bool type).
lst = []
def grow(self):
    if len(lst) < 200:
        lst.append(numpy_bool(grow))
    return len(lst) % 3 == 0
lst.append(numpy_bool(grow))
got = list(BitVector(lst))
assert len(got) == 200
lst = []
def clear(self):
    lst.clear()
    return True
lst.extend(numpy_bool(clear) for _ in range(5))
assert list(BitVector(lst)) == [True] and lst == []
lst = [True, False]
def shrink(self):
    del lst[:3]
    return False
lst += [numpy_bool(shrink), True, True, True, False]
assert list(BitVector(lst)) == [True, False, False, False]
''')


def test_batch_arguments_that_misbehave():
    check(r'''
batches = [bv.rank_many, bv.rank0_many, bv.get_many, bv.select_many, bv.select0_many,
           ef.get_many, pef.get_many, wt.access_many,
           lambda a: wt.rank_many(3, a), lambda a: wt.select_many(3, a)]
single = [bv.rank, bv.rank0, bv.get, bv.select, bv.select0, ef.get, pef.get, wt.access,
          lambda i: wt.rank(3, i), lambda i: wt.select(3, i)]

def answers(fn, items):
    out = [fn(i) for i in items]
    return [-1 if v is None else v for v in out]

for many, one in zip(batches, single):
    raises(Boom, many, [1, RaisingIndex()], text="index")
    raises(TypeError, many, [1, StrIndex()])
    raises(OverflowError, many, [1, HugeIndex()])
    raises(Boom, many, BadIter([1, 2]), text="iter")
    raises(Boom, many, FailingIterator([1, 2]), text="next")
    for length in (2**62, 0, ValueError("len")):
        assert many(Seq([0, 1, 2], length)).tolist() == answers(one, [0, 1, 2])
    # Items that change the list being read.
    lst = [0, 1]
    class Shrinker:
        def __index__(self):
            del lst[2:]
            return 1
    lst += [Shrinker(), 2, 3]
    assert many(lst).tolist() == answers(one, [0, 1, 1])
    arr = np.array([0, 1, 2], dtype=np.uint64)
    assert many(arr[::-1]).tolist() == answers(one, [2, 1, 0])
    assert many(arr[:0]).tolist() == []

# A batch that instead drops the last other reference to its instance.
holder = [BitVector(bits)]
class Dropper:
    def __index__(self):
        holder.clear()
        gc.collect()
        return 4
rank_many = holder[0].rank_many
assert rank_many([6, Dropper()] + list(range(5000))).tolist()[:2] == [4, 3]
''')


def test_extreme_arguments():
    check(r'''
M = 2**64 - 1
for v in (bv, BitVector([]), BitVector.from_bytes(bv.to_bytes())):
    n, ones = len(v), v.count_ones()
    assert v.get(M) is False and v.rank(M) == ones and v.rank0(M) == M - ones
    assert v.select(M) is None and v.select0(M) is None
    assert v.select(2**63) is None and v.rank(2**63) == ones
    raises(IndexError, v.__getitem__, 2**63 - 1, text="index out of range")
    raises(IndexError, v.__getitem__, -2**63, text="index out of range")
for s in (ef, pef, EliasFano([]), PartitionedEliasFano([])):
    raises(IndexError, s.get, M, text=f"index out of bounds: {M}")
    raises(IndexError, s.__getitem__, 2**63 - 1, text="index out of range")
    raises(IndexError, s.__getitem__, -2**63, text="index out of range")
for u in (0, 2**32 - 1):
    assert ef.contains(u) is False and (u in ef) is False
assert EliasFano([2**32 - 1]).contains(2**32 - 1) is True
assert list(PartitionedEliasFano(values, 2**64 - 1)) == values
assert list(PartitionedEliasFano(values, 2**32)) == values
assert list(PartitionedEliasFano(values, 2**32 - 1)) == values
raises(IndexError, wt.__getitem__, -2**63, text="index out of range")
# EliasFanoLists takes ids as unsigned 64 bit (get, contains, ...): a key up
# to 2^64 - 1 is out of range there as in get; past both ranges, the
# interpreter's OverflowError as for every class.
lists = quarn.EliasFanoLists.from_lists([[1, 5], [2]])
for key in (2, -3, 2**63 - 1, 2**63, M, np.uint64(M), -2**63):
    raises(IndexError, lists.__getitem__, key, text="index out of range")
raises(IndexError, lists.get, M, 0, text=f"index out of bounds: {M}")
for key in (2**64, 2**200, -2**63 - 1, -2**200):
    raises(OverflowError, lists.__getitem__, key)
    raises(OverflowError, ef.__getitem__, key)
raises(OverflowError, lists.get, 2**64, 0)
raises(OverflowError, lists.get, -1, 0)
assert lists[-1].tolist() == [2] and lists[np.int64(-2)].tolist() == [1, 5]
assert wt.access(M) == 0 and wt.rank(0, M) == 2 + (M - 8) and wt.select(0, M) is None
''')


def test_sorted_sequence_queries_on_a_lying_length():
    # EliasFano([7]) whose stored n (bytes 16..23) claims 2^62 or 2^64 - 1
    # values: the queries read what get reads and fail where it fails.
    check(r'''
data = EliasFano([7]).to_bytes()
for n in (2**62, 2**64 - 1):
    lying = EliasFano.from_bytes(data[:16] + n.to_bytes(8, "little") + data[24:])
    for call in (lying.to_numpy, lambda: lying.get_range(0, 10), lambda: lying.get_range(-3, 2**70),
                 lambda: lying.searchsorted([1, 9]), lambda: lying.contains_many([7]),
                 lambda: quarn.intersect(lying, ef), lambda: quarn.union(lying)):
        raises(IndexError, call)
    assert lying.get_range(0, 1).tolist() == [7] and lying.contains(7) and 7 in lying
''')


def test_wrong_receivers_and_foreign_instances():
    check(r'''
it = iter(bv)
foreign = [ef, pef, wt, it, 5, None, "x", b"QUARBV01"]
for cls, names in [
    (BitVector, ["get", "rank", "rank0", "select", "select0", "count_ones", "to_numpy", "to_bytes",
                 "__getitem__", "__len__", "__iter__", "__repr__"]),
    (EliasFano, ["get", "contains", "to_numpy", "to_bytes", "len", "__getitem__", "__len__",
                 "__contains__", "__repr__"]),
    (PartitionedEliasFano, ["get", "to_bytes", "len", "__getitem__", "__len__", "__repr__"]),
    (WaveletTree, ["rank", "select", "access", "__getitem__", "__len__", "__repr__"]),
]:
    for name in names:
        unbound = getattr(cls, name)
        for other in foreign + [bv]:
            if isinstance(other, cls):
                continue
            args = {"rank": (0, 0), "select": (0, 0)}.get(name, (0,)) if cls is WaveletTree else (0,)
            if name in ("count_ones", "to_numpy", "to_bytes", "len", "__len__", "__iter__", "__repr__"):
                args = ()
            raises(TypeError, unbound, other, *args)
next_of = type(it).__next__
for other in (bv, ef, 5, None):
    raises(TypeError, next_of, other)
# from_bytes is a class method: any receiver, always its own class.
assert type(bv.from_bytes(bv.to_bytes())) is BitVector
assert type(ef.from_bytes(ef.to_bytes())) is EliasFano
for cls, blob in [(BitVector, ef.to_bytes()), (EliasFano, pef.to_bytes()), (PartitionedEliasFano, bv.to_bytes())]:
    raises(ValueError, cls.from_bytes, blob)
''')


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a leak checker's own mappings")
def test_huge_contents_fail_cleanly_within_an_address_space_limit():
    # Arrays that claim far more elements than they occupy (stride 0): the
    # constructors refuse or run out of memory with an exception, never crash.
    check(r'''
import resource
from numpy.lib.stride_tricks import as_strided
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

def huge(dtype, n, fill=1):
    return as_strided(np.full(1, fill, dtype=dtype), shape=(n,), strides=(0,))

# More bits than the rank directory's 32-bit samples can index.
raises(OverflowError, BitVector, huge(np.bool_, 512 * (2**32 - 1) + 1))
# A stride-0 array with a modest length is read like any other view.
assert BitVector(huge(np.bool_, 100_000)).count_ones() == 100_000
assert EliasFano(huge(np.uint32, 100_000, 7)).get(99_999) == 7
assert list(WaveletTree(huge(np.uint32, 5, 3), 4)) == [3] * 5
# More values than a sequence may hold, or than memory allows: an exception.
for build in (EliasFano, PartitionedEliasFano, lambda v: WaveletTree(v, 4)):
    for n in (2**32, 2**40, 2**59):
        arr = huge(np.uint32, n)
        try:
            build(arr)
        except (OverflowError, MemoryError):
            pass
        else:
            raise AssertionError(f"{n} values accepted")
for n in (2**32, 2**40, 2**59):
    arr = huge(np.int64, n)
    for build in (EliasFano, PartitionedEliasFano):
        try:
            build(arr)
        except (OverflowError, MemoryError):
            pass
        else:
            raise AssertionError(f"{n} values accepted")
# Batch arguments that claim more positions than memory holds.
for many in (bv.rank_many, ef.get_many, wt.access_many, lambda a: wt.rank_many(1, a)):
    for dtype in (np.uint64, np.int64, np.uint32):
        try:
            many(huge(dtype, 2**40))
        except (OverflowError, MemoryError):
            pass
        else:
            raise AssertionError("2**40 positions answered")
for n in (2**40, 2**62):
    try:
        BitVector(huge(np.bool_, n))
    except (OverflowError, MemoryError):
        pass
    else:
        raise AssertionError(f"{n} bits accepted")
''')
