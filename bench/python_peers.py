"""quarn beside its Python peers: per-call rank, select and access against
pyroaring's BitMap (rank, BitMap[k]) and bitarray (count over a slice,
util.count_n), and the memory each structure holds, in bits per element.
Ratios are against the quarn call measured in the same run.

    python bench/python_peers.py [--quick] [--json FILE]

Memory is measured in a fresh child process per structure, divided by the
number of elements: "held" is sys.getsizeof of the finished object (each of
these types counts its own buffers), "peak" the growth of the resident set
while building it (the kernel's high-water mark, reset after the input is
made; large allocations are forced onto fresh mappings so that reused heap
memory does not hide them).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import timeit

import numpy as np

import quarn

try:
    import pyroaring
except ImportError:  # bench/install-deps installs it
    pyroaring = None
try:
    import bitarray
    import bitarray.util
except ImportError:
    bitarray = None


def per_call_ns(stmt, namespace, number):
    """Best of five runs of up to `number` calls, in nanoseconds per call; slow
    calls (linear-time peers) get fewer, about 0.1 s per run."""
    timer = timeit.Timer(stmt, globals=namespace)
    once = timer.timeit(number=1)
    number = max(1, min(number, int(0.1 / max(once, 1e-9))))
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9


def bit_data(n, density, seed):
    rng = np.random.default_rng(seed)
    bits = rng.random(n) < density
    return bits, np.flatnonzero(bits).astype(np.uint32)


def calls(quick, results):
    n = 1 << 20
    number = 20_000 if quick else 200_000
    for density in (0.5, 0.01):
        bits, positions = bit_data(n, density, 5)
        ones = len(positions)
        ns = {"bv": quarn.BitVector(bits), "i": n // 3 + 1, "k": ones // 3}
        # The same i and k for every peer; pyroaring's rank counts values <= x,
        # so rank(i - 1) is the count below i.
        cases = [
            ("rank(i)", "quarn", "bv.rank(i)"),
            ("select(k)", "quarn", "bv.select(k)"),
            ("get(i)", "quarn", "bv[i]"),
        ]
        if pyroaring is not None:
            ns["bm"] = pyroaring.BitMap(positions)
            cases += [
                ("rank(i)", "pyroaring BitMap.rank", "bm.rank(i - 1)"),
                ("select(k)", "pyroaring BitMap[k]", "bm[k]"),
                ("get(i)", "pyroaring i in BitMap", "i in bm"),
            ]
        if bitarray is not None:
            ba = bitarray.bitarray(endian="little")
            ba.pack(bits.view(np.uint8).tobytes())
            ns["ba"] = ba
            ns["count_n"] = bitarray.util.count_n
            cases += [
                ("rank(i)", "bitarray count(1, 0, i)", "ba.count(1, 0, i)"),
                ("select(k)", "bitarray util.count_n", "count_n(ba, k + 1) - 1"),
                ("get(i)", "bitarray ba[i]", "ba[i]"),
            ]
        # Same answers, or the comparison means nothing.
        checks = {"rank(i)": ns["bv"].rank(ns["i"]), "select(k)": ns["bv"].select(ns["k"]),
                  "get(i)": ns["bv"][ns["i"]]}
        print(f"\nper call, 2^20 bits, density {density} (ratio: peer / quarn)")
        quarn_ns = {}
        for op, impl, stmt in cases:
            value = eval(stmt, ns)  # noqa: S307 - fixed statements above
            if op != "get(i)" and value != checks[op]:
                raise SystemExit(f"{impl}: {stmt} = {value}, quarn gives {checks[op]}")
            t = per_call_ns(stmt, ns, number)
            if impl == "quarn":
                quarn_ns[op] = t
            ratio = t / quarn_ns[op]
            print(f"  {op:<10} {impl:<28} {t:10.1f} ns   x{ratio:7.2f}")
            results.append({"kind": "call", "set": f"bits d={density}", "op": op, "impl": impl, "ns": t})

    # Elias-Fano against a roaring bitmap of the same values (select = value at index).
    m = 1 << 20
    rng = np.random.default_rng(6)
    values = np.unique(rng.integers(0, 1 << 32, m + m // 100, dtype=np.uint64))[:m].astype(np.uint32)
    ns = {"ef": quarn.EliasFano(values), "pef": quarn.PartitionedEliasFano(values), "arr": values, "k": m // 3}
    cases = [("get(k)", "quarn EliasFano", "ef[k]"), ("get(k)", "quarn PartitionedEliasFano", "pef[k]"),
             ("get(k)", "numpy uint32 array", "arr[k]")]
    if pyroaring is not None:
        ns["bm"] = pyroaring.BitMap(values)
        cases.append(("get(k)", "pyroaring BitMap[k]", "bm[k]"))
    print(f"\nper call, {m:,} sorted 32-bit values (ratio: peer / quarn EliasFano)")
    base = None
    for op, impl, stmt in cases:
        t = per_call_ns(stmt, ns, number)
        base = base or t
        print(f"  {op:<10} {impl:<28} {t:10.1f} ns   x{t / base:7.2f}")
        results.append({"kind": "call", "set": "sorted values", "op": op, "impl": impl, "ns": t})


# ---- memory ------------------------------------------------------------------

# Run in a child: build one structure, print the readings as JSON.
_CHILD = r"""
import json, sys
import numpy as np

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

kind, path = sys.argv[1], sys.argv[2]
# The input was made by the parent: loading it allocates it once and frees
# nothing, so no freed memory is left for the build to reuse unseen.
data = np.load(path)
if kind.startswith("bits"):
    bits = data
    positions = np.flatnonzero(bits).astype(np.uint32)
elif kind == "values":
    values = data
else:
    symbols = data
impl = sys.argv[3]
if impl.startswith("quarn"):
    import quarn
elif impl.startswith("pyroaring"):
    import pyroaring
elif impl.startswith("bitarray"):
    import bitarray
import gc
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident set to the current one
before = status("VmRSS")
if impl == "quarn BitVector":
    obj = quarn.BitVector(bits)
elif impl == "bitarray":
    obj = bitarray.bitarray(endian="little"); obj.pack(memoryview(bits.view(np.uint8)))
elif impl == "pyroaring BitMap":
    obj = pyroaring.BitMap(positions); obj.run_optimize(); obj.shrink_to_fit()
elif impl == "numpy bool array":
    obj = bits.copy()
elif impl == "quarn EliasFano":
    obj = quarn.EliasFano(values)
elif impl == "quarn PartitionedEliasFano":
    obj = quarn.PartitionedEliasFano(values)
elif impl == "pyroaring BitMap (values)":
    obj = pyroaring.BitMap(values); obj.run_optimize(); obj.shrink_to_fit()
elif impl == "numpy uint32 array":
    obj = values.copy()
elif impl == "quarn WaveletTree":
    obj = quarn.WaveletTree(symbols, int(kind.split(":")[1]))
elif impl == "numpy smallest int array":
    obj = symbols.astype(np.uint8 if int(kind.split(":")[1]) <= 256 else np.uint16)
peak = status("VmHWM")
print(json.dumps({"peak": peak - before, "held": sys.getsizeof(obj)}))
"""


def memory(quick, results):
    n = 10**6 if quick else 10**7
    plans = [
        ("bits:0.5", ["quarn BitVector", "bitarray", "pyroaring BitMap", "numpy bool array"]),
        ("bits:0.01", ["quarn BitVector", "bitarray", "pyroaring BitMap", "numpy bool array"]),
        ("values", ["quarn EliasFano", "quarn PartitionedEliasFano", "pyroaring BitMap (values)", "numpy uint32 array"]),
        ("symbols:256", ["quarn WaveletTree", "numpy smallest int array"]),
        ("symbols:65536", ["quarn WaveletTree", "numpy smallest int array"]),
    ]
    print(f"\nmemory per element, {n:,} elements (bits; held by the object / peak while building)")
    rng = np.random.default_rng(9)
    tmp = tempfile.mkdtemp(prefix="quarn-peers-")
    inputs = {}
    for kind, _ in plans:
        if kind.startswith("bits"):
            data = rng.random(n) < float(kind.split(":")[1])
        elif kind == "values":
            data = np.unique(rng.integers(0, 1 << 32, n + n // 100, dtype=np.uint64))[:n].astype(np.uint32)
        else:
            data = rng.integers(0, int(kind.split(":")[1]), n, dtype=np.uint32)
        inputs[kind] = os.path.join(tmp, kind.replace(":", "_") + ".npy")
        np.save(inputs[kind], data)
    for kind, impls in plans:
        print(f"  {kind}")
        for impl in impls:
            if impl.startswith("pyroaring") and pyroaring is None or impl.startswith("bitarray") and bitarray is None:
                continue
            # A fixed mmap threshold: every large buffer is a fresh mapping,
            # returned on free, so the high-water mark sees each one.
            env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="65536",
                       MALLOC_TOP_PAD_="0")
            out = subprocess.run([sys.executable, "-c", _CHILD, kind, inputs[kind], impl], check=True,
                                 capture_output=True, text=True, env=env).stdout
            r = json.loads(out)
            held, peak = r["held"] * 8 / n, r["peak"] * 8 / n
            print(f"    {impl:<30} {held:8.2f} held   {peak:8.2f} peak")
            results.append({"kind": "memory", "set": kind, "impl": impl, "held_bits": held, "peak_bits": peak})
    shutil.rmtree(tmp)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls and smaller arrays")
    parser.add_argument("--json", metavar="FILE", help="also write the results as JSON (for bench/plot.py)")
    args = parser.parse_args()
    if pyroaring is None or bitarray is None:
        print("note: pyroaring or bitarray missing (bench/install-deps installs them); their rows are skipped")
    results = []
    calls(args.quick, results)
    memory(args.quick, results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"quarn_version": quarn.__version__, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
