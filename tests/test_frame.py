"""The module frame, seen through `ruinsort`: initialisation guards, call binding, the exact-type
rule, introspection, traceback entries and reference counts.

Frame features that `ruinsort` does not use (methods, keyword-only parameters, defaults, class
methods, return rules, coroutines, global look-ups) are covered by the tests of the modules that
use them.
"""

import builtins
import collections
import importlib
import inspect
import subprocess
import sys
import textwrap
import traceback

import pytest

from halvik_runtime.core.runtime import ruinsort
from halvik_runtime.core.runtime.ruinsort import classify_failure

NAME = "halvik_runtime.core.runtime.ruinsort"
FULL_QUALNAME = NAME + ".classify_failure"
SOURCE_PATH = "src/halvik_runtime/core/runtime/ruinsort.py"


def run_isolated(code: str) -> str:
    """Runs `code` in a fresh interpreter process (module state is process-wide) and returns its
    output; the script fails the test by raising."""
    prelude = f"import sys\nsys.path[:0] = {sys.path!r}\n"
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --- initialisation guards ------------------------------------------------------------------


def test_reimport_returns_the_same_module_and_function():
    saved = sys.modules.pop(NAME)
    try:
        again = importlib.import_module(NAME)
    finally:
        sys.modules[NAME] = saved
    assert again is ruinsort
    assert again.classify_failure is classify_failure
    assert again.classify_failure({}) == "unknown"


def test_second_interpreter_is_refused_and_the_first_keeps_working():
    out = run_isolated(
        f"""
        from concurrent import interpreters
        import {NAME} as m
        interp = interpreters.create()
        try:
            interp.exec("import sys; sys.path[:0] = %r; import {NAME}" % (sys.path,))
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__, e.excinfo.msg, sep=": ")
        else:
            print("imported")
        interp.close()
        print(m.classify_failure({{"memory_rss_mb": 5}}))
        """
    )
    assert out.splitlines() == [
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        "suspected_oom",
    ]


def test_create_and_exec_steps():
    # Drives the two initialisation steps by hand, the way the import system does.
    out = run_isolated(
        f"""
        import _imp, builtins, importlib.util, warnings
        warnings.simplefilter("error")  # a version warning would fail the exec step
        spec = importlib.util.find_spec("{NAME}")
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)
        assert first is not second
        assert first.__name__ == "{NAME}"
        assert first.__file__ == spec.origin
        assert first.__loader__ is spec.loader
        assert first.__package__ == spec.parent == "halvik_runtime.core.runtime"
        assert not hasattr(first, "__path__")
        assert not hasattr(first, "classify_failure")
        _imp.exec_dynamic(first)
        assert first.__builtins__ is builtins
        assert type(first.__test__) is dict and first.__test__ == {{}}
        assert first.classify_failure({{}}) == "unknown"
        _imp.exec_dynamic(first)  # the module of the process: nothing happens
        assert _imp.create_dynamic(spec) is first
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            print(e)
        assert not hasattr(second, "classify_failure")
        """
    )
    assert out == "Module 'ruinsort' has already been imported. Re-initialisation is not supported.\n"


def test_module_attributes_after_import():
    assert ruinsort.__name__ == NAME
    assert ruinsort.__builtins__ is builtins
    assert type(ruinsort.__test__) is dict and ruinsort.__test__ == {}
    assert ruinsort.__file__ == ruinsort.__spec__.origin
    # (__spec__ itself is replaced by any re-import, so compare what the loader stands for)
    assert ruinsort.__loader__.name == NAME and ruinsort.__loader__.path == ruinsort.__file__
    assert ruinsort.__package__ == "halvik_runtime.core.runtime"


# --- binding --------------------------------------------------------------------------------

COUNT = "classify_failure() takes exactly 1 positional argument ({} given)"
DUPLICATE = "classify_failure() got multiple values for keyword argument 'envelope_data'"
UNEXPECTED = "classify_failure() got an unexpected keyword argument '{}'"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        pytest.param((), {}, COUNT.format(0), id="nothing"),
        pytest.param(({}, {}), {}, COUNT.format(2), id="two"),
        pytest.param(({}, {}, {}), {"bogus": 1}, COUNT.format(3), id="too-many-before-keywords"),
        pytest.param((), {"bogus": {}}, UNEXPECTED.format("bogus"), id="unexpected-before-missing"),
        pytest.param(({},), {"envelope_data": {}}, DUPLICATE, id="duplicate"),
        pytest.param(({},), {"envelope_data": {}, "bogus": 1}, DUPLICATE, id="duplicate-first"),
        pytest.param(({},), {"bogus": 1, "envelope_data": {}}, UNEXPECTED.format("bogus"), id="unexpected-first"),
        pytest.param((), {"Envelope_data": {}}, UNEXPECTED.format("Envelope_data"), id="case-sensitive"),
        pytest.param((None,), {"bogus": 1}, UNEXPECTED.format("bogus"), id="binding-before-type-test"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        classify_failure(*args, **kwargs)
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


def test_non_string_keyword_is_refused_before_the_call():
    # The interpreter checks keyword names itself, so the frame's own keyword-name error cannot be
    # reached from Python code; what arrives is the interpreter's.
    with pytest.raises(TypeError, match="keywords must be strings"):
        classify_failure(**{1: {}})


@pytest.mark.parametrize("call", [lambda e: classify_failure(e), lambda e: classify_failure(envelope_data=e)],
                         ids=["positional", "keyword"])
def test_positional_and_keyword_bind_alike(call):
    assert call({"last_event": "signal_SIGINT"}) == "terminated_by_signal"


# --- the exact-type rule --------------------------------------------------------------------

TYPE_ERROR = "Argument 'envelope_data' has incorrect type (expected dict, got {})"


class Envelope(dict):
    pass


@pytest.mark.parametrize(
    "value, type_name, subclass",
    [
        (None, "NoneType", False),
        ([("last_event", "signal_x")], "list", False),
        ("signal_SIGTERM", "str", False),
        (collections.UserDict(), "UserDict", False),
        (collections.OrderedDict(last_event="signal_x"), "OrderedDict", True),
        (collections.defaultdict(int), "defaultdict", True),
        (Envelope(), "Envelope", True),
    ],
)
def test_argument_must_be_exactly_a_dict(value, type_name, subclass):
    with pytest.raises(TypeError) as info:
        classify_failure(value)
    assert str(info.value) == TYPE_ERROR.format(type_name)
    notes = getattr(info.value, "__notes__", [])
    if subclass:
        assert len(notes) == 1 and "subclass" in notes[0]
    else:
        assert notes == []


# --- introspection --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "attribute, expected",
    [
        ("__name__", "classify_failure"),
        ("__qualname__", "classify_failure"),
        ("__module__", NAME),
        ("__defaults__", None),
        ("__kwdefaults__", None),
        ("__annotations__", {"envelope_data": "dict", "return": "str"}),
    ],
)
def test_function_attributes(attribute, expected):
    assert getattr(classify_failure, attribute) == expected


def test_signature_and_code_object():
    assert classify_failure.__doc__.startswith("Classify a workflow failure based on envelope data.")
    assert str(inspect.signature(classify_failure)) == "(envelope_data: 'dict') -> 'str'"
    code = classify_failure.__code__
    assert code.co_argcount == 1 and code.co_kwonlyargcount == 0 and code.co_posonlyargcount == 0
    assert code.co_varnames[0] == "envelope_data"
    assert "memory_mb" in code.co_varnames
    assert not inspect.iscoroutinefunction(classify_failure)


@pytest.mark.parametrize(
    "call, exc_type",
    [
        (lambda: classify_failure(), TypeError),
        (lambda: classify_failure(None), TypeError),
        (lambda: classify_failure({"last_event": None}), AttributeError),
        (lambda: classify_failure({"memory_rss_mb": float("inf")}), OverflowError),
    ],
    ids=["binding", "type-test", "body-signal-step", "body-memory-step"],
)
def test_traceback_entry(call, exc_type):
    with pytest.raises(exc_type) as info:
        call()
    entries = traceback.extract_tb(info.value.__traceback__)
    ours = [e for e in entries if e.name == FULL_QUALNAME]
    assert len(ours) == 1
    assert ours[0].filename == SOURCE_PATH


# --- reference counts -----------------------------------------------------------------------


class IntRaises:
    def __init__(self, exc_type):
        self.exc_type = exc_type

    def __int__(self):
        raise self.exc_type("fresh each time, so no traceback piles up on one instance")


def _calls():
    """(envelope, objects inside it whose counts must not move) for every path of the function."""
    event, reading = "step_" + str(id(object())), str(10**6)  # fresh, uninterned objects
    bad = "twelve" + event
    return [
        ({"last_event": event, "memory_rss_mb": reading}, (event, reading)),
        ({"last_event": "signal_" + event, "memory_rss_mb": reading}, (reading,)),
        ({"memory_rss_mb": bad}, (bad,)),
        ({"memory_rss_mb": 10**40}, ()),
        ({"memory_rss_mb": IntRaises(ValueError)}, ()),
        ({"memory_rss_mb": IntRaises(KeyError)}, ()),
        ({"memory_rss_mb": float("inf")}, ()),
        ({"last_event": IntRaises(None)}, ()),
        (Envelope(last_event=event), (event,)),
    ]


@pytest.mark.parametrize("index", range(len(_calls())))
def test_no_reference_leaks(index):
    envelope, inner = _calls()[index]
    watched = (envelope, *envelope.values(), *inner)

    def call():
        try:
            return classify_failure(envelope)
        except Exception:
            return None

    call()  # first call may cache
    before = [sys.getrefcount(o) for o in watched]
    results = [call() for _ in range(100)]
    label = results[0]
    label_before = sys.getrefcount(label) if label is not None else None
    for _ in range(100):
        call()
    after = [sys.getrefcount(o) for o in watched]
    assert after == before
    if label is not None:
        assert sys.getrefcount(label) == label_before
