"""The wheel as a user gets it. `./dev installed` builds it, installs it into a fresh venv and runs the
whole suite there, from a copy of tests/, with HALVIK_WHEEL naming the wheel; these tests check the
wheel itself and that the suite really runs against the installed modules, and install it again into
bare venvs beside the runtime's own `exceptions` module, in both package layouts the runtime may use."""

import importlib
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

WHEEL = os.environ.get("HALVIK_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="needs the wheel: ./dev installed runs these")

NAMES = ["costbook", "ruinsort", "spawn", "tokens", "waiters"]
# The wheel is the one for the interpreter running the suite: x86_64 natively, aarch64 when
# `./dev installed --arch arm64` runs it under emulation. Its modules carry that interpreter's suffix.
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MACHINE = sysconfig.get_platform().removeprefix("linux-")
PACKAGE = "halvik_runtime/core/runtime"
STAND_IN = pathlib.Path(__file__).resolve().parent / "support" / PACKAGE / "exceptions.py"


def test_the_wheel_holds_the_five_modules_their_stubs_and_py_typed_only():
    with zipfile.ZipFile(WHEEL) as wheel:
        names = [n for n in wheel.namelist() if not n.endswith("/")]
        info = wheel.read(next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode()
    payload = sorted(n for n in names if ".dist-info/" not in n)
    assert payload == sorted([f"{PACKAGE}/{m}{EXT_SUFFIX}" for m in NAMES]
                             + [f"{PACKAGE}/{m}.pyi" for m in NAMES] + [f"{PACKAGE}/py.typed"])
    assert {n.split("/")[-1] for n in names if ".dist-info/" in n} == {"METADATA", "WHEEL", "RECORD"}
    tag = re.search(r"^Tag: (.*)$", info, re.M).group(1)
    assert re.fullmatch(rf"cp314-cp314-manylinux_2_\d+_{MACHINE}", tag), tag
    assert pathlib.Path(WHEEL).name.endswith(f"-{tag}.whl")
    assert "Root-Is-Purelib: false" in info


def test_the_suite_runs_against_the_installed_modules_and_the_distribution_has_metadata():
    site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    assert sys.prefix != sys.base_prefix
    for name in NAMES:
        module = importlib.import_module(f"halvik_runtime.core.runtime.{name}")
        assert pathlib.Path(module.__file__).resolve().parent == site / PACKAGE
        # The version lives in the distribution's metadata, not in the modules' fixed dicts.
        assert "__version__" not in vars(module)
    meta = importlib.metadata.metadata("halvik-runtime-core")
    assert meta["Name"] == "halvik-runtime-core"
    assert importlib.metadata.version("halvik-runtime-core") == meta["Version"] == "0.1.0"
    assert "CPython 3.14 extension modules" in meta["Summary"]
    assert meta["Requires-Python"] == "<3.15,>=3.14"
    # The long description is a page for users of the wheel, not for developers of the checkout.
    description = meta.get_payload()
    assert "pip install" in description and "./dev" not in description


# The runtime's package as it installs itself: a regular package has an __init__.py at each level
# (the innermost one is the runtime's own code); a namespace package has none.
RUNTIME_INIT = {
    "halvik_runtime/__init__.py": "",
    "halvik_runtime/core/__init__.py": "",
    f"{PACKAGE}/__init__.py": "RUNTIME_PACKAGE = 'regular'\n",
}

USER = textwrap.dedent("""
    import asyncio, importlib.metadata, sys
    import halvik_runtime.core.runtime as package
    from halvik_runtime.core.runtime import costbook, ruinsort, spawn, tokens, waiters
    from halvik_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen

    async def main():
        dispatcher = spawn.InMemorySpawnDispatcher()
        ids = await dispatcher.enqueue_children(parent_run_id="r", parent_resume_key="k",
            specs=(ChildSpec("a"), ChildSpec("b")), return_when=ReturnWhen.ANY, timeout_seconds=5)
        results = await dispatcher.collect_results(parent_run_id="r", resume_key="k")
        return ids, results[ids[0]]["output"]

    print(getattr(package, "RUNTIME_PACKAGE", "namespace"), type(package.__path__).__name__)
    print(*asyncio.run(main()))
    print(ruinsort.classify_failure({"memory_rss_mb": "12"}), waiters.parse_duration("1h30m"))
    print(importlib.metadata.version("halvik-runtime-core"), spawn.__file__.startswith(sys.prefix))
""")


@pytest.mark.parametrize("layout, path_type", [("regular", "list"), ("namespace", "_NamespacePath")])
def test_the_wheel_and_the_runtime_share_one_package_folder(tmp_path, layout, path_type):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-index", "--no-deps",
                    "--disable-pip-version-check", "--quiet", WHEEL], check=True)
    site = pathlib.Path(subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                                       capture_output=True, text=True, check=True).stdout.strip())
    shutil.copy(STAND_IN, site / PACKAGE / "exceptions.py")
    if layout == "regular":
        for name, text in RUNTIME_INIT.items():
            (site / name).write_text(text)
    elsewhere = tmp_path / "user"
    elsewhere.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    proc = subprocess.run([python, "-c", USER], capture_output=True, text=True, env=env, cwd=elsewhere)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"{layout} {path_type}",
        "['inmem-r-k-0'] {'_noop': True, 'agent': 'a'}",
        "suspected_oom 5400.0",
        "0.1.0 True",
    ]
