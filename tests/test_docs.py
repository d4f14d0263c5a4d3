"""The documentation is part of the interface: its examples run, its links
resolve, and every public class, method and function is in the reference."""

import doctest
import pathlib
import re

import numpy as np
import pytest

import quarn

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# Only blocks fenced as ```python run; other fences (```py, ```sh, ```text)
# show code that needs more than the page gives it (a cluster, files).
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


class _Checker(doctest.OutputChecker):
    """The sessions show NumPy 2's reprs (np.int64(3)); under NumPy 1 their
    code runs, but what it prints is not compared."""

    def check_output(self, want, got, optionflags):
        return int(np.__version__.split(".")[0]) < 2 or super().check_output(want, got, optionflags)


def reference_text():
    return "\n".join(page.read_text(encoding="utf-8") for page in PAGES)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_examples_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # examples may save files
    namespace = {"__name__": "__doc_example__"}
    text = page.read_text(encoding="utf-8")
    for match in PYTHON_BLOCK.finditer(text):
        line = text.count("\n", 0, match.start(1))
        block = match.group(1)
        if block.lstrip().startswith(">>>"):
            # A session: every output shown must be what the code prints.
            test = doctest.DocTestParser().get_doctest(block, namespace, page.name, str(page), line)
            runner = doctest.DocTestRunner(_Checker(), optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
            runner.run(test, clear_globs=False)
            namespace.update(test.globs)  # a DocTest runs in a copy
            assert runner.failures == 0, f"{page.name}: a session from line {line + 1} printed something else"
        else:
            # Padded so that a traceback names the line of the page.
            exec(compile("\n" * line + block, str(page), "exec"), namespace)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_links_resolve(page):
    for target in LINK.findall(page.read_text(encoding="utf-8")):
        if "://" in target:
            continue
        assert (page.parent / target).exists(), f"{page.name} links to missing {target}"


def public_names():
    for name, value in vars(quarn).items():
        if name.startswith("_"):
            continue
        yield name
        if isinstance(value, type):
            for member in vars(value):
                if not member.startswith("_"):
                    yield f"{name}.{member}"


def test_every_public_name_is_documented():
    text = reference_text()
    missing = []
    for qualified in public_names():
        name = qualified.rsplit(".", 1)[-1]
        # `name`, `name(...)`, `x.name(...)` or `Class.name` in any page.
        if not re.search(r"[`.]" + re.escape(name) + r"\b", text):
            missing.append(qualified)
    assert not missing, f"not in README.md or docs/: {missing}"
