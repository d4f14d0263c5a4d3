"""Damaged EliasFanoLists encodings (32- and 64-bit, a few hundred lists of
every length class around 64-bit word boundaries: empty, one value, 31, 64,
65 and 300 values, low widths 0 to 20): bits flipped at word boundaries and
at seeded random places, and set bits moved by one (counts kept, so that
sections, buckets and the order of values change), in each of the six
streams (the two directories' upper and lower words, the lists' upper and
lower words), and a 64-bit base moved. Each is refused with the message its
first fault has always been given (or accepted, where the damage leaves a
valid encoding), read alone and as a mapped archive entry with check=True."""

import struct

import numpy as np
import pytest

import quarn


def encoding(wide):
    rng = np.random.default_rng(5 + wide)
    out = []
    for k in range(300):
        n = [0, 1, 2, 31, 64, 65, 300][k % 7] if k % 3 else int(rng.integers(0, 80))
        gap = [1, 2, 40, 1000, 2**20][int(rng.integers(0, 5))]
        v = np.cumsum(rng.integers(0, gap, n, dtype=np.uint64))
        out.append(v + np.uint64(2**40) if wide else v)
    offsets = np.concatenate([[0], np.cumsum([len(x) for x in out])]).astype(np.int64)
    dtype = np.uint64 if wide else np.uint32
    return quarn.EliasFanoLists(np.concatenate(out).astype(dtype), offsets, dtype=dtype).to_bytes()


def regions(data, wide):
    """Byte ranges of the six word streams of an encoding."""
    at = 8 + 16 + (8 if wide else 0)
    out = {}
    for d in ("upper_starts", "lower_starts"):
        n, l, upper_len = struct.unpack_from("<QIQ", data, at)
        at += 20
        for part, bits in (("upper", upper_len), ("lower", n * l)):
            out[f"{d} {part}"] = (at, at + 8 * ((bits + 63) // 64))
            at = out[f"{d} {part}"][1]
    for part in ("upper", "lower"):
        (bits,) = struct.unpack_from("<Q", data, at)
        out[part] = (at + 8, at + 8 + 8 * ((bits + 63) // 64))
        at = out[part][1]
    return out


GOOD = {wide: encoding(wide) for wide in (False, True)}


def damaged(wide, region, kind, k):
    data = bytearray(GOOD[wide])
    if region == "base":
        (base,) = struct.unpack_from("<Q", data, 24)
        struct.pack_into("<Q", data, 24, (base + k) % 2**64)
        return bytes(data)
    a, b = regions(data, wide)[region]
    bits = np.unpackbits(np.frombuffer(bytes(data[a:b]), dtype=np.uint8), bitorder="little")
    if kind == "flip":
        bits[k] ^= 1
    else:  # a set bit moved to an unset neighbour
        q = k + (1 if kind == "move+" else -1)
        assert bits[k] == 1 and 0 <= q < len(bits) and bits[q] == 0
        bits[k], bits[q] = 0, 1
    data[a:b] = np.packbits(bits, bitorder="little").tobytes()
    return bytes(data)


def outcome(data):
    try:
        quarn.EliasFanoLists.from_bytes(data)
    except ValueError as exc:
        return str(exc).removeprefix("invalid encoding: ")
    return None


# (64-bit, stream, damage, bit (or base change), expected message or None)
CASES = [
    (False, 'upper_starts upper', 'flip', 0, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'flip', 64, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'flip', 128, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'flip', 831, 'EliasFanoLists upper_starts directory upper has bits set past its end'),
    (False, 'upper_starts upper', 'flip', 552, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'flip', 793, 'EliasFanoLists upper_starts directory upper has bits set past its end'),
    (False, 'upper_starts upper', 'flip', 689, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'flip', 638, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'flip', 589, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'flip', 104, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'upper_starts upper', 'move-', 194, 'EliasFanoLists upper_starts directory values decrease'),
    (False, 'upper_starts upper', 'move+', 640, 'EliasFanoLists upper_starts directory values decrease'),
    (False, 'upper_starts upper', 'move-', 751, 'EliasFanoLists list 292 has 585 low bits for 32 values'),
    (False, 'upper_starts upper', 'move+', 417, 'EliasFanoLists list 152 has 1235 low bits for 96 values'),
    (False, 'upper_starts upper', 'move-', 496, 'EliasFanoLists list 186 has upper bits past its last value'),
    (False, 'upper_starts upper', 'move+', 345, 'EliasFanoLists upper_starts directory values decrease'),
    (False, 'upper_starts lower', 'flip', 0, 'EliasFanoLists upper_starts do not run from 0 to its upper bits'),
    (False, 'upper_starts lower', 'flip', 64, 'EliasFanoLists list 9 has 312 low bits for 70 values'),
    (False, 'upper_starts lower', 'flip', 128, 'EliasFanoLists list 20 has 1200 low bits for 304 values'),
    (False, 'upper_starts lower', 'flip', 1855, 'EliasFanoLists upper_starts directory lower has bits set past its end'),
    (False, 'upper_starts lower', 'flip', 1240, 'EliasFanoLists list 206 has 589 low bits for 23 values'),
    (False, 'upper_starts lower', 'flip', 1810, 'EliasFanoLists upper_starts directory lower has bits set past its end'),
    (False, 'upper_starts lower', 'flip', 935, 'EliasFanoLists upper_starts directory values decrease'),
    (False, 'upper_starts lower', 'flip', 1722, 'EliasFanoLists upper_starts directory values decrease'),
    (False, 'upper_starts lower', 'flip', 1734, 'EliasFanoLists list 288 has upper bits past its last value'),
    (False, 'upper_starts lower', 'flip', 108, 'EliasFanoLists list 17 has 124 low bits for 32 values'),
    (False, 'upper_starts lower', 'move+', 1367, 'EliasFanoLists upper_starts directory values decrease'),
    (False, 'upper_starts lower', 'move-', 1673, 'EliasFanoLists list 278 has 585 low bits for 75 values'),
    (False, 'upper_starts lower', 'move+', 1606, 'EliasFanoLists list 267 has 648 low bits for 64 values'),
    (False, 'lower_starts upper', 'flip', 0, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 64, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 128, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 767, 'EliasFanoLists lower_starts directory upper has bits set past its end'),
    (False, 'lower_starts upper', 'flip', 443, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 674, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 419, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 112, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 493, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'flip', 606, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (False, 'lower_starts upper', 'move-', 713, 'EliasFanoLists list 298 is not sorted'),
    (False, 'lower_starts upper', 'move-', 152, 'EliasFanoLists list 47 has 979 low bits for 65 values'),
    (False, 'lower_starts upper', 'move-', 286, 'EliasFanoLists list 104 has 5444 low bits for 300 values'),
    (False, 'lower_starts upper', 'move-', 626, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'lower_starts lower', 'flip', 0, 'EliasFanoLists lower_starts do not run from 0 to its lower bits'),
    (False, 'lower_starts lower', 'flip', 64, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'lower_starts lower', 'flip', 128, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'lower_starts lower', 'flip', 2431, 'EliasFanoLists lower_starts directory lower has bits set past its end'),
    (False, 'lower_starts lower', 'flip', 379, 'EliasFanoLists list 46 has 8 low bits for 64 values'),
    (False, 'lower_starts lower', 'flip', 1355, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'lower_starts lower', 'flip', 923, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'lower_starts lower', 'flip', 2160, 'EliasFanoLists list 269 has 1 low bits for 31 values'),
    (False, 'lower_starts lower', 'flip', 472, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'lower_starts lower', 'flip', 315, 'EliasFanoLists list 38 has 8 low bits for 31 values'),
    (False, 'lower_starts lower', 'move+', 586, 'EliasFanoLists list 72 has 121 low bits for 13 values'),
    (False, 'lower_starts lower', 'move+', 1531, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'lower_starts lower', 'move+', 1771, 'EliasFanoLists lower_starts directory values decrease'),
    (False, 'upper', 'flip', 0, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 64, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 128, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 30079, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 8258, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 25028, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 4385, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 24313, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 5602, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 1372, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 2515, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 26771, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 251, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 1018, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 23038, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 18735, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 3076, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 16587, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 25511, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 2905, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 26588, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 29358, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 23690, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 19424, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 19927, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 28647, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 24625, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 20943, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 23959, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'flip', 19810, 'EliasFanoLists upper bits do not hold exactly its 17477 values'),
    (False, 'upper', 'move-', 4396, None),
    (False, 'upper', 'move+', 19700, 'EliasFanoLists list 186 is not sorted'),
    (False, 'upper', 'move-', 2362, None),
    (False, 'upper', 'move-', 16364, None),
    (False, 'upper', 'move+', 16863, None),
    (False, 'upper', 'move+', 25286, None),
    (False, 'upper', 'move+', 20220, None),
    (False, 'upper', 'move+', 8360, None),
    (False, 'upper', 'move-', 4578, 'EliasFanoLists list 41 is not sorted'),
    (False, 'upper', 'move+', 10768, None),
    (False, 'upper', 'move+', 28948, None),
    (False, 'lower', 'flip', 0, None),
    (False, 'lower', 'flip', 64, None),
    (False, 'lower', 'flip', 128, None),
    (False, 'lower', 'flip', 106495, 'EliasFanoLists lower has bits set past its end'),
    (False, 'lower', 'flip', 2382, None),
    (False, 'lower', 'flip', 62032, None),
    (False, 'lower', 'flip', 68536, None),
    (False, 'lower', 'flip', 30058, None),
    (False, 'lower', 'flip', 32826, None),
    (False, 'lower', 'flip', 44025, None),
    (False, 'lower', 'flip', 40478, 'EliasFanoLists list 102 is not sorted'),
    (False, 'lower', 'flip', 79037, None),
    (False, 'lower', 'flip', 40105, None),
    (False, 'lower', 'flip', 20501, None),
    (False, 'lower', 'flip', 60688, None),
    (False, 'lower', 'flip', 37720, 'EliasFanoLists list 88 is not sorted'),
    (False, 'lower', 'flip', 75236, None),
    (False, 'lower', 'flip', 101820, None),
    (False, 'lower', 'flip', 44574, None),
    (False, 'lower', 'flip', 104892, None),
    (False, 'lower', 'flip', 83898, None),
    (False, 'lower', 'flip', 16901, None),
    (False, 'lower', 'flip', 17934, None),
    (False, 'lower', 'flip', 100429, None),
    (False, 'lower', 'flip', 98389, None),
    (False, 'lower', 'flip', 11724, None),
    (False, 'lower', 'flip', 54962, None),
    (False, 'lower', 'flip', 48601, None),
    (False, 'lower', 'flip', 41141, None),
    (False, 'lower', 'flip', 23282, None),
    (False, 'lower', 'move+', 18322, None),
    (False, 'lower', 'move+', 96734, None),
    (False, 'lower', 'move-', 72827, 'EliasFanoLists list 164 is not sorted'),
    (False, 'lower', 'move+', 23635, None),
    (False, 'lower', 'move-', 82904, None),
    (False, 'lower', 'move-', 5522, None),
    (False, 'lower', 'move+', 90672, None),
    (False, 'lower', 'move+', 35497, 'EliasFanoLists list 82 is not sorted'),
    (False, 'lower', 'move-', 19486, 'EliasFanoLists list 34 is not sorted'),
    (False, 'lower', 'move-', 60753, None),
    (False, 'lower', 'move-', 20479, None),
    (False, 'lower', 'move+', 15381, None),
    (False, 'lower', 'move-', 20212, None),
    (False, 'lower', 'move-', 90411, None),
    (False, 'lower', 'move+', 49882, None),
    (True, 'upper_starts upper', 'flip', 0, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 64, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 128, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 767, 'EliasFanoLists upper_starts directory upper has bits set past its end'),
    (True, 'upper_starts upper', 'flip', 68, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 594, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 502, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 337, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 332, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'flip', 659, 'EliasFanoLists upper_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'upper_starts upper', 'move+', 59, 'EliasFanoLists list 24 has upper bits past its last value'),
    (True, 'upper_starts upper', 'move-', 534, 'EliasFanoLists list 208 has 1235 low bits for 32 values'),
    (True, 'upper_starts upper', 'move-', 564, 'EliasFanoLists upper_starts directory values decrease'),
    (True, 'upper_starts upper', 'move+', 583, 'EliasFanoLists list 228 has upper bits past its last value'),
    (True, 'upper_starts upper', 'move+', 647, 'EliasFanoLists list 251 has upper bits past its last value'),
    (True, 'upper_starts upper', 'move-', 603, 'EliasFanoLists upper_starts directory values decrease'),
    (True, 'upper_starts upper', 'move+', 493, 'EliasFanoLists list 192 has upper bits past its last value'),
    (True, 'upper_starts lower', 'flip', 0, 'EliasFanoLists upper_starts do not run from 0 to its upper bits'),
    (True, 'upper_starts lower', 'flip', 64, 'EliasFanoLists list 10 has 279 low bits for 22 values'),
    (True, 'upper_starts lower', 'flip', 128, 'EliasFanoLists list 20 has 5700 low bits for 304 values'),
    (True, 'upper_starts lower', 'flip', 1855, 'EliasFanoLists upper_starts directory lower has bits set past its end'),
    (True, 'upper_starts lower', 'flip', 836, 'EliasFanoLists list 138 has 351 low bits for 36 values'),
    (True, 'upper_starts lower', 'flip', 421, 'EliasFanoLists upper_starts directory values decrease'),
    (True, 'upper_starts lower', 'flip', 171, 'EliasFanoLists list 27 has 665 low bits for 31 values'),
    (True, 'upper_starts lower', 'flip', 1029, 'EliasFanoLists upper_starts directory values decrease'),
    (True, 'upper_starts lower', 'flip', 1647, 'EliasFanoLists list 273 has 256 low bits for 61 values'),
    (True, 'upper_starts lower', 'flip', 118, None),
    (True, 'upper_starts lower', 'move-', 1503, 'EliasFanoLists list 250 has 260 low bits for 67 values'),
    (True, 'upper_starts lower', 'move-', 1280, 'EliasFanoLists list 213 has 931 low bits for 50 values'),
    (True, 'upper_starts lower', 'move+', 885, None),
    (True, 'lower_starts upper', 'flip', 0, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'flip', 64, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'flip', 128, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'flip', 767, 'EliasFanoLists lower_starts directory upper has bits set past its end'),
    (True, 'lower_starts upper', 'flip', 708, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'flip', 571, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'flip', 281, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'flip', 743, 'EliasFanoLists lower_starts directory upper has bits set past its end'),
    (True, 'lower_starts upper', 'flip', 315, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'flip', 250, 'EliasFanoLists lower_starts directory upper bits do not hold exactly its 301 values'),
    (True, 'lower_starts upper', 'move+', 673, 'EliasFanoLists list 271 has 841 low bits for 65 values'),
    (True, 'lower_starts upper', 'move-', 504, 'EliasFanoLists list 201 has 256 low bits for 49 values'),
    (True, 'lower_starts upper', 'move-', 542, 'EliasFanoLists list 209 has 2444 low bits for 300 values'),
    (True, 'lower_starts lower', 'flip', 0, 'EliasFanoLists lower_starts do not run from 0 to its lower bits'),
    (True, 'lower_starts lower', 'flip', 64, 'EliasFanoLists list 7 has 1 low bits for 0 values'),
    (True, 'lower_starts lower', 'flip', 128, 'EliasFanoLists list 15 has 1 low bits for 41 values'),
    (True, 'lower_starts lower', 'flip', 2431, 'EliasFanoLists lower_starts directory lower has bits set past its end'),
    (True, 'lower_starts lower', 'flip', 1058, 'EliasFanoLists list 131 has 1231 low bits for 65 values'),
    (True, 'lower_starts lower', 'flip', 1957, 'EliasFanoLists list 243 has 203 low bits for 9 values'),
    (True, 'lower_starts lower', 'flip', 2046, 'EliasFanoLists lower_starts directory values decrease'),
    (True, 'lower_starts lower', 'flip', 942, 'EliasFanoLists lower_starts directory values decrease'),
    (True, 'lower_starts lower', 'flip', 2184, 'EliasFanoLists list 272 has 1199 low bits for 300 values'),
    (True, 'lower_starts lower', 'flip', 701, 'EliasFanoLists lower_starts directory values decrease'),
    (True, 'lower_starts lower', 'move+', 594, 'EliasFanoLists list 73 has 4 low bits for 31 values'),
    (True, 'lower_starts lower', 'move+', 1671, 'EliasFanoLists list 207 has 136 low bits for 66 values'),
    (True, 'lower_starts lower', 'move-', 1944, 'EliasFanoLists list 241 has 128 low bits for 31 values'),
    (True, 'lower_starts lower', 'move-', 35, 'EliasFanoLists lower_starts directory values decrease'),
    (True, 'lower_starts lower', 'move-', 1210, 'EliasFanoLists list 150 has 170 low bits for 43 values'),
    (True, 'lower_starts lower', 'move+', 1736, 'EliasFanoLists lower_starts directory values decrease'),
    (True, 'lower_starts lower', 'move+', 1292, 'EliasFanoLists lower_starts directory values decrease'),
    (True, 'lower_starts lower', 'move+', 1441, 'EliasFanoLists list 179 has 258 low bits for 64 values'),
    (True, 'upper', 'flip', 0, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 64, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 128, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 29759, 'EliasFanoLists upper has bits set past its end'),
    (True, 'upper', 'flip', 13082, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 19891, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 19475, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 14019, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 25447, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 16821, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 2356, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 22766, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 17100, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 18889, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 16825, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 16474, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 2695, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 16642, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 23656, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 9045, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 17940, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 917, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 10341, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 12996, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 29246, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 6386, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 8230, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 12157, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 29541, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'flip', 25397, 'EliasFanoLists upper bits do not hold exactly its 17267 values'),
    (True, 'upper', 'move+', 7187, 'EliasFanoLists list 74 is not sorted'),
    (True, 'upper', 'move-', 27372, None),
    (True, 'upper', 'move-', 8784, 'EliasFanoLists list 93 is not sorted'),
    (True, 'upper', 'move+', 23533, None),
    (True, 'upper', 'move+', 12544, None),
    (True, 'upper', 'move-', 3038, None),
    (True, 'upper', 'move+', 2491, 'EliasFanoLists list 27 is not sorted'),
    (True, 'upper', 'move-', 21664, None),
    (True, 'upper', 'move+', 4720, None),
    (True, 'upper', 'move+', 9057, 'EliasFanoLists list 96 is not sorted'),
    (True, 'upper', 'move+', 27013, None),
    (True, 'upper', 'move-', 22854, 'EliasFanoLists list 230 is not sorted'),
    (True, 'upper', 'move-', 28960, None),
    (True, 'upper', 'move+', 13511, None),
    (True, 'upper', 'move+', 13424, None),
    (True, 'upper', 'move+', 26779, None),
    (True, 'lower', 'flip', 0, None),
    (True, 'lower', 'flip', 64, None),
    (True, 'lower', 'flip', 128, None),
    (True, 'lower', 'flip', 113407, 'EliasFanoLists lower has bits set past its end'),
    (True, 'lower', 'flip', 52531, None),
    (True, 'lower', 'flip', 97146, None),
    (True, 'lower', 'flip', 2214, None),
    (True, 'lower', 'flip', 86022, None),
    (True, 'lower', 'flip', 55883, None),
    (True, 'lower', 'flip', 81592, None),
    (True, 'lower', 'flip', 75223, None),
    (True, 'lower', 'flip', 49002, None),
    (True, 'lower', 'flip', 35005, 'EliasFanoLists list 78 is not sorted'),
    (True, 'lower', 'flip', 71141, None),
    (True, 'lower', 'flip', 15902, None),
    (True, 'lower', 'flip', 66241, None),
    (True, 'lower', 'flip', 10739, 'EliasFanoLists list 34 is not sorted'),
    (True, 'lower', 'flip', 73697, None),
    (True, 'lower', 'flip', 71304, None),
    (True, 'lower', 'flip', 9576, None),
    (True, 'lower', 'flip', 85905, None),
    (True, 'lower', 'flip', 47155, None),
    (True, 'lower', 'flip', 89239, None),
    (True, 'lower', 'flip', 4719, None),
    (True, 'lower', 'flip', 20351, None),
    (True, 'lower', 'flip', 56022, None),
    (True, 'lower', 'flip', 21346, None),
    (True, 'lower', 'flip', 37408, None),
    (True, 'lower', 'flip', 74917, None),
    (True, 'lower', 'flip', 16390, None),
    (True, 'lower', 'move+', 11642, None),
    (True, 'lower', 'move-', 34137, None),
    (True, 'lower', 'move+', 104825, None),
    (True, 'lower', 'move-', 66866, None),
    (True, 'lower', 'move-', 47313, None),
    (True, 'lower', 'move+', 54479, None),
    (True, 'lower', 'move-', 54955, None),
    (True, 'lower', 'move+', 18182, None),
    (True, 'lower', 'move-', 108030, None),
    (True, 'lower', 'move-', 32350, None),
    (True, 'lower', 'move-', 2539, None),
    (True, 'lower', 'move+', 75360, None),
    (True, 'lower', 'move-', 82610, None),
    (True, 'lower', 'move+', 51992, None),
    (True, 'base', 'add', -1, None),
    (True, 'base', 'add', 1, None),
    (True, 'base', 'add', 1099511627776, None),
]


@pytest.mark.parametrize("wide, region, kind, k, want", CASES, ids=[f"{c[0] and 64 or 32}-{c[1]}-{c[2]}-{c[3]}" for c in CASES])
def test_damage_is_refused_with_its_message(wide, region, kind, k, want):
    assert outcome(damaged(wide, region, kind, k)) == want


def test_every_kind_of_fault_is_met():
    assert any(w is None for *_, w in CASES)
    messages = " ".join(w for *_, w in CASES if w)
    for text in ("is not sorted", "values decrease", "upper bits past its last value", "low bits for", "bits set past its end",
                 "upper bits do not hold exactly", "directory upper bits do not hold exactly"):
        assert text in messages, text


MAPPED = [c for c in CASES if c[4] and c[1] == "lower"] + [c for c in CASES if c[4] and c[1] != "lower"][::6]


@pytest.mark.parametrize("wide, region, kind, k, want", MAPPED, ids=[f"{c[0] and 64 or 32}-{c[1]}-{c[2]}-{c[3]}" for c in MAPPED])
def test_mapped_archive_entries_are_refused_with_the_same_text(tmp_path, wide, region, kind, k, want):
    path = tmp_path / "one.quarn"
    quarn.save(path, lists=quarn.EliasFanoLists.from_bytes(GOOD[wide]))
    blob = path.read_bytes()
    at = blob.index(GOOD[wide])
    data = damaged(wide, region, kind, k)
    path.write_bytes(blob[:at] + data + blob[at + len(data) :])
    for mmap_mode in (None, "r"):
        with pytest.raises(ValueError) as exc:
            quarn.load(path, mmap_mode=mmap_mode, check=True)["lists"].lengths()
        # The stored indexes hold copies of every stream but the lists' low
        # parts: damage elsewhere may first be found as a mismatch with them.
        found = str(exc.value).removeprefix("invalid encoding: archive entry 'lists': ")
        assert found == want or (region != "lower" and found == "EliasFanoLists stored indexes do not match its encoding")
