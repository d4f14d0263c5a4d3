"""The BitVector byte format: exact bytes, round trips, every decoding error,
encodings whose directory or samples disagree with their bits (refused), and
single-byte corruptions (refused, or still describing a vector exactly)."""

import itertools
import json
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quarn
from hostile import run_clean
from quarn import BitVector

MAGIC = b"QUARBV01"
U64_MAX = 2**64 - 1


def u64(*values):
    return struct.pack(f"<{len(values)}Q", *values)


def u32(*values):
    return struct.pack(f"<{len(values)}I", *values)


def encode(length, storage, select1, select0, *, S=None, A=None, Z=None, magic=MAGIC):
    """An encoding laid out field by field; S, A and Z may lie about the arrays."""
    return (
        magic
        + u64(length, len(storage) if S is None else S)
        + u64(*storage)
        + u64(len(select1) if A is None else A)
        + u32(*select1)
        + u64(len(select0) if Z is None else Z)
        + u32(*select0)
    )


def directory(bits):
    """storage, select1 samples and select0 samples as the documented construction builds them."""
    n = len(bits)
    nblocks = -(-n // 512)
    words = [0] * (8 * nblocks)
    for i, b in enumerate(bits):
        if b:
            words[i >> 6] |= 1 << (i & 63)
    storage, s1, s0 = [], [], []
    ones = t1 = t0 = 0
    for b in range(nblocks):
        while ones >= t1:
            s1.append(b)
            t1 += 512
        while 512 * b - ones >= t0:
            s0.append(b)
            t0 += 512
        data = words[8 * b: 8 * b + 8]
        relative = running = 0
        for j in range(1, 8):
            running += data[j - 1].bit_count()
            relative |= running << (9 * (j - 1))
        storage += [ones, relative, *data]
        ones += sum(w.bit_count() for w in data)
    storage += [ones] + [0] * 9
    while ones >= t1:
        s1.append(nblocks)
        t1 += 512
    while 512 * nblocks - ones >= t0:
        s0.append(nblocks)
        t0 += 512
    return storage, s1, s0


def reference_encoding(bits):
    return encode(len(bits), *directory(bits))


def decode(data):
    """(len, storage, select1, select0) read back from a well-formed encoding."""
    assert data[:8] == MAGIC
    length, s = struct.unpack_from("<QQ", data, 8)
    pos = 24
    storage = list(struct.unpack_from(f"<{s}Q", data, pos))
    pos += 8 * s
    (a,) = struct.unpack_from("<Q", data, pos)
    s1 = list(struct.unpack_from(f"<{a}I", data, pos + 8))
    pos += 8 + 4 * a
    (z,) = struct.unpack_from("<Q", data, pos)
    s0 = list(struct.unpack_from(f"<{z}I", data, pos + 8))
    assert pos + 8 + 4 * z == len(data)
    return length, storage, s1, s0


EXAMPLE_BITS = [True, False, True, True, False, True]
EXAMPLE_BYTES = (
    b"QUARBV01"
    + struct.pack("<QQ", 6, 20)
    + struct.pack("<10Q", 0, sum(4 << (9 * k) for k in range(7)), 0x2D, 0, 0, 0, 0, 0, 0, 0)
    + struct.pack("<10Q", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    + struct.pack("<QI", 1, 0)
    + struct.pack("<QI", 1, 0)
)
EMPTY_BYTES = b"QUARBV01" + struct.pack("<QQ", 0, 10) + bytes(80) + struct.pack("<QIQI", 1, 0, 1, 0)


# ---------------------------------------------------------------- encoding


def test_worked_example_bytes():
    assert len(EXAMPLE_BYTES) == 208 and len(EMPTY_BYTES) == 128
    assert reference_encoding(EXAMPLE_BITS) == EXAMPLE_BYTES  # the test's own model agrees
    assert BitVector(EXAMPLE_BITS).to_bytes() == EXAMPLE_BYTES
    assert BitVector([]).to_bytes() == EMPTY_BYTES
    assert type(BitVector([]).to_bytes()) is bytes


@pytest.mark.parametrize(
    "bits, storage_len, storage_words, select1, select0",
    [
        ([True] * 512, 20, {10: 512}, [0, 1], [0]),
        ([True] * 1024, 30, {10: 512, 20: 1024}, [0, 1, 2], [0]),
        ([True], 20, {0: 0, 1: sum(1 << (9 * k) for k in range(7)), 2: 1, 10: 1}, [0], [0]),
        ([False] * 600, 30, {10: 0, 20: 0}, [0], [0, 1, 2]),
        ([True] * 512 + [False] * 10 + [True], 30, {10: 512, 20: 513}, [0, 1], [0]),
    ],
    ids=["512-ones", "1024-ones", "single-one", "600-zeros", "512-ones-10-zeros-1-one"],
)
def test_directory_and_samples(bits, storage_len, storage_words, select1, select0):
    length, storage, s1, s0 = decode(BitVector(bits).to_bytes())
    assert length == len(bits) and len(storage) == storage_len
    for index, value in storage_words.items():
        assert storage[index] == value, index
    assert (s1, s0) == (select1, select0)


def random_bits(n, density, seed):
    return (np.random.default_rng(seed).random(n) < density).tolist()


FORMAT_CASES = [(n, d) for n in (0, 1, 63, 64, 65, 511, 512, 513, 1023, 1024, 4097, 70_001)
                for d in (0, 0.01, 0.5, 0.99, 1)]


@pytest.mark.parametrize("n, density", FORMAT_CASES, ids=[f"n{n}-d{d}" for n, d in FORMAT_CASES])
def test_to_bytes_matches_the_documented_layout(n, density):
    bits = random_bits(n, density, seed=n + int(density * 1000))
    data = BitVector(bits).to_bytes()
    assert data == reference_encoding(bits)
    _, storage, s1, s0 = decode(data)
    nblocks = -(-n // 512)
    ones = sum(bits)
    assert len(storage) == 10 * (nblocks + 1)
    assert len(s1) == ones // 512 + 1 and len(s0) == (512 * nblocks - ones) // 512 + 1
    assert len(data) == 40 + 8 * len(storage) + 4 * (len(s1) + len(s0))

    again = BitVector.from_bytes(data)
    assert type(again) is BitVector
    assert again.to_bytes() == data
    assert len(again) == n and again.count_ones() == ones and list(again) == bits
    ones_at = [i for i, b in enumerate(bits) if b]
    assert [again.select(k) for k in range(ones)] == ones_at
    assert again.select0(n - ones) is None
    prefix = [0, *itertools.accumulate(bits)]
    assert [again.rank(i) for i in range(0, n + 1, 7)] == prefix[::7]


@given(st.lists(st.tuples(st.booleans(), st.integers(1, 1100)), max_size=6))
def test_to_bytes_property(runs):
    bits = [b for b, k in runs for _ in range(k)]
    data = BitVector(bits).to_bytes()
    assert data == reference_encoding(bits)
    assert BitVector.from_bytes(data).to_bytes() == data


def test_from_bytes_accepts_bytes_subclass_and_any_receiver():
    class Blob(bytes):
        pass

    bv = BitVector.from_bytes(Blob(EXAMPLE_BYTES))
    assert type(bv) is BitVector and list(bv) == EXAMPLE_BITS
    assert list(BitVector([]).from_bytes(EXAMPLE_BYTES)) == EXAMPLE_BITS
    assert list(BitVector.from_bytes(data=EXAMPLE_BYTES)) == EXAMPLE_BITS


def test_loaded_vector_is_independent_of_its_input():
    data = bytearray(EXAMPLE_BYTES)
    bv = BitVector.from_bytes(bytes(data))
    data[:] = bytes(len(data))
    assert list(bv) == EXAMPLE_BITS


# ---------------------------------------------------------------- decoding errors

END = "unexpected end of input"
TEN = [0] * 10


def _error_cases():
    valid = EXAMPLE_BYTES
    body = valid[8:]
    cases = [(MAGIC[:k], END) for k in range(8)]
    cases += [
        (b"QUARBV02" + body, "bad magic for BitVector"),
        (b"quarbv01" + body, "bad magic for BitVector"),
        (b"XXXXXXXX", "bad magic for BitVector"),
        (b"QUARBV0\x00", "bad magic for BitVector"),
        (b"QUAREF01" + body, "bad magic for BitVector"),
        (quarn.EliasFano([1, 2, 3]).to_bytes(), "bad magic for BitVector"),
        (b"QUARPEF1" + bytes(400), "bad magic for BitVector"),
    ]
    cases += [(MAGIC + bytes(k), END) for k in (1, 7, 8, 15)]
    cases += [
        (MAGIC + u64(0, 2**61), "bitvec storage_len (2305843009213693952) too large for input (24 bytes)"),
        (MAGIC + u64(0, 2**61 + 1) + bytes(100),
         "bitvec storage_len (2305843009213693953) too large for input (124 bytes)"),
        (MAGIC + u64(0, 2**63) + bytes(40), "bitvec storage_len (9223372036854775808) too large for input (64 bytes)"),
        (MAGIC + u64(0, U64_MAX), "bitvec storage_len (18446744073709551615) too large for input (24 bytes)"),
        (MAGIC + u64(0, 13) + u64(*[0] * 9), "bitvec storage_len (13) too large for input (96 bytes)"),
        (MAGIC + u64(0, 10) + u64(*[0] * 9), END),
        (MAGIC + u64(0, 12) + u64(*[0] * 9), END),
        (MAGIC + u64(0, 10) + u64(*TEN), END),
        (MAGIC + u64(0, 10) + u64(*TEN) + bytes(7), END),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(2**62), "bitvec select1_len (4611686018427387904) too large for input"),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(2**63) + bytes(64),
         "bitvec select1_len (9223372036854775808) too large for input"),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(U64_MAX), "bitvec select1_len (18446744073709551615) too large for input"),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(29), "bitvec select1_len (29) too large for input"),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(28), END),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(2) + u32(0) + bytes(3), END),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(1) + u32(0), END),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(1) + u32(0) + bytes(7), END),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(1) + u32(0) + u64(2**62),
         "bitvec select0_len (4611686018427387904) too large for input"),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(1) + u32(0) + u64(U64_MAX) + bytes(32),
         "bitvec select0_len (18446744073709551615) too large for input"),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(1) + u32(0) + u64(32), "bitvec select0_len (32) too large for input"),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(1) + u32(0) + u64(31), END),
        (MAGIC + u64(0, 10) + u64(*TEN) + u64(1) + u32(0) + u64(1) + bytes(2), END),
        (valid + b"\x00", "trailing bytes after BitVector"),
        (EMPTY_BYTES + bytes(8), "trailing bytes after BitVector"),
        (encode(0, [], [0], [0]) + b"!", "trailing bytes after BitVector"),
        (encode(0, [], [0], [0]), "bitvec storage too small (need >= 10 words)"),
        (encode(0, [], [], []), "bitvec storage too small (need >= 10 words)"),
        (encode(10**6, [0] * 5, [0], [0]), "bitvec storage too small (need >= 10 words)"),
        (encode(0, [0] * 15, [0], [0]), "bitvec storage len must be multiple of 10"),
        (encode(10**6, [0] * 25, [0], [0]), "bitvec storage len must be multiple of 10"),
        (encode(1, TEN, [0], [0]), "bitvec len (1) exceeds capacity of 0 blocks (0 bits)"),
        (encode(513, [0] * 20, [0], [0]), "bitvec len (513) exceeds capacity of 1 blocks (512 bits)"),
        (encode(U64_MAX, [0] * 30, [0], [0]),
         "bitvec len (18446744073709551615) exceeds capacity of 2 blocks (1024 bits)"),
    ]
    return cases


ERROR_CASES = _error_cases()


def test_from_bytes_errors():
    """Every malformed input raises ValueError with its exact text; run in a
    child so that a crash on one of them fails the test, not the run."""
    payload = json.dumps([data.hex() for data, _ in ERROR_CASES])
    out = run_clean(
        f"""
        import json, sys
        from quarn import BitVector
        for i, hexdata in enumerate(json.loads({payload!r})):
            print(i, end=' ', file=sys.stderr, flush=True)   # the last number names a crashing case
            try:
                BitVector.from_bytes(bytes.fromhex(hexdata))
            except BaseException as exc:
                print(json.dumps([type(exc).__name__, str(exc), len(exc.args)]))
            else:
                print(json.dumps(['accepted', '', 0]))
        """
    )
    results = [json.loads(line) for line in out.splitlines()]
    assert len(results) == len(ERROR_CASES)
    for (data, text), (exc_name, message, nargs) in zip(ERROR_CASES, results):
        assert (exc_name, message, nargs) == ("ValueError", f"invalid encoding: {text}", 1), data[:48]


def test_capacity_boundary_loads():
    bv = BitVector.from_bytes(encode(512, [0] * 20, [0], [0, 1]))
    assert len(bv) == 512 and bv.count_ones() == 0
    # more runs than needed: all zero, counted and sampled as such
    bv = BitVector.from_bytes(encode(0, [0] * 100, [0], list(range(10))))
    assert len(bv) == 0 and list(bv) == [] and bv.select0(0) is None
    bv = BitVector.from_bytes(encode(3, *directory([True, False, True] + [False] * 1533)))
    assert list(bv) == [True, False, True] and bv.count_ones() == 2 and bv.rank0(3) == 1


# ---------------------------------------------------------------- parts that disagree with the bits

def _hostile_encodings():
    rng = np.random.default_rng(2024)
    cases = {}
    bits = (rng.random(5000) < 0.5).tolist()
    storage, s1, s0 = directory(bits)
    n = len(bits)

    lying = list(storage)
    for b in range(0, len(lying), 10):
        lying[b] = int(rng.integers(0, 2**63)) * 2
        lying[b + 1] = int(rng.integers(0, 2**63))
    cases["random-counts"] = encode(n, lying, s1, s0)
    saturated = [U64_MAX if i % 10 in (0, 1) else w for i, w in enumerate(storage)]
    cases["saturated-counts"] = encode(n, saturated, s1, s0)
    huge_total = list(storage)
    huge_total[-10] = U64_MAX
    cases["huge-total"] = encode(n, huge_total, s1, s0)
    zero_counts = [0 if i % 10 in (0, 1) else w for i, w in enumerate(storage)]
    cases["zero-counts"] = encode(n, zero_counts, s1, s0)
    cases["no-samples"] = encode(n, storage, [], [])
    cases["samples-past-runs"] = encode(n, storage, [2**32 - 1] * len(s1), [len(storage) // 10 + 5] * len(s0))
    cases["decreasing-samples"] = encode(n, storage, [9, 0, 3], [7, 1])
    cases["many-samples"] = encode(n, storage, rng.integers(0, 2**32, 1000).tolist(), rng.integers(0, 12, 999).tolist())
    # bits beyond len set, counts consistent with all the data words
    cases["bits-beyond-len"] = encode(1, *directory([True] * 512))
    cases["bits-beyond-len-1000"] = encode(1000, *directory([True] * 1024))
    cases["all-ones-words"] = encode(1024, [U64_MAX] * 30, [0], [0])
    cases["empty-with-garbage"] = encode(0, [U64_MAX] * 10, [0], [0])
    cases["empty-with-extra-runs"] = encode(0, rng.integers(0, 2**63, 100).tolist(), [3], [4])
    example = bytearray(EXAMPLE_BYTES)
    example[24] = 16  # the count before block 0 says 16
    cases["example-count-16"] = bytes(example)
    for seed in range(12):
        r = np.random.default_rng(seed)
        runs = int(r.integers(1, 8))
        words = [int(x) for x in r.integers(0, 2**64, 10 * runs, dtype=np.uint64)]
        length = int(r.integers(0, 512 * (runs - 1) + 1))
        a, z = int(r.integers(0, 5)), int(r.integers(0, 5))
        cases[f"garbage-{seed}"] = encode(length, words, r.integers(0, 2**32, a).tolist(),
                                          r.integers(0, runs + 2, z).tolist())
    return cases


HOSTILE = _hostile_encodings()
REFUSED_AS = {
    "random-counts": "bitvec count before block 0 does not match the bits",
    "saturated-counts": "bitvec count before block 0 does not match the bits",
    "huge-total": "bitvec count before block 10 does not match the bits",
    "zero-counts": "bitvec in-block counts of block 0 do not match the bits",
    "no-samples": "bitvec select1 samples do not match the bits",
    "samples-past-runs": "bitvec select1 samples do not match the bits",
    "decreasing-samples": "bitvec select1 samples do not match the bits",
    "many-samples": "bitvec select1 samples do not match the bits",
    "bits-beyond-len": "bitvec bits set at or beyond len",
    "bits-beyond-len-1000": "bitvec bits set at or beyond len",
    "all-ones-words": "bitvec count before block 0 does not match the bits",
    "empty-with-garbage": "bitvec count before block 0 does not match the bits",
    "example-count-16": "bitvec count before block 0 does not match the bits",
}


def test_encodings_that_disagree_with_their_bits_are_refused():
    """Counts, fields, samples or bits past len that differ from what the
    constructor derives from the data words: ValueError, never a vector."""
    payload = json.dumps([[name, data.hex()] for name, data in HOSTILE.items()])
    out = run_clean(
        f"""
        import json, sys
        from quarn import BitVector
        for name, hexdata in json.loads({payload!r}):
            print(name, file=sys.stderr, flush=True)
            try:
                BitVector.from_bytes(bytes.fromhex(hexdata))
            except ValueError as exc:
                print(json.dumps([name, str(exc)]))
            else:
                print(json.dumps([name, 'accepted']))
        """
    )
    got = dict(json.loads(line) for line in out.splitlines())
    assert got.keys() == HOSTILE.keys()
    for name, message in got.items():
        assert message.startswith("invalid encoding: bitvec "), (name, message)
        if name in REFUSED_AS:
            assert message == "invalid encoding: " + REFUSED_AS[name], name


_SWEEP = """
import json, sys
from quarn import BitVector

def check(bv, where):
    n, ones = len(bv), bv.count_ones()
    assert 0 <= ones <= n, where
    bits = bv.to_numpy().tolist()
    assert bits == list(bv) and sum(bits) == ones, where
    seen = 0
    for i in range(n + 1):
        assert bv.rank(i) == seen and bv.rank0(i) == i - seen, (where, i)
        if i < n and bits[i]:
            assert bv.select(seen) == i, (where, i)
            seen += 1
        elif i < n:
            assert bv.select0(i - seen) == i, (where, i)
    assert bv.rank(2**64 - 1) == ones and bv.select(ones) is None and bv.select0(n - ones) is None, where

accepted = set()
for hexdata in json.loads(CASES):
    good = bytes.fromhex(hexdata)
    check(BitVector.from_bytes(good), 'valid')
    for at in range(len(good)):
        data = bytearray(good)
        for value in range(256):
            data[at] = value
            if value == good[at]:
                continue
            try:
                bv = BitVector.from_bytes(bytes(data))
            except ValueError as exc:
                assert str(exc).startswith('invalid encoding: '), exc
                continue
            accepted.add(at)
            check(bv, (at, value))
print(sorted(accepted))
"""


def test_every_single_byte_corruption_is_refused_or_consistent():
    """Every value of every byte of small valid encodings (~290,000 inputs):
    what is still accepted describes some vector exactly (counts, ranks,
    selects all agree with its bits)."""
    rng = np.random.default_rng(20)
    vectors = [EXAMPLE_BITS, [], (rng.random(700) < 0.3).tolist(), [True] * 513]
    payload = json.dumps([reference_encoding(bits).hex() for bits in vectors])
    accepted_at = json.loads(run_clean(_SWEEP.replace("CASES", repr(payload))))
    # Only a new len over zero bits, or data bytes whose new bits keep every
    # count (the same popcount, nothing past len), describe a vector.
    data_bytes = {at for at in range(24, 24 + 8 * 30) if (at - 24) // 8 % 10 >= 2}
    assert accepted_at and set(accepted_at) <= set(range(8, 16)) | data_bytes


_PROBE = """
import json, random, sys
import numpy as np
from quarn import BitVector

U64_MAX = 2**64 - 1
rng = random.Random(5)
for name, hexdata in json.loads(CASES):
    print(name, file=sys.stderr, flush=True)   # the last name shown is the one that crashed
    data = bytes.fromhex(hexdata)
    bv = BitVector.from_bytes(data)
    assert bv.to_bytes() == data, name         # a plain dump: the four fields come back as stored
    n = len(bv)
    ones = bv.count_ones()
    assert 0 <= ones <= n and repr(bv) == f'BitVector(len={n}, ones={ones})'
    bits = list(bv)
    assert len(bits) == n and bits == [bv.get(i) for i in range(n)] and sum(bits) == ones
    assert bv.to_numpy().tolist() == bits
    prefix = np.concatenate([[0], np.cumsum(bits, dtype=np.int64)]).tolist()
    positions = {0, 1, 2, 63, 64, 65, 511, 512, 513, 1023, 1024, 1025, 2**32, 2**63 - 1, 2**63, U64_MAX}
    positions |= {p for p in (n - 1, n, n + 1, n + 511, n + 512) if p >= 0}
    positions |= set(range(0, n, max(1, n // 1500)))
    positions |= {rng.randrange(2**64) for _ in range(50)}
    for i in sorted(positions):
        assert bv.rank(i) == prefix[min(i, n)] and bv.rank0(i) == i - prefix[min(i, n)]
        assert bv.get(i) is (bits[i] if i < n else False)
    ones_at = [i for i, b in enumerate(bits) if b]
    zeros_at = [i for i, b in enumerate(bits) if not b]
    for k in range(0, max(len(ones_at), len(zeros_at)) + 2):
        assert bv.select(k) == (ones_at[k] if k < len(ones_at) else None), (name, k)
        assert bv.select0(k) == (zeros_at[k] if k < len(zeros_at) else None), (name, k)
print('ok')
"""


def test_extra_runs_are_accepted_and_answer_like_the_bits():
    rng = np.random.default_rng(7)
    cases = {}
    for n, runs in ((0, 3), (5, 4), (700, 5), (1024, 6)):
        bits = (rng.random(n) < 0.4).tolist()
        cases[f"{n}-bits-in-{runs}-runs"] = encode(n, *directory(bits + [False] * (512 * (runs - 1) - n)))
    payload = json.dumps([[name, data.hex()] for name, data in cases.items()])
    assert run_clean(_PROBE.replace("CASES", repr(payload))) == "ok\n"
