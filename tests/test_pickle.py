"""Pickling and copying every class through its byte format: every protocol,
out-of-band buffers, structures read from a mapped archive, process pools
started with spawn, Dask's serialisation, and hostile restore calls."""

import concurrent.futures
import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import quarn
from hostile import run_clean


def structures():
    """Seeded instances of every class, sized across block bounds, and empty ones."""
    rng = np.random.default_rng(32)
    values = np.sort(rng.integers(0, 2**32, 3000 + 5, dtype=np.uint64)).astype(np.uint32)
    lists = [np.sort(rng.integers(0, 10**6, k)) for k in rng.integers(0, 40, 100)]
    return {
        "bits": quarn.BitVector(rng.random(64 * 8 * 5 + 1) < 0.3),
        "empty_bits": quarn.BitVector([]),
        "postings": quarn.EliasFano(values),
        "empty_postings": quarn.EliasFano([]),
        "blocks": quarn.PartitionedEliasFano(values, block_size=100),
        "empty_blocks": quarn.PartitionedEliasFano([]),
        "text": quarn.WaveletTree(rng.integers(0, 300, 4011), 300),
        "empty_text": quarn.WaveletTree([], 1),
        "lists": quarn.EliasFanoLists.from_lists(lists),
        "no_lists": quarn.EliasFanoLists.from_lists([]),
    }


def contents(s):
    """What a structure holds, read through its queries (not its bytes)."""
    if isinstance(s, quarn.EliasFanoLists):
        return [s[t].tolist() for t in range(len(s))]
    if isinstance(s, quarn.WaveletTree):
        return s.access_many(np.arange(len(s))).tolist()
    return s.to_numpy().tolist()


def fingerprint(s):
    """Runs in pool workers: the class, the bytes and the contents of s."""
    return type(s).__name__, s.to_bytes(), contents(s)


STRUCTURES = structures()
NAMES = list(STRUCTURES)


@pytest.fixture(scope="module")
def mapped(tmp_path_factory):
    path = tmp_path_factory.mktemp("pickle") / "all.quarn"
    quarn.save(path, **STRUCTURES)
    return quarn.load(path, mmap_mode="r")


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip_of_every_class_and_protocol(name, protocol, mapped):
    for original in (STRUCTURES[name], mapped[name]):
        data = pickle.dumps(original, protocol=protocol)
        restored = pickle.loads(data)
        assert type(restored) is type(original)
        assert fingerprint(restored) == fingerprint(STRUCTURES[name])
        # the pickle is the encoding and a few dozen bytes of framing, never a decoded form
        # bytes as text before protocol 3: up to 6 characters a byte (\u0000), or 2 (UTF-8)
        limit = len(original.to_bytes()) * {0: 6, 1: 2, 2: 2}.get(protocol, 1) + 100
        assert len(data) <= limit


@pytest.mark.parametrize("name", NAMES)
def test_reduce_value_names_restore_and_the_bytes(name):
    s = STRUCTURES[name]
    function, args = s.__reduce__()
    assert function is quarn._restore and function.__module__ == "quarn"
    assert args == (type(s).__name__, s.to_bytes())
    assert s.__reduce_ex__(4) == (quarn._restore, args)
    function, (cls_name, buffer) = s.__reduce_ex__(5)
    assert isinstance(buffer, pickle.PickleBuffer) and bytes(buffer.raw()) == s.to_bytes()


@pytest.mark.parametrize("name", NAMES)
def test_protocol_5_hands_the_bytes_out_of_band(name, mapped):
    s = mapped[name]
    buffers = []
    data = pickle.dumps(s, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and bytes(buffers[0].raw()) == s.to_bytes()
    assert len(data) < 100
    assert fingerprint(pickle.loads(data, buffers=buffers)) == fingerprint(STRUCTURES[name])
    # the buffers may come back as any bytes-like object
    assert fingerprint(pickle.loads(data, buffers=[bytearray(b.raw()) for b in buffers])) == fingerprint(s)


@pytest.mark.parametrize("name", NAMES)
def test_copies_are_the_instance_itself(name, mapped):
    for s in (STRUCTURES[name], mapped[name]):
        assert copy.copy(s) is s and copy.deepcopy(s) is s
        holder = copy.deepcopy({"a": [s, s]})
        assert holder["a"][0] is s and holder["a"][1] is s


def test_structures_inside_containers_pickle_once():
    s = STRUCTURES["postings"]
    restored = pickle.loads(pickle.dumps([s, s, {"k": s}]))
    assert restored[0] is restored[1] is restored[2]["k"]
    assert fingerprint(restored[0]) == fingerprint(s)


def test_spawn_pool_workers_receive_and_return_every_class(mapped):
    expected = [fingerprint(STRUCTURES[n]) for n in NAMES]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        sent = [STRUCTURES[n] for n in NAMES] + [mapped[n] for n in NAMES]
        assert list(pool.map(fingerprint, sent)) == expected + expected
        # and the structures come back from the workers as well
        returned = list(pool.map(copy.copy, sent))
    assert [fingerprint(s) for s in returned] == expected + expected


def test_dask_serialisation_round_trip(mapped):
    protocol = pytest.importorskip("distributed.protocol")
    for name in NAMES:
        for s in (STRUCTURES[name], mapped[name]):
            header, frames = protocol.serialize(s, serializers=("pickle",))
            assert fingerprint(protocol.deserialize(header, frames)) == fingerprint(STRUCTURES[name])


def test_uninitialized_instance_refuses_to_pickle():
    out = run_clean(
        """
        import pickle, quarn
        cls = quarn.EliasFano
        cls.__new__ = lambda c, *a: object.__new__(c)
        bare = cls([1])
        try:
            pickle.dumps(bare)
        except TypeError as e:
            print(e)
        """
    )
    assert out == "EliasFano object is not initialized\n"


def test_restore_errors():
    bv = STRUCTURES["bits"].to_bytes()
    with pytest.raises(ValueError) as info:
        quarn._restore("Nope", bv)
    assert str(info.value) == "no quarn class 'Nope' to restore"
    for name in ("BitVectorIter", "intersect", "__version__", ""):
        with pytest.raises(ValueError):
            quarn._restore(name, bv)
    with pytest.raises(TypeError) as info:
        quarn._restore(b"BitVector", bv)
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    with pytest.raises(TypeError) as info:
        quarn._restore("BitVector", "not bytes")
    assert str(info.value) == "argument 'data': 'str' object is not an instance of 'bytes'"
    with pytest.raises(TypeError):
        quarn._restore("BitVector")
    # a bad encoding fails exactly as from_bytes fails
    for cls, data in ((quarn.BitVector, bv[:-1]), (quarn.EliasFano, bv), (quarn.WaveletTree, b"")):
        with pytest.raises(ValueError) as expected:
            cls.from_bytes(data)
        with pytest.raises(ValueError) as info:
            quarn._restore(cls.__name__, data)
        assert str(info.value) == str(expected.value)


def test_hostile_pickles_raise_and_never_crash():
    out = run_clean(
        """
        import pickle, random, quarn
        import numpy as np
        rng = random.Random(7)
        objects = [quarn.BitVector([True, False] * 300), quarn.EliasFano(range(0, 5000, 7)),
                   quarn.PartitionedEliasFano(range(0, 5000, 3), block_size=64),
                   quarn.WaveletTree(list(range(100)) * 5, 100),
                   quarn.EliasFanoLists.from_lists([[1, 2, 3], [], [7, 9]])]
        failures = 0
        for obj in objects:
            data = obj.to_bytes()
            blob = pickle.dumps(obj, protocol=4)
            for trial in range(300):
                damaged = bytearray(data)
                for _ in range(rng.randint(1, 4)):
                    damaged[rng.randrange(len(damaged))] = rng.randrange(256)
                try:
                    # the damaged encoding where the pickle holds the bytes
                    restored = pickle.loads(blob.replace(data, bytes(damaged)))
                    repr(restored), restored.to_bytes()
                except ValueError:
                    failures += 1
                # cut short, or restored as another class
                other = rng.choice(["BitVector", "EliasFano", "PartitionedEliasFano", "WaveletTree", "EliasFanoLists"])
                for target, part in ((type(obj).__name__, damaged[: rng.randrange(len(damaged))]), (other, damaged)):
                    try:
                        repr(quarn._restore(target, bytes(part)))
                    except ValueError:
                        failures += 1
        print(failures > 0)
        """
    )
    assert out == "True\n"
