"""The typed surface: stubs/quarn-stubs/__init__.pyi against the runtime
module, and (when mypy is installed) what a type checker makes of it."""

import ast
import importlib.metadata
import inspect
import pathlib
import re
import shutil

import numpy as np
import pytest

import quarn

REPO = pathlib.Path(__file__).resolve().parent.parent
STUB = REPO / "stubs" / "quarn-stubs" / "__init__.pyi"
EXAMPLES = [
    REPO / "examples" / name
    for name in (
        "inverted_index.py",
        "line_index.py",
        "sharded_queries.py",
        "shards.py",
        "sparse_membership.py",
        "token_counts.py",
        "word_files.py",
        "event_times.py",
    )
]
CLASSES = ["BitVector", "EliasFano", "PartitionedEliasFano", "WaveletTree", "EliasFanoLists"]
# Declared for type checkers only: these classes iterate through __getitem__.
STUB_ONLY = {("EliasFano", "__iter__"), ("PartitionedEliasFano", "__iter__"), ("WaveletTree", "__iter__"), ("EliasFanoLists", "__iter__")}
RUNTIME_DUNDERS = {"__new__", "__len__", "__getitem__", "__iter__", "__reversed__", "__contains__", "__sizeof__",
                   "__array__", "__reduce__", "__reduce_ex__", "__copy__", "__deepcopy__",
                   "__and__", "__or__", "__xor__", "__rand__", "__ror__", "__rxor__", "__invert__"}


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def stub_methods(cls_node):
    return {n.name: n for n in cls_node.body if isinstance(n, ast.FunctionDef)}


def test_module_names_and_all_match():
    tree = stub_tree()
    (all_node,) = [n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert ast.literal_eval(all_node.value) == quarn.__all__
    declared = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)} | set(stub_classes())
    declared |= {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    public = {name for name in declared if not name.startswith("_") or name == "__version__"}
    assert public == set(quarn.__all__)


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_and_parameters_match_runtime(name):
    cls = getattr(quarn, name)
    node = stub_classes()[name]
    assert any(isinstance(d, ast.Name) and d.id == "final" for d in node.decorator_list)
    methods = stub_methods(node)
    runtime = {m for m in vars(cls) if not m.startswith("__") or m in RUNTIME_DUNDERS}
    assert set(methods) == runtime | {m for c, m in STUB_ONLY if c == name}

    for method, fn in methods.items():
        if method.startswith("__") and method != "__new__":
            continue  # slot wrappers: positional-only, no text signature
        if any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list):
            assert type(vars(cls)[method]).__name__ == "getset_descriptor", f"{name}.{method}"
            continue  # a read-only attribute: no parameters
        target = cls if method == "__new__" else getattr(cls, method)
        params = list(inspect.signature(target).parameters.values())
        if params and params[0].name == "self":  # unbound method descriptor
            params = params[1:]
        assert all(p.kind == p.POSITIONAL_OR_KEYWORD for p in params), f"{name}.{method}"
        args = fn.args
        stub_params = [a.arg for a in args.args[1:]]  # without self / cls
        assert stub_params == [p.name for p in params], f"{name}.{method}"
        assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg
        stub_defaults = [ast.literal_eval(d) for d in args.defaults]
        assert stub_defaults == [p.default for p in params if p.default is not p.empty], f"{name}.{method}"
        is_classmethod = any(isinstance(d, ast.Name) and d.id == "classmethod" for d in fn.decorator_list)
        assert is_classmethod == (type(vars(cls)[method]).__name__ == "classmethod_descriptor"), f"{name}.{method}"


# Stub members whose docstring cannot be the runtime's: the runtime has no
# text for them (len of the two sequences is documented as empty) or no
# attribute at all (the declared-only __iter__).
OWN_DOCS = {("EliasFano", "len"), ("PartitionedEliasFano", "len")} | STUB_ONLY


def runtime_doc(cls, method):
    """What help() shows for the runtime member; a constructor's is its class's."""
    if method == "__new__":
        return inspect.getdoc(cls)
    return inspect.getdoc(getattr(cls, method)) if hasattr(cls, method) else None


@pytest.mark.parametrize("name", CLASSES)
def test_stub_docstrings_are_the_runtimes(name):
    cls = getattr(quarn, name)
    node = stub_classes()[name]
    assert ast.get_docstring(node) == inspect.getdoc(cls)
    for fn in (n for n in node.body if isinstance(n, ast.FunctionDef)):  # every overload too
        stub_doc, runtime = ast.get_docstring(fn), runtime_doc(cls, fn.name)
        if (name, fn.name) in OWN_DOCS:
            assert runtime is None and stub_doc and "\n" not in stub_doc, f"{name}.{fn.name}"
        elif type(getattr(cls, fn.name, None)).__name__ == "wrapper_descriptor":
            # A slot's text is CPython's own and changes between versions
            # ("Return key in self." became "Return bool(key in self)." in 3.12).
            assert stub_doc and "\n" not in stub_doc and runtime, f"{name}.{fn.name}"
        else:
            assert stub_doc == runtime, f"{name}.{fn.name}"


def test_stub_docstrings_of_module_functions_are_the_runtimes():
    functions = [n for n in stub_tree().body if isinstance(n, ast.FunctionDef)]
    assert functions
    for fn in functions:
        assert ast.get_docstring(fn) == inspect.getdoc(getattr(quarn, fn.name)), fn.name


def test_declared_return_types_follow_the_runtime():
    classes = stub_classes()

    def returns(cls_name, method):
        return ast.unparse(stub_methods(classes[cls_name])[method].returns)

    bv = quarn.BitVector([True, False, True])
    wt = quarn.WaveletTree([1, 0, 1], 2)
    ef = quarn.EliasFano([1, 5])
    pef = quarn.PartitionedEliasFano([1, 5])
    efl = quarn.EliasFanoLists([1, 5, 2], [0, 2, 3])
    assert bv.select(5) is None and returns("BitVector", "select") == "int | None"
    assert wt.select(1, 5) is None and returns("WaveletTree", "select") == "int | None"
    for cls_name in [*CLASSES[:3], "EliasFanoLists"]:
        assert returns(cls_name, "from_bytes") == cls_name
    arrays = {
        ("BitVector", "to_numpy"): bv.to_numpy(),
        ("BitVector", "rank_many"): bv.rank_many([0]),
        ("BitVector", "rank0_many"): bv.rank0_many([0]),
        ("BitVector", "select_many"): bv.select_many([0]),
        ("BitVector", "select0_many"): bv.select0_many([0]),
        ("BitVector", "get_many"): bv.get_many([0]),
        ("EliasFano", "to_numpy"): ef.to_numpy(),
        ("EliasFano", "get_many"): ef.get_many([0]),
        ("PartitionedEliasFano", "get_many"): pef.get_many([0]),
        ("PartitionedEliasFano", "to_numpy"): pef.to_numpy(),
        ("EliasFano", "get_range"): ef.get_range(0, 1),
        ("PartitionedEliasFano", "get_range"): pef.get_range(0, 1),
        ("WaveletTree", "access_many"): wt.access_many([0]),
        ("WaveletTree", "rank_many"): wt.rank_many(1, [0]),
        ("WaveletTree", "select_many"): wt.select_many(1, [0]),
        ("WaveletTree", "to_numpy"): wt.to_numpy(),
        ("EliasFanoLists", "lengths"): efl.lengths(),
        ("EliasFanoLists", "intersect"): efl.intersect([0, 1]),
        ("EliasFanoLists", "union"): efl.union([0, 1]),
    }
    for (cls_name, method), array in arrays.items():
        declared = re.fullmatch(r"npt\.NDArray\[np\.(\w+)\]", returns(cls_name, method))
        assert declared and getattr(np, declared.group(1)) is array.dtype.type, (cls_name, method)


def test_installed_distribution_ships_the_stubs():
    try:
        dist = importlib.metadata.distribution("quarn")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("quarn is not installed as a distribution")
    files = {str(f): f for f in dist.files or ()}
    if not any(name.endswith((".so", ".pyd")) for name in files):
        pytest.skip("quarn is installed in development mode")
    stub = files.get("quarn-stubs/__init__.pyi")
    assert stub is not None, f"quarn-stubs/__init__.pyi is not installed (built from an older tree?): {sorted(files)}"
    installed = pathlib.Path(stub.locate()).read_text(encoding="utf-8")
    assert installed == STUB.read_text(encoding="utf-8"), "the installed stubs are not the checkout's: reinstall"


# --- what mypy makes of the stubs -------------------------------------------

ACCEPTED = """\
import array
import mmap
from typing import assert_type

import numpy as np
import numpy.typing as npt

import quarn

bv = quarn.BitVector(np.array([True, False, True]))
assert_type(quarn.BitVector([True, np.True_]), quarn.BitVector)
assert_type(bv.rank(np.int64(2)), int)
assert_type(bv.select(0), int | None)
assert_type(bv.get(0), bool)
assert_type(bv[-1], bool)
assert_type(list(bv), list[bool])
assert_type(bv.rank_many(range(3)), npt.NDArray[np.int64])
assert_type(bv.select0_many(np.arange(3)), npt.NDArray[np.int64])
assert_type(bv.get_many([0, 1]), npt.NDArray[np.bool_])
assert_type(quarn.BitVector.from_bytes(bv.to_bytes()), quarn.BitVector)
assert_type(quarn.BitVector.from_bytes(bytearray(bv.to_bytes())), quarn.BitVector)
assert_type(quarn.WaveletTree.from_bytes(memoryview(bv.to_bytes())), quarn.WaveletTree)
assert_type(quarn.EliasFanoLists.from_bytes(np.zeros(8, dtype=np.uint8)), quarn.EliasFanoLists)
assert_type(quarn.EliasFano.from_bytes(mmap.mmap(-1, 8)), quarn.EliasFano)
assert_type(quarn.PartitionedEliasFano.from_bytes(array.array("B")), quarn.PartitionedEliasFano)

ef = quarn.EliasFano(np.array([1, 2], dtype=np.int64))
assert_type(ef[0], int)
assert_type(ef.contains(2), bool)
assert_type(2 in ef, bool)
assert_type(ef.to_numpy(), npt.NDArray[np.uint32])
assert_type([v + 1 for v in ef], list[int])

pef = quarn.PartitionedEliasFano(values=[1, 2], block_size=64)
assert_type(pef.get_many(np.array([0], dtype=np.uint8)), npt.NDArray[np.uint32])
assert_type(list(pef), list[int])
assert_type(quarn.PartitionedEliasFano.from_bytes(pef.to_bytes()).len(), int)
assert_type(pef.searchsorted(2), int)
assert_type(ef.searchsorted([1, 2], side="right"), npt.NDArray[np.int64])
assert_type(pef.contains_many(np.arange(3)), npt.NDArray[np.bool_])
assert_type(ef.contains_many(7), bool)
assert_type(pef.get_range(0, -1), npt.NDArray[np.uint32])
assert_type(pef.contains(1) and 1 in pef, bool)
assert_type(quarn.intersect(ef, pef), npt.NDArray[np.uint32])
assert_type(quarn.union(pef), npt.NDArray[np.uint32])
ef64 = quarn.EliasFano(np.array([1, 2**40], dtype=np.int64), dtype=np.uint64)
assert_type(ef64.to_numpy(), npt.NDArray[np.uint64])
assert_type(ef64.dtype, np.dtype[np.uint64])
assert_type(ef.dtype, np.dtype[np.uint32])
assert_type(ef64.get_many([0]), npt.NDArray[np.uint64])
pef64 = quarn.PartitionedEliasFano([1, 2], 64, dtype="uint64")
assert_type(pef64.get_range(0, 1), npt.NDArray[np.uint64])
assert_type(quarn.intersect(ef64, pef), npt.NDArray[np.uint32] | npt.NDArray[np.uint64])
efl64 = quarn.EliasFanoLists([1, 2**40], [0, 2], dtype=np.uint64)
assert_type(efl64, quarn.EliasFanoLists[np.uint64])
assert_type(quarn.EliasFanoLists.from_lists([[1]], dtype="uint64"), quarn.EliasFanoLists[np.uint64])
assert_type(quarn.EliasFanoLists.from_lists([[1]]), quarn.EliasFanoLists[np.uint32])
assert_type(efl64[0], npt.NDArray[np.uint64])
assert_type(efl64.get_many(0, [1]), npt.NDArray[np.uint64])
assert_type(efl64.union([0]), npt.NDArray[np.uint64])
assert_type(efl64.dtype, np.dtype[np.uint64])
assert_type(quarn.EliasFanoLists([1], [0, 1]).intersect([0]), npt.NDArray[np.uint32])
assert_type(quarn.union((efl64, 0), ef64), npt.NDArray[np.uint32] | npt.NDArray[np.uint64])

wt = quarn.WaveletTree(data=range(4), sigma=4)
assert_type(wt.select(symbol=1, k=0), int | None)
assert_type(wt.rank_many(1, [4]), npt.NDArray[np.int64])
assert_type(sorted(wt), list[int])
assert_type(quarn.__version__, str)
assert_type(bv.__sizeof__() + len(wt), int)
"""

# Every line marked "# E" must be reported, and nothing else.
REFUSED = """\
import numpy as np

import quarn

floats = np.zeros(2, dtype=np.float64)
quarn.BitVector([1, 0])  # E
position: int = quarn.BitVector([True]).select(0)  # E
quarn.EliasFano([1.5])  # E
quarn.EliasFano(floats)  # E
quarn.BitVector(np.arange(2))  # E
quarn.WaveletTree([1], sigma=4).rank(1, j=2)  # E
quarn.PartitionedEliasFano([1], None)  # E
quarn.EliasFano.from_bytes("QUAREF01")  # E
quarn.WaveletTree([1], 2).access_many("01")  # E
"a" in quarn.EliasFano([1])  # E
quarn.EliasFano([1]).searchsorted(1, side="middle")  # E
quarn.intersect([1, 2])  # E
quarn.EliasFano([1], dtype=np.int64)  # E
quarn.BitVectorIter  # E
class Sub(quarn.BitVector): ...  # E
"""


@pytest.fixture(scope="module")
def mypy_errors(request, tmp_path_factory):
    """mypy --strict over the two snippets and the examples: {file name: {line: message}}."""
    api = pytest.importorskip("mypy.api")
    work = tmp_path_factory.mktemp("typing")
    # mypy's cache (mostly NumPy's stubs) survives between runs when pytest keeps a cache.
    cache = request.config.cache.mkdir("mypy") if getattr(request.config, "cache", None) else work / "cache"
    (work / "stubs").mkdir()
    shutil.copy(STUB, work / "stubs" / "quarn.pyi")  # the checkout's stub, whatever is installed
    (work / "mypy.ini").write_text(f"[mypy]\nmypy_path = {work / 'stubs'}\nstrict = True\n")
    (work / "accepted.py").write_text(ACCEPTED)
    (work / "refused.py").write_text(REFUSED)
    files = [str(work / "accepted.py"), str(work / "refused.py"), *map(str, EXAMPLES)]
    stdout, stderr, status = api.run(
        ["--config-file", str(work / "mypy.ini"), "--cache-dir", str(cache), "--no-error-summary", *files]
    )
    assert status in (0, 1), stderr
    errors = {}
    for line in stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: (.*)", line)
        if match:
            errors.setdefault(pathlib.Path(match.group(1)).name, {})[int(match.group(2))] = match.group(3)
    return errors


def test_stub_typed_usage_and_examples_pass_strict_mypy(mypy_errors):
    assert {name: errors for name, errors in mypy_errors.items() if name != "refused.py"} == {}


def test_misuse_is_refused(mypy_errors):
    marked = {n for n, line in enumerate(REFUSED.splitlines(), 1) if line.endswith("# E")}
    assert set(mypy_errors.get("refused.py", {})) == marked, mypy_errors.get("refused.py")
