"""Module initialisation under allocation failure, for the module tests.

`import_failures` imports a module in a fresh interpreter again and again, each time making one
allocation fail (the first of a window, then the second, and so on) until an import succeeds, and
returns how each failed import ended. The window opens when the module body reads a given name from
a module it imports, so that the failures land in the body rather than in the import system, and
closes when the body calls a given function of an imported module (the host's own code after that
point is not under test), or when the import ends.

Run as a script it is that fresh interpreter: it prints one JSON list per failed import, the chain
of exception type names from the raised one back through causes and contexts.
"""

import importlib
import json
import os
import subprocess
import sys
import types


def import_failures(target, opens_at, closes_at=None):
    """`opens_at` and `closes_at` are "module.name"; returns the chains of the failed imports."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    proc = subprocess.run([sys.executable, __file__, target, opens_at, *([closes_at] if closes_at else [])],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "succeeded", proc.stdout
    return [tuple(json.loads(line)) for line in lines[:-1]]


def _standing_in(real, hooks):
    # A copy of `real` whose names in `hooks` are read through the module's __getattr__.
    fake = types.ModuleType(real.__name__)
    fake.__dict__.update({k: v for k, v in real.__dict__.items() if k not in hooks})
    fake.__getattr__ = lambda name: hooks[name]() if name in hooks else getattr(real, name)
    return fake


def _chain(exc):
    names = []
    while exc is not None:
        names.append(type(exc).__name__)
        exc = exc.__cause__ or exc.__context__
    return names


def _main(target, opens_at, closes_at=None):
    import _testcapi

    failing = [0]

    def open_window(module, name):
        def read():
            _testcapi.set_nomemory(failing[0], failing[0] + 1)
            return getattr(module, name)
        return read

    def close_window(function):
        def call(*args, **kwargs):
            _testcapi.remove_mem_hooks()
            return function(*args, **kwargs)
        return lambda: call

    module_name, name = opens_at.rsplit(".", 1)
    real = importlib.import_module(module_name)
    sys.modules[module_name] = _standing_in(real, {name: open_window(real, name)})
    if closes_at:
        module_name, name = closes_at.rsplit(".", 1)
        real = importlib.import_module(module_name)
        sys.modules[module_name] = _standing_in(real, {name: close_window(getattr(real, name))})
    while True:
        try:
            importlib.import_module(target)
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            print(json.dumps(_chain(exc)), flush=True)
        else:
            _testcapi.remove_mem_hooks()
            print("succeeded")
            return
        sys.modules.pop(target, None)
        failing[0] += 1


if __name__ == "__main__":
    _main(*sys.argv[1:])
