"""BitVector.from_positions and BitVector.from_packed against the constructor."""

import numpy as np
import pytest

import quarn

RNG = np.random.default_rng(77)


def same(a, b):
    return a.to_bytes() == b.to_bytes()


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 63, 64, 65, 511, 512, 513, 5000])
def test_from_positions_equals_the_constructor(n):
    bits = RNG.random(n) < 0.3
    positions = np.flatnonzero(bits)
    expected = quarn.BitVector(bits)
    shuffled = RNG.permutation(np.concatenate([positions, positions[: len(positions) // 2]]))
    for arg in (positions, positions.astype(np.uint32), positions.tolist(), shuffled, shuffled.astype(np.int16 if n < 2**15 else np.int64)):
        assert same(quarn.BitVector.from_positions(arg, n), expected)


@pytest.mark.parametrize(
    "positions, length, error, text",
    [
        ([0, 5], 5, IndexError, "position 5 at index 1 is out of range for length 5"),
        ([3], 0, IndexError, "position 3 at index 0 is out of range for length 0"),
        ([1, -1], 5, OverflowError, "negative value -1 at index 1"),
        (np.array([2, -3]), 5, OverflowError, "negative value -3 at index 1"),
        ([1], -1, OverflowError, None),
        ([0], 2**64, OverflowError, None),
        ([0], 512 * (2**32 - 1) + 1, OverflowError, f"a BitVector holds at most {512 * (2**32 - 1)} bits, got {512 * (2**32 - 1) + 1}"),
        ("12", 5, TypeError, "a str cannot be converted into a list of values"),
        ([1.5], 5, TypeError, None),
        ([1], 2.0, TypeError, None),
    ],
)
def test_from_positions_refuses(positions, length, error, text):
    with pytest.raises(error) as caught:
        quarn.BitVector.from_positions(positions, length)
    if text is not None:
        assert str(caught.value) == text


def test_from_positions_keywords():
    bv = quarn.BitVector.from_positions(positions=[2, 0], length=3)
    assert list(bv) == [True, False, True]


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 63, 64, 65, 511, 512, 513, 5003])
def test_from_packed_round_trips_numpy_packbits(n):
    bits = RNG.random(n) < 0.5
    packed = np.packbits(bits, bitorder="little")
    expected = quarn.BitVector(bits)
    for data in (packed, packed.tobytes(), bytearray(packed.tobytes()), memoryview(packed.tobytes())):
        bv = quarn.BitVector.from_packed(data, n)
        assert same(bv, expected)
    assert np.array_equal(np.unpackbits(packed, count=n, bitorder="little").astype(bool), bits)


def test_from_packed_ignores_bits_and_bytes_past_length():
    bv = quarn.BitVector.from_packed(b"\xff\xff\xff", 9)
    assert len(bv) == 9 and bv.count_ones() == 9
    assert same(bv, quarn.BitVector([True] * 9))


def test_from_packed_reads_strided_arrays():
    packed = np.packbits(RNG.random(800) < 0.5, bitorder="little")
    view = np.repeat(packed, 2)[::2]
    assert same(quarn.BitVector.from_packed(view, 800), quarn.BitVector.from_packed(packed, 800))
    reversed_bytes = packed[::-1]
    assert same(quarn.BitVector.from_packed(reversed_bytes, 800), quarn.BitVector.from_packed(reversed_bytes.copy(), 800))


@pytest.mark.parametrize(
    "data, length, error, text",
    [
        (b"\x01", 9, ValueError, "9 bits need 2 packed bytes, got 1"),
        (b"", 1, ValueError, "1 bits need 1 packed bytes, got 0"),
        (np.zeros(2, dtype=np.uint16), 8, TypeError, "a bytes-like object or 1-D uint8 array is required, not 'numpy.ndarray'"),
        (np.zeros(8, dtype=bool), 8, TypeError, "a bytes-like object or 1-D uint8 array is required, not 'numpy.ndarray'"),
        (np.zeros((2, 2), dtype=np.uint8), 8, TypeError, "a bytes-like object or 1-D uint8 array is required, not 'numpy.ndarray'"),
        ("ab", 8, TypeError, "a bytes-like object or 1-D uint8 array is required, not 'str'"),
        ([1, 2], 8, TypeError, "a bytes-like object or 1-D uint8 array is required, not 'list'"),
        (b"\x00", -1, OverflowError, None),
    ],
)
def test_from_packed_refuses(data, length, error, text):
    with pytest.raises(error) as caught:
        quarn.BitVector.from_packed(data, length)
    if text is not None:
        assert str(caught.value) == text


def test_from_packed_releases_the_buffer():
    data = bytearray(b"\x05\x00")
    quarn.BitVector.from_packed(data, 16)
    data.extend(b"\x01")  # a buffer still exported would refuse to resize
