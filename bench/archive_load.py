"""Loading an archive of quarn.save: mapped and copied, beside numpy.load of
a .npy file of the same size, and the memory N processes use when they all
map one archive or all copy it.

Rows (ratios against references measured in the same run):
- load, mmap_mode="r": quarn.load of the archive against numpy.load of the
  .npy with mmap_mode="r" (both only map the file; quarn also checks the
  archive's directory). Target: at most 1 ms for a file of a few GiB.
- first use of a mapped structure (its checks, one pass over its bytes) and
  a copying quarn.load, against numpy.load copying the .npy.
- rank_many over 10^6 random positions on the mapped vector against the
  copied one (the arrays are the same bytes: expect 1).
- N processes: the sum of their proportional set sizes (Pss: a page shared
  by k processes counts 1/k in each) over the file's size, mapped and copied.

    python bench/archive_load.py [--gib 1.0] [--processes 4]
"""

import argparse
import os
import platform
import subprocess
import sys
import tempfile

import numpy as np

import quarn
from timing import best_seconds

WORKER = """
import sys, quarn
structures = quarn.load(sys.argv[1], mmap_mode=None if sys.argv[2] == "copy" else "r")
for s in structures.values():
    len(s)  # the first use reads a mapped structure
print("ready", flush=True)
sys.stdin.read()
"""


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def pss_bytes(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no Pss line")


def processes_pss(path, mode, n):
    workers = [
        subprocess.Popen([sys.executable, "-c", WORKER, path, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for _ in range(n)
    ]
    try:
        for w in workers:
            assert w.stdout.readline().strip() == "ready"
        return sum(pss_bytes(w.pid) for w in workers)
    finally:
        for w in workers:
            w.stdin.close()
            w.wait()


def row(name, value, unit, reference=None, label=""):
    ratio = f"   x{value / reference:8.2f} {label}" if reference else ""
    print(f"  {name:<44} {value:11.3f} {unit}{ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gib", type=float, default=1.0, help="size of the bit vector's bits, in GiB")
    parser.add_argument("--processes", type=int, default=4)
    args = parser.parse_args()
    print(f"CPU: {cpu_model()}; python {platform.python_version()}; numpy {np.__version__}")
    bits = int(args.gib * 8 * 2**30) // 512 * 512
    rng = np.random.default_rng(5)
    packed = rng.integers(0, 256, bits // 8, dtype=np.uint8)
    vector = quarn.BitVector.from_packed(packed, bits)
    with tempfile.TemporaryDirectory(dir=os.environ.get("QUARN_BENCH_TMP")) as tmp:
        archive = os.path.join(tmp, "vector.quarn")
        quarn.save(archive, bits=vector)
        size = os.path.getsize(archive)
        npy = os.path.join(tmp, "same_size.npy")
        np.save(npy, np.zeros(size // 8, dtype=np.uint64))
        del packed
        print(f"archive: {size / 2**30:.2f} GiB (a bit vector of {bits / 8 / 2**30:.2f} GiB of bits)")

        np_map = best_seconds(lambda: np.load(npy, mmap_mode="r"))
        row('load, mmap_mode="r"', best_seconds(lambda: quarn.load(archive, mmap_mode="r")) * 1e3, "ms",
            np_map * 1e3, 'numpy.load(mmap_mode="r")')
        np_copy = best_seconds(lambda: np.load(npy), repeat=3)
        first = best_seconds(lambda: len(quarn.load(archive, mmap_mode="r")["bits"]), repeat=3)
        row("first use of the mapped vector (load included)", first * 1e3, "ms", np_copy * 1e3, "numpy.load (copy)")
        row("load, copied", best_seconds(lambda: quarn.load(archive), repeat=3) * 1e3, "ms", np_copy * 1e3,
            "numpy.load (copy)")

        mapped = quarn.load(archive, mmap_mode="r")["bits"]
        copied = quarn.load(archive)["bits"]
        positions = rng.integers(0, bits, 10**6)
        on_copy = best_seconds(lambda: copied.rank_many(positions)) / len(positions)
        row("rank_many, mapped vector", best_seconds(lambda: mapped.rank_many(positions)) / len(positions) * 1e9,
            "ns", on_copy * 1e9, "copied vector")
        del mapped, copied, vector

        for mode in ("mmap", "copy"):
            total = processes_pss(archive, mode, args.processes)
            print(f"  {args.processes} processes, {mode:<4}: Pss summed over them = {total / size:5.2f} x the file's size")


if __name__ == "__main__":
    main()
