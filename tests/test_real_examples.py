"""The examples that solve real problems, run as scripts and checked against
the same answers computed with plain Python (sets, lists, bisect)."""

import bisect
import pathlib
import re
import subprocess
import sys
import sysconfig
import tokenize
import unicodedata

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])


def run_example(name, *args):
    out = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


def field(output, label):
    """The integer after 'label: ' on its line."""
    match = re.search(rf"^{re.escape(label)}: (\d+)", output, re.MULTILINE)
    assert match, f"no {label!r} line in:\n{output}"
    return int(match.group(1))


# --- inverted index ----------------------------------------------------------


def test_inverted_index_and_queries_match_set_intersection():
    queries = ["socket select timeout", "self return", "yield nonlocal async", "zzz_not_a_term self", "lambda"]
    unions = ["nonlocal zzz_not_a_term yield", "lambda"]
    args = ["--all"]
    for q in queries:
        args += ["--query", q]
    for q in unions:
        args += ["--any", q]
    output = run_example("inverted_index.py", *args)

    # The same corpus and terms, indexed with dicts of sets.
    skipped = {"site-packages", "test", "tests", "idle_test"}
    files = sorted(
        (p for p in STDLIB.rglob("*.py") if not skipped & set(p.relative_to(STDLIB).parts)),
        key=lambda p: p.relative_to(STDLIB).as_posix(),
    )
    ident = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
    docs_of = {}
    for path in files:
        name = path.relative_to(STDLIB).as_posix()
        for term in set(ident.findall(path.read_text(encoding="utf-8", errors="replace"))):
            docs_of.setdefault(term, set()).add(name)

    assert field(output, "documents") == len(files)
    assert field(output, "terms") == len(docs_of)
    assert field(output, "postings") == sum(len(d) for d in docs_of.values())

    sections = output.split("\nquery: ")[1:]
    assert len(sections) == len(queries) + len(unions)
    for k, (query, section) in enumerate(zip(queries + unions, sections)):
        terms = query.split()
        operator, combine = (" AND ", set.intersection) if k < len(queries) else (" OR ", set.union)
        assert section.startswith(operator.join(terms) + "\n")
        expected = combine(*(docs_of.get(t, set()) for t in terms))
        listed = [line[2:] for line in section.splitlines() if line.startswith("  ")]
        assert field(section, "matches") == len(expected)
        assert listed == sorted(expected)  # document ids follow path order
        for term in terms:
            assert f"{term}={len(docs_of.get(term, ()))}" in section
    # The queries are not all trivial.
    assert field(sections[1], "matches") > 100 and field(sections[3], "matches") == 0


# --- sparse membership -------------------------------------------------------


def test_sparse_membership_answers_match_sorted_list():
    output = run_example("sparse_membership.py", "--category", "L", "--text", "Z\u00e9\u4e2d-1 \U0001d400x")
    members = [c for c in range(sys.maxunicode + 1) if unicodedata.category(chr(c)).startswith("L")]

    assert f"members: {len(members)} of {sys.maxunicode + 1} code points" in output
    for ch in "A\u00df\u4e2d1\u20ac\U0001f600":
        c = ord(ch)
        expected = unicodedata.category(ch).startswith("L")
        assert re.search(rf"^  U\+{c:04X} .*: {expected}$", output, re.MULTILINE)
    below = {int(x, 16): int(n) for x, n in re.findall(r"below U\+([0-9A-F]+): (\d+)", output)}
    assert len(below) == 5
    for bound, count in below.items():
        assert count == bisect.bisect_left(members, bound)
    kth = {int(k): v for k, v in re.findall(r"^  #(\d+): (.*)$", output, re.MULTILINE)}
    assert {0, 1000, len(members) - 1, len(members)} <= set(kth)
    for k, text in kth.items():
        if k < len(members):
            assert text.startswith(f"U+{members[k]:04X} ")
        else:
            assert text == "none"
    text_members = [ord(ch) for ch in "Z\u00e9\u4e2d-1 \U0001d400x" if ord(ch) in set(members)]
    dense = [(int(c, 16), int(r)) for c, r in re.findall(r"^  U\+([0-9A-F]+) -> (\d+)$", output, re.MULTILINE)]
    assert dense == [(c, members.index(c)) for c in text_members]
    assert len(dense) == 5
    assert "select_many maps them back: True" in output


# --- token counts ------------------------------------------------------------


def test_token_counts_match_list_counting():
    max_tokens = 60_000
    queries = ["self", "yield", "(", "nonlocal", "zzz_not_a_token"]
    output = run_example("token_counts.py", "--max-tokens", str(max_tokens), *queries)

    tokens = []  # (text, file name, line)
    for path in sorted(STDLIB.glob("*.py"), key=lambda p: p.name):
        if len(tokens) >= max_tokens:
            break
        try:
            with path.open("rb") as f:
                kept = [
                    (t.string, path.name, t.start[0])
                    for t in tokenize.tokenize(f.readline)
                    if t.type in (tokenize.NAME, tokenize.OP)
                ]
        except (tokenize.TokenError, SyntaxError, UnicodeDecodeError):
            kept = []
        tokens += kept[: max_tokens - len(tokens)]
    texts = [t[0] for t in tokens]

    assert field(output, "tokens") == len(tokens) == max_tokens
    assert field(output, "distinct tokens (sigma)") == len(set(texts))

    sections = output.split("\ntoken ")[1:]
    assert len(sections) == len(queries)
    for token, section in zip(queries, sections):
        assert section.startswith(repr(token))
        positions = [i for i, t in enumerate(texts) if t == token]
        if not positions:
            assert section.strip().endswith("not present")
            continue
        assert f": {len(positions)} occurrences" in section
        prefixes = re.findall(r"in the first (\d+) tokens: (\d+)", section)
        assert len(prefixes) == 4
        for i, count in prefixes:
            assert int(count) == bisect.bisect_left(positions, int(i))
        occurrences = re.findall(r"occurrence #(\d+): token (\d+) at (\S+):(\d+)", section)
        total = len(positions)
        assert [int(k) for k, *_ in occurrences] == sorted(k for k in {0, 1, total // 2, total - 1} if 0 <= k < total)
        for k, position, name, line in occurrences:
            k, position = int(k), int(position)
            assert position == positions[k]
            assert (name, int(line)) == tokens[position][1:]
        assert f"occurrence #{len(positions)}: None" in section


# --- line index (EliasFanoLists) ----------------------------------------------


def test_line_index_queries_match_sets_of_lines():
    queries = ["socket settimeout", "self return", "zzz_not_a_term self", "lambda yield"]
    args = ["--all"]
    for q in queries:
        args += ["--query", q]
    output = run_example("line_index.py", *args)

    skipped = {"site-packages", "test", "tests", "idle_test"}
    files = sorted(
        (p for p in STDLIB.rglob("*.py") if not skipped & set(p.relative_to(STDLIB).parts)),
        key=lambda p: p.relative_to(STDLIB).as_posix(),
    )
    ident = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
    lines_of, total = {}, 0
    for path in files:
        name = path.relative_to(STDLIB).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), start=1):
            total += 1
            for term in set(ident.findall(line)):
                lines_of.setdefault(term, []).append(f"{name}:{number}")

    assert field(output, "documents") == total
    assert field(output, "terms") == len(lines_of)
    assert field(output, "postings") == sum(len(v) for v in lines_of.values())
    sections = output.split("\nquery: ")[1:]
    assert len(sections) == len(queries)
    for query, section in zip(queries, sections):
        terms = query.split()
        assert section.startswith(" AND ".join(terms) + "\n")
        expected = set.intersection(*(set(lines_of.get(t, ())) for t in terms))
        listed = [line[2:] for line in section.splitlines()[2:] if line.startswith("  ")]
        assert field(section, "matches") == len(expected)
        assert listed == [m for m in lines_of[terms[0]] if m in expected] if expected else listed == []
    assert field(sections[1], "matches") > 100


# --- names per file ----------------------------------------------------------


def test_word_files_match_counting_per_file():
    max_tokens = 80_000
    output = run_example("word_files.py", "self", "yield", "zzz_not_a_name", "--prefix", "get",
                         "--max-tokens", str(max_tokens))

    files = []  # (file name, its names)
    total = 0
    for path in sorted(STDLIB.glob("*.py"), key=lambda p: p.name):
        if total >= max_tokens:
            break
        try:
            with path.open("rb") as f:
                kept = [t.string for t in tokenize.tokenize(f.readline) if t.type == tokenize.NAME]
        except (tokenize.TokenError, SyntaxError, UnicodeDecodeError):
            kept = []
        kept = kept[: max_tokens - total]
        if kept:
            files.append((path.name, kept))
            total += len(kept)
    assert field(output, "files") == len(files)
    assert field(output, "tokens") == total
    vocabulary = sorted({w for _, names in files for w in names})
    assert field(output, "distinct names (sigma)") == len(vocabulary)

    def expected(counts):
        ranked = sorted(((c, f) for f, c in counts if c), key=lambda p: (-p[0], p[1]))[:5]
        return ", ".join(f"{f}={c}" for c, f in ranked)

    for word in ("self", "yield"):
        counts = [(f, names.count(word)) for f, names in files]
        line = (f"name {word!r}: {sum(c for _, c in counts)} occurrences in {sum(1 for _, c in counts if c)} files; "
                f"most in: {expected(counts)}")
        assert line in output.splitlines()
    assert "name 'zzz_not_a_name': not present" in output

    counts = [(f, sum(1 for w in names if w.startswith("get"))) for f, names in files]
    distinct = sum(1 for w in vocabulary if w.startswith("get"))
    assert (f"prefix 'get': {distinct} distinct names, {sum(c for _, c in counts)} occurrences in "
            f"{sum(1 for _, c in counts if c)} files; most in: {expected(counts)}") in output.splitlines()
    for f, names in files[:3]:
        with_prefix = sorted(w for w in names if w.startswith("get"))
        first = with_prefix[0] if with_prefix else None
        median = sorted(names)[len(names) // 2]
        assert f"  {f}: first name with the prefix {first!r}, median name {median!r}" in output.splitlines()
    assert "answers alike: True" in output


# --- partitions in worker processes --------------------------------------------


def test_sharded_queries_agree_across_processes_and_match_counting():
    terms = ["self", "yield", "nonlocal"]
    pairs = ["self:return", "socket:timeout", "nonlocal:lambda"]
    output = run_example(
        "sharded_queries.py", "--partitions", "3", "--workers", "2", "--rounds", "2",
        "--terms", *terms, "--pairs", *pairs,
    )
    try:
        import distributed  # noqa: F401

        runs = ["process pool", "Dask LocalCluster"]
    except ImportError:
        runs = ["process pool"]
        assert "Dask: dask.distributed is not installed" in output
    for run in runs:
        assert f"answers of {run} equal to one process: True" in output

    # The same text, counted line by line with sets.
    ident = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
    lines = []  # (file:line, names on it)
    for path in sorted(STDLIB.glob("*.py"), key=lambda p: p.name):
        text = path.read_text(encoding="utf-8", errors="replace")
        lines += [(f"{path.name}:{n}", ident.findall(line)) for n, line in enumerate(text.splitlines(), 1)]
    assert field(output, "text") == len(lines)
    for term in terms:
        occurrences = sum(names.count(term) for _, names in lines)
        holding = sum(term in names for _, names in lines)
        assert f"'{term}': {occurrences} occurrences on {holding} lines\n" in output
    for pair in pairs:
        a, b = pair.split(":")
        both = [where for where, names in lines if a in names and b in names]
        first = f", first {both[0]}" if both else ""
        assert f"{a} AND {b}: {len(both)} lines{first}\n" in output
