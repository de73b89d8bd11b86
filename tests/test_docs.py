"""Every example in docs/ runs and prints exactly the output shown after it, so the pages cannot rot."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
# A runnable example is a ```python block followed by the ```text block of its exact output.
EXAMPLE = re.compile(r"```python\n(.*?)```\s*```text\n(.*?)```", re.S)


def examples():
    for page in sorted((ROOT / "docs").glob("*.md")):
        for n, match in enumerate(EXAMPLE.finditer(page.read_text()), 1):
            yield pytest.param(match.group(1), match.group(2), id=f"{page.stem}-{n}")


PARAMS = list(examples()) if (ROOT / "docs").is_dir() else []
needs_docs = pytest.mark.skipif(not PARAMS, reason="the docs are not beside this copy of the tests")


@needs_docs
@pytest.mark.parametrize("code, output", PARAMS)
def test_each_example_prints_what_its_page_shows(code, output, tmp_path):
    pythonpath = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p] + [str(SUPPORT)]
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(pythonpath)), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == output


@needs_docs
def test_every_module_page_has_an_example_and_the_readme_links_the_guide():
    pages = {param.id.split("-")[0] for param in PARAMS}
    assert pages == {"costbook", "ruinsort", "spawn", "tokens", "waiters"}
    assert "(docs/README.md)" in (ROOT / "README.md").read_text()


def test_the_wheel_description_is_a_page_for_users():
    """pyproject's readme becomes the wheel's long description: no ./dev, no link into the checkout,
    and its example prints what it shows."""
    project = ROOT / "pyproject.toml"
    readme = re.search(r'^readme = "(.+)"$', project.read_text(), re.M) if project.exists() else None
    if readme is None or not (ROOT / readme.group(1)).exists():
        pytest.skip("pyproject.toml and its readme are not beside this copy of the tests")
    text = (ROOT / readme.group(1)).read_text()
    assert "./dev" not in text
    assert not [link for link in re.findall(r"\]\(([^)]+)\)", text) if not link.startswith("https://")]
    ((code, output),) = EXAMPLE.findall(text)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == output
