"""Turns benchmark results into a picture and a Markdown table.

    python bench/plot.py CORE_JSON [--peers PEERS_JSON] [--out FILE.png] [--markdown]

CORE_JSON is the file written by `quarn_bench_core --benchmark_out=FILE
--benchmark_out_format=json`; PEERS_JSON the one written by
`bench/python_peers.py --json FILE`. Benchmark names follow
"<group>/<implementation>": within a group, every implementation other than
"quarn" is a reference, and the plot shows quarn's time divided by each
reference's (below 1: quarn is faster). Medians are used when the run had
repetitions. --markdown prints the same comparison as a Markdown table.
"""

import argparse
import json
from collections import OrderedDict

REFERENCE_NAMES = {
    "sdsl_rank_v": "sdsl rank_support_v",
    "sdsl_rank_v5": "sdsl rank_support_v5",
    "sdsl_mcl": "sdsl select_support_mcl",
    "sdsl_bv": "sdsl bit_vector[i]",
    "sdsl_v_mcl1": "sdsl bv + rank_v + mcl<1>",
    "sdsl_v_mcl1_mcl0": "sdsl bv + rank_v + mcl<1> + mcl<0>",
    "sdsl_sd": "sdsl sd_vector",
    "sdsl_select_loop": "sdsl sd_vector select_1 loop",
    "sdsl_wt_int": "sdsl wt_int",
    "sdsl_wm_int": "sdsl wm_int",
    "quarn_partitioned": "quarn PartitionedEliasFano",
}
LATENCY = "memory/random_access_latency/huge_pages"


def load_core(path):
    """{name: per_op seconds}, medians where there are repetitions, and the context."""
    with open(path) as f:
        data = json.load(f)
    medians, singles = {}, {}
    for b in data["benchmarks"]:
        if "per_op" not in b or b.get("error_occurred"):
            continue
        # Strip the suffixes Google Benchmark adds ("/iterations:3", "/repeats:3").
        name = "/".join(part for part in b.get("run_name", b["name"]).split("/")
                        if not part.startswith(("iterations:", "repeats:", "min_time:")))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b["per_op"]
        else:
            singles.setdefault(name, []).append(b["per_op"])
    out = {name: sorted(v)[len(v) // 2] for name, v in singles.items()}
    out.update(medians)
    return out, data.get("context", {})


def comparisons(per_op):
    """OrderedDict group -> (quarn seconds, [(reference label, seconds), ...])."""
    groups = OrderedDict()
    for name, value in per_op.items():
        group, _, impl = name.rpartition("/")
        if not group or "/space" in "/" + group or group.startswith("memory"):
            continue
        groups.setdefault(group, {})[impl] = value
    out = OrderedDict()
    family = {"bv": 0, "ef": 1, "wt": 2}
    for group in sorted(groups, key=lambda g: (family.get(g.split("/")[0], 9), g)):
        impls = groups[group]
        if "quarn" not in impls:
            continue
        # Other quarn variants (the partitioned sequence) are not references.
        refs = sorted((REFERENCE_NAMES.get(k, k), v) for k, v in impls.items() if not k.startswith("quarn"))
        if refs:
            out[group] = (impls["quarn"], refs)
    return out


def unit_of(group):
    if group.endswith("/build"):
        return "ns/bit" if group.startswith("bv/") else "ns/elem"
    if group.endswith("/decode"):
        return "ns/value"
    return "ns"


def markdown(per_op, context):
    latency = per_op.get(LATENCY)
    lines = []
    if "quarn_cpu_model" in context:
        lines.append(f"CPU: `{context['quarn_cpu_model']}`")
        lines.append("")
    if latency:
        lines.append(f"One random memory access (dependent chain over 1 GiB, huge pages): {latency * 1e9:.0f} ns")
        lines.append("")
    lines.append("| benchmark | quarn | reference | reference time | quarn / reference |")
    lines.append("|---|---:|---|---:|---:|")
    for group, (q, refs) in comparisons(per_op).items():
        unit = unit_of(group)
        for j, (label, r) in enumerate(refs):
            first = j == 0
            lines.append(
                f"| {group if first else ''} | {f'{q * 1e9:.2f} {unit}' if first else ''} | {label} | "
                f"{r * 1e9:.2f} {unit} | {q / r:.2f} |"
            )
        if latency and "out" not in group and "_latency" in group:
            lines.append(f"|  |  | one random memory access | {latency * 1e9:.1f} ns | {q / latency:.2f} |")
    return "\n".join(lines)


def plot(per_op, context, peers, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    comps = comparisons(per_op)
    labels, ratios, colors = [], [], []
    palette = {}
    cmap = plt.get_cmap("tab10")
    for group, (q, refs) in comps.items():
        for label, r in refs:
            palette.setdefault(label, cmap(len(palette) % 10))
            labels.append(f"{group}  vs {label}")
            ratios.append(q / r)
            colors.append(palette[label])

    call_rows = [r for r in (peers or []) if r["kind"] == "call"]
    mem_rows = [r for r in (peers or []) if r["kind"] == "memory"]
    panels = 1 + bool(call_rows) + bool(mem_rows)
    heights = [max(4, 0.22 * len(labels))] + [max(3, 0.3 * len(call_rows))] * bool(call_rows) + [
        max(3, 0.3 * len(mem_rows))
    ] * bool(mem_rows)
    fig, axes = plt.subplots(panels, 1, figsize=(14, sum(heights)), gridspec_kw={"height_ratios": heights})
    if panels == 1:
        axes = [axes]

    ax = axes[0]
    y = range(len(labels))
    ax.barh(y, ratios, color=colors)
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_xscale("log")
    ax.set_yticks(list(y))
    ax.set_yticklabels(labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("quarn time / reference time (log scale; left of 1: quarn faster)")
    title = "quarn core vs sdsl-lite"
    if "quarn_cpu_model" in context:
        title += f" — {context['quarn_cpu_model']}"
    ax.set_title(title, fontsize=10)
    for yi, ratio in zip(y, ratios):
        ax.text(ratio, yi, f" {ratio:.2f}", va="center", fontsize=6)

    k = 1
    if call_rows:
        ax = axes[k]
        k += 1
        names = [f"{r['set']}: {r['op']}  {r['impl']}" for r in call_rows]
        values = [r["ns"] for r in call_rows]
        cols = ["tab:blue" if r["impl"].startswith("quarn") else "tab:gray" for r in call_rows]
        ax.barh(range(len(names)), values, color=cols)
        ax.set_xscale("log")
        ax.set_yticks(range(len(names)))
        ax.set_yticklabels(names, fontsize=7)
        ax.invert_yaxis()
        ax.set_xlabel("ns per Python call (log scale); blue: quarn")
        ax.set_title("Python: quarn vs pyroaring, bitarray, NumPy", fontsize=10)
        for yi, v in enumerate(values):
            ax.text(v, yi, f" {v:.0f}", va="center", fontsize=6)
    if mem_rows:
        ax = axes[k]
        names = [f"{r['set']}: {r['impl']}" for r in mem_rows]
        held = [r["held_bits"] for r in mem_rows]
        peak = [r["peak_bits"] for r in mem_rows]
        yy = range(len(names))
        ax.barh([v - 0.2 for v in yy], peak, height=0.4, color="tab:orange", label="peak while building")
        ax.barh([v + 0.2 for v in yy], held, height=0.4, color="tab:green", label="held by the object")
        ax.set_xscale("log")
        ax.set_yticks(list(yy))
        ax.set_yticklabels(names, fontsize=7)
        ax.invert_yaxis()
        ax.set_xlabel("bits per element (log scale)")
        ax.legend(fontsize=7)
        ax.set_title("memory per element", fontsize=10)
    fig.tight_layout()
    fig.subplots_adjust(left=0.3)  # room for the long row labels
    fig.savefig(out, dpi=110)
    print(f"wrote {out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("core", help="JSON from quarn_bench_core --benchmark_out")
    parser.add_argument("--peers", help="JSON from bench/python_peers.py --json")
    parser.add_argument("--out", default="bench/out/quarn-bench.png", help="PNG to write")
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table instead of plotting")
    args = parser.parse_args()
    per_op, context = load_core(args.core)
    if args.markdown:
        print(markdown(per_op, context))
        return
    peers = None
    if args.peers:
        with open(args.peers) as f:
            peers = json.load(f)["results"]
    plot(per_op, context, peers, args.out)


if __name__ == "__main__":
    main()
