"""Reference counts and memory: every method, on its success and error paths,
leaves the reference counts of its arguments, of the instance and of the class
unchanged, returns new references, and repeated calls keep the process's
resident memory flat (the C++ side included, which tracemalloc cannot see).
"""

import os
import sys

import numpy as np
import pytest

import quarn
from hostile import run_clean

TIMES = 200


class Index:
    """An integer argument that is not an int (goes through __index__)."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Raising:
    def __index__(self):
        raise ZeroDivisionError("no index")


class Seq:
    """A sequence by __len__ and __getitem__ only; len may lie or raise."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            # A fresh exception each time: re-raising one instance grows its
            # __traceback__ chain (3.12+), which would pin frames and objects.
            raise type(self.length)(*self.length.args)
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        return self.items[i]


def big(v):
    """An int object of its own (not one of the interpreter's cached small ints)."""
    return int(str(v + 10**30)) - 10**30 if v < 256 else int(str(v))


def call(fn, *args, exc=None, **kwargs):
    """fn(*args, **kwargs), requiring exc when given; the result is dropped."""
    if exc is None:
        fn(*args, **kwargs)
        return
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn!r} did not raise {exc.__name__}")


def assert_stable(fn, *args, exc=None, watch=(), **kwargs):
    """Call fn many times; the counts of its arguments and of watch must not move."""
    objs = [*args, *kwargs.values(), *watch]
    call(fn, *args, exc=exc, **kwargs)  # warm-up: lazy bindings, caches
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(TIMES):
        call(fn, *args, exc=exc, **kwargs)
    after = [sys.getrefcount(o) for o in objs]
    assert after == before, [(repr(o)[:60], b, a) for o, b, a in zip(objs, before, after) if a != b]


BITS = [bool(b) for b in np.random.default_rng(1).random(1500) < 0.4]
VALUES = sorted(int(v) for v in np.random.default_rng(2).integers(0, 10**6, size=800))
SYMBOLS = [int(v) for v in np.random.default_rng(3).integers(0, 40, size=800)]


def _instances():
    return {
        "bv": quarn.BitVector(BITS),
        "ef": quarn.EliasFano(VALUES),
        "pef": quarn.PartitionedEliasFano(VALUES, 32),
        "wt": quarn.WaveletTree(SYMBOLS, 40),
        "efl": quarn.EliasFanoLists(VALUES, [0, 300, 300, 800]),
    }


# (instance key or None for a class-level call, callable name, args, kwargs, exception)
def _cases():
    bv_bytes = quarn.BitVector(BITS).to_bytes()
    ef_bytes = quarn.EliasFano(VALUES).to_bytes()
    pef_bytes = quarn.PartitionedEliasFano(VALUES, 32).to_bytes()
    obj = object()
    cases = []
    for name in ("get", "rank", "rank0", "select", "select0"):
        cases += [
            ("bv", name, (big(700),), {}, None),
            ("bv", name, (Index(big(300)),), {}, None),
            ("bv", name, (big(10**6),), {}, None),
            ("bv", name, (), {"i" if name in ("get", "rank", "rank0") else "k": big(600)}, None),
            ("bv", name, (obj,), {}, TypeError),
            ("bv", name, (big(-5),), {}, OverflowError),
            ("bv", name, (big(2**70),), {}, OverflowError),
            ("bv", name, (Raising(),), {}, ZeroDivisionError),
            ("bv", name, (big(1), big(2)), {}, TypeError),
            ("bv", name, (), {"nope": big(1)}, TypeError),
        ]
    cases += [
        ("bv", "__getitem__", (big(700),), {}, None),
        ("bv", "__getitem__", (big(-700),), {}, None),
        ("bv", "__getitem__", (big(10**6),), {}, IndexError),
        ("bv", "__getitem__", (slice(1, 2),), {}, None),
        ("bv", "__getitem__", (slice(1, 2, 0),), {}, ValueError),
        ("bv", "__getitem__", (big(2**64),), {}, OverflowError),
        ("bv", "count_ones", (), {}, None),
        ("bv", "count_ones", (obj,), {}, TypeError),
        ("bv", "to_numpy", (), {}, None),
        ("bv", "to_bytes", (), {}, None),
        ("bv", "__len__", (), {}, None),
        ("bv", "__repr__", (), {}, None),
        ("bv", "__iter__", (), {}, None),
        ("BitVector", "from_bytes", (bv_bytes,), {}, None),
        ("BitVector", "from_bytes", (bv_bytes + b"x",), {}, ValueError),
        ("BitVector", "from_bytes", (bytearray(bv_bytes),), {}, None),
        ("BitVector", "from_bytes", (bytearray(bv_bytes + b"x"),), {}, ValueError),
        ("BitVector", "from_bytes", (np.frombuffer(bv_bytes * 2, np.uint8)[::2],), {}, BufferError),
        ("BitVector", "from_bytes", (ef_bytes,), {}, ValueError),
        ("BitVector", "from_bytes", (), {"data": bv_bytes}, None),
    ]
    for key in ("ef", "pef"):
        cls = "EliasFano" if key == "ef" else "PartitionedEliasFano"
        blob = ef_bytes if key == "ef" else pef_bytes
        cases += [
            (key, "get", (big(700),), {}, None),
            (key, "get", (Index(big(5)),), {}, None),
            (key, "get", (big(800),), {}, IndexError),
            (key, "get", (obj,), {}, TypeError),
            (key, "get", (big(-1),), {}, OverflowError),
            (key, "__getitem__", (big(-3),), {}, None),
            (key, "__getitem__", (big(800),), {}, IndexError),
            (key, "__getitem__", ("1",), {}, TypeError),
            (key, "to_bytes", (), {}, None),
            (key, "len", (), {}, None),
            (key, "__len__", (), {}, None),
            (key, "__repr__", (), {}, None),
            (cls, "from_bytes", (blob,), {}, None),
            (cls, "from_bytes", (blob[:-3],), {}, ValueError),
            (cls, "from_bytes", (memoryview(blob),), {}, None),
            (cls, "from_bytes", (memoryview(blob)[::2],), {}, BufferError),
            (cls, "from_bytes", ("QUAR",), {}, TypeError),
            (cls, "from_bytes", (None,), {}, TypeError),
        ]
    cases += [
        ("ef", "contains", (big(VALUES[400]),), {}, None),
        ("ef", "contains", (big(10**6 + 7),), {}, None),
        ("ef", "contains", (big(2**32),), {}, OverflowError),
        ("ef", "contains", (obj,), {}, TypeError),
        ("ef", "__contains__", (big(VALUES[3]),), {}, None),
        ("ef", "__contains__", (Raising(),), {}, ZeroDivisionError),
        ("ef", "to_numpy", (), {}, None),
        ("wt", "access", (big(500),), {}, None),
        ("wt", "access", (big(10**9),), {}, None),
        ("wt", "access", (obj,), {}, TypeError),
        ("wt", "rank", (big(17), big(400)), {}, None),
        ("wt", "rank", (), {"symbol": big(3), "i": Index(big(800))}, None),
        ("wt", "rank", (big(2**32), big(4)), {}, OverflowError),
        ("wt", "rank", (big(3), obj), {}, TypeError),
        ("wt", "select", (big(17), big(3)), {}, None),
        ("wt", "select", (big(17), big(10**6)), {}, None),
        ("wt", "select", (Raising(), big(3)), {}, ZeroDivisionError),
        ("wt", "__getitem__", (big(-1),), {}, None),
        ("wt", "__getitem__", (big(801),), {}, IndexError),
        ("wt", "__len__", (), {}, None),
        ("wt", "__repr__", (), {}, None),
    ]
    efl_bytes = quarn.EliasFanoLists(VALUES, [0, 300, 300, 800]).to_bytes()
    cases += [
        ("efl", "get", (big(2), big(400)), {}, None),
        ("efl", "get", (big(1), big(0)), {}, IndexError),
        ("efl", "get", (big(0), obj), {}, TypeError),
        ("efl", "__getitem__", (big(-1),), {}, None),
        ("efl", "__getitem__", (big(3),), {}, IndexError),
        ("efl", "lengths", (), {}, None),
        ("efl", "searchsorted", (big(2), big(VALUES[500])), {}, None),
        ("efl", "searchsorted", (big(2), big(2**70), "right"), {}, None),
        ("efl", "searchsorted", (big(2), [big(5), big(VALUES[700])]), {}, None),
        ("efl", "searchsorted", (big(2), np.arange(5000, dtype=np.uint32)), {}, None),
        ("efl", "searchsorted", (big(2), big(5), "middle"), {}, ValueError),
        ("efl", "searchsorted", (big(2), big(5), obj), {}, TypeError),
        ("efl", "searchsorted", (big(2), Raising()), {}, ZeroDivisionError),
        ("efl", "contains", (big(0), big(VALUES[3])), {}, None),
        ("efl", "contains", (big(9), big(3)), {}, IndexError),
        ("efl", "intersect", ([big(0), big(2)],), {}, None),
        ("efl", "union", (np.array([0, 1, 2, 2]),), {}, None),
        ("efl", "union", ([big(0), big(7)],), {}, IndexError),
        ("efl", "intersect", ([big(0), obj],), {}, TypeError),
        ("EliasFanoLists", "from_bytes", (efl_bytes,), {}, None),
        ("EliasFanoLists", "from_bytes", (efl_bytes[:-3],), {}, ValueError),
        ("EliasFanoLists", "from_lists", ([VALUES[:5], [big(7)], []],), {}, None),
        ("EliasFanoLists", "from_lists", ([[big(5), big(3)]],), {}, ValueError),
        ("EliasFanoLists", "from_lists", ([[big(1)], Raising()],), {}, TypeError),
        ("EliasFanoLists", "from_lists", (Seq([[big(1)], [big(2)]], length=ValueError("len")),), {}, None),
    ]
    # Batch queries: small batches run under the lock, large ones without it.
    small = [big(700), Index(big(3)), big(10**9)]
    large = np.arange(5000, dtype=np.uint64) * 7
    for name in ("rank_many", "rank0_many", "get_many", "select_many", "select0_many"):
        cases += [
            ("bv", name, (small,), {}, None),
            ("bv", name, (large,), {}, None),
            ("bv", name, ([big(1), big(-2)],), {}, OverflowError),
            ("bv", name, ([big(1), obj],), {}, TypeError),
            ("bv", name, ([big(1), Raising()],), {}, ZeroDivisionError),
            ("bv", name, (obj,), {}, TypeError),
        ]
    for key in ("ef", "pef"):
        cases += [
            (key, "get_many", ([big(700), big(3)],), {}, None),
            (key, "get_many", (large % 800,), {}, None),
            (key, "get_many", ([big(3), big(800)],), {}, IndexError),
            (key, "get_many", (large,), {}, IndexError),
            (key, "get_many", ([obj],), {}, TypeError),
        ]
    cases += [
        ("wt", "access_many", (small,), {}, None),
        ("wt", "access_many", (large,), {}, None),
        ("wt", "access_many", ("12",), {}, TypeError),
        ("wt", "rank_many", (big(17), small), {}, None),
        ("wt", "rank_many", (big(17), large), {}, None),
        ("wt", "rank_many", (obj, large), {}, TypeError),
        ("wt", "select_many", (big(17), small), {}, None),
        ("wt", "select_many", (big(17), large), {}, None),
        ("wt", "select_many", (Raising(), large), {}, ZeroDivisionError),
        ("wt", "select_many", (big(17), [big(-1)]), {}, OverflowError),
        ("wt", "rank_many", ([big(17), big(3)], [big(1), big(900)]), {}, None),
        ("wt", "rank_many", (large % 300, large), {}, None),
        ("wt", "rank_many", ([big(17), Raising()], [big(1), big(2)]), {}, ZeroDivisionError),
        ("wt", "select_many", ([big(17), big(2**32)], [big(1), big(2)]), {}, OverflowError),
        ("wt", "select_many", ([big(17), big(3)], [big(1), big(2), big(3)]), {}, ValueError),
        ("wt", "range_count", (big(1), big(900), big(3), big(70)), {}, None),
        ("wt", "range_count", (big(1), big(900), big(3), big(-70)), {}, OverflowError),
        ("wt", "quantile", (big(1), big(900), big(5)), {}, None),
        ("wt", "quantile", (big(1), big(2), big(5)), {}, IndexError),
        ("wt", "range_next_value", (big(1), big(900), big(70)), {}, None),
        ("wt", "to_bytes", (), {}, None),
        ("WaveletTree", "from_bytes", (quarn.WaveletTree([3, 1], 4).to_bytes(),), {}, None),
        ("WaveletTree", "from_bytes", (b"QUARWT01",), {}, ValueError),
    ]
    # pickling, copying, __array__ and slices
    wt_bytes = quarn.WaveletTree(SYMBOLS, 40).to_bytes()
    for key in ("bv", "ef", "pef", "wt", "efl"):
        cases += [
            (key, "__reduce__", (), {}, None),
            (key, "__reduce_ex__", (big(5),), {}, None),
            (key, "__reduce_ex__", (obj,), {}, TypeError),
            (key, "__copy__", (), {}, None),
            (key, "__deepcopy__", ({},), {}, None),
        ]
    for key in ("bv", "ef", "pef", "wt"):
        cases += [
            (key, "__array__", (), {}, None),
            (key, "__array__", (np.dtype(np.int64),), {}, None),
            (key, "__array__", (), {"dtype": obj, "copy": True}, TypeError),
            (key, "__array__", (None, False), {}, ValueError),
            (key, "__getitem__", (slice(big(700), None, big(-3)),), {}, None),
            (key, "__getitem__", (slice(None, None, big(0)),), {}, ValueError),
            (key, "__getitem__", (slice(obj, None),), {}, TypeError),
        ]
    cases += [
        ("quarn", "_restore", ("BitVector", bv_bytes), {}, None),
        ("quarn", "_restore", ("WaveletTree", wt_bytes), {}, None),
        ("quarn", "_restore", ("EliasFano", bv_bytes), {}, ValueError),
        ("quarn", "_restore", ("Nope", bv_bytes), {}, ValueError),
        ("quarn", "_restore", (obj, bv_bytes), {}, TypeError),
        ("bv", "__and__", (quarn.BitVector(BITS),), {}, None),
        ("bv", "__xor__", (quarn.BitVector(BITS[:-1]),), {}, ValueError),
        ("bv", "__or__", (obj,), {}, None),  # NotImplemented
        ("bv", "__invert__", (), {}, None),
    ]
    return cases


def _label(case):
    key, name, args, kwargs, exc = case
    return f"{key}.{name}-{len(args)}{'-kw' if kwargs else ''}-{exc.__name__ if exc else 'ok'}"


@pytest.mark.parametrize("case", _cases(), ids=_label)
def test_methods_keep_reference_counts(case):
    key, name, args, kwargs, exc = case
    instances = _instances()
    if key in instances:
        target = instances[key]
        fn = getattr(target, name) if not name.startswith("__") else getattr(type(target), name).__get__(target)
        watch = (target, type(target))
    elif key == "quarn":
        fn = getattr(quarn, name)
        watch = (fn,)
    else:
        target = getattr(quarn, key)
        fn = getattr(target, name)
        watch = (target,)
    assert_stable(fn, *args, exc=exc, watch=watch, **kwargs)


def _bad_len():
    return Seq([big(3), big(1)], length=ValueError("len"))


@pytest.mark.parametrize(
    "build, contents, exc",
    [
        (quarn.BitVector, BITS, None),
        (quarn.BitVector, np.array(BITS), None),
        (quarn.BitVector, np.array(BITS)[::-3], None),
        (quarn.BitVector, [True, big(1)], TypeError),
        (quarn.BitVector, "101", TypeError),
        (quarn.BitVector, None, TypeError),
        (quarn.BitVector, Seq([True, False], length=2**40), None),
        (quarn.BitVector, Seq([True, False], length=2**62), OverflowError),
        (quarn.BitVector, Seq([True, False], length=ValueError("len")), None),
        (quarn.EliasFano, VALUES, None),
        (quarn.EliasFano, np.array(VALUES, dtype=np.uint32), None),
        (quarn.EliasFano, np.array(VALUES, dtype=np.int64), None),
        (quarn.EliasFano, np.array([1, -1], dtype=np.int64), OverflowError),
        (quarn.EliasFano, [big(5), big(3)], ValueError),
        (quarn.EliasFano, [big(5), big(2**40)], OverflowError),
        (quarn.EliasFano, [big(5), 1.5], TypeError),
        (quarn.EliasFano, [big(5), Raising()], ZeroDivisionError),
        (quarn.EliasFano, Seq([big(3), big(4)], length=2**32 - 1), None),
        (quarn.EliasFano, Seq([big(3), big(4)], length=2**62), OverflowError),
        (quarn.PartitionedEliasFano, VALUES, None),
        (quarn.PartitionedEliasFano, [big(9), big(3), big(7)], None),
        (quarn.PartitionedEliasFano, {1, 2}, TypeError),
        (lambda v: quarn.PartitionedEliasFano(v, block_size=Index(big(3))), VALUES, None),
        (lambda v: quarn.PartitionedEliasFano(v, block_size=big(-3)), VALUES, OverflowError),
        (lambda v: quarn.PartitionedEliasFano(v, block_size=object()), VALUES, TypeError),
        (lambda v: quarn.WaveletTree(v, big(40)), SYMBOLS, None),
        (lambda v: quarn.WaveletTree(v, big(2**32 - 1)), SYMBOLS, None),
        (lambda v: quarn.WaveletTree(v, big(40)), _bad_len(), None),
        (lambda v: quarn.WaveletTree(v, big(40)), [big(1), "x"], TypeError),
        (lambda v: quarn.WaveletTree(v, big(-1)), SYMBOLS, OverflowError),
        (lambda v: quarn.WaveletTree(v, sigma=Raising()), SYMBOLS, ZeroDivisionError),
        (lambda v: quarn.EliasFanoLists(v, [big(0), big(800)]), VALUES, None),
        (lambda v: quarn.EliasFanoLists(v, [big(0), big(801)]), VALUES, ValueError),
        (lambda v: quarn.EliasFanoLists(v, [big(0), Raising()]), VALUES, ZeroDivisionError),
        (lambda v: quarn.EliasFanoLists(v, [0, 2]), [big(5), big(3)], ValueError),
    ],
    ids=lambda v: getattr(v, "__name__", None) or type(v).__name__,
)
def test_constructors_keep_reference_counts(build, contents, exc):
    items = list(contents) if isinstance(contents, list) else []
    classes = [quarn.BitVector, quarn.EliasFano, quarn.PartitionedEliasFano, quarn.WaveletTree]
    assert_stable(build, contents, exc=exc, watch=(*items[:5], *classes))


def _count_of_a_local():
    probe = object()
    return sys.getrefcount(probe)


# What getrefcount reports for an object held only by one local name: 2 while
# the call's argument is a strong reference, 1 since CPython 3.14 borrows it.
LOCAL_ONLY = _count_of_a_local()


def test_results_are_new_references():
    inst = _instances()
    bv, ef, pef = inst["bv"], inst["ef"], inst["pef"]
    makers = [bv.to_bytes, bv.to_numpy, ef.to_numpy, ef.to_bytes, pef.to_bytes, lambda: iter(bv),
              lambda: repr(bv), lambda: quarn.BitVector.from_bytes(bv.to_bytes()), lambda: quarn.EliasFano(VALUES),
              lambda: quarn.PartitionedEliasFano.from_bytes(pef.to_bytes()), lambda: quarn.WaveletTree(SYMBOLS, 40),
              lambda: bv.rank0(10**12), lambda: ef.get(799), lambda: bv.select0(700)]
    for make in makers:
        result = make()
        assert sys.getrefcount(result) == LOCAL_ONLY, type(result)
        del result
    arr = bv.to_numpy()
    base = arr.base
    assert sys.getrefcount(base) == LOCAL_ONLY + 1  # arr.base and the name
    del arr
    assert sys.getrefcount(base) == LOCAL_ONLY


def test_iterator_keeps_reference_counts_to_the_end():
    bv = quarn.BitVector(BITS[:300])
    before = sys.getrefcount(bv), sys.getrefcount(quarn.BitVector)
    for _ in range(50):
        it = iter(bv)
        assert sys.getrefcount(it) == LOCAL_ONLY
        assert list(it) == BITS[:300]
        call(next, it, exc=StopIteration)
        del it
    assert (sys.getrefcount(bv), sys.getrefcount(quarn.BitVector)) == before


_UNDER_TOOL = any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("asan", "vgpreload"))


@pytest.mark.skipif(_UNDER_TOOL, reason="a leak checker's own allocator makes resident memory meaningless here; "
                    "it reports leaks itself")
def test_memory_stays_flat_over_many_calls():
    out = run_clean("""
import numpy as np
import quarn

PAGE = __import__("os").sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

rng = np.random.default_rng(5)
bits = rng.random(200_000) < 0.5
values = np.sort(rng.integers(0, 2**32, size=20_000, dtype=np.uint64)).astype(np.uint32)
symbols = rng.integers(0, 1000, size=20_000).astype(np.uint32)
bv_bytes = quarn.BitVector(bits).to_bytes()
ef_bytes = quarn.EliasFano(values).to_bytes()
pef_bytes = quarn.PartitionedEliasFano(values, 64).to_bytes()

class Boom:
    def __index__(self):
        raise ZeroDivisionError

def swallow(fn, *a):
    try:
        fn(*a)
    except (TypeError, ValueError, IndexError, OverflowError, ZeroDivisionError, StopIteration):
        pass

def round_once():
    bv = quarn.BitVector(bits)
    it = iter(bv)
    next(it)
    bv.to_numpy(); bv.to_bytes(); bv.select(1000); bv.select0(1000); bv.rank(99_999)
    quarn.BitVector.from_bytes(bv_bytes)
    swallow(quarn.BitVector.from_bytes, bv_bytes[:-1])
    swallow(quarn.BitVector.from_bytes, bv_bytes + b"!")
    swallow(quarn.BitVector, [True, 1])
    ef = quarn.EliasFano(values)
    ef.to_numpy(); ef.to_bytes(); 5 in ef; ef[-1]
    quarn.EliasFano.from_bytes(ef_bytes)
    swallow(quarn.EliasFano.from_bytes, ef_bytes[:-5])
    swallow(quarn.EliasFano, values[::-1])
    swallow(ef.get, 10**7)
    pef = quarn.PartitionedEliasFano(values, 64)
    pef.to_bytes(); pef[7]
    quarn.PartitionedEliasFano.from_bytes(pef_bytes)
    swallow(quarn.PartitionedEliasFano.from_bytes, pef_bytes[:-5])
    quarn.PartitionedEliasFano(values[:2000][::-1], 3)
    wt = quarn.WaveletTree(symbols, 1000)
    wt.rank(5, 10_000); wt.select(5, 3); wt.access(77)
    quarn.WaveletTree([5, 7], 2**32 - 1)
    swallow(quarn.WaveletTree, symbols, Boom())
    swallow(quarn.WaveletTree, [1, Boom()], 4)

# Each round builds and drops about 1.5 MB of arrays; losing even the
# smallest structure (the 200 000-bit vector, about 31 KB) every round would
# add over 9 MB.
for _ in range(30):
    round_once()
start = rss()
for _ in range(300):
    round_once()
grown = rss() - start
print(grown)
assert grown < 8 * 2**20, f"resident memory grew by {grown} bytes"
""")
    assert int(out) < 8 * 2**20
