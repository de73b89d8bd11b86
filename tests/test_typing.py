"""The typed stubs: stubtest finds them faithful to the modules (no allowlist), a typed user program
passes `mypy --strict` and runs, and every misuse in a program of misuses is reported.

Against a build folder the stubs come from src/; against the installed wheel (./dev installed), from
site-packages, found through py.typed as any user's type checker finds them."""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

pytestmark = pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount") or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="checks the stubs, not memory; ./dev test and ./dev installed run it")

HERE = pathlib.Path(__file__).resolve().parent
SUPPORT = HERE / "support"
PROGRAMS = HERE / "typing"
MODULES = [f"halvik_runtime.core.runtime.{name}" for name in ("costbook", "ruinsort", "spawn", "tokens", "waiters")]


def mypy_compiled_elsewhere():
    """Debian compiles mypy (mypyc) for the machine's own architecture only. Under an interpreter of
    another one (the arm64 suite, under emulation) neither its compiled modules nor the compiled
    helpers its plain-Python sources import can load: the suffixes it was built for, if not ours."""
    folder = pathlib.Path(importlib.util.find_spec("mypy").origin).parent
    built = {path.name.split(".")[-2] for path in folder.glob("*.*.so")}
    return sorted(built) if built and sysconfig.get_config_var("SOABI") not in built else None


@pytest.fixture(scope="module")
def env():
    pytest.importorskip("mypy", reason="mypy is not installed for this interpreter")
    if built := mypy_compiled_elsewhere():
        pytest.skip(f"this machine's mypy is compiled for {', '.join(built)} only, not for this "
                    f"{sysconfig.get_config_var('SOABI')} interpreter; the native runs check the stubs")
    folder = pathlib.Path(importlib.util.find_spec(MODULES[0]).origin).parent
    search = [str(SUPPORT)]
    if not (folder / "costbook.pyi").exists():
        # Modules from a build folder: their stubs are in the source tree.
        src = HERE.parent / "src"
        assert (src / "halvik_runtime" / "core" / "runtime" / "costbook.pyi").exists()
        search.insert(0, str(src))
    pythonpath = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p] + [str(SUPPORT)]
    return dict(os.environ, MYPYPATH=os.pathsep.join(search), PYTHONPATH=os.pathsep.join(pythonpath))


def mypy(env, *args):
    # No cache and no configuration file of the checkout: every run checks from scratch.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull,
                           "--no-error-summary", "--hide-error-context", *args],
                          capture_output=True, text=True, env=env, cwd=PROGRAMS)


def test_stubtest_finds_the_stubs_faithful_to_the_modules(env):
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", *MODULES],
                          capture_output=True, text=True, env=env, cwd=PROGRAMS)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 5 modules" in proc.stdout


def test_a_typed_user_program_passes_mypy_strict_and_runs(env):
    proc = mypy(env, "good.py")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    run = subprocess.run([sys.executable, "good.py"], capture_output=True, text=True, env=env, cwd=PROGRAMS)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[0] == "terminated_by_signal suspected_oom unknown"


def test_every_misuse_is_reported_and_nothing_else(env):
    source = (PROGRAMS / "misuse.py").read_text().splitlines()
    expected = {n: m.group(1) for n, line in enumerate(source, 1) if (m := re.search(r"# E: (.*)$", line))}
    assert len(expected) >= 20
    proc = mypy(env, "misuse.py")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    reported = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"misuse\.py:(\d+): error: (.*)$", line)
        if m:
            reported.setdefault(int(m.group(1)), []).append(m.group(2))
        else:
            assert re.match(r"misuse\.py:\d+: note: ", line), line
    missed = {n: text for n, text in expected.items() if not any(text in msg for msg in reported.get(n, []))}
    assert not missed, f"misuses not reported as marked: {missed}\nmypy said:\n{proc.stdout}"
    assert sorted(reported) == sorted(expected), proc.stdout
