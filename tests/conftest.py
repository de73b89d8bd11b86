import gc
import os
import pathlib
import sys

# The runtime's sibling module `exceptions` is not part of this package; tests use a small stand-in.
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
if str(SUPPORT) not in sys.path:
    sys.path.append(str(SUPPORT))

# ./dev debug: the collector runs at (almost) every allocation of a tracked object, so that it walks
# the modules' objects while they are half made or half torn down, where a missing traverse, an
# untracked dealloc or a field read after its release shows up.
if os.environ.get("HALVIK_GC_AGGRESSIVE") == "1":
    gc.set_threshold(1)
