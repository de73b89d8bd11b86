"""A small end-to-end use of the runtime's core modules, one section per module.

Each `examples/demo_<module>.py` has a `main()` that prints what its module does with realistic
input; this script runs them in order. Run it with `./dev demo`.
"""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
# The runtime's sibling module `exceptions` is outside this package; the demo uses the tests' stand-in.
sys.path.append(str(HERE.parent / "tests" / "support"))
sys.path.insert(0, str(HERE))

SECTIONS = ["ruinsort", "costbook", "spawn", "waiters", "tokens"]

for name in SECTIONS:
    if not (HERE / f"demo_{name}.py").exists():
        continue
    print(f"== {name} ==")
    importlib.import_module(f"demo_{name}").main()
    print()
