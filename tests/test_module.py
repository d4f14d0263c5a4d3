"""Module surface and the conventions shared by every class: registration,
class objects, docstrings and signatures, argument binding and conversion."""

import ctypes
import inspect
import operator
import weakref

import numpy as np
import pytest

import quarn
from hostile import run_clean

CLASS_NAMES = ["BitVector", "EliasFano", "PartitionedEliasFano", "WaveletTree", "EliasFanoLists", "FMIndex"]
VALUE_CLASS_NAMES = CLASS_NAMES[:4]
FUNCTION_SIGNATURES = {
    "intersect": "(*seqs)",
    "union": "(*seqs)",
    "intersect_count": "(*seqs)",
    "union_count": "(*seqs)",
    "save": "(file, /, **structures)",
    "load": "(file, mmap_mode=None, check=True)",
}
FUNCTION_NAMES = list(FUNCTION_SIGNATURES)


def sample_instances():
    bv = quarn.BitVector([True, False, True])
    return {
        "BitVector": bv,
        "EliasFano": quarn.EliasFano([1]),
        "PartitionedEliasFano": quarn.PartitionedEliasFano([10, 20, 30]),
        "WaveletTree": quarn.WaveletTree([3, 1, 2, 0], 4),
        "EliasFanoLists": quarn.EliasFanoLists([1, 2], [0, 2]),
        "FMIndex": quarn.FMIndex(b"abracadabra"),
        "BitVectorIter": iter(bv),
    }


def iter_type():
    return type(iter(quarn.BitVector([True])))


def all_classes():
    return [getattr(quarn, n) for n in CLASS_NAMES] + [iter_type()]


def interpreter_error(c_function, restype, arg):
    """The exception the interpreter's own C conversion raises for arg."""
    fn = getattr(ctypes.pythonapi, c_function)
    fn.argtypes = [ctypes.py_object]
    fn.restype = restype
    try:
        fn(arg)
    except Exception as exc:  # noqa: BLE001 - we want whatever it raises
        return type(exc), str(exc)
    raise AssertionError(f"{c_function}({arg!r}) did not fail")


def index_error_text(obj):
    try:
        operator.index(obj)
    except TypeError as exc:
        return str(exc)
    raise AssertionError(f"{obj!r} has __index__")


# ---------------------------------------------------------------- registration


def test_module_namespace():
    assert quarn.__version__ == "0.1.1"
    assert type(quarn.__all__) is list
    assert quarn.__all__ == ["__version__", *CLASS_NAMES, *FUNCTION_NAMES]
    assert quarn.__doc__ == ""
    assert not hasattr(quarn, "BitVectorIter")
    public = sorted(n for n in vars(quarn) if not n.startswith("_"))
    assert public == sorted(CLASS_NAMES + FUNCTION_NAMES)
    # the one private name: what pickles call to restore a structure
    assert sorted(n for n in vars(quarn) if n.startswith("_") and not n.startswith("__")) == ["_restore"]
    for name in CLASS_NAMES:
        assert isinstance(getattr(quarn, name), type)
    for name in FUNCTION_NAMES:
        function = getattr(quarn, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__module__ == "quarn" and function.__name__ == name
        assert str(inspect.signature(function)) == FUNCTION_SIGNATURES[name]


def test_import_binds_numpy_lazily_and_works_without_it():
    run_clean(
        """
        import sys
        import quarn
        assert 'numpy' not in sys.modules, 'import quarn imported numpy'
        quarn.BitVector([True, False])
        assert 'numpy' in sys.modules, 'the first construction binds numpy'
        """
    )
    out = run_clean(
        """
        import sys
        sys.modules['numpy'] = None          # numpy cannot be imported
        import quarn                          # the import itself needs no numpy
        assert quarn.__all__[1:] == ['BitVector', 'EliasFano', 'PartitionedEliasFano', 'WaveletTree', 'EliasFanoLists', 'FMIndex', 'intersect', 'union', 'intersect_count', 'union_count', 'save', 'load']

        def internal_error(call):
            try:
                call()
            except Exception as exc:
                raise AssertionError(f'caught by except Exception: {exc!r}')
            except BaseException as exc:
                return exc
            raise AssertionError('no exception')

        e1 = internal_error(lambda: quarn.BitVector([True]))
        e2 = internal_error(lambda: quarn.EliasFano([1, 2]))
        cls = type(e1)
        assert cls.__bases__ == (BaseException,), cls.__mro__
        assert not issubclass(cls, Exception)
        assert type(e2) is cls
        assert len(e1.args) == 1 and isinstance(e1.args[0], str), e1.args
        assert e1.args[0].startswith('Failed to access NumPy array API capsule'), e1.args[0]

        # from_bytes and the queries need no numpy; only the array export does.
        bv = quarn.BitVector.from_bytes(b'QUARBV01' + (6).to_bytes(8, 'little') + (20).to_bytes(8, 'little')
            + b''.join(w.to_bytes(8, 'little') for w in [0, sum(4 << 9 * j for j in range(7)), 0x2d] + [0] * 7 + [4] + [0] * 9)
            + (1).to_bytes(8, 'little') + bytes(4) + (1).to_bytes(8, 'little') + bytes(4))
        assert (bv.rank(4), bv.select(2), list(bv)) == (3, 3, [True, False, True, True, False, True])
        e3 = internal_error(bv.to_numpy)
        assert type(e3) is cls and e3.args[0].startswith('Failed to access NumPy array API capsule')
        print('ok')
        """
    )
    assert out == "ok\n"


def test_reimport_registers_the_same_class_objects():
    run_clean(
        """
        import sys
        import quarn
        first = [getattr(quarn, n) for n in quarn.__all__[1:6]]
        it_type = type(iter(quarn.BitVector([True])))
        del sys.modules['quarn']
        import quarn as again
        assert again.__all__ == ['__version__', 'BitVector', 'EliasFano', 'PartitionedEliasFano', 'WaveletTree',
                                 'EliasFanoLists', 'FMIndex', 'intersect', 'union', 'intersect_count', 'union_count', 'save', 'load']
        assert all(a is b for a, b in zip(first, [getattr(again, n) for n in again.__all__[1:6]]))
        assert type(iter(again.BitVector([True]))) is it_type
        """
    )


# ---------------------------------------------------------------- class objects

Py_TPFLAGS_DISALLOW_INSTANTIATION = 1 << 7
Py_TPFLAGS_IMMUTABLETYPE = 1 << 8
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


@pytest.mark.parametrize("cls", all_classes(), ids=lambda c: c.__name__)
def test_class_object_properties(cls):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__
    assert cls.__bases__ == (object,)
    flags = cls.__flags__
    assert not flags & Py_TPFLAGS_BASETYPE
    assert not flags & Py_TPFLAGS_HAVE_GC
    assert not flags & Py_TPFLAGS_IMMUTABLETYPE
    assert bool(flags & Py_TPFLAGS_DISALLOW_INSTANTIATION) == (cls.__name__ == "BitVectorIter")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    for dunder in ("__init__", "__eq__", "__lt__", "__hash__", "__str__", "__getattribute__",
                   "__setattr__", "__getstate__", "__setstate__", "__dict__", "__weakref__"):
        assert dunder not in vars(cls), dunder
    # the classes with a byte format pickle through it; their iterator does not
    for dunder in ("__reduce__", "__reduce_ex__", "__copy__", "__deepcopy__"):
        assert (dunder in vars(cls)) == (cls is not iter_type()), dunder


def test_class_names_and_iterator_type():
    assert [c.__name__ for c in all_classes()] == [*CLASS_NAMES, "BitVectorIter"]
    assert quarn.PartitionedEliasFano.__module__ == "builtins"
    assert iter_type().__doc__ == ""
    with pytest.raises(TypeError):
        iter_type()()


@pytest.mark.parametrize("name", [*CLASS_NAMES, "BitVectorIter"])
def test_instances_have_no_attributes_or_weakrefs(name):
    obj = sample_instances()[name]
    with pytest.raises(AttributeError):
        obj.foo = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    # object defaults: identity equality and hashing, str is repr
    assert obj == obj and obj != sample_instances()[name]
    assert isinstance(hash(obj), int)
    assert str(obj) == repr(obj)


@pytest.mark.parametrize(
    "name, methods, slots, absent",
    [
        ("BitVector",
         ["rank", "rank0", "select", "select0", "get", "count_ones", "to_numpy", "to_bytes", "from_bytes"],
         ["__new__", "__len__", "__getitem__", "__iter__", "__repr__"], ["__contains__"]),
        ("EliasFano", ["get", "contains", "to_numpy", "to_bytes", "from_bytes", "len"],
         ["__new__", "__len__", "__contains__", "__getitem__", "__repr__"], ["__iter__"]),
        ("PartitionedEliasFano", ["get", "to_bytes", "from_bytes", "len"],
         ["__new__", "__len__", "__contains__", "__getitem__", "__repr__"], ["__iter__"]),
        ("WaveletTree", ["rank", "select", "access"],
         ["__new__", "__len__", "__getitem__", "__repr__"], ["__iter__", "__contains__"]),
        ("BitVectorIter", [], ["__iter__", "__next__"], ["__new__", "__len__", "__getitem__", "__repr__"]),
    ],
)
def test_members_in_table_order(name, methods, slots, absent):
    cls = iter_type() if name == "BitVectorIter" else getattr(quarn, name)
    ns = vars(cls)
    public = [n for n in ns if not n.startswith("__")]
    # The documented members come first, in table order; our own additions
    # (the batch queries *_many, further constructors, the sorted-sequence
    # queries, the members only some classes have) follow them.
    assert public[: len(methods)] == methods
    later = {
        "BitVector": ["from_positions", "from_packed"],
        "EliasFano": ["contains", "to_numpy", "searchsorted", "get_range", "dtype"],
        "PartitionedEliasFano": ["contains", "to_numpy", "searchsorted", "get_range", "dtype"],
        "WaveletTree": ["range_count", "quantile", "range_next_value", "range_symbols", "top_k", "to_numpy",
                        "to_bytes", "from_bytes", "sigma"],
    }.get(name, [])
    assert all(n.endswith("_many") or n in later for n in public[len(methods) :])
    for slot in slots:
        assert slot in ns, slot
    for slot in absent:
        assert slot not in ns, slot


# ---------------------------------------------------------------- docstrings

BV_DOC = (
    "Succinct bit vector with O(1) rank and select.\n\nSpace: n + o(n) bits.\n\n"
    "Construct from a list of bools or a numpy bool array:\n\n"
    "    bv = BitVector([True, False, True, True, False, True])\n"
    "    bv.rank(4)   # 3\n"
    "    bv.select(2) # 3  (position of 3rd set bit, 0-indexed)"
)
EF_DOC = (
    "Elias-Fano encoding for sorted sequences of non-negative integers.\n\n"
    "Space: 2n + n*ceil(log2(u/n)) + o(n) bits, where u is the universe size.\n\n"
    "Construct from a sorted list or numpy array:\n\n"
    "    ef = EliasFano([10, 20, 30, 100, 1000])\n"
    "    ef[0]        # 10\n"
    "    100 in ef    # True"
)
PEF_DOC = (
    "Partitioned Elias-Fano encoding for clustered monotone sequences.\n\n"
    "Splits the sequence into blocks and encodes each with its own local\n"
    "universe, improving compression for clustered data.\n\n"
    "Construct from a sorted list or numpy array:\n\n"
    "    pef = PartitionedEliasFano([10, 20, 30, 31, 32, 100, 1000], block_size=3)\n"
    "    pef[0]  # 10\n"
    "    len(pef) # 7"
)
WT_DOC = (
    "Wavelet tree for rank/select over arbitrary integer alphabets.\n\n"
    "Space: n*ceil(log2(sigma)) + o(n*log(sigma)) bits.\n\n"
    "Construct from a list or numpy array and alphabet size:\n\n"
    "    wt = WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], sigma=4)\n"
    "    wt.access(0)      # 3\n"
    "    wt.rank(3, 8)     # 2\n"
    "    wt.select(3, 0)   # 0"
)
TO_BYTES = ("($self)", "Serialize to bytes for persistence or pickle support.")
FROM_BYTES = ("($cls, data)", "Deserialize from bytes produced by ``to_bytes()``.")
GET_EF = ("($self, i)", "Return the value at index i. O(1) time.")

DOCS = [
    ("BitVector", None, "(bits)", BV_DOC),
    ("BitVector", "rank", "($self, i)", "Count set bits in [0, i). O(1) time."),
    ("BitVector", "rank0", "($self, i)", "Count unset bits in [0, i). O(1) time."),
    ("BitVector", "select", "($self, k)",
     "Position of the k-th set bit (0-indexed). O(1) time.\n\nReturns None if k >= count_ones."),
    ("BitVector", "select0", "($self, k)",
     "Position of the k-th unset bit (0-indexed). O(1) time.\n\nReturns None if k >= count_zeros."),
    ("BitVector", "get", "($self, i)", "Return True if the bit at index i is set."),
    ("BitVector", "count_ones", "($self)", "Number of set bits in the entire vector."),
    ("BitVector", "to_numpy", "($self)", "Export all bits as a numpy boolean array."),
    ("BitVector", "to_bytes", *TO_BYTES),
    ("BitVector", "from_bytes", *FROM_BYTES),
    ("EliasFano", None, "(values, dtype=None)", EF_DOC),
    ("EliasFano", "get", *GET_EF),
    ("EliasFano", "contains", "($self, value)", "Return True if the value is present (linear scan)."),
    ("EliasFano", "to_numpy", "($self)", "Export all values as a numpy uint32 array."),
    ("EliasFano", "to_bytes", *TO_BYTES),
    ("EliasFano", "from_bytes", *FROM_BYTES),
    ("EliasFano", "len", "($self)", ""),
    ("PartitionedEliasFano", None, "(values, block_size=128, dtype=None)", PEF_DOC),
    ("PartitionedEliasFano", "get", *GET_EF),
    ("PartitionedEliasFano", "to_bytes", *TO_BYTES),
    ("PartitionedEliasFano", "from_bytes", *FROM_BYTES),
    ("PartitionedEliasFano", "len", "($self)", ""),
    ("WaveletTree", None, "(data, sigma)", WT_DOC),
    ("WaveletTree", "rank", "($self, symbol, i)", "Count occurrences of symbol in [0, i). O(log(sigma)) time."),
    ("WaveletTree", "select", "($self, symbol, k)",
     "Position of the k-th occurrence of symbol (0-indexed). O(log(sigma)) time.\n\n"
     "Returns None if fewer than k+1 occurrences exist."),
    ("WaveletTree", "access", "($self, i)", "Return the symbol at index i. O(log(sigma)) time."),
]


@pytest.mark.parametrize("cls_name, method, text_signature, doc", DOCS,
                         ids=[f"{c}.{m or '__new__'}" for c, m, _, _ in DOCS])
def test_docstring_and_signature(cls_name, method, text_signature, doc):
    cls = getattr(quarn, cls_name)
    obj = cls if method is None else getattr(cls, method)
    assert obj.__text_signature__ == text_signature
    # An empty text after the signature reads back as no docstring.
    assert (obj.__doc__ or "") == doc
    params = [p.strip() for p in text_signature.strip("()").split(",") if p.strip()]
    params = [p for p in params if not p.startswith("$")]
    sig = inspect.signature(obj if method is None or method == "from_bytes"
                            else getattr(sample_instances()[cls_name], method))
    assert [p.kind for p in sig.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(params)
    assert str(sig) == "(" + ", ".join(params) + ")"


def test_bound_and_unbound_signatures():
    assert str(inspect.signature(quarn.BitVector.rank)) == "(self, /, i)"
    assert str(inspect.signature(quarn.BitVector.from_bytes)) == "(data)"
    assert inspect.signature(quarn.PartitionedEliasFano).parameters["block_size"].default == 128


# ---------------------------------------------------------------- binding

BV = quarn.BitVector([True, False, True, True, False, True])


def _pef():
    return quarn.PartitionedEliasFano([10, 20, 30])


def _wt():
    return quarn.WaveletTree([3, 1, 2, 0], 4)


BINDING_ERRORS = [
    # missing arguments
    (lambda: quarn.BitVector(), "BitVector.__new__() missing 1 required positional argument: 'bits'"),
    (lambda: BV.rank(), "BitVector.rank() missing 1 required positional argument: 'i'"),
    (lambda: quarn.BitVector.from_bytes(), "BitVector.from_bytes() missing 1 required positional argument: 'data'"),
    (lambda: _pef().get(), "PartitionedEliasFano.get() missing 1 required positional argument: 'i'"),
    (lambda: quarn.PartitionedEliasFano(block_size=2),
     "PartitionedEliasFano.__new__() missing 1 required positional argument: 'values'"),
    (lambda: quarn.EliasFano(), "EliasFano.__new__() missing 1 required positional argument: 'values'"),
    (lambda: quarn.WaveletTree(),
     "WaveletTree.__new__() missing 2 required positional arguments: 'data' and 'sigma'"),
    (lambda: quarn.WaveletTree([0]), "WaveletTree.__new__() missing 1 required positional argument: 'sigma'"),
    (lambda: quarn.WaveletTree(sigma=4), "WaveletTree.__new__() missing 1 required positional argument: 'data'"),
    (lambda: _wt().rank(), "WaveletTree.rank() missing 2 required positional arguments: 'symbol' and 'i'"),
    (lambda: _wt().select(k=0), "WaveletTree.select() missing 1 required positional argument: 'symbol'"),
    # too many positional arguments
    (lambda: quarn.BitVector([], []), "BitVector.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: BV.select(1, 2, 3), "BitVector.select() takes 1 positional arguments but 3 were given"),
    (lambda: quarn.BitVector.from_bytes(b"", b""), "BitVector.from_bytes() takes 1 positional arguments but 2 were given"),
    (lambda: _pef().get(1, 2), "PartitionedEliasFano.get() takes 1 positional arguments but 2 were given"),
    (lambda: quarn.PartitionedEliasFano([1], 2, None, 3),
     "PartitionedEliasFano.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: quarn.WaveletTree([0], 1, 2), "WaveletTree.__new__() takes 2 positional arguments but 3 were given"),
    # keywords: unknown names are reported before missing ones, in call order
    (lambda: BV.rank(j=0), "BitVector.rank() got an unexpected keyword argument 'j'"),
    (lambda: BV.rank(i=0, j=0), "BitVector.rank() got an unexpected keyword argument 'j'"),
    (lambda: quarn.BitVector(bit=[]), "BitVector.__new__() got an unexpected keyword argument 'bit'"),
    (lambda: _pef().get(j=0), "PartitionedEliasFano.get() got an unexpected keyword argument 'j'"),
    (lambda: _wt().rank(x=0, symbol=0), "WaveletTree.rank() got an unexpected keyword argument 'x'"),
    (lambda: BV.rank(0, i=0), "BitVector.rank() got multiple values for argument 'i'"),
    (lambda: quarn.BitVector([], bits=[]), "BitVector.__new__() got multiple values for argument 'bits'"),
    (lambda: _pef().get(0, i=0), "PartitionedEliasFano.get() got multiple values for argument 'i'"),
    (lambda: quarn.PartitionedEliasFano([1], 2, block_size=3),
     "PartitionedEliasFano.__new__() got multiple values for argument 'block_size'"),
    (lambda: _wt().select(0, symbol=0, j=1), "WaveletTree.select() got multiple values for argument 'symbol'"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_keywords_bind_like_positionals():
    assert BV.rank(i=4) == BV.rank(4) == 3
    assert quarn.BitVector(bits=[True]).count_ones() == 1
    assert quarn.BitVector.from_bytes(data=BV.to_bytes()).to_bytes() == BV.to_bytes()
    pef = _pef()
    assert pef.get(i=0) == pef.get(0) == 10
    assert len(quarn.PartitionedEliasFano(block_size=2, values=[1, 2, 3])) == 3
    wt = _wt()
    assert wt.rank(i=4, symbol=3) == wt.rank(3, 4) == 1
    assert quarn.WaveletTree(sigma=4, data=[3, 1]).access(0) == 3


def test_noargs_methods_reject_arguments():
    with pytest.raises(TypeError):
        BV.count_ones(1)
    with pytest.raises(TypeError):
        BV.to_bytes(x=1)


# ---------------------------------------------------------------- conversion


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class TypeErrorSub(TypeError):
    pass


class IntWithOtherIndex(int):
    def __index__(self):  # an int subclass is taken by value, __index__ unused
        return 0


@pytest.mark.parametrize("key", [1, True, np.int64(1), np.uint8(1), np.int32(1), Index(1), IntWithOtherIndex(1)],
                         ids=repr)
def test_unsigned_argument_accepts_integers(key):
    pef = _pef()
    assert BV.rank(key) == 1 and BV.get(key) is False and BV.select(key) == 2
    assert pef.get(key) == 20
    assert BV[key] is False and pef[key] == 20


CONVERTED_CALLS = [
    ("rank", lambda k: BV.rank(k), "i"), ("get", lambda k: BV.get(k), "i"), ("select", lambda k: BV.select(k), "k"),
    ("rank0", lambda k: BV.rank0(k), "i"), ("select0", lambda k: BV.select0(k), "k"),
    ("pef.get", lambda k: _pef().get(k), "i"), ("wt.access", lambda k: _wt().access(k), "i"),
    ("wt.select", lambda k: _wt().select(0, k), "k"), ("wt.rank", lambda k: _wt().rank(k, 0), "symbol"),
    ("bv[]", lambda k: BV[k], "i"), ("pef[]", lambda k: _pef()[k], "i"), ("ef[]", lambda k: quarn.EliasFano([1])[k], "i"),
    ("lists[]", lambda k: quarn.EliasFanoLists([1], [0, 1])[k], "i"),
]
SLICEABLE = {"bv[]", "pef[]", "ef[]"}  # slices are keys there (test_numpy_protocols.py)


@pytest.mark.parametrize(
    "call, name, bad",
    [pytest.param(call, name, bad, id=f"{bad!r}-{id_}")
     for id_, call, name in CONVERTED_CALLS
     for bad in ["0", 1.5, None, slice(1, 2), [1], Index("x")]
     if not (id_ in SLICEABLE and isinstance(bad, slice))],
)
def test_non_integer_argument_is_wrapped(call, name, bad):
    with pytest.raises(TypeError) as info:
        call(bad)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{name}': {index_error_text(bad)}"
    assert info.value.__cause__ is None


def test_wrapped_type_error_keeps_the_cause_of_the_original():
    cause = KeyError("deep")
    original = TypeError("boom")
    original.__cause__ = cause
    for call, name in ((lambda: BV.rank(RaisingIndex(original)), "i"), (lambda: BV[RaisingIndex(original)], "i"),
                       (lambda: _wt().rank(RaisingIndex(original), 0), "symbol")):
        with pytest.raises(TypeError) as info:
            call()
        assert info.value is not original
        assert str(info.value) == f"argument '{name}': boom"
        assert info.value.__cause__ is cause


@pytest.mark.parametrize("exc", [TypeErrorSub("sub"), ValueError("v"), OverflowError("o"), ZeroDivisionError("z")],
                         ids=lambda e: type(e).__name__)
def test_other_conversion_errors_pass_unchanged(exc):
    for call in (lambda: BV.rank(RaisingIndex(exc)), lambda: BV[RaisingIndex(exc)],
                 lambda: quarn.PartitionedEliasFano([1], RaisingIndex(exc))):
        with pytest.raises(type(exc)) as info:
            call()
        assert info.value is exc


@pytest.mark.parametrize("value", [-1, 2**64, 2**100, -(2**70)], ids=repr)
def test_unsigned_overflow_is_the_interpreters(value):
    etype, text = interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, value)
    assert etype is OverflowError
    for call in (BV.rank, BV.rank0, BV.get, BV.select, BV.select0, _pef().get, _wt().access):
        with pytest.raises(OverflowError) as info:
            call(value)
        assert type(info.value) is OverflowError and str(info.value) == text
    with pytest.raises(OverflowError) as info:
        BV.rank(np.int64(-1))
    assert str(info.value) == interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, -1)[1]


@pytest.mark.parametrize("key", [2**63, -(2**63) - 1, 2**64], ids=repr)
def test_signed_key_overflow_is_the_interpreters(key):
    etype, text = interpreter_error("PyLong_AsLong", ctypes.c_long, key)
    assert etype is OverflowError
    for obj in (BV, _pef(), _wt(), quarn.EliasFano([1, 2])):
        with pytest.raises(OverflowError) as info:
            obj[key]
        assert type(info.value) is OverflowError and str(info.value) == text


@pytest.mark.parametrize(
    "bad, text",
    [
        ("QUARBV01", "'str' object is not an instance of 'bytes'"),
        (None, "'None' is not an instance of 'bytes'"),
        (5, "'int' object is not an instance of 'bytes'"),
        ([81, 85], "'list' object is not an instance of 'bytes'"),
        (iter(b"QUAR"), "'bytes_iterator' object is not an instance of 'bytes'"),
    ],
    ids=repr,
)
@pytest.mark.parametrize("cls_name", ["BitVector", "EliasFano", "PartitionedEliasFano", "WaveletTree", "EliasFanoLists"])
def test_from_bytes_requires_a_buffer(cls_name, bad, text):
    # Any buffer is taken (test_from_buffers.py); everything else keeps the
    # refusal of a bytes parameter.
    with pytest.raises(TypeError) as info:
        getattr(quarn, cls_name).from_bytes(bad)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument 'data': {text}"


@pytest.mark.parametrize(
    "bad, text",
    [
        (5, "'int' object is not an instance of 'Sequence'"),
        (None, "'None' is not an instance of 'Sequence'"),
        ({1, 2}, "'set' object is not an instance of 'Sequence'"),
        ((x for x in [1]), "'generator' object is not an instance of 'Sequence'"),
        ({1: 2}, "'dict' object is not an instance of 'Sequence'"),
    ],
    ids=lambda v: type(v).__name__,
)
@pytest.mark.parametrize(
    "build",
    [quarn.BitVector, quarn.EliasFano, quarn.PartitionedEliasFano, lambda v: quarn.WaveletTree(v, 4)],
    ids=VALUE_CLASS_NAMES,
)
def test_contents_must_be_a_sequence(build, bad, text):
    with pytest.raises(TypeError) as info:
        build(bad)
    assert str(info.value) == text  # never wrapped with the argument name


@pytest.mark.parametrize(
    "build",
    [quarn.BitVector, quarn.EliasFano, quarn.PartitionedEliasFano, lambda v: quarn.WaveletTree(v, 4)],
    ids=VALUE_CLASS_NAMES,
)
def test_contents_refuse_text(build):
    class Text(str):
        pass

    for text in ("123", "", Text("101")):
        with pytest.raises(TypeError) as info:
            build(text)
        assert not str(info.value).startswith("argument")


def test_sequence_protocol_through_item_slot():
    assert list(quarn.PartitionedEliasFano([1, 2, 3])) == [1, 2, 3]
    assert 2 in quarn.PartitionedEliasFano([1, 2, 3])
    assert list(quarn.WaveletTree([3, 1, 2, 0, 3, 0, 1, 2], sigma=4)) == [3, 1, 2, 0, 3, 0, 1, 2]
