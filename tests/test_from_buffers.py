"""from_bytes of every class reads any C-contiguous buffer as its raw bytes,
exactly as it reads bytes, and lets go of the buffer when it returns."""

import array
import ctypes
import mmap
import pickle
import sys

import numpy as np
import pytest

import quarn

rng = np.random.default_rng(21)
_SORTED = np.sort(rng.integers(0, 10**6, 1300)).astype(np.uint32)
STRUCTURES = {
    "BitVector": quarn.BitVector(rng.random(1500) < 0.3),
    "EliasFano": quarn.EliasFano(_SORTED),
    "PartitionedEliasFano": quarn.PartitionedEliasFano(_SORTED, 64),
    "WaveletTree": quarn.WaveletTree(rng.integers(0, 37, 900).astype(np.uint32), 37),
    "EliasFanoLists": quarn.EliasFanoLists(_SORTED, [0, 500, 500, 1300]),
}


def contents(structure):
    return [np.asarray(item).tolist() for item in structure]


def file_mapping(data, tmp_path):
    path = tmp_path / "encoding.bin"
    path.write_bytes(data)
    with open(path, "rb") as f:
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


# name: (the encoding as that kind of buffer, an action that fails while the
# buffer is still exported, or None)
KINDS = {
    "bytearray": (lambda data, _: bytearray(data), lambda b: b.extend(b"more")),
    "memoryview": (lambda data, _: memoryview(data), lambda m: m.release()),
    "memoryview at an odd offset": (lambda data, _: memoryview(b"\0" + data)[1:], lambda m: m.release()),
    "numpy uint8": (lambda data, _: np.frombuffer(data, np.uint8).copy(), None),
    "numpy uint8 at an odd offset": (lambda data, _: np.frombuffer(b"\0" + data, np.uint8)[1:], None),
    "numpy 2-d": (lambda data, _: np.frombuffer(data, np.uint8).reshape(1, -1), None),
    "numpy item of the whole size": (lambda data, _: np.frombuffer(data, f"V{len(data)}"), None),
    "mmap": (file_mapping, lambda m: m.close()),
    "array": (lambda data, _: array.array("B", data), lambda a: a.append(0)),
    "ctypes": (lambda data, _: (ctypes.c_char * len(data)).from_buffer_copy(data), None),
    "PickleBuffer": (lambda data, _: pickle.PickleBuffer(bytearray(data)), lambda p: p.release()),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", STRUCTURES)
def test_every_contiguous_buffer_round_trips_and_is_let_go(name, kind, tmp_path):
    original = STRUCTURES[name]
    data = original.to_bytes()
    make, needs_no_export = KINDS[kind]
    buf = make(data, tmp_path)
    before = sys.getrefcount(buf)
    decoded = getattr(quarn, name).from_bytes(buf)
    assert sys.getrefcount(buf) == before
    if needs_no_export:
        needs_no_export(buf)  # BufferError if the export outlived the call
    assert type(decoded) is type(original)
    assert decoded.to_bytes() == data
    assert contents(decoded) == contents(original)


@pytest.mark.parametrize("name", STRUCTURES)
def test_a_bad_encoding_in_a_buffer_reads_as_in_bytes(name):
    cls = getattr(quarn, name)
    data = STRUCTURES[name].to_bytes()
    for bad in (b"", data[:-1], data + b"\0", b"QUARXX01" + data[8:]):
        with pytest.raises(ValueError) as from_bytes:
            cls.from_bytes(bad)
        buf = bytearray(bad)
        with pytest.raises(ValueError) as from_buffer:
            cls.from_bytes(buf)
        assert str(from_buffer.value) == str(from_bytes.value)
        buf.extend(b"more")  # the error path let go of the export too


def _strided():
    data = bytes(range(64))
    return {
        "memoryview step 2": memoryview(data)[::2],
        "memoryview reversed": memoryview(data)[::-1],
        "numpy step 2": np.frombuffer(data, np.uint8)[::2],
        "numpy fortran order": np.asfortranarray(np.frombuffer(data, np.uint8).reshape(8, 8)),
        "numpy broadcast": np.broadcast_to(np.uint8(7), (64,)),
        "numpy uint32 step 2": np.frombuffer(data, np.uint32)[::2],
    }


@pytest.mark.parametrize("kind", _strided())
@pytest.mark.parametrize("name", STRUCTURES)
def test_a_buffer_that_is_not_c_contiguous_is_refused(name, kind):
    buf = _strided()[kind]
    before = sys.getrefcount(buf)
    with pytest.raises(BufferError) as info:
        getattr(quarn, name).from_bytes(data=buf)
    assert type(info.value) is BufferError
    assert str(info.value) == "argument 'data': buffer is not C-contiguous"
    assert sys.getrefcount(buf) == before
    if isinstance(buf, memoryview):
        buf.release()


def test_the_exporters_own_refusal_passes_unchanged():
    view = memoryview(STRUCTURES["EliasFano"].to_bytes())
    view.release()
    with pytest.raises(ValueError) as info:
        quarn.EliasFano.from_bytes(view)
    assert str(info.value) == "operation forbidden on released memoryview object"
