"""Attacks from plain Python: tiny encodings that claim huge sizes, instances
whose value was never built, inputs past the length limits, interrupts from
__len__ and during long scans, and reversed(). Each runs in a child
interpreter (a crash, a hang or a runaway allocation fails the test there),
under an address-space limit where memory is the risk."""

import os
import struct

import pytest

from hostile import run_clean

UNDER_TOOL = any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("asan", "vgpreload"))
needs_rlimit = pytest.mark.skipif(UNDER_TOOL, reason="sanitizers and valgrind reserve address space of their own")

# 2 GiB of address space beyond what the interpreter, NumPy and quarn hold
# once imported (thread pools reserve address space in proportion to cores).
LIMIT_MEMORY = r'''
import os, resource
import numpy, quarn
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (2 << 30), mapped + (2 << 30)))
'''

# A valid QUARBV01 encoding of `ones` set bits (then len - ones zeros), built
# with NumPy the way the constructor lays it out; `count_of_block` overrides
# the count before one block.
BIT_VECTOR_BYTES = r'''
import struct
import numpy as np

def bit_vector_bytes(length, ones, count_of_block=None):
    nblocks = -(-length // 512)
    words = np.zeros(8 * nblocks, np.uint64)
    words[: ones // 64] = np.uint64(2**64 - 1)
    if ones % 64:
        words[ones // 64] = np.uint64((1 << (ones % 64)) - 1)
    data = words.reshape(nblocks, 8)
    pop = np.array([bin(w).count("1") for w in range(256)], np.uint64)
    per_word = pop[data.view(np.uint8).reshape(nblocks, 8, 8)].sum(axis=2, dtype=np.uint64)
    runs = np.zeros((nblocks + 1, 10), np.uint64)
    per_block = per_word.sum(axis=1, dtype=np.uint64)
    runs[1:, 0] = np.cumsum(per_block, dtype=np.uint64)
    inside = np.cumsum(per_word, axis=1, dtype=np.uint64)[:, :7]
    runs[:-1, 1] = (inside << (np.arange(7, dtype=np.uint64) * np.uint64(9))).sum(axis=1, dtype=np.uint64)
    runs[:-1, 2:] = data
    before = runs[:, 0].astype(np.int64)
    blocks = np.arange(nblocks + 1, dtype=np.int64)
    s1 = np.searchsorted(before, np.arange(0, before[-1] + 1, 512), side="left").astype(np.uint32)
    zeros = 512 * blocks - before
    s0 = np.searchsorted(zeros, np.arange(0, zeros[-1] + 1, 512), side="left").astype(np.uint32)
    if count_of_block is not None:
        runs[count_of_block[0], 0] = np.uint64(count_of_block[1])
    return (b"QUARBV01" + struct.pack("<QQ", length, runs.size) + runs.tobytes()
            + struct.pack("<Q", s1.size) + s1.tobytes() + struct.pack("<Q", s0.size) + s0.tobytes())

def elias_fano_bytes(n, upper, l=0, universe=2**32 - 1):
    return b"QUAREF01" + struct.pack("<IIQQQ", universe, l, n, 0, len(upper)) + upper

def partitioned_bytes(n, block_size, block):
    return (b"QUARPEF1" + struct.pack("<IIQQ", 2**32 - 1, block_size, n, 1) + struct.pack("<I", 0)
            + struct.pack("<Q", len(block)) + block)
'''


def test_bit_vector_bytes_helper_matches_the_constructor():
    run_clean(BIT_VECTOR_BYTES + r'''
import quarn
for length, ones in [(1, 0), (1, 1), (513, 513), (2000, 1500), (4096, 700)]:
    assert bit_vector_bytes(length, ones) == quarn.BitVector([i < ones for i in range(length)]).to_bytes()
''')


# ---------------------------------------------------------------- tiny encodings, huge claims


@needs_rlimit
def test_a_claimed_huge_count_is_refused_under_a_memory_limit():
    run_clean(LIMIT_MEMORY + BIT_VECTOR_BYTES + r'''
import quarn
upper = bit_vector_bytes(13, 5, count_of_block=(1, 2**62))  # the sentinel claims 2^62 ones
for cls, data in ((quarn.EliasFano, elias_fano_bytes(2**40, upper)),
                  (quarn.PartitionedEliasFano,
                   partitioned_bytes(2**32 - 1, 2**32 - 1, elias_fano_bytes(2**32 - 1, upper)))):
    assert len(data) < 300
    try:
        cls.from_bytes(data)
    except ValueError as exc:
        assert str(exc) == "invalid encoding: bitvec count before block 1 does not match the bits", exc
    else:
        raise AssertionError("accepted")
''', timeout=60)


@needs_rlimit
def test_a_claimed_huge_n_over_true_counts_ends_at_the_first_missing_value():
    """n = 2^40 over an upper of five ones: len() keeps the claim (the readers
    stay lenient about n), but every call stops where the input ends."""
    run_clean(LIMIT_MEMORY + BIT_VECTOR_BYTES + r'''
import quarn
upper = bit_vector_bytes(13, 5)
ef = quarn.EliasFano.from_bytes(elias_fano_bytes(2**40, upper))
assert len(ef) == 2**40 and ef[4] == 0
for call in (ef.to_numpy, lambda: 7 in ef, lambda: ef.contains(7), lambda: ef[5], lambda: ef.get_many([0, 5])):
    try:
        call()
    except IndexError as exc:
        assert str(exc) == "invalid selection: rank 5 not found", exc
    else:
        raise AssertionError(call)
assert [v for v in ef] == [0] * 5  # iteration ends at the first failing index
pef = quarn.PartitionedEliasFano.from_bytes(partitioned_bytes(2**32 - 1, 2**32 - 1, elias_fano_bytes(2**32 - 1, upper)))
assert len(pef) == 2**32 - 1
assert (7 in pef) is False and [v for v in pef] == [0] * 5
''', timeout=60)


# ---------------------------------------------------------------- instances never built

UNBUILT = r'''
import gc, sys
import numpy as np
import quarn

CALLS = {
    "len": lambda x: len(x), "item": lambda x: x[0], "repr": repr, "sizeof": lambda x: x.__sizeof__(),
    "in": lambda x: 1 in x, "iter": lambda x: next(iter(x)), "reversed": lambda x: next(reversed(x)),
}
SORTED = {"searchsorted": (1,), "contains_many": ([1],), "get_range": (0, 1)}
METHODS = {
    quarn.BitVector: {"rank": (1,), "rank0": (1,), "select": (0,), "select0": (0,), "get": (0,), "count_ones": (),
                      "to_numpy": (), "to_bytes": (), "rank_many": ([1],), "rank0_many": ([1],),
                      "select_many": ([0],), "select0_many": ([0],), "get_many": ([0],)},
    quarn.EliasFano: {"get": (0,), "contains": (1,), "to_numpy": (), "to_bytes": (), "len": (), "get_many": ([0],),
                      **SORTED},
    quarn.PartitionedEliasFano: {"get": (0,), "contains": (1,), "to_numpy": (), "to_bytes": (), "len": (),
                                 "get_many": ([0],), **SORTED},
    quarn.WaveletTree: {"rank": (1, 1), "select": (1, 0), "access": (0,), "access_many": ([0],),
                        "rank_many": (1, [0]), "select_many": (1, [0]), "range_count": (0, 1, 0, 1),
                        "quantile": (0, 1, 0), "range_next_value": (0, 1, 0), "to_bytes": ()},
    quarn.EliasFanoLists: {"get": (0, 0), "lengths": (), "searchsorted": (0, 1), "contains": (0, 1),
                           "intersect": ([0],), "union": ([0],), "to_bytes": (), "len": ()},
}
ARGS = {quarn.BitVector: ([True],), quarn.EliasFano: ([1],), quarn.PartitionedEliasFano: ([1],),
        quarn.WaveletTree: ([1], 2), quarn.EliasFanoLists: ([1], [0, 1])}
# The iterator classes too (not instantiable, until __new__ is replaced).
# A debug interpreter asserts that such a class never gets a __new__
# (_PyType_CheckConsistency), so there this part cannot run.
for it in () if hasattr(sys, "gettotalrefcount") else (iter(quarn.BitVector([True])), reversed(quarn.EliasFano([1]))):
    T = type(it)
    T.__new__ = staticmethod(lambda c: object.__new__(c))
    x = T()
    try:
        next(x)
    except TypeError as exc:
        assert str(exc) == f"{T.__name__} object is not initialized", exc
    else:
        raise AssertionError(T)
    del x
    gc.collect()
for cls, methods in METHODS.items():
    cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
    x = cls(*ARGS[cls])
    text = f"{cls.__name__} object is not initialized"
    for name, args in methods.items():
        try:
            getattr(x, name)(*args)
        except TypeError as exc:
            assert str(exc) == text, (cls, name, exc)
        else:
            raise AssertionError((cls, name))
    for name, call in CALLS.items():
        try:
            call(x)
        except TypeError as exc:
            # `in` over an iterable reports through the interpreter's own text
            assert str(exc) == text or name == "in", (cls, name, exc)
        else:
            raise AssertionError((cls, name))
    # As set operands: a structure, or a list of one named by (lists, t).
    operand = {quarn.EliasFano: x, quarn.PartitionedEliasFano: x, quarn.EliasFanoLists: (x, 0)}.get(cls)
    if operand is not None:
        for op in (quarn.intersect, quarn.union, quarn.intersect_count, quarn.union_count):
            try:
                op(operand)
            except TypeError as exc:
                assert str(exc) == text, (cls, op, exc)
            else:
                raise AssertionError((cls, op))
    del x
    gc.collect()
print("ok")
'''


def test_instances_never_built_raise_and_deallocate_cleanly():
    assert run_clean(UNBUILT) == "ok\n"


# ---------------------------------------------------------------- limits before memory


@needs_rlimit
@pytest.mark.parametrize("build", ["EliasFano", "PartitionedEliasFano"])
def test_sequence_limit_is_checked_before_copying(build):
    run_clean(LIMIT_MEMORY + rf'''
import numpy as np
import quarn
def stride_zero(dtype):
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(2**32,), strides=(0,))
for contents in (stride_zero(np.uint32), stride_zero(np.int64), range(2**32), range(2**40)):
    try:
        quarn.{build}(contents)
    except OverflowError as exc:
        assert str(exc) == f"a sequence holds at most 4294967295 values, got {{len(contents)}}", exc
    else:
        raise AssertionError(contents)
''', timeout=60)


@needs_rlimit
def test_bit_limit_is_checked_before_reading_a_sequence():
    run_clean(LIMIT_MEMORY + r'''
import quarn
try:
    quarn.BitVector(range(512 * (2**32 - 1) + 1))
except OverflowError as exc:
    assert str(exc) == "a BitVector holds at most 2199023255040 bits, got 2199023255041", exc
else:
    raise AssertionError
''', timeout=60)


# ---------------------------------------------------------------- interrupts

LEN_RAISES = r'''
import quarn

class Seq:
    def __init__(self, exc):
        self.exc = exc
    def __len__(self):
        raise self.exc
    def __getitem__(self, i):
        if i < 3:
            return i % 2 == 0 if BITS else i
        raise IndexError

bv, ef = quarn.BitVector([True, False, True]), quarn.EliasFano([1, 2, 3])
pef, wt = quarn.PartitionedEliasFano([1, 2, 3]), quarn.WaveletTree([1, 2, 3], 4)
calls = {
    "BitVector": (True, quarn.BitVector), "EliasFano": (False, quarn.EliasFano),
    "PartitionedEliasFano": (False, quarn.PartitionedEliasFano), "WaveletTree": (False, lambda s: quarn.WaveletTree(s, 4)),
    "rank_many": (False, bv.rank_many), "get_many": (False, ef.get_many), "pef.get_many": (False, pef.get_many),
    "access_many": (False, wt.access_many), "wt.rank_many": (False, lambda s: wt.rank_many(1, s)),
}
for name, (BITS, call) in calls.items():
    for exc in (KeyboardInterrupt("len"), SystemExit(3), MemoryError("len"), GeneratorExit()):
        try:
            call(Seq(exc))
        except BaseException as got:
            assert got is exc, (name, got)
        else:
            raise AssertionError((name, exc))
    # an ordinary exception from __len__ only means "no length hint"
    assert len(call(Seq(ValueError("len")))) == 3, name
print("ok")
'''


def test_interrupts_from_len_propagate():
    assert run_clean(LEN_RAISES) == "ok\n"


# A large all-ones upper (2^20 blocks, 5.4e8 values of 0) read back as the
# structures whose scans would each run for many seconds; SIGALRM with the
# default SIGINT handler plays Ctrl-C a fixed time after each scan starts.
LONG_SCANS = BIT_VECTOR_BYTES + r'''
import signal, sys, time
import quarn

BLOCKS = 2**20
N = 512 * BLOCKS
upper = bit_vector_bytes(N, N)
bv = quarn.BitVector.from_bytes(upper)
ef = quarn.EliasFano.from_bytes(elias_fano_bytes(N, upper))
pef = quarn.PartitionedEliasFano.from_bytes(partitioned_bytes(N, 2**32 - 1, elias_fano_bytes(N, upper)))
del upper
signal.signal(signal.SIGALRM, signal.default_int_handler)
scans = {
    "7 in ef": lambda: 7 in ef,
    "ef.contains": lambda: ef.contains(7),
    "7 in pef": lambda: 7 in pef,
    "all(bv)": lambda: all(bv),
    "all(reversed(bv))": lambda: all(reversed(bv)),
    "sum(reversed(ef))": lambda: sum(reversed(ef)),
    "sum(pef)": lambda: sum(pef),
    "WaveletTree(range)": lambda: quarn.WaveletTree(range(10**10), 4),
}
for name, scan in scans.items():
    start = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        scan()
    except KeyboardInterrupt:
        print(name, round(time.monotonic() - start, 2), flush=True)
    else:
        raise AssertionError(f"{name} finished")
'''


@pytest.mark.skipif(UNDER_TOOL, reason="slow under sanitizers and valgrind")
def test_long_scans_stop_at_ctrl_c():
    """Each scan would take from seconds to minutes; Ctrl-C must stop it
    soon after it arrives (generous bound: the machine may be loaded)."""
    out = run_clean(LONG_SCANS, timeout=300)
    times = dict(line.rsplit(" ", 1) for line in out.splitlines())
    assert len(times) == 8
    for name, seconds in times.items():
        assert float(seconds) < 2.0, (name, seconds)


# ---------------------------------------------------------------- reversed()


def test_reversed_yields_the_items_backwards():
    run_clean(r'''
import numpy as np
import quarn
rng = np.random.default_rng(6)
bits = (rng.random(1500) < 0.4).tolist()
values = np.sort(rng.integers(0, 10**6, 1300)).tolist()
symbols = rng.integers(0, 9, 700).tolist()
for x, items in [(quarn.BitVector(bits), bits), (quarn.EliasFano(values), values),
                 (quarn.PartitionedEliasFano(values, block_size=7), values),
                 (quarn.WaveletTree(symbols, 9), symbols), (quarn.BitVector([]), []), (quarn.EliasFano([]), [])]:
    it = reversed(x)
    assert type(it).__name__ == "ReversedIter" and iter(it) is it
    del x  # the iterator keeps its structure alive
    assert list(it) == items[::-1] and list(it) == []
''')


@needs_rlimit
def test_running_out_of_memory_in_a_batch_without_the_lock_raises_memory_error():
    # The union of four lists is computed without the interpreter lock; its
    # answer does not fit the address space left, so the core's allocation
    # fails there and must come back as MemoryError with the lock held.
    out = run_clean(
        """
        import os, resource
        import numpy as np, quarn
        lists = quarn.EliasFanoLists.from_lists([np.arange(0, 2 * 10**7, 2), np.arange(1, 2 * 10**7, 2)])
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (16 << 20), mapped + (16 << 20)))
        try:
            lists.union([0, 1, 0, 1])
        except MemoryError:
            print("MemoryError")
        """
    )
    assert out == "MemoryError\n"
