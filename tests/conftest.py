"""The harness every test runs in.

The collector is what makes this suite slow if nothing is done about it: a `gc.collect()` walks
every object the run holds (pytest, hypothesis, asyncio, the test files, the modules), and under
`./dev debug` the collector runs at almost every allocation. So each test starts from a frozen heap:
what exists when it starts is collected and then set aside with `gc.freeze()`, and the collector
walks only what the test itself makes. The collection before a test walks only what the test
before it left (the rest is frozen already); at the end of each test file the heap is unfrozen, so
that what the file's tests let go of, long-lived objects included, is collected before the next
file starts, and nothing a test drops stays frozen beyond its own file.

A test that needs the objects made before it to be collectable in its own body (a cycle through
an object made at import) is marked `whole_heap`: it runs with the heap unfrozen.
"""

import gc
import importlib
import os
import pathlib
import sys

import pytest

# The runtime's sibling module `exceptions` is not part of this package; tests use a small stand-in.
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
if str(SUPPORT) not in sys.path:
    sys.path.append(str(SUPPORT))

# ./dev debug: the collector runs at (almost) every allocation of a tracked object, so that it walks
# the modules' objects while they are half made or half torn down, where a missing traverse, an
# untracked dealloc or a field read after its release shows up. The modules' initialisation runs
# under it here; the collection of the test files (pytest's plugins, hypothesis, asyncio) does not,
# and each test turns it on again for itself.
AGGRESSIVE = os.environ.get("HALVIK_GC_AGGRESSIVE") == "1"
MODULES = ("costbook", "spawn", "waiters", "tokens", "ruinsort")

if AGGRESSIVE:
    _usual_threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _name in MODULES:
            importlib.import_module("halvik_runtime.core.runtime." + _name)
    finally:
        gc.set_threshold(*_usual_threshold)

# CI (the CI variable set) runs every property test with a fixed seed, so that it cannot flake; a
# developer's run keeps hypothesis' random search and its example database.
try:
    from hypothesis import settings as _hypothesis_settings
except ImportError:  # the suite's property tests need hypothesis; the rest of it does not
    _hypothesis_settings = None
if _hypothesis_settings is not None:
    _hypothesis_settings.register_profile("ci", derandomize=True, database=None, print_blob=True)
    if os.environ.get("CI"):
        _hypothesis_settings.load_profile("ci")


def pytest_configure(config):
    config.addinivalue_line("markers", "whole_heap: run with the heap unfrozen (the test collects objects made before it)")
    # hypothesis checks, with gc.get_referrers, that a random generator it is handed is held by
    # somebody; frozen objects are not seen by that look-up, so it warns about the suite's own.
    config.addinivalue_line("filterwarnings", "ignore:It looks like `register_random` was passed an object:Warning")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    whole_heap = item.get_closest_marker("whole_heap") is not None
    if whole_heap:
        gc.unfreeze()
    gc.collect()
    if not whole_heap:
        gc.freeze()
    threshold = gc.get_threshold()
    if AGGRESSIVE:
        gc.set_threshold(1)
    try:
        return (yield)
    finally:
        gc.set_threshold(*threshold)
        if nextitem is None or getattr(nextitem, "module", None) is not getattr(item, "module", None):
            gc.unfreeze()
