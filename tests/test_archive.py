"""quarn.save / quarn.load: the archive format, copied and mapped loading,
damaged files, and what a mapped structure keeps alive."""

import errno
import gc
import io
import os
import struct
import sys
import threading

import numpy as np
import pytest

import quarn
from hostile import run_clean

RNG_SEED = 20261215


def sample_structures(scale=1):
    rng = np.random.default_rng(RNG_SEED)
    bits = rng.random(5000 * scale + 37) < 0.3
    values = np.sort(rng.integers(0, 2**32, 3000 * scale + 5, dtype=np.uint64)).astype(np.uint32)
    symbols = rng.integers(0, 300, 4000 * scale + 11)
    lists = [np.sort(rng.integers(0, 10**6, k)) for k in rng.integers(0, 40, 200)]
    return {
        "bits": quarn.BitVector(bits),
        "empty_bits": quarn.BitVector([]),
        "postings": quarn.EliasFano(values),
        "empty_postings": quarn.EliasFano([]),
        "blocks": quarn.PartitionedEliasFano(values, block_size=100),
        "text": quarn.WaveletTree(symbols, 300),
        "lists": quarn.EliasFanoLists.from_lists(lists),
    }


def answers(s):
    """What each class answers, through the paths a mapped structure reads."""
    n = len(s)
    probe = np.arange(0, n, max(1, n // 97))
    if isinstance(s, quarn.BitVector):
        ones = s.rank(n)
        return (s.to_bytes(), s.rank_many(probe).tolist(), s.select_many(np.arange(0, ones, max(1, ones // 50))).tolist())
    if isinstance(s, (quarn.EliasFano, quarn.PartitionedEliasFano)):
        return (s.to_bytes(), s.to_numpy().tolist(), s.searchsorted(np.arange(0, 2**32, 2**24)).tolist())
    if isinstance(s, quarn.WaveletTree):
        return (s.to_bytes(), s.access_many(probe).tolist(), s.rank_many(7, probe).tolist())
    return (s.to_bytes(), [s[t].tolist() for t in range(n)])


@pytest.fixture(scope="module")
def structures():
    return sample_structures()


@pytest.fixture(scope="module")
def archive(tmp_path_factory, structures):
    path = tmp_path_factory.mktemp("archive") / "all.quarn"
    quarn.save(path, **structures)
    return path


# ------------------------------------------------------------------ round trips


@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_round_trip_of_every_class_by_path(archive, structures, mmap_mode):
    loaded = quarn.load(archive, mmap_mode=mmap_mode)
    assert list(loaded) == list(structures)
    for name, original in structures.items():
        assert type(loaded[name]) is type(original)
        assert answers(loaded[name]) == answers(original), name


def test_round_trip_through_file_objects(structures, tmp_path):
    buffer = io.BytesIO()
    quarn.save(buffer, **structures)
    path = tmp_path / "copy.quarn"
    path.write_bytes(buffer.getvalue())
    buffer.seek(0)
    from_buffer = quarn.load(buffer)
    with open(path, "rb") as f:
        mapped = quarn.load(f, mmap_mode="r")
    for name, original in structures.items():
        assert answers(from_buffer[name]) == answers(original)
        assert answers(mapped[name]) == answers(original)


def test_an_archive_may_follow_other_bytes_in_a_file(structures, tmp_path):
    path = tmp_path / "after_header.bin"
    with open(path, "wb") as f:
        f.write(b"my own header, 21 b.\n")
        quarn.save(f, bits=structures["bits"])
    for mode in (None, "r"):
        with open(path, "rb") as f:
            f.seek(21)
            assert answers(quarn.load(f, mmap_mode=mode)["bits"]) == answers(structures["bits"])


def test_empty_archive_and_str_bytes_and_pathlike_paths(tmp_path):
    quarn.save(str(tmp_path / "a"))
    assert quarn.load(os.fsencode(tmp_path / "a")) == {}
    assert quarn.load(tmp_path / "a", mmap_mode="r") == {}


# ------------------------------------------------------------------ the format


def test_exact_bytes_of_a_small_archive():
    bv = quarn.BitVector([True, False, True])
    ef = quarn.EliasFano([3, 9])
    buffer = io.BytesIO()
    quarn.save(buffer, bv=bv, postings=ef)
    data = buffer.getvalue()
    bv_bytes, ef_bytes = bv.to_bytes(), ef.to_bytes()
    # Directory: magic, count, then per entry offset, size, type, index
    # offset and size, name size, name, zero padding to 8. 16 + 48 + 56 = 120
    # bytes. Vectors this short select without an index: none is stored.
    assert data[:16] == b"QUARARC2" + struct.pack("<Q", 2)
    bv_offset = 168  # the first offset >= 120 with offset + 24 (its storage) a multiple of 64
    (lower_words,) = struct.unpack("<Q", ef_bytes[24:32])
    ef_words = 40 + 8 * lower_words + 24  # where its upper bit vector's storage starts
    bv_end = bv_offset + len(bv_bytes)
    ef_offset = bv_end + (-(bv_end + ef_words)) % 64
    assert data[16:64] == struct.pack("<QQ", bv_offset, len(bv_bytes)) + b"QUARBV01" + struct.pack("<QQI", bv_end, 0, 2) + b"bv\0\0"
    assert data[64:120] == (struct.pack("<QQ", ef_offset, len(ef_bytes)) + b"QUAREF01"
                            + struct.pack("<QQI", ef_offset + len(ef_bytes), 0, 8) + b"postings" + bytes(4))
    assert data[120:bv_offset] == bytes(bv_offset - 120)
    assert data[bv_offset:bv_end] == bv_bytes
    assert data[bv_end:ef_offset] == bytes(ef_offset - bv_end)
    assert data[ef_offset:] == ef_bytes
    assert (bv_offset + 24) % 64 == 0 and (ef_offset + ef_words) % 64 == 0


# ------------------------------------------------------------------ mapping


def mapped_paths(path):
    with open("/proc/self/maps") as f:
        return [line for line in f if str(path) in line]  # " (deleted)" once unlinked


def test_mapped_structures_view_the_file_and_keep_it_mapped(tmp_path):
    bits = np.random.default_rng(1).random(4_000_000) < 0.5
    copied = quarn.BitVector(bits)
    path = tmp_path / "big.quarn"
    quarn.save(path, bits=copied, postings=quarn.EliasFano(np.flatnonzero(bits)))
    with open(path, "rb") as f:
        loaded = quarn.load(f, mmap_mode="r")
    os.unlink(path)  # the mapping outlives the name and the file object
    bv = loaded["bits"]
    del loaded
    gc.collect()
    assert len(mapped_paths(path)) == 1
    assert bv.rank(3_000_000) == copied.rank(3_000_000)
    # The arrays stay in the mapping: the object holds only its select index.
    assert sys.getsizeof(bv) < sys.getsizeof(copied) // 8
    del bv
    gc.collect()
    assert mapped_paths(path) == []


def test_iterators_copies_and_set_operations_of_mapped_structures(archive, structures):
    loaded = quarn.load(archive, mmap_mode="r")
    it = iter(loaded["postings"])
    del loaded
    gc.collect()
    assert list(it) == structures["postings"].to_numpy().tolist()
    again = quarn.EliasFano.from_bytes(quarn.load(archive, mmap_mode="r")["postings"].to_bytes())
    assert answers(again) == answers(structures["postings"])
    mapped = quarn.load(archive, mmap_mode="r")
    assert np.array_equal(quarn.intersect(mapped["postings"], mapped["blocks"]), structures["postings"].to_numpy())


def test_first_use_from_many_threads_reads_the_structure_once(tmp_path):
    bits = np.random.default_rng(2).random(3_000_000) < 0.5
    path = tmp_path / "threads.quarn"
    quarn.save(path, bits=quarn.BitVector(bits))
    expected = np.cumsum(bits)[::1000].tolist()
    for _ in range(3):
        bv = quarn.load(path, mmap_mode="r")["bits"]
        results, barrier = [None] * 8, threading.Barrier(8)

        def query(k):
            barrier.wait()
            results[k] = bv.rank_many(np.arange(1, len(bits) + 1, 1000)).tolist()

        threads = [threading.Thread(target=query, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [expected] * 8


def test_saving_over_a_mapped_file_leaves_its_structures_valid(tmp_path, structures):
    path = tmp_path / "rewritten.quarn"
    quarn.save(path, bits=structures["bits"])
    os.chmod(path, 0o640)
    mapped = quarn.load(path, mmap_mode="r")  # not read yet: the first use comes after the rewrite
    quarn.save(path, other=structures["postings"])
    assert answers(mapped["bits"]) == answers(structures["bits"])
    assert list(quarn.load(path)) == ["other"]
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["rewritten.quarn"]


# ------------------------------------------------------------------ errors


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: quarn.save(), TypeError, "save() missing required argument 'file' (pos 1)"),
        (lambda: quarn.save(io.BytesIO(), quarn.BitVector([])), TypeError, "save() takes 1 positional argument but 2 were given"),
        (lambda: quarn.save(io.BytesIO(), x=[1, 2]), TypeError,
         "save() argument 'x' must be BitVector, EliasFano, PartitionedEliasFano, WaveletTree, EliasFanoLists or FMIndex, not list"),
        (lambda: quarn.save(3, x=quarn.BitVector([])), TypeError, "save() argument 'file' must be a path or a binary file object, not int"),
        (lambda: quarn.load(None), TypeError, "load() argument 'file' must be a path or a binary file object, not NoneType"),
        (lambda: quarn.load(io.BytesIO(), mmap_mode="r+"), ValueError, "mmap_mode must be None or 'r', not 'r+'"),
        (lambda: quarn.load(io.BytesIO(), mmap_mode=1), ValueError, "mmap_mode must be None or 'r', not 1"),
        (lambda: quarn.load(io.BytesIO(), mmap_mode="r"), ValueError, "load() with mmap_mode='r' needs a file with a file descriptor"),
        (lambda: quarn.load(io.StringIO("QUARARC1")), TypeError, "load() needs a binary file: read() returned str"),
        (lambda: quarn.load(io.BytesIO(b"QUARARC")), ValueError, "invalid encoding: unexpected end of input"),
        (lambda: quarn.load(io.BytesIO(b"QUARBV01" + bytes(8))), ValueError, "invalid encoding: bad magic for archive"),
        (lambda: quarn.save(io.BytesIO(), **{"a\0b": [1]}), TypeError,
         "save() argument 'a\0b' must be BitVector, EliasFano, PartitionedEliasFano, WaveletTree, EliasFanoLists or FMIndex, not list"),
    ],
)
def test_argument_and_format_errors(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == text


def directory(entries, tail=b""):
    """An archive directory for (offset, size, type, name) entries."""
    out = b"QUARARC1" + struct.pack("<Q", len(entries))
    for offset, size, kind, name in entries:
        entry = struct.pack("<QQ", offset, size) + kind + struct.pack("<I", len(name)) + name
        out += entry + bytes(-len(entry) % 8)
    return out + tail


@pytest.mark.parametrize(
    "data, text",
    [
        (b"QUARARC1" + struct.pack("<Q", 2**40), "archive count (1099511627776) too large for input (16 bytes)"),
        (directory([(48, 10**9, b"QUARBV01", b"a")]), "archive entry 0 (offset 48, size 1000000000) lies outside the input (48 bytes)"),
        (directory([(2**64 - 1, 2, b"QUARBV01", b"a")]), "archive entry 0 (offset 18446744073709551615, size 2) lies outside the input (48 bytes)"),
        (directory([(0, 8, b"QUARBV01", b"a")]), "archive entry 0 overlaps the directory"),
        (directory([(48, 0, b"QUARBV01", b"a"), (48, 0, b"QUARBV01", b"a")]), "archive holds the name 'a' twice"),
        (directory([(48, 0, b"QUARXX\x001", b"a")]), "archive entry 'a' has unknown type 'QUARXX\\x001'"),
        (directory([(48, 0, b"QUARBV01", b"\xff")]), "archive entry 0 has a name that is not UTF-8"),
        (directory([(48, 0, b"QUARBV01", b"abc")])[:-1] + b"\x01", "archive entry 0 has nonzero padding"),
        (directory([(48, 8, b"QUARBV01", b"a")], b"QUAREF01"), "archive entry 'a': bad magic for BitVector"),
        # Every byte of a name, a NUL included, reaches the message.
        (directory([(48, 8, b"QUARBV01", b"a\0b")], b"QUAREF01"), "archive entry 'a\0b': bad magic for BitVector"),
        (directory([(48, 0, b"QUARBV01", b"\0"), (48, 0, b"QUARBV01", b"\0")]), "archive holds the name '\0' twice"),
        (directory([(48, 0, b"QUARXX01", b"\0\0")]), "archive entry '\0\0' has unknown type 'QUARXX01'"),
        # Encodings follow one another in entry order, never sharing a byte.
        (directory([(80, 16, b"QUARBV01", b"a"), (88, 8, b"QUARBV01", b"b")], bytes(16)),
         "archive entry 1 (offset 88) starts before entry 0 ends (offset 96)"),
        (directory([(80, 8, b"QUARBV01", b"a"), (80, 8, b"QUARBV01", b"b")], bytes(8)),
         "archive entry 1 (offset 80) starts before entry 0 ends (offset 88)"),
        (directory([(88, 8, b"QUARBV01", b"a"), (80, 8, b"QUARBV01", b"b")], bytes(16)),
         "archive entry 1 (offset 80) starts before entry 0 ends (offset 96)"),
        (directory([(48, 0, b"QUARBV01", b"a"), (8, 0, b"QUARBV01", b"b")]),
         "archive entry 1 (offset 8) starts before entry 0 ends (offset 48)"),
    ],
)
@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_damaged_directories_are_refused_by_name(tmp_path, data, text, mmap_mode):
    path = tmp_path / "damaged.quarn"
    path.write_bytes(data)
    with pytest.raises(ValueError) as caught:
        for structure in quarn.load(path, mmap_mode=mmap_mode).values():
            len(structure)  # a mapped structure is read at its first use
    assert str(caught.value) == "invalid encoding: " + text


def test_a_mapped_structure_that_fails_to_read_fails_at_every_use_alone(tmp_path, structures):
    path = tmp_path / "one_bad.quarn"
    quarn.save(path, bits=structures["bits"], postings=structures["postings"])
    data = bytearray(path.read_bytes())
    start = data.index(structures["bits"].to_bytes())
    data[start + 24 + 8 * 12] ^= 1  # a data word of block 1
    path.write_bytes(bytes(data))
    loaded = quarn.load(path, mmap_mode="r")
    for _ in range(2):
        with pytest.raises(ValueError, match="^invalid encoding: archive entry 'bits': bitvec in-block counts of block 1 do not match the bits$"):
            loaded["bits"].rank(1)
    assert answers(loaded["postings"]) == answers(structures["postings"])


def test_every_truncation_and_random_flips_give_an_error_or_the_stored_answers(tmp_path):
    # In a child: whatever the damage, the process must not crash. A mapped
    # load answers exactly as a copied one, or both refuse.
    path = tmp_path / "small.quarn"
    quarn.save(path, **sample_structures())
    out = run_clean(
        f"""
        import numpy as np, quarn, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_archive import answers
        good = open({str(path)!r}, 'rb').read()
        target = {str(tmp_path / 'damaged.quarn')!r}

        def outcome(mode):
            try:
                return sorted((k, answers(v)) for k, v in quarn.load(target, mmap_mode=mode).items())
            except ValueError as e:
                return 'refused'

        def check(data):
            open(target, 'wb').write(data)
            copied, mapped = outcome(None), outcome('r')
            assert copied == mapped, len(data)
            return copied

        cuts = list(range(0, 600)) + list(range(600, len(good), 97))
        print(all(check(good[:cut]) == 'refused' for cut in cuts))
        rng = np.random.default_rng({RNG_SEED})
        for _ in range(300):
            data = bytearray(good)
            for at in rng.integers(0, len(good), rng.integers(1, 4)):
                data[at] ^= int(rng.integers(1, 256))
            check(bytes(data))
        """,
        timeout=600,
    )
    assert out == "True\n"  # every truncation is refused


def test_saving_an_unbuilt_structure_is_refused():
    out = run_clean(
        """
        import io, quarn
        cls = quarn.BitVector
        saved = cls.__new__
        cls.__new__ = lambda c, *a: object.__new__(c)
        try:
            broken = cls()
        finally:
            cls.__new__ = saved
        try:
            quarn.save(io.BytesIO(), b=broken)
        except TypeError as e:
            print(e)
        """
    )
    assert out == "BitVector object is not initialized\n"



# ------------------------------------------------------------------ hostile archives and files

UNDER_TOOL = any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("asan", "vgpreload"))


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a sanitizer's own mappings")
def test_entries_aliasing_one_encoding_are_refused_within_a_small_memory_limit(tmp_path):
    # 20,000 entries naming the bytes of one 0.4 MB EliasFano: a reader that
    # took them would copy 8 GB out of a 1 MB file. Both loads refuse the
    # file with a few megabytes of address space to spare.
    out = run_clean(
        f"""
        import resource, struct, numpy as np, quarn
        encoding = quarn.EliasFano(np.arange(0, 2**31, 2**31 // 200_000, dtype=np.uint32)).to_bytes()
        count = 20_000
        start = 16 + 32 * count  # names of 4 bytes: 32 bytes per entry
        entries = (struct.pack("<QQ", start, len(encoding)) + b"QUAREF01" + struct.pack("<I", 4) + b"%04x" % k
                   for k in range(count))
        path = {str(tmp_path / "aliased.quarn")!r}
        with open(path, "wb") as f:
            f.write(b"QUARARC1" + struct.pack("<Q", count) + b"".join(entries) + encoding)
        with open("/proc/self/status") as f:
            used = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
        limit = used + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for mode in (None, "r"):
            try:
                quarn.load(path, mmap_mode=mode)
            except ValueError as e:
                print(e)
        """,
        timeout=120,
    )
    assert out == 2 * "invalid encoding: archive entry 1 (offset 640016) starts before entry 0 ends (offset 1041048)\n"


class Raw(io.RawIOBase):
    """A raw file that takes at most `take` bytes per write() and, after
    `budget` bytes in all, takes nothing and returns None (would block)."""

    def __init__(self, take, budget):
        self.take, self.budget, self.data = take, budget, bytearray()

    def writable(self):
        return True

    def write(self, b):
        n = min(len(b), self.take, self.budget - len(self.data))
        if n == 0:
            return None
        self.data += bytes(b[:n])
        return n


class Sink:
    """A duck-typed file whose write() takes everything and returns None, as
    print() and numpy.save expect of a file."""

    def __init__(self):
        self.data = bytearray()

    def write(self, b):
        self.data += b


@pytest.mark.parametrize(
    "file, complete",
    [
        (Raw(take=1000, budget=10**9), True),
        (Raw(take=1, budget=10**9), True),
        (Raw(take=10**9, budget=5000), False),
        (Raw(take=777, budget=2000), False),
        (Raw(take=10**9, budget=0), False),
        (Sink(), True),
    ],
)
def test_short_writes_complete_or_raise_blocking_io_error(structures, file, complete):
    expected = io.BytesIO()
    quarn.save(expected, bits=structures["bits"], text=structures["text"])
    if complete:
        quarn.save(file, bits=structures["bits"], text=structures["text"])
        assert bytes(file.data) == expected.getvalue()
        return
    with pytest.raises(BlockingIOError) as caught:
        quarn.save(file, bits=structures["bits"], text=structures["text"])
    assert caught.value.errno == errno.EAGAIN
    assert str(caught.value).startswith(f"[Errno {errno.EAGAIN}] write() would block: the file took none of ")
    assert bytes(file.data) == expected.getvalue()[: file.budget]


def test_a_non_blocking_pipe_that_fills_up_raises_blocking_io_error():
    # Nobody reads the pipe while it is written: the archive (4 MiB, larger
    # than the pipe's buffer) cannot go through whole, and save() must not
    # return as if it had.
    bits = quarn.BitVector(np.zeros(1 << 25, dtype=bool))
    whole = io.BytesIO()
    quarn.save(whole, bits=bits)
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    with open(read_end, "rb") as reader:
        with open(write_end, "wb", buffering=0) as raw, pytest.raises(BlockingIOError):
            quarn.save(raw, bits=bits)
        passed = reader.read()
    assert 0 < len(passed) < len(whole.getvalue()) and whole.getvalue().startswith(passed)


def available_memory():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("MemAvailable:"))


@pytest.mark.skipif(UNDER_TOOL, reason="address-space limits do not mix with a sanitizer's own mappings")
def test_a_name_longer_than_an_archive_records_is_refused_before_anything_is_written():
    if available_memory() < 10 << 30:
        pytest.skip("needs a name of 4 GiB and room to spare")
    # The name is allowed its 4 GiB and little more: a writer that copied it
    # into the directory would run out of address space.
    out = run_clean(
        """
        import resource, quarn
        class Recorder:
            calls = 0
            def write(self, b):
                Recorder.calls += 1
                return len(b)
        name = "a" * 2**32
        with open("/proc/self/status") as f:
            used = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), used + (256 << 20)))
        try:
            quarn.save(Recorder(), **{"ok": quarn.BitVector([True]), name: quarn.BitVector([True])})
        except ValueError as e:
            print(e, Recorder.calls)
        """,
        timeout=300,
    )
    assert out == "save() name of 4294967296 bytes is too long for an archive (at most 4294967295 bytes) 0\n"


# Files and symbolic links a save goes through, each laid out in a directory
# of its own: name -> link target (None: a regular file holding b"old").
LINK_LAYOUTS = {
    "a dangling link": {"path": "missing"},
    "a dangling absolute link": {"path": "{dir}/missing"},
    "a chain of links ending nowhere": {"path": "link2", "link2": "sub/missing", "sub/keep": None},
    "a link to a file": {"path": "target", "target": None},
    "a chain of links to a file": {"path": "link2", "link2": "{dir}/target", "target": None},
    "a link into a directory that is missing": {"path": "nodir/missing"},
    "a loop of links": {"path": "link2", "link2": "path"},
    "a plain file": {"path": None},
}


def lay_out(root, layout):
    os.makedirs(root)
    for name, to in layout.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        if to is None:
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"old")
        else:
            os.symlink(to.format(dir=root), os.path.join(root, name))


def snapshot(root):
    """Every name under root: ("link", where it points) or ("file", its bytes)."""
    seen = {}
    for here, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(here, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                seen[key] = ("link", os.readlink(path).replace(root, "{dir}"))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    seen[key] = ("file", f.read())
    return seen


@pytest.mark.parametrize("layout", LINK_LAYOUTS.values(), ids=LINK_LAYOUTS.keys())
def test_a_path_is_saved_where_open_for_writing_would_write(tmp_path, structures, layout):
    # The oracle: open(path, "wb") in one directory, save in a twin.
    archive = io.BytesIO()
    quarn.save(archive, bits=structures["bits"])

    def outcome(root, write):
        lay_out(root, layout)
        try:
            write(os.path.join(root, "path"))
        except OSError as e:
            return type(e), e.errno, os.path.relpath(e.filename, root), snapshot(root)
        return snapshot(root)

    def by_open(path):
        with open(path, "wb") as f:
            f.write(archive.getvalue())

    expected = outcome(str(tmp_path / "by_open"), by_open)
    assert outcome(str(tmp_path / "by_save"), lambda path: quarn.save(path, bits=structures["bits"])) == expected


def test_saving_replaces_the_file_so_a_hard_link_keeps_the_old_contents(tmp_path, structures):
    path, other = tmp_path / "index.quarn", tmp_path / "hard_link.quarn"
    quarn.save(path, bits=structures["bits"])
    os.link(path, other)
    quarn.save(path, postings=structures["postings"])
    assert list(quarn.load(path)) == ["postings"] and list(quarn.load(other)) == ["bits"]


def test_a_file_its_user_may_not_write_is_not_replaced():
    # Renaming over a file needs only the directory's permission; save refuses
    # as open(path, "wb") does. Root may write any file, so the child gives up
    # its privileges first (after importing everything it needs).
    out = run_clean(
        """
        import errno, os, shutil, tempfile, quarn
        home = tempfile.mkdtemp()
        os.chmod(home, 0o777)
        path = os.path.join(home, "read_only.quarn")
        quarn.save(path, bits=quarn.BitVector([True]))
        os.chmod(path, 0o444)
        with open(path, "rb") as f:
            before = f.read()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                if os.geteuid() == 0:
                    os.setgid(65534)
                    os.setuid(65534)
                for write in (lambda: open(path, "wb"), lambda: quarn.save(path, bits=quarn.BitVector([]))):
                    try:
                        write()
                        print("written", flush=True)
                    except PermissionError as e:
                        print(e.errno == errno.EACCES, e.filename == path, flush=True)
                code = 0
            finally:
                os._exit(code)
        assert os.waitpid(pid, 0)[1] == 0
        with open(path, "rb") as f:
            assert f.read() == before
        assert os.listdir(home) == ["read_only.quarn"]
        shutil.rmtree(home)
        """
    )
    assert out == "True True\nTrue True\n"
