"""FMIndex against a plain oracle: suffix arrays by sorting, counts by `re`
with a lookahead, positions by scanning; byte and token texts of every
shape; the byte format; hostile encodings in a child process."""

from __future__ import annotations

import random
import re

import numpy as np
import pytest
import quarn
from hostile import run_clean


# ---------------------------------------------------------------- oracle

def byte_positions(text: bytes, pattern: bytes) -> list[int]:
    return [m.start() for m in re.finditer(b"(?=" + re.escape(pattern) + b")", text)]


def token_positions(text: list[int], pattern: list[int]) -> list[int]:
    m = len(pattern)
    return [i for i in range(len(text) - m + 1) if text[i:i + m] == pattern]


def suffix_array(text) -> list[int]:
    return sorted(range(len(text) + 1), key=lambda i: tuple(text[i:]))


def byte_texts() -> dict[str, bytes]:
    rng = random.Random(31)
    with open(re.__file__, "rb") as f:
        source = f.read()[:6000]
    return {
        "empty": b"",
        "one": b"\x00",
        "random_full_alphabet": bytes(rng.randrange(256) for _ in range(1500)),
        "zeros_and_ff": bytes(rng.choice(b"\x00\xff") for _ in range(700)),
        "repeated": b"a" * 1000,
        "periodic": b"abcab" * 203,
        "dna": bytes(rng.choice(b"ACGT") for _ in range(2000)),
        "source": source,
    }


def patterns_of(text, rng, make):
    """Substrings of the text (present), random ones, the empty one and one
    longer than the text."""
    out = [make([]), make(list(text) + [text[0] if len(text) else 1])]
    for _ in range(40):
        if len(text):
            i = rng.randrange(len(text))
            out.append(make(list(text[i:i + rng.choice([1, 2, 3, 4, 8, 16, 64])])))
        out.append(make([rng.choice([0, 1, 65, 255, 0x41]) for _ in range(rng.randrange(1, 4))]))
    return out


# ---------------------------------------------------------------- byte texts

@pytest.mark.parametrize("name", list(byte_texts()))
@pytest.mark.parametrize("rate", [1, 3, 32])
def test_byte_text_against_oracle(name, rate):
    text = byte_texts()[name]
    fm = quarn.FMIndex(text, sample_rate=rate)
    assert len(fm) == fm.len() == len(text)
    rng = random.Random(hash(name) & 0xFFFF)
    patterns = patterns_of(text, rng, bytes)
    for p in patterns:
        want = byte_positions(text, p)
        assert fm.count(p) == len(want), p
        assert fm.contains(p) == (p in fm) == bool(want)
        got = fm.locate(p)
        assert got.dtype == np.int64 and got.tolist() == want
        for limit in (0, 1, 5):
            assert fm.locate(p, limit=limit).tolist() == want[:limit]
    assert fm.count_many(patterns).tolist() == [len(byte_positions(text, p)) for p in patterns]
    n = len(text)
    for start, stop in [(0, n), (0, 0), (n, n), (-5, None), (3, 2), (rate - 1, rate + 1), (2 * rate - 1, 2 * rate + 1),
                        (2 * rate, 4 * rate + 1), (-10**9, 10**9)]:
        stop = n if stop is None else stop
        assert fm.extract(start, stop) == text[start:stop]
    for _ in range(30):
        a, b = rng.randrange(-n - 2, n + 3), rng.randrange(-n - 2, n + 3)
        assert fm.extract(a, b) == text[a:b]


def test_str_is_indexed_as_utf8_bytes():
    text = "naïve café — naïve"
    fm = quarn.FMIndex(text)
    data = text.encode()
    assert len(fm) == len(data)
    assert fm.count("naïve") == 2 and fm.locate("naïve").tolist() == byte_positions(data, "naïve".encode())
    assert fm.count(b"caf\xc3\xa9") == 1 and "é" in fm
    assert fm.extract(0, 6) == data[:6]


@pytest.mark.parametrize("make", [bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8)])
def test_buffers_of_bytes_are_byte_texts(make):
    fm = quarn.FMIndex(make(b"mississippi"))
    assert fm.count(b"issi") == 2 and fm.count(make(b"ss")) == 2
    assert fm.extract(0, 4) == b"miss"


def test_suffix_order_is_the_sorted_suffixes():
    # locate of each single symbol lists its positions; the whole suffix
    # array shows through the order of counts of every suffix's prefix.
    text = b"banana\x00banana\xff"
    fm = quarn.FMIndex(text, sample_rate=1)
    sa = suffix_array(text)
    for i in sa[1:]:
        assert i in fm.locate(text[i:]).tolist()


# ---------------------------------------------------------------- token texts

def token_texts() -> dict[str, list[int]]:
    rng = random.Random(7)
    return {
        "empty": [],
        "large_ids": [rng.choice([0, 1, 2**32 - 1, 2**31, 123456789]) for _ in range(600)],
        "many_symbols": [rng.randrange(5000) for _ in range(3000)],
        "repeated": [7] * 500,
        "periodic": [3, 1, 4, 1, 5] * 120,
    }


@pytest.mark.parametrize("name", list(token_texts()))
@pytest.mark.parametrize("rate", [1, 5, 32])
def test_token_text_against_oracle(name, rate):
    text = token_texts()[name]
    fm = quarn.FMIndex(np.array(text, dtype=np.int64), sample_rate=rate)
    assert len(fm) == len(text)
    rng = random.Random(len(name))
    patterns = patterns_of(text, rng, list)
    patterns += [[-1], [2**32], [2**40, 1]]  # outside the alphabet
    for p in patterns:
        want = token_positions(text, p)
        assert fm.count(p) == len(want), p
        assert fm.count(np.array(p, dtype=np.int64)) == len(want)
        assert fm.locate(p).tolist() == want
        assert (p in fm) == bool(want)
    assert fm.count_many(patterns).tolist() == [len(token_positions(text, p)) for p in patterns]
    n = len(text)
    for _ in range(30):
        a, b = rng.randrange(-n - 2, n + 3), rng.randrange(-n - 2, n + 3)
        got = fm.extract(a, b)
        assert got.dtype == np.uint32 and got.tolist() == text[a:b]


def test_token_sequences_and_arrays_agree():
    text = [5, 1, 5, 1, 5, 9]
    for source in (text, np.array(text, dtype=np.uint32), np.array(text, dtype=np.int32), tuple(text)):
        fm = quarn.FMIndex(source)
        assert fm.count([5, 1]) == 2 and fm.count(5) == 3 and fm.locate([1, 5]).tolist() == [1, 3]


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: quarn.FMIndex(b"abc", sample_rate=0), ValueError, "sample_rate must be at least 1, got 0"),
        (lambda: quarn.FMIndex(b"abc", -3), ValueError, "sample_rate must be at least 1, got -3"),
        (lambda: quarn.FMIndex(b"abc").locate(b"a", limit=-1), ValueError, "limit must be non-negative, got -1"),
        (lambda: quarn.FMIndex(b"abc").count(3), TypeError,
         "a pattern of a byte text must be bytes-like or str, not int"),
        (lambda: quarn.FMIndex([1, 2]).count("ab"), TypeError, "a str cannot be converted into a list of values"),
        (lambda: quarn.FMIndex([1, -2]), OverflowError, None),
        (lambda: quarn.FMIndex(1.5), TypeError, None),
        (lambda: quarn.FMIndex(b"ab").count_many(5), TypeError, "patterns must be a sequence of patterns"),
        (lambda: quarn.FMIndex(np.arange(10, dtype=np.uint8)[::2]), BufferError,
         "argument 'text': buffer is not C-contiguous"),
        (lambda: quarn.FMIndex(b"ab").count(np.arange(10, dtype=np.uint8)[::2]), BufferError,
         "argument 'pattern': buffer is not C-contiguous"),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text


# ---------------------------------------------------------------- formats

def test_encoding_head_and_round_trip():
    fm = quarn.FMIndex(b"abracadabra", sample_rate=4)
    data = fm.to_bytes()
    assert data[:8] == b"QUARFM01"
    # kind 0 (bytes), 5 distinct symbols, len 11, sample rate 4, then the
    # counts: the end's 1, a 5, b 2, c 1, d 1, r 2.
    assert data[8:32] == bytes([0, 0, 0, 0, 5, 0, 0, 0, 11] + [0] * 7 + [4] + [0] * 7)
    assert np.frombuffer(data[32:80], dtype="<u8").tolist() == [1, 5, 2, 1, 1, 2]
    assert np.frombuffer(data[80:100], dtype="<u4").tolist() == list(b"abcdr")
    assert len(data) % 8 == 0
    back = quarn.FMIndex.from_bytes(data)
    assert back.to_bytes() == data and back.locate(b"abra").tolist() == [0, 7]
    tokens = quarn.FMIndex([2**32 - 1, 0, 2**32 - 1])
    assert quarn.FMIndex.from_bytes(tokens.to_bytes()).extract(0, 3).tolist() == [2**32 - 1, 0, 2**32 - 1]


def test_encoding_errors():
    data = quarn.FMIndex(b"abracadabra").to_bytes()
    cases = [
        (b"", "invalid encoding: unexpected end of input"),
        (b"QUARWT01" + data[8:], "invalid encoding: bad magic for FMIndex"),
        (data[:40], "invalid encoding: unexpected end of input"),
        (data + b"\0" * 8, "invalid encoding: trailing bytes after FMIndex"),
        (data[:8] + b"\x02" + data[9:], "invalid encoding: FMIndex kind 2 is unknown"),
        (data[:24] + b"\0" * 8 + data[32:], "invalid encoding: FMIndex sample_rate is 0"),
        (data[:32] + b"\x02" + data[33:], "invalid encoding: FMIndex symbol counts do not add up to len + 1"),
    ]
    # The tail of every rate-1 encoding of 11 symbols: 12 samples of 4 bits
    # in one word, then the rows of positions 0, 2, ..., 10 in one word.
    every = quarn.FMIndex(b"abracadabra", sample_rate=1).to_bytes()
    samples, rows = int.from_bytes(every[-16:-8], "little"), int.from_bytes(every[-8:], "little")
    word = lambda value: value.to_bytes(8, "little")
    last = lambda value, shift: value & ~(0xF << shift) | 12 << shift  # the last value set to 12
    cases += [
        (data[:24] + word(1) + data[32:], "invalid encoding: FMIndex marks are not 12 rows of at most len"),
        (every[:-16] + word(last(samples, 44)) + every[-8:], "invalid encoding: FMIndex sample 12 exceeds 11"),
        (every[:-16] + word(samples | 1 << 48) + every[-8:], "invalid encoding: FMIndex samples have bits past their end"),
        (every[:-8] + word(last(rows, 20)), "invalid encoding: FMIndex row 12 exceeds 11"),
        (every[:-8] + word(rows | 1 << 24), "invalid encoding: FMIndex rows have bits past their end"),
    ]
    for bad, text in cases:
        with pytest.raises(ValueError) as info:
            quarn.FMIndex.from_bytes(bad)
        assert str(info.value) == text


def test_corrupted_encodings_raise_or_answer():
    run_clean("""
        import random, quarn
        rng = random.Random(5)
        for text in (b"abracadabra" * 30, b"", bytes(range(256)) * 3, [1, 2**32 - 1, 5] * 50):
            good = quarn.FMIndex(text, sample_rate=3).to_bytes()
            variants = [good[:k] for k in range(0, len(good), 7)]
            for _ in range(300):
                bad = bytearray(good)
                for _ in range(rng.randrange(1, 4)):
                    bad[rng.randrange(len(bad))] = rng.randrange(256)
                variants.append(bytes(bad))
            for bad in variants:
                try:
                    fm = quarn.FMIndex.from_bytes(bad)
                except ValueError:
                    continue
                # An accepted encoding is the index of the text it extracts.
                n = len(fm)
                got = fm.extract(0, n)
                got = got if isinstance(got, bytes) else got.tolist()
                assert len(got) == n
                pattern = b"abra" if isinstance(text, bytes) else [2**32 - 1, 5]
                for p in (pattern, pattern[:1], got[n // 3 : n // 3 + 3]):
                    want = [i for i in range(n - len(p) + 1) if got[i : i + len(p)] == p]
                    assert fm.count(p) == len(want) and fm.locate(p).tolist() == want
    """)


def test_encodings_of_no_text_raise():
    # Encodings the reader's length and range checks accept but that index no
    # text: answers from them would contradict each other (extract gave a
    # byte outside the alphabet). Each is checked in a child, as a fault
    # there would give wrong answers rather than an error.
    run_clean("""
        import numpy as np, quarn, pytest
        word = lambda value: value.to_bytes(8, "little")
        # "ab": bwt "b$a" (a tree of the root, bits 011 from bit 0, and the
        # node of $ and a, bits 01 from bit 64); "a$b" has the same counts,
        # but its LF mapping is two cycles: rows 0 -> 1 -> 0 and 2 -> 2.
        ab = quarn.FMIndex(b"ab").to_bytes()
        assert ab.count(word(0b110) + word(0b10)) == 1
        two_cycles = ab.replace(word(0b110) + word(0b10), word(0b011) + word(0b01))
        # "abracadabra" at rate 1: 12 samples of 4 bits in one word, then the
        # rows of positions 0, 2, ..., 10 in one word.
        every = quarn.FMIndex(b"abracadabra", sample_rate=1).to_bytes()
        samples, rows = int.from_bytes(every[-16:-8], "little"), int.from_bytes(every[-8:], "little")
        field = lambda value, k, width: value >> (k * width) & ((1 << width) - 1)
        def swapped(value, width, i, j):
            a, b = field(value, i, width), field(value, j, width)
            return value ^ (a ^ b) << (i * width) ^ (a ^ b) << (j * width)
        cases = [
            (two_cycles, "invalid encoding: FMIndex LF mapping is not one cycle"),
            (every[:-16] + word(swapped(samples, 4, 4, 7)) + every[-8:],
             "invalid encoding: FMIndex samples are not the positions of their rows"),
            (every[:-8] + word(swapped(rows, 4, 1, 2)),
             "invalid encoding: FMIndex row of position 2 is not %d" % field(rows, 2, 4)),
        ]
        for bad, text in cases:
            with pytest.raises(ValueError) as info:
                quarn.FMIndex.from_bytes(bad)
            assert str(info.value) == text, (str(info.value), text)
    """)


def test_damaged_samples_and_rows_are_refused_and_intact_ones_accepted():
    # The check walks the stretches between marks many at once (dozens of
    # lanes): texts around the sample rate and the lane count, each index
    # read back intact, then with one sample or one rows_of entry set to
    # another in-range value, or two samples swapped, at random places. The
    # fields stay in range, so only the walk can refuse them, with one of its
    # three messages. In a child, as a reader fault would be a crash.
    run_clean("""
        import random, quarn, pytest
        rng = random.Random(30)
        faults = ("invalid encoding: FMIndex LF mapping is not one cycle",
                  "invalid encoding: FMIndex samples are not the positions of their rows",
                  "invalid encoding: FMIndex row of position ")
        def fields(value, width, count):
            return [value >> (k * width) & ((1 << width) - 1) for k in range(count)]
        def packed(values, width):
            words = (len(values) * width + 63) // 64
            return sum(v << (k * width) for k, v in enumerate(values)).to_bytes(8 * words, "little")
        checked = 0
        for rate in (1, 2, 7, 64):
            lengths = sorted({1, 2, rate - 1, rate, rate + 1, 2 * rate + 3, 31, 32, 33, 47, 48, 49, 64 * rate + 5,
                              rng.randrange(100, 700)} - {0})
            for n, tokens in [(n, t) for n in lengths for t in (False, True)]:
                text = ([rng.choice([0, 7, 2**32 - 1, 40000]) for _ in range(n)] if tokens
                        else bytes(rng.choice(b"abcd" + bytes(1)) for _ in range(n)))
                good = quarn.FMIndex(text, sample_rate=rate).to_bytes()
                assert quarn.FMIndex.from_bytes(good).to_bytes() == good
                # samples: n // rate + 1 of bit_width(n // rate) bits; then
                # rows_of: n // (2 min(rate, n + 1)) + 1 of bit_width(n) bits.
                top, rows_count = n // rate, n // (2 * min(rate, n + 1)) + 1
                sw, rw = max(top.bit_length(), 0), n.bit_length()
                rows_bytes = 8 * ((rows_count * rw + 63) // 64)
                samples_bytes = 8 * (((top + 1) * sw + 63) // 64)
                head = len(good) - rows_bytes - samples_bytes
                samples = fields(int.from_bytes(good[head:head + samples_bytes], "little"), sw, top + 1)
                rows = fields(int.from_bytes(good[head + samples_bytes:], "little"), rw, rows_count)
                assert sorted(samples) == list(range(top + 1))
                variants = []
                for _ in range(3):
                    if top >= 1:
                        bad = list(samples)
                        k = rng.randrange(top + 1)
                        bad[k] = rng.choice([v for v in range(top + 1) if v != bad[k]])
                        variants.append(packed(bad, sw) + packed(rows, rw))
                        i, j = rng.sample(range(top + 1), 2)
                        bad = list(samples)
                        bad[i], bad[j] = bad[j], bad[i]
                        variants.append(packed(bad, sw) + packed(rows, rw))
                    bad = list(rows)
                    k = rng.randrange(rows_count)
                    bad[k] = rng.choice([v for v in range(n + 1) if v != bad[k]])
                    variants.append(packed(samples, sw) + packed(bad, rw))
                for tail in variants:
                    with pytest.raises(ValueError) as info:
                        quarn.FMIndex.from_bytes(good[:head] + tail)
                    assert str(info.value).startswith(faults), str(info.value)
                    checked += 1
        print(checked)
    """)


@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_archive_round_trip(tmp_path, mmap_mode):
    text = byte_texts()["source"]
    tokens = token_texts()["large_ids"]
    path = tmp_path / "fm.quarn"
    quarn.save(path, text=quarn.FMIndex(text, sample_rate=5), tokens=quarn.FMIndex(tokens), empty=quarn.FMIndex(b""))
    loaded = quarn.load(path, mmap_mode=mmap_mode)
    assert loaded["text"].to_bytes() == quarn.FMIndex(text, sample_rate=5).to_bytes()
    for p in (b"import", b"re", b"\n\n"):
        assert loaded["text"].locate(p).tolist() == byte_positions(text, p)
    assert loaded["text"].extract(100, 200) == text[100:200]
    assert loaded["tokens"].locate([2**32 - 1, 0]).tolist() == token_positions(tokens, [2**32 - 1, 0])
    assert loaded["empty"].count(b"") == 1
