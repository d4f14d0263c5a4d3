"""quarn.load(..., check=...): stored select indexes (archive version 2),
reads without the full check, damaged stored indexes, and version-1 archives."""

import io
import os
import struct
import textwrap

import numpy as np
import pytest

import quarn
from hostile import run_clean
from test_archive import RNG_SEED, UNDER_TOOL, answers, sample_structures


def every_class():
    """One of every class, with bit vectors on both sides of the index
    thresholds (sparse ones get the exact index, dense ones the block one)."""
    rng = np.random.default_rng(RNG_SEED + 1)
    out = sample_structures()
    out["dense_bits"] = quarn.BitVector(rng.random(70_000) < 0.7)
    out["sparse_bits"] = quarn.BitVector(rng.random(200_000) < 0.004)
    out["short_bits"] = quarn.BitVector(rng.random(1500) < 0.5)  # selects from its samples: no index
    out["wide"] = quarn.EliasFano(np.sort(rng.integers(0, 2**50, 5000, dtype=np.uint64)), dtype=np.uint64)
    out["fm"] = quarn.FMIndex(b"abracadabra mississippi banana " * 200)
    return out


def all_answers(s):
    if isinstance(s, quarn.FMIndex):
        return (s.to_bytes(), s.count(b"ana"), sorted(s.locate(b"iss").tolist()), s.extract(0, 50))
    return answers(s)


@pytest.fixture(scope="module")
def structures():
    return every_class()


@pytest.fixture(scope="module")
def archive(tmp_path_factory, structures):
    path = tmp_path_factory.mktemp("check") / "all.quarn"
    quarn.save(path, **structures)
    return path


def v1_archive(structures):
    """The same structures as a version-1 archive, laid out as its writer laid
    them out (only the fields the reader needs: offsets in order)."""
    head = b"QUARARC1" + struct.pack("<Q", len(structures))
    entries, encodings = [], []
    directory_size = 16 + sum(28 + len(n.encode()) + (-(28 + len(n.encode())) % 8) for n in structures)
    at = directory_size
    for name, s in structures.items():
        data = s.to_bytes()
        at += -at % 8
        entries.append((at, data, name.encode()))
        at += len(data)
    out = bytearray(head)
    for offset, data, name in entries:
        entry = struct.pack("<QQ", offset, len(data)) + data[:8] + struct.pack("<I", len(name)) + name
        out += entry + bytes(-len(entry) % 8)
    for offset, data, _ in entries:
        out += bytes(offset - len(out)) + data
    return bytes(out)


# ------------------------------------------------------------------ answers


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_every_class_answers_as_the_copied_structure(archive, structures, mmap_mode, check):
    loaded = quarn.load(archive, mmap_mode=mmap_mode, check=check)
    assert list(loaded) == list(structures)
    for name, original in structures.items():
        assert type(loaded[name]) is type(original)
        assert all_answers(loaded[name]) == all_answers(original), name


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_version_1_archives_are_still_read(tmp_path, structures, mmap_mode, check):
    path = tmp_path / "v1.quarn"
    path.write_bytes(v1_archive(structures))
    loaded = quarn.load(path, mmap_mode=mmap_mode, check=check)
    for name, original in structures.items():
        assert all_answers(loaded[name]) == all_answers(original), name


def test_check_takes_any_truth_value_and_the_signature_names_it(archive, structures):
    assert all_answers(quarn.load(archive, check=0)["bits"]) == all_answers(structures["bits"])
    assert all_answers(quarn.load(archive, mmap_mode="r", check=[])["bits"]) == all_answers(structures["bits"])
    assert "check=True" in quarn.load.__doc__
    with pytest.raises(TypeError):
        quarn.load(archive, None, True, 1)


def test_selects_around_every_stored_entry_match_numpy(tmp_path):
    # Positions of every item near the index's entries (rates 2..512), read
    # through stored indexes in place, without checks.
    rng = np.random.default_rng(RNG_SEED)
    for density in (0.001, 0.01, 0.2, 0.5, 0.97, 0.9995):
        bits = rng.random(300_000) < density
        path = tmp_path / "bits.quarn"
        quarn.save(path, bits=quarn.BitVector(bits))
        bv = quarn.load(path, mmap_mode="r", check=False)["bits"]
        ones, zeros = np.flatnonzero(bits), np.flatnonzero(~bits)
        assert bv.select_many(np.arange(len(ones))).tolist() == ones.tolist()
        assert bv.select0_many(np.arange(len(zeros))).tolist() == zeros.tolist()


# ------------------------------------------------------------------ the format


def test_exact_bytes_of_stored_indexes(tmp_path):
    # A vector of 8 blocks selects through an index of each kind: the stored
    # section holds one record for it, both indexes in their stored form.
    bits = np.zeros(4096, dtype=bool)
    bits[::3] = True
    bv = quarn.BitVector(bits)
    buffer = io.BytesIO()
    quarn.save(buffer, bv=bv)
    data = buffer.getvalue()
    assert data[:16] == b"QUARARC2" + struct.pack("<Q", 1)
    offset, size, kind, index_offset, index_size, name_size = struct.unpack("<QQ8sQQI", data[16:60])
    assert (kind, name_size, data[60:64]) == (b"QUARBV01", 2, b"bv\0\0")
    assert data[offset : offset + size] == bv.to_bytes() and (offset + 24) % 64 == 0
    assert index_offset % 64 == 0 and index_offset >= offset + size
    assert data[offset + size : index_offset] == bytes(index_offset - offset - size)
    assert index_offset + index_size == len(data)
    section = data[index_offset:]
    assert section[:16] == bytes([1]) + bytes(7) + struct.pack("<Q", 1)

    def index(at, items):
        # log2_rate, exact, then inventory (u64), offsets (u8), spill (u32),
        # near (u16), far (u64), each padded to 8 bytes.
        rate, exact = struct.unpack("<II", section[at : at + 8])
        at += 8
        arrays = []
        for width in (8, 1, 4, 2, 8):
            (count,) = struct.unpack("<Q", section[at : at + 8])
            at += 8
            arrays.append(np.frombuffer(section[at : at + count * width], dtype=f"<u{width}").tolist())
            at += count * width + (-(count * width) % 8)
        return at, rate, exact, arrays

    at, rate, exact, (inventory, offsets, spill, near, far) = index(16, 1366)
    # 1366 ones in 4096 bits: R = 128 (R len <= 512 items), entries at items 0, 128, ...
    assert (rate, exact) == (7, 0)
    ones = np.flatnonzero(bits)
    blocks = (ones[::128] // 512).tolist()
    assert inventory == [blocks[0]] and offsets == [b - blocks[0] for b in blocks] and spill == near == far == []
    at, rate, exact, (inventory, offsets, spill, near, far) = index(at, 4096 - 1366)
    zeros = np.flatnonzero(~bits)
    assert (rate, exact) == (8, 0)
    assert offsets == [b - inventory[0] for b in (zeros[::256] // 512).tolist()]
    assert at == len(section)


def index_section(data, entry=0):
    """(offset, size) of the stored indexes of entry (names of one byte)."""
    at = 16 + entry * 48
    return struct.unpack("<QQ", data[at + 24 : at + 40])


@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_a_damaged_stored_index_is_refused_under_check(tmp_path, mmap_mode):
    rng = np.random.default_rng(RNG_SEED)
    bv = quarn.BitVector(rng.random(100_000) < 0.5)
    path = tmp_path / "a.quarn"
    quarn.save(path, b=bv)
    data = bytearray(path.read_bytes())
    offset, size = index_section(data)
    data[offset + 16 + 8 + 8 + 8 * 3] ^= 1  # an offset of the ones' index
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError) as caught:
        quarn.load(path, mmap_mode=mmap_mode)["b"].rank(1)
    assert str(caught.value) == "invalid encoding: archive entry 'b': bitvec stored select index does not match the bits"
    # Without the check it is taken as stored: answers may be wrong, reads stay in bounds.
    unchecked = quarn.load(path, mmap_mode=mmap_mode, check=False)["b"]
    assert unchecked.rank(1000) == bv.rank(1000)
    unchecked.select_many(np.arange(bv.rank(len(bv))))


def stored_index_elements(section):
    """(at, width) of every array element of the stored select indexes in an
    index section of one vector (both kinds), and the padding bytes' offsets."""
    (records,) = struct.unpack("<Q", section[8:16])
    assert records == 1
    at, elements, padding = 16, [], []
    for _ in range(2):
        at += 8  # log2_rate, exact
        for width in (8, 1, 4, 2, 8):
            (count,) = struct.unpack("<Q", section[at : at + 8])
            at += 8
            elements += [(at + width * k, width) for k in range(count)]
            at += count * width
            padding += range(at, at + (-(count * width) % 8))
            at += -(count * width) % 8
    return elements, padding


def spaced(rng, length, density, gaps):
    bits = rng.random(length) < density
    for start, size in gaps:
        bits[start : start + size] = False
    return bits


# Vectors whose stored indexes take every form: block indexes at several
# rates, exact ones at R = 1 and 2 (ones or zeros sparse), and groups spilled
# by long runs without items (past 255 blocks, or 2^16 bits for exact ones).
CHECKED_INDEX_VECTORS = {
    "dense": lambda rng: rng.random(300_000) < 0.6,
    "dense spilled": lambda rng: spaced(rng, 900_000, 0.5, [(100_000, 300_000)]),
    "exact R=1": lambda rng: rng.random(300_000) < 0.005,
    "exact R=2": lambda rng: rng.random(300_000) < 0.013,
    "exact zeros": lambda rng: rng.random(300_000) < 0.995,
    "exact spilled": lambda rng: spaced(rng, 900_000, 0.005, [(1000, 200_000), (500_000, 70_000)]),
    "block index, partial last group": lambda rng: rng.random(64 * 512 * 3 + 700) < 0.3,
}


@pytest.mark.parametrize("name", sorted(CHECKED_INDEX_VECTORS))
def test_every_element_of_a_stored_index_is_checked(tmp_path, name):
    # The check compares a stored index group by group as its pass counts the
    # bits: any element changed is refused with the index's message, a changed
    # padding byte is not read; unchecked reads answer as before.
    rng = np.random.default_rng(RNG_SEED + 7)
    bits = CHECKED_INDEX_VECTORS[name](rng)
    bv = quarn.BitVector(bits)
    buffer = io.BytesIO()
    quarn.save(buffer, b=bv)
    data = bytearray(buffer.getvalue())
    offset, size = index_section(data)
    elements, padding = stored_index_elements(bytes(data[offset : offset + size]))
    assert elements
    picks = [elements[0], elements[-1]] + [elements[k] for k in rng.integers(0, len(elements), 40)]
    ones, zeros = np.flatnonzero(bits), np.flatnonzero(~bits)
    path = tmp_path / "a.quarn"
    for at, width in picks:
        damaged = bytearray(data)
        damaged[offset + at + int(rng.integers(0, width))] ^= 1 << int(rng.integers(0, 8))
        path.write_bytes(bytes(damaged))
        for mode in (None, "r"):
            with pytest.raises(ValueError) as caught:
                quarn.load(path, mmap_mode=mode)["b"].rank(1)
            assert str(caught.value) == (
                "invalid encoding: archive entry 'b': bitvec stored select index does not match the bits"
            )
    for at in padding[:8]:
        damaged = bytearray(data)
        damaged[offset + at] ^= 0xFF
        path.write_bytes(bytes(damaged))
        for mode in (None, "r"):
            loaded = quarn.load(path, mmap_mode=mode)["b"]
            assert np.array_equal(loaded.select_many(np.arange(len(ones))), ones)
            assert np.array_equal(loaded.select0_many(np.arange(len(zeros))), zeros)
    path.write_bytes(bytes(data))
    for mode in (None, "r"):
        loaded = quarn.load(path, mmap_mode=mode)["b"]
        assert np.array_equal(loaded.select_many(np.arange(len(ones))), ones)
        assert np.array_equal(loaded.select0_many(np.arange(len(zeros))), zeros)


@pytest.mark.parametrize("check", [True, False])
def test_stored_indexes_of_another_layout_are_rebuilt(tmp_path, check):
    rng = np.random.default_rng(RNG_SEED)
    structures = {"b": quarn.BitVector(rng.random(100_000) < 0.3), "e": quarn.EliasFano(np.arange(0, 10**6, 7))}
    path = tmp_path / "a.quarn"
    quarn.save(path, **structures)
    data = bytearray(path.read_bytes())
    for entry in range(2):
        offset, _ = index_section(data, entry)
        data[offset] = 0xEE  # a layout this reader does not know
    path.write_bytes(bytes(data))
    loaded = quarn.load(path, mmap_mode="r", check=check)
    for name, original in structures.items():
        assert answers(loaded[name]) == answers(original)


def run_within_a_gib(names, body, timeout=900):
    """Runs body in a child within 1 GiB of address space, with numpy as np,
    quarn, struct and the names of this module imported; returns its
    output."""
    head = (
        "import numpy as np, quarn, resource, struct, sys\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        f"from test_archive_check import {', '.join(names)}\n"
    )
    return run_clean(head + textwrap.dedent(body), timeout=timeout)


def read_damaged(data, target, ask, outcomes, only=None):
    """Writes data to target, reads it without checks, copied and mapped, and
    asks ask(s) of every structure (or of the one named only), noting in
    outcomes what happened: a refusal (ValueError at load) or answers and
    ordinary errors. Any other exception (MemoryError too) propagates and
    fails the child."""
    with open(target, "wb") as f:
        f.write(bytes(data))
    for mode in (None, "r"):
        try:
            loaded = quarn.load(target, mmap_mode=mode, check=False)
        except ValueError:
            outcomes.add("refused at load")
            continue
        for s in loaded.values() if only is None else [loaded[only]]:
            try:
                ask(s)
                outcomes.add("answered")
            except (ValueError, IndexError, OverflowError):
                outcomes.add("raised")


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a sanitizer's own mappings")
def test_damaged_files_read_without_checks_never_crash(tmp_path):
    # In a child: random flips anywhere (encodings, directories and stored
    # indexes), read with check=False, copied and mapped, every query run.
    # Answers are sized by what the bytes hold (a count above len is refused
    # at load, samples are remade within their blocks): within 1 GiB of
    # address space no query may raise MemoryError.
    path = tmp_path / "all.quarn"
    quarn.save(path, **every_class())
    out = run_within_a_gib(
        ["ask_everything", "entries_of", "read_damaged"],
        f"""
        good = open({str(path)!r}, 'rb').read()
        # Where the stored indexes lie, so that half the flips land there.
        sections = [(io, size) for _, _, io, size in entries_of(good).values() if size]
        rng = np.random.default_rng({RNG_SEED})
        outcomes = set()
        for trial in range(160):
            data = bytearray(good)
            for _ in range(int(rng.integers(1, 6))):
                if trial % 2 and sections:
                    offset, size = sections[int(rng.integers(len(sections)))]
                    where = offset + int(rng.integers(size))
                else:
                    where = int(rng.integers(len(good)))
                data[where] ^= int(rng.integers(1, 256))
            read_damaged(data, {str(tmp_path / 'damaged.quarn')!r}, ask_everything, outcomes)
        print(sorted(outcomes))
        """,
    )
    assert "answered" in out


# ------------------------------------------------------------------ EliasFanoLists


def lists_pair():
    """32- and 64-bit lists with long gaps (spread directory blocks) and
    enough lists for the upper stream to select through an index."""
    rng = np.random.default_rng(RNG_SEED + 2)
    lengths = rng.integers(0, 40, 3000)
    lengths[::97] = 0
    lengths[5] = 5000  # a long list between short ones: spread positions in upper_starts
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    values = np.concatenate([np.sort(rng.integers(0, 2**31, n)) for n in lengths])
    return {
        "l32": quarn.EliasFanoLists(values.astype(np.uint32), offsets),
        "l64": quarn.EliasFanoLists(values.astype(np.uint64) * 3 + 2**60, offsets, dtype=np.uint64),
    }


def lists_answers(lists):
    rng = np.random.default_rng(RNG_SEED)
    m = len(lists)
    ids = rng.integers(0, m, 2000)
    return (lists.to_bytes(), lists.lengths().tolist(), [lists[int(t)].tolist() for t in ids[:300]],
            lists.searchsorted(ids, np.full(len(ids), 2**30)).tolist(), lists.intersect([5, 7, 9]).tolist()) + tuple(
        set_answers(lists, rng))


def set_answers(lists, rng):
    """Every set operation and batch query of the lists, over groups that take
    each path: short pairs (counted on the stack), a long list against short
    ones (searched forward), many lists (bitmap or sorted union)."""
    m = len(lists)
    lengths = lists.lengths()
    ids = rng.integers(0, m, 400)
    full = ids[lengths[ids] > 0]
    v = rng.integers(0, 2**31, 400)
    out = [lists.get_many(full, (rng.random(full.size) * lengths[full]).astype(np.int64)).tolist(),
           lists.searchsorted(ids, v, side="right").tolist(), lists.contains_many(ids, v).tolist(),
           lists.intersect_count_many(ids, rng.integers(0, m, ids.size)).tolist(),
           lists.intersect_count_many(5, ids).tolist()]
    for group in ([5, 6], [5, 900], ids[:3], ids[:40], ids, [5, 5, int(ids[0])]):
        out += [lists.intersect(group).tolist(), lists.union(group).tolist(), lists.intersect_count(group),
                lists.union_count(group)]
    out.append(quarn.union(*[(lists, int(t)) for t in ids[:20]]).tolist())
    out.append(quarn.intersect((lists, 5), (lists, int(ids[1])), (lists, int(ids[2]))).tolist())
    return out


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_lists_read_their_stored_indexes_and_answer_as_copies(tmp_path, mmap_mode, check):
    structures = lists_pair()
    path = tmp_path / "l.quarn"
    quarn.save(path, **structures)
    data = path.read_bytes()
    for entry in range(2):
        offset, size = index_section(data, entry)
        assert size > 0 and data[offset : offset + 8] == bytes([data[offset]]) + bytes(7)
    loaded = quarn.load(path, mmap_mode=mmap_mode, check=check)
    for name, original in structures.items():
        assert lists_answers(loaded[name]) == lists_answers(original)


@pytest.mark.parametrize("mmap_mode", [None, "r"])
@pytest.mark.parametrize("where", [8 + 8 + 40, -8, 0.5])  # the first directory's words, the last word, the middle
def test_damaged_lists_index_records_are_refused_under_check(tmp_path, mmap_mode, where):
    structures = lists_pair()
    path = tmp_path / "l.quarn"
    quarn.save(path, **structures)
    good = path.read_bytes()
    for entry, name in enumerate(structures):
        data = bytearray(good)
        offset, size = index_section(data, entry)
        at = offset + (int(size * where) // 8 * 8 if isinstance(where, float) else where % size)
        data[at] ^= 0x10
        path.write_bytes(bytes(data))
        with pytest.raises(ValueError, match=f"invalid encoding: archive entry '{name}': "):
            quarn.load(path, mmap_mode=mmap_mode)[name].length(0)
        # Without the check the record's words are taken as they are (only
        # its sizes are compared): what such lists answer, in a child, is
        # test_lists_with_damaged_index_records_never_crash_without_checks.


def test_lists_with_damaged_index_records_never_crash_without_checks(tmp_path):
    path = tmp_path / "l.quarn"
    quarn.save(path, **lists_pair())
    out = run_clean(
        f"""
        import numpy as np, quarn, sys, struct
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_archive_check import index_section, lists_answers
        good = open({str(path)!r}, 'rb').read()
        target = {str(tmp_path / 'damaged.quarn')!r}
        rng = np.random.default_rng({RNG_SEED})
        outcomes = set()
        for trial in range(60):
            data = bytearray(good)
            offset, size = index_section(good, trial % 2)
            for _ in range(int(rng.integers(1, 4))):
                data[offset + 8 + int(rng.integers(size - 8))] ^= int(rng.integers(1, 256))
            open(target, 'wb').write(bytes(data))
            for mode in (None, 'r'):
                for name, s in quarn.load(target, mmap_mode=mode, check=False).items():
                    try:
                        lists_answers(s)
                        outcomes.add('answered')
                    except (ValueError, IndexError, OverflowError, MemoryError):
                        outcomes.add('raised')
        print(sorted(outcomes))
        """,
        timeout=600,
    )
    assert "answered" in out


# ------------------------------------------------------------------ FMIndex and bounded answers


def entries_of(data):
    """{name: (offset, size, index_offset, index_size)} of an archive's
    directory (version 2)."""
    count = struct.unpack("<Q", data[8:16])[0]
    out, at = {}, 16
    for _ in range(count):
        offset, size, _, index_offset, index_size, name_size = struct.unpack("<QQ8sQQI", data[at : at + 44])
        out[data[at + 44 : at + 44 + name_size].decode()] = (offset, size, index_offset, index_size)
        at += 44 + name_size + (-(44 + name_size) % 8)
    return out


def fm_structures():
    """Byte and token texts, every position sampled and few sampled, the
    empty text: the parts an unchecked read takes as they are."""
    rng = np.random.default_rng(RNG_SEED + 2)
    return {
        "fm_words": quarn.FMIndex(b"abracadabra mississippi banana " * 60, sample_rate=5),
        "fm_dna": quarn.FMIndex(rng.choice(list(b"ACGT"), 20_000).astype(np.uint8).tobytes(), sample_rate=1),
        "fm_bytes": quarn.FMIndex(rng.integers(0, 256, 2000, dtype=np.uint8).tobytes(), sample_rate=64),
        "fm_tokens": quarn.FMIndex(rng.integers(0, 40, 1500) * 100_000_007 % 2**32, sample_rate=7),
        "fm_empty": quarn.FMIndex(b""),
    }


def fm_answers(fm, extra=()):
    """Every query of an FMIndex, each answer checked against the index's
    own len: whatever its bytes, counts are at most len + 1, locate gives
    that many positions within the text, ascending, and extract the length
    asked for."""
    n = len(fm)
    text = fm.extract(0, n)
    assert len(text) == n
    tokens = not isinstance(text, bytes)
    text = text.tolist() if tokens else text
    patterns = [text[:1]] + [text[k : k + w] for k in range(0, n, max(1, n // 8)) for w in (2, 3)] + list(extra)
    patterns += [[4, 100_000_011] if tokens else b"ana", [] if tokens else b""]
    answers = []
    for p in patterns:
        count, where = fm.count(p), fm.locate(p)
        assert 0 <= count <= n + 1 and len(where) == count
        assert where.tolist() == sorted(where.tolist()) and (count == 0 or 0 <= where[0] and where[-1] <= n)
        assert fm.locate(p, limit=3).tolist() == where[:3].tolist() and fm.contains(p) == (count > 0)
        answers.append((count, where.tolist()))
    assert fm.count_many(patterns).tolist() == [c for c, _ in answers]
    assert len(fm.extract(n // 3, n // 2)) == n // 2 - n // 3
    return (fm.to_bytes(), text, answers)


def ask_everything(s):
    """Every query of s, within the bounds its own len sets (FMIndex: as
    fm_answers checks; BitVector: at most len ones, each selected)."""
    if isinstance(s, quarn.FMIndex):
        return fm_answers(s)
    out = all_answers(s)
    if isinstance(s, quarn.BitVector):
        ones = s.rank(len(s))
        assert 0 <= ones <= len(s)
        s.select_many(np.arange(0, ones + 3))
        s.select0_many(np.arange(0, len(s) - ones + 3))
    return out


@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_unchecked_fm_indexes_answer_as_checked_ones(tmp_path, mmap_mode):
    structures = fm_structures()
    path = tmp_path / "fm.quarn"
    quarn.save(path, **structures)
    unchecked = quarn.load(path, mmap_mode=mmap_mode, check=False)
    for name, fm in structures.items():
        assert fm_answers(unchecked[name]) == fm_answers(fm), name


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a sanitizer's own mappings")
def test_damaged_fm_indexes_read_without_checks_never_crash(tmp_path):
    # Flips in the FMIndex entries (half in their stored indexes), read
    # without checks: the walks and answers stay within the text whatever
    # the bytes (fm_answers asserts it), so no answer may ask for more memory
    # than a few texts' worth either.
    path = tmp_path / "fm.quarn"
    quarn.save(path, **fm_structures())
    out = run_within_a_gib(
        ["entries_of", "fm_answers", "read_damaged"],
        f"""
        good = open({str(path)!r}, 'rb').read()
        entries = list(entries_of(good).values())
        rng = np.random.default_rng({RNG_SEED})
        outcomes = set()
        for trial in range(240):
            data = bytearray(good)
            offset, size, index_offset, index_size = entries[trial % len(entries)]
            if trial % 2 and index_size:
                offset, size = index_offset, index_size
            for _ in range(int(rng.integers(1, 4))):
                data[offset + int(rng.integers(size))] ^= int(rng.integers(1, 256))
            read_damaged(data, {str(tmp_path / 'damaged.quarn')!r}, fm_answers, outcomes)
        print(sorted(outcomes))
        """,
    )
    assert "answered" in out and "raised" in out


def bit_vector_heads(data, ranges):
    """(len, offset of the first run head, runs) of every bit vector
    encoding that starts within one of ranges (offset, size)."""
    out = []
    for offset, size in ranges:
        at = data.find(b"QUARBV01", offset, offset + size)
        while at >= 0:
            length, storage = struct.unpack("<QQ", data[at + 8 : at + 24])
            out.append((length, at + 24, storage // 10))
            at = data.find(b"QUARBV01", at + 8, offset + size)
    return out


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a sanitizer's own mappings")
def test_huge_counts_read_without_checks_raise_instead_of_asking_for_gigabytes(tmp_path):
    # A bit vector's run heads count its ones. Read without checks, a huge
    # count at the block of len (what rank(len) reads) is refused at load,
    # and one anywhere else (the sentinel included) sizes no answer: to_bytes
    # remakes the samples from the heads, kept to what their blocks hold.
    # Every bit vector of every class, in a child within 1 GiB of address
    # space: no MemoryError.
    path = tmp_path / "all.quarn"
    quarn.save(path, **every_class(), **fm_structures())
    out = run_within_a_gib(
        ["ask_everything", "bit_vector_heads", "entries_of", "read_damaged"],
        f"""
        good = open({str(path)!r}, 'rb').read()
        outcomes = set()
        vectors = [(name, *v) for name, (offset, size, _, _) in entries_of(good).items()
                   for v in bit_vector_heads(good, [(offset, size)])]
        for name, length, heads, runs in vectors:
            at_len = min(length // 512, runs - 1)
            # One head: that of len's block, the sentinel's, a middle one;
            # then every other head but len's (ranks far apart in
            # neighbouring blocks).
            for damaged in sorted({{(at_len,), (runs - 1,), (runs // 2,)}}) + [range(at_len % 2 ^ 1, runs, 2)]:
                data = bytearray(good)
                for run in damaged:
                    data[heads + 80 * run : heads + 80 * run + 8] = struct.pack('<Q', 1 << 62)
                these = set()
                read_damaged(data, {str(tmp_path / 'damaged.quarn')!r}, ask_everything, these, only=name)
                assert at_len not in damaged or 'answered' not in these, (name, length, damaged)
                outcomes |= these
        print(sorted(outcomes))
        """,
    )
    assert "answered" in out and "raised" in out


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a sanitizer's own mappings")
@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_fm_index_with_huge_ranks_inside_its_root_answers_within_its_text(tmp_path, mmap_mode):
    # Every other run head inside the root's bits (the first len + 1 bits of
    # the first wavelet vector) counts 2^62 ones: the node counts the reader
    # checks hold, but neighbouring ranks lie 2^62 apart. Unchecked, every
    # answer still stays within the text (fm_answers), in a child within
    # 1 GiB of address space.
    structures = {k: v for k, v in fm_structures().items() if len(v) > 1024}
    path = tmp_path / "fm.quarn"
    quarn.save(path, **structures)
    data = bytearray(path.read_bytes())
    for name, (offset, size, _, _) in entries_of(data).items():
        _, heads, _ = bit_vector_heads(data, [(offset, size)])[0]
        for run in range(1, (len(structures[name]) + 1) // 512, 2):
            data[heads + 80 * run : heads + 80 * run + 8] = struct.pack("<Q", 1 << 62)
    path.write_bytes(bytes(data))
    out = run_within_a_gib(
        ["fm_answers", "fm_structures"],
        f"""
        originals = fm_structures()
        for name, fm in quarn.load({str(path)!r}, mmap_mode={mmap_mode!r}, check=False).items():
            # Patterns of the text it held, too: the damaged one reads another.
            text = originals[name].extract(0, len(fm))
            text = text if isinstance(text, bytes) else text.tolist()
            fm_answers(fm, [text[k : k + 2] for k in range(0, len(text), 97)])
            print(name)
        """,
    )
    assert out.split() == list(structures)


@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_an_fm_index_of_no_text_is_refused_only_under_check(tmp_path, mmap_mode):
    # Two samples swapped: every field is in range, only the LF walk that
    # check=True runs shows the samples are not their rows' positions.
    # check=False takes them (wrong positions, within the text).
    fm = quarn.FMIndex(b"abracadabra", sample_rate=1)
    path = tmp_path / "fm.quarn"
    quarn.save(path, fm=fm)
    data = bytearray(path.read_bytes())
    offset, size, _, _ = entries_of(data)["fm"]
    at = offset + size - 16  # 12 samples of 4 bits in one word, then the rows
    samples = int.from_bytes(data[at : at + 8], "little")
    a, b = samples >> 16 & 15, samples >> 28 & 15
    assert a != b
    samples ^= (a ^ b) << 16 ^ (a ^ b) << 28
    data[at : at + 8] = samples.to_bytes(8, "little")
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError) as info:
        quarn.load(path, mmap_mode=mmap_mode)["fm"].count(b"a")
    assert str(info.value) == "invalid encoding: archive entry 'fm': FMIndex samples are not the positions of their rows"
    unchecked = quarn.load(path, mmap_mode=mmap_mode, check=False)["fm"]
    assert fm_answers(unchecked)[1] == b"abracadabra"
    assert unchecked.locate(b"a").tolist() != fm.locate(b"a").tolist()


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a sanitizer's own mappings")
def test_damaged_lists_read_without_checks_answer_alike_mapped_and_copied(tmp_path):
    # In a child: flips and rewritten runs anywhere in the lists' entries
    # (encodings, directories, stored upper vector and select index), read
    # with check=False. Every query and set operation runs; mapped and copied
    # read the same bytes, so they answer alike (nothing depends on memory
    # outside the structure), and no answer asks for more memory than the
    # damaged file's bytes can encode: a MemoryError under a 3 GiB limit is
    # a fault here, where the file is a few hundred KiB.
    path = tmp_path / "l.quarn"
    quarn.save(path, **lists_pair())
    out = run_clean(
        f"""
        import numpy as np, quarn, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_archive_check import entry_ranges, lists_answers
        good = open({str(path)!r}, 'rb').read()
        target = {str(tmp_path / 'damaged.quarn')!r}
        spans = entry_ranges(good)
        rng = np.random.default_rng({RNG_SEED})
        outcomes = set()
        for trial in range(400):
            data = bytearray(good)
            offset, size = spans[trial % len(spans)]
            for _ in range(int(rng.integers(1, 4))):
                width = min(size, int(rng.choice([1, 1, 8, 64, 512])))
                at = offset + int(rng.integers(size - width + 1))
                if width == 1:
                    data[at] ^= int(rng.integers(1, 256))
                else:
                    data[at:at + width] = rng.integers(0, 256, width, dtype=np.uint8).tobytes()
            open(target, 'wb').write(bytes(data))
            answers = {{}}
            for mode in (None, 'r'):
                try:
                    loaded = quarn.load(target, mmap_mode=mode, check=False)
                except ValueError as e:
                    answers[mode] = str(e)
                    continue
                answers[mode] = {{}}
                for name in sorted(loaded):
                    try:
                        answers[mode][name] = lists_answers(loaded[name])
                        outcomes.add('answered')
                    except (ValueError, IndexError, OverflowError) as e:
                        answers[mode][name] = f'{{type(e).__name__}}: {{e}}'
                        outcomes.add('raised')
            # A copying load reads (and may refuse) every entry at once; a
            # mapped one refuses the same way at the entry's first use.
            copied, mapped = answers[None], answers['r']
            if isinstance(copied, str):
                assert isinstance(mapped, str) or 'ValueError: ' + copied in mapped.values(), trial
            else:
                assert copied == mapped, trial
        print(sorted(outcomes))
        """,
        timeout=900,
    )
    assert "answered" in out


def entry_ranges(data, encodings=True):
    """(offset, size) of every entry's encoding (unless not encodings) and
    non-empty index section, from the archive's directory."""
    spans = []
    for offset, size, index_offset, index_size in entries_of(data).values():
        if encodings:
            spans.append((offset, size))
        if index_size:
            spans.append((index_offset, index_size))
    return spans
