"""Damaged BitVector encodings of a few hundred blocks: the reader refuses
each with the message of the first thing that differs, wherever it lies
relative to the blocks the check takes together (64 at a time) and to the
tail block that reaches len. Expected outcomes come from a plain reading of
the documented rules (reference_outcome), for a table of targeted cases and
for seeded random damage; the same files read as archive entries, mapped with
check=True, are refused with the same text."""

import struct

import numpy as np
import pytest

import quarn

BLOCKS = 200  # whole blocks below len; block 200 reaches len, 201 is the sentinel
LENGTH = 512 * BLOCKS + 300
STORAGE_AT = 24  # the first storage word of an encoding


def words_of(data):
    length, s = struct.unpack_from("<QQ", data, 8)
    storage = list(struct.unpack_from(f"<{s}Q", data, STORAGE_AT))
    at = STORAGE_AT + 8 * s
    (a,) = struct.unpack_from("<Q", data, at)
    select1 = list(struct.unpack_from(f"<{a}I", data, at + 8))
    at += 8 + 4 * a
    (z,) = struct.unpack_from("<Q", data, at)
    select0 = list(struct.unpack_from(f"<{z}I", data, at + 8))
    return length, storage, select1, select0


def reference_outcome(data):
    """The first difference between the encoding's parts and what its data
    words make, in the reader's order: per run the count, the sentinel, the
    fields; then bits at or past len, the select1 samples, the select0 ones.
    None when there is none. (Encodings with well-formed fixed fields only.)"""
    length, storage, select1, select0 = words_of(data)
    nblocks = len(storage) // 10 - 1
    ones, want1, want0 = 0, [], []
    beyond = False
    for b in range(nblocks + 1):
        run = storage[10 * b : 10 * b + 10]
        if run[0] != ones:
            return f"bitvec count before block {b} does not match the bits"
        while ones >= 512 * len(want1):
            want1.append(b)
        while 512 * b - ones >= 512 * len(want0):
            want0.append(b)
        counts = [w.bit_count() for w in run[2:]]
        if b == nblocks and (run[1] or sum(counts)):
            return "bitvec sentinel run has nonzero words"
        if run[1] != sum(sum(counts[:j]) << 9 * (j - 1) for j in range(1, 8)):
            return f"bitvec in-block counts of block {b} do not match the bits"
        for j, w in enumerate(run[2:]):
            lo = 512 * b + 64 * j
            beyond |= (w if lo >= length else w >> (length - lo) if lo + 64 > length else 0) != 0
        ones += sum(counts)
    if beyond:
        return "bitvec bits set at or beyond len"
    if select1 != want1:
        return "bitvec select1 samples do not match the bits"
    if select0 != want0:
        return "bitvec select0 samples do not match the bits"
    return None


def outcome(data):
    try:
        quarn.BitVector.from_bytes(data)
    except ValueError as exc:
        text = str(exc)
        assert text.startswith("invalid encoding: "), text
        return text[len("invalid encoding: ") :]
    return None


def encoding(density, seed, length=LENGTH):
    rng = np.random.default_rng(seed)
    return quarn.BitVector(rng.random(length) < density).to_bytes()


def add_to_word(data, word, delta=0, xor=0):
    out = bytearray(data)
    at = STORAGE_AT + 8 * word
    (w,) = struct.unpack_from("<Q", out, at)
    struct.pack_into("<Q", out, at, ((w + delta) ^ xor) % 2**64)
    return bytes(out)


def add_to_sample(data, kind, j, delta):
    length, storage, select1, select0 = words_of(data)
    at = STORAGE_AT + 8 * len(storage) + 8
    if kind == 0:
        at += 4 * len(select1) + 8
    out = bytearray(data)
    (v,) = struct.unpack_from("<I", out, at + 4 * j)
    struct.pack_into("<I", out, at + 4 * j, (v + delta) % 2**32)
    return bytes(out)


def with_len(data, length):
    return data[:8] + struct.pack("<Q", length) + data[16:]


def cases():
    """(name, damaged encoding, expected message or None)."""
    good = encoding(0.5, 1)
    nsamples1 = len(words_of(good)[2])
    out = [("valid", good, None)]
    for b in (0, 1, 63, 64, 65, 127, 128, 129, 199, 200, 201):
        out.append((f"count of block {b} + 1", add_to_word(good, 10 * b, delta=1),
                    f"bitvec count before block {b} does not match the bits"))
    for b in (0, 63, 64, 65, 128, 199, 200):
        out.append((f"field of block {b}", add_to_word(good, 10 * b + 1, xor=1 << 9),
                    f"bitvec in-block counts of block {b} do not match the bits"))
    out.append(("sentinel field", add_to_word(good, 10 * 201 + 1, xor=1), "bitvec sentinel run has nonzero words"))
    out.append(("sentinel data", add_to_word(good, 10 * 201 + 9, xor=1 << 40), "bitvec sentinel run has nonzero words"))
    for b, j in ((0, 0), (63, 7), (64, 0), (64, 7), (127, 3), (128, 6), (199, 7), (200, 0)):
        # A flip in word j < 7 changes the block's fields, in word 7 only the next count.
        want = (f"bitvec in-block counts of block {b} do not match the bits" if j < 7
                else f"bitvec count before block {b + 1} does not match the bits")
        out.append((f"bit flip in block {b} word {j}", add_to_word(good, 10 * b + 2 + j, xor=1 << 17), want))
    for j in sorted({0, 1, 63, 64, 65, nsamples1 - 1}):
        for delta in (1, -1):
            out.append((f"select1 sample {j} {delta:+}", add_to_sample(good, 1, j, delta),
                        "bitvec select1 samples do not match the bits"))
            out.append((f"select0 sample {j} {delta:+}", add_to_sample(good, 0, j, delta),
                        "bitvec select0 samples do not match the bits"))
    full = encoding(0.5, 2, length=512 * (BLOCKS + 1))
    for length in (LENGTH, 512 * BLOCKS, 512 * 64, 512 * 64 + 1, 512 * 63 + 511):
        out.append((f"set bits past len {length}", with_len(full, length), "bitvec bits set at or beyond len"))
    # Counts and samples both wrong: the count, met first, is named.
    both = add_to_sample(add_to_word(good, 10 * 100, delta=1), 1, 3, 1)
    out.append(("count and sample", both, "bitvec count before block 100 does not match the bits"))
    # A word rewritten with the same popcount changes no count: accepted.
    same = add_to_word(good, 10 * 64 + 2, xor=0b11 << 30)
    (w,) = struct.unpack_from("<Q", good, STORAGE_AT + 8 * (10 * 64 + 2))
    out.append(("same popcount", same, None if (w >> 30 & 3) in (1, 2) else "bitvec in-block counts of block 64 do not match the bits"))
    for density in (0.004, 0.996):  # exact select indexes of ones, then of zeros
        sparse = encoding(density, 3)
        out.append((f"density {density}", sparse, None))
        out.append((f"density {density}, count of block 64", add_to_word(sparse, 10 * 64, delta=-1),
                    "bitvec count before block 64 does not match the bits"))
    return out


CASES = cases()


@pytest.mark.parametrize("name, data, want", CASES, ids=[c[0] for c in CASES])
def test_each_damage_is_refused_with_the_first_difference(name, data, want):
    assert reference_outcome(data) == want, name  # the table states the rules
    assert outcome(data) == want


def test_seeded_random_damage_is_refused_as_the_rules_say():
    good = encoding(0.3, 4)
    length, storage, select1, select0 = words_of(good)
    end = STORAGE_AT + 8 * len(storage) + 8 + 4 * len(select1) + 8 + 4 * len(select0)
    rng = np.random.default_rng(30)
    seen = set()
    for _ in range(300):
        data = bytearray(good)
        for _ in range(int(rng.integers(1, 4))):
            # Storage and samples, never the fixed fields or the array lengths.
            at = int(rng.integers(STORAGE_AT, end - 8))
            if STORAGE_AT + 8 * len(storage) <= at < STORAGE_AT + 8 * len(storage) + 8:
                continue
            if 0 <= at - (STORAGE_AT + 8 * len(storage) + 8 + 4 * len(select1)) < 8:
                continue
            data[at] ^= 1 << int(rng.integers(0, 8))
        want = reference_outcome(bytes(data))
        assert outcome(bytes(data)) == want
        seen.add(want.split(" block")[0] if want else want)
    assert len(seen) >= 4, seen  # counts, fields, samples and acceptance all met


@pytest.mark.parametrize("name, data, want", [c for c in CASES if c[2]][::4], ids=[c[0] for c in CASES if c[2]][::4])
def test_archive_entries_are_refused_with_the_same_text(tmp_path, name, data, want):
    path = tmp_path / "one.quarn"
    quarn.save(path, v=quarn.BitVector.from_bytes(CASES[0][1]))
    blob = path.read_bytes()
    at = blob.index(CASES[0][1])
    path.write_bytes(blob[:at] + data + blob[at + len(data) :])
    for mmap_mode in (None, "r"):
        with pytest.raises(ValueError) as exc:  # a copying load reads at once, a mapped one at first use
            quarn.load(path, mmap_mode=mmap_mode, check=True)["v"].rank(1)
        assert str(exc.value) == f"invalid encoding: archive entry 'v': {want}"
