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
import os
import re
import subprocess
import sys
import textwrap
import traceback
import weakref

import pytest

from halvik_runtime.core.runtime import ruinsort
from halvik_runtime.core.runtime.ruinsort import classify_failure

NAME = "halvik_runtime.core.runtime.ruinsort"
FULL_QUALNAME = NAME + ".classify_failure"
SOURCE_PATH = "src/halvik_runtime/core/runtime/ruinsort.py"


def run_isolated(code: str, env=None) -> str:
    """Runs `code` in a fresh interpreter process (module state is process-wide) and returns its
    output; the script fails the test by raising."""
    prelude = f"import sys\nsys.path[:0] = {sys.path!r}\n"
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, **(env or {})},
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


# --- functions beside the host's own --------------------------------------------------------
#
# Methods with keyword-only defaults come from `costbook`; the host's reference is a `def` with the
# same signature, driven through the very same steps.

from halvik_runtime.core.runtime import costbook, spawn, waiters  # noqa: E402
from halvik_runtime.core.runtime.costbook import BudgetLedger  # noqa: E402
from halvik_runtime.core.runtime.exceptions import ChildSpec  # noqa: E402


def host_debit(self, *, cost_usd: float = 0.0, tokens: int = 0, tool_name: "Optional[str]" = None):
    return cost_usd, tokens, tool_name


def test_kwdefaults_changed_in_place_or_reassigned_take_effect_like_the_host():
    ours = BudgetLedger.debit
    saved = dict(ours.__kwdefaults__)
    try:
        for f in (ours, host_debit):
            f.__kwdefaults__["cost_usd"] = 1.5
        # The old 0.0 has gone; whatever reuses its memory must not be read as the default.
        junk = [float(i) + 1e9 for i in range(1000)]
        ledger = BudgetLedger()
        ledger.debit()
        assert ledger.spent_cost_usd == host_debit(None)[0] == 1.5
        for f in (ours, host_debit):
            f.__kwdefaults__ = {"cost_usd": 0.25, "tokens": 7, "tool_name": None}
        ledger.debit()
        assert (ledger.spent_cost_usd, ledger.spent_tokens) == (1.75, 7)
        for f in (ours, host_debit):
            del f.__kwdefaults__["tokens"]
        with pytest.raises(TypeError, match="debit\\(\\) needs keyword-only argument tokens"):
            ledger.debit()
        with pytest.raises(TypeError):
            host_debit(None)
        for f in (ours, host_debit):
            del f.__kwdefaults__
            assert f.__kwdefaults__ is None
            with pytest.raises(TypeError, match="__kwdefaults__ must be set to a dict object"):
                f.__kwdefaults__ = (1,)
        del junk
    finally:
        ours.__kwdefaults__ = saved
        host_debit.__kwdefaults__ = {"cost_usd": 0.0, "tokens": 0, "tool_name": None}
    ledger = BudgetLedger()
    ledger.debit(cost_usd=2.0)
    assert (ledger.spent_cost_usd, ledger.spent_tokens) == (2.0, 0)


def host_check_depth(self, additional=1):
    return additional


def test_defaults_reassigned_take_effect_like_the_host():
    ours = BudgetLedger.check_depth  # (self, additional=1)
    ledger = BudgetLedger(max_spawn_depth=3, current_depth=1)
    try:
        for f in (ours, host_check_depth):
            with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
                f.__defaults__ = [1]
            f.__defaults__ = (5,)
        with pytest.raises(costbook.BudgetExceeded):
            ledger.check_depth()  # 1 + 5 > 3
        assert host_check_depth(None) == 5
        for f in (ours, host_check_depth):
            f.__defaults__ = (0, 1)  # the last ones count: self has none
        ledger.check_depth()
        assert host_check_depth(None) == 1
        for f in (ours, host_check_depth):
            del f.__defaults__
            assert f.__defaults__ is None
        with pytest.raises(TypeError, match="check_depth\\(\\) takes exactly 2 positional arguments \\(1 given\\)"):
            ledger.check_depth()
        with pytest.raises(TypeError):
            host_check_depth(None)
    finally:
        ours.__defaults__ = host_check_depth.__defaults__ = (1,)
    ledger.check_depth()
    with pytest.raises(TypeError, match="check_depth\\(\\) takes at most 2 positional arguments \\(3 given\\)"):
        ledger.check_depth(1, 2)


def test_a_default_stays_alive_while_a_call_uses_it():
    # A body that swaps the defaults mid-call must not free the argument it was given.
    ours = BudgetLedger.debit
    saved = dict(ours.__kwdefaults__)

    class Ledger(BudgetLedger):
        @property
        def spent_cost_usd(self):
            ours.__kwdefaults__ = {"cost_usd": 5.0, "tokens": 0, "tool_name": None}
            gc.collect()
            return self.__dict__.get("_spent", 0.0)

        @spent_cost_usd.setter
        def spent_cost_usd(self, value):
            self.__dict__["_spent"] = value

    try:
        ours.__kwdefaults__ = {"cost_usd": float("1.25"), "tokens": 0, "tool_name": None}
        ledger = Ledger()
        ledger.debit()
        assert ledger.spent_cost_usd == 1.25
    finally:
        ours.__kwdefaults__ = saved


def test_globals_resolve_string_annotations_like_the_host():
    import typing

    assert BudgetLedger.debit.__globals__ is vars(costbook)
    hints = typing.get_type_hints(BudgetLedger.debit)
    assert hints["tool_name"] == typing.Optional[str]
    sig = inspect.signature(BudgetLedger.debit, eval_str=True)
    assert sig.parameters["cost_usd"].annotation is float
    assert waiters.parse_duration.__globals__ is vars(waiters)


def test_functions_and_methods_are_weakly_referenceable():
    import weakref

    ref = weakref.ref(classify_failure)
    assert ref() is classify_failure
    ledger = BudgetLedger()
    method = weakref.WeakMethod(ledger.debit)
    method()(cost_usd=1.0)
    assert ledger.spent_cost_usd == 1.0
    del ledger
    gc.collect()
    assert method() is None


@pytest.mark.parametrize("obj", [classify_failure, spawn._default_noop_child_runner(ChildSpec("a"))])
def test_types_name_their_module_as_text(obj):
    module = type(obj).__module__
    assert module == "halvik_runtime"
    if inspect.iscoroutine(obj):
        assert type(obj.__await__()).__module__ == "halvik_runtime"
        obj.close()


def test_documentation_tools_walk_the_modules():
    import pydoc

    for module in (ruinsort, costbook, spawn, waiters):
        assert module.__name__ in pydoc.render_doc(module, renderer=pydoc.plaintext)


def test_duplicate_keyword_from_a_c_caller():
    _testcapi = pytest.importorskip("_testcapi")
    # The keyword values follow the positional ones in the argument tuple.
    with pytest.raises(TypeError, match=re.escape(DUPLICATE)):
        _testcapi.pyobject_vectorcall(classify_failure, ({}, {}), ("envelope_data", "envelope_data"))


# --- coroutine objects beside the host's own ------------------------------------------------

import asyncio  # noqa: E402
import gc  # noqa: E402
import warnings  # noqa: E402

from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher  # noqa: E402


async def host_noop(spec):
    return {"output": {}}


def ours_noop():
    return spawn._default_noop_child_runner(ChildSpec("a"))


def host_coroutine():
    return host_noop(ChildSpec("a"))


def finish(coro):
    with pytest.raises(StopIteration):
        coro.send(None)


class Suspend:
    """An awaitable that yields once, then returns `value`."""

    def __init__(self, value=None):
        self.value = value

    def __await__(self):
        yield "paused"
        return self.value


def suspended_enqueue(specs=(ChildSpec("a"), ChildSpec("b"))):
    """An enqueue_children coroutine of ours, suspended in its first child's await."""

    async def runner(spec):
        await Suspend()
        return {"output": {"ran": spec.agent}}

    coro = InMemorySpawnDispatcher(child_runner=runner).enqueue_children(
        parent_run_id="p", parent_resume_key="k", specs=tuple(specs), return_when="all", timeout_seconds=1.0
    )
    assert coro.send(None) == "paused"
    return coro


async def host_enqueue(runner, specs):
    """The host's own version of the loop enqueue_children runs, for comparison."""
    errors = []
    for spec in specs:
        try:
            await runner(spec)
            errors.append(None)
        except Exception as e:
            errors.append(str(e))
    return errors


@pytest.mark.parametrize("make", [ours_noop, host_coroutine], ids=["ours", "host"])
def test_explicit_await_gives_an_iterator(make):
    coro = make()
    it = coro.__await__()
    assert iter(it) is it
    assert isinstance(it, collections.abc.Iterator)
    assert hasattr(it, "send") and hasattr(it, "throw") and hasattr(it, "close")
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(it)


def test_an_awaitable_that_delegates_with_yield_from_works():
    class Wrapped:
        def __init__(self, inner):
            self.inner = inner

        def __await__(self):
            return (yield from self.inner.__await__())

    async def main():
        return await Wrapped(ours_noop())

    result = asyncio.run(main())
    assert result["output"]["_noop"] is True


def test_stop_async_iteration_from_a_body_propagates_unchanged():
    def clock():
        raise StopAsyncIteration("clock")

    async def host():
        clock()

    registry = waiters.InMemoryWaiterRegistry(clock=clock)
    for coro in (registry.sweep_expired_timers(), host()):
        with pytest.raises(StopAsyncIteration, match="clock"):
            coro.send(None)


@pytest.mark.parametrize("make", [ours_noop, host_coroutine], ids=["ours", "host"])
def test_throw_into_a_finished_coroutine_says_it_cannot_be_reused(make):
    coro = make()
    finish(coro)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine") as caught:
        coro.throw(ValueError("x"))
    assert not isinstance(caught.value.__context__, ValueError)
    with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException, not int"):
        coro.throw(42)


@pytest.mark.parametrize("make", [
    ours_noop,
    # (the debug interpreter asserts that no StopIteration ever leaves one of its coroutines)
    pytest.param(host_coroutine, marks=pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="debug host")),
], ids=["ours", "host"])
def test_throw_of_stop_iteration_into_a_created_coroutine_raises_it_as_it_is(make):
    coro = make()
    stop = StopIteration("early")
    with pytest.raises(StopIteration) as caught:
        coro.throw(stop)
    assert caught.value is stop
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


@pytest.mark.parametrize("make", [ours_noop, host_coroutine], ids=["ours", "host"])
def test_throw_of_something_not_raisable_leaves_a_created_coroutine_as_it_was(make):
    coro = make()
    with pytest.raises(TypeError, match="not int"):
        coro.throw(42)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    finish(coro)


def test_throw_of_something_not_raisable_while_suspended_raises_inside_the_body():
    # The body catches the TypeError at its await, as the host's own loop does.
    coro = suspended_enqueue()
    assert coro.cr_suspended and inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    assert coro.throw(42) == "paused"  # child "a" failed with the TypeError; child "b" now waits
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value == ["inmem-p-k-0", "inmem-p-k-1"]

    async def runner(spec):
        await Suspend()

    host = host_enqueue(runner, ["a", "b"])
    assert host.send(None) == "paused"
    assert host.throw(42) == "paused"
    with pytest.raises(StopIteration) as host_done:
        host.send(None)
    assert host_done.value.value[0] == "exceptions must be classes or instances deriving from BaseException, not int"


def test_the_error_text_a_body_catches_from_a_bad_throw_matches_the_host():
    dispatcher_runner_errors = []

    async def runner(spec):
        await Suspend()
        return {"output": None}

    dispatcher = InMemorySpawnDispatcher(child_runner=runner)
    coro = dispatcher.enqueue_children(parent_run_id="p", parent_resume_key="k", specs=(ChildSpec("a"),),
                                       return_when="all", timeout_seconds=1.0)
    coro.send(None)
    with pytest.raises(StopIteration):
        coro.throw(42)
    results = asyncio.run(dispatcher.collect_results(parent_run_id="p", resume_key="k"))
    dispatcher_runner_errors.append(results["inmem-p-k-0"]["error"])
    assert dispatcher_runner_errors == [
        "exceptions must be classes or instances deriving from BaseException, not int"
    ]


@pytest.mark.parametrize("make", [ours_noop, host_coroutine], ids=["ours", "host"])
@pytest.mark.parametrize("args", [(ValueError, ValueError("x")), (ValueError, "x", None)])
def test_throw_with_several_arguments_warns_like_the_host(make, args):
    coro = make()
    with pytest.warns(DeprecationWarning) as caught:
        with pytest.raises(ValueError):
            coro.throw(*args)
    host = host_coroutine()
    with warnings.catch_warnings(record=True) as host_caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError):
            host.throw(*args)
    assert [str(w.message) for w in caught] == [str(w.message) for w in host_caught]


def test_close_reports_a_body_that_ignores_generator_exit():
    # Closing the first child's awaitable fails with an ordinary error, which the body turns into
    # an error result and goes on to await the second child: it ignored GeneratorExit.
    class Unclosable(Suspend):
        def __await__(self):
            return self

        def __next__(self):
            return "paused"

        def __iter__(self):
            return self

        def send(self, value):
            return "paused"

        def throw(self, *args):
            raise args[0]

        def close(self):
            raise ValueError("will not close")

    async def runner(spec):
        return await (Unclosable() if spec.agent == "a" else Suspend({"output": None}))

    coro = InMemorySpawnDispatcher(child_runner=runner).enqueue_children(
        parent_run_id="p", parent_resume_key="k", specs=(ChildSpec("a"), ChildSpec("b")),
        return_when="all", timeout_seconds=1.0)
    assert coro.send(None) == "paused"
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    assert coro.cr_suspended
    with pytest.raises(StopIteration):
        coro.send(None)


def test_coroutines_are_weakly_referenceable():
    import weakref

    coro = ours_noop()
    ref = weakref.ref(coro)
    finish(coro)
    del coro
    assert ref() is None


# --- teardown under the collector -----------------------------------------------------------


def test_a_collection_during_coroutine_teardown_finds_nothing_freed():
    # The first child's result is a dict whose __del__ starts a collection; the second child's
    # runner raises KeyboardInterrupt, so the body's state, holding that result, is freed while
    # the coroutine is still tracked by the collector.
    out = run_isolated(
        """
        import gc
        from halvik_runtime.core.runtime.exceptions import ChildSpec
        from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher

        class Collecting(dict):
            def __del__(self):
                gc.collect()

        async def runner(spec):
            if spec.agent == "b":
                raise KeyboardInterrupt
            return Collecting(output={})

        for _ in range(20):
            coro = InMemorySpawnDispatcher(child_runner=runner).enqueue_children(
                parent_run_id="p", parent_resume_key="k", specs=(ChildSpec("a"), ChildSpec("b")),
                return_when="all", timeout_seconds=1.0)
            try:
                coro.send(None)
            except KeyboardInterrupt:
                pass
        print("clean")
        """,
        env={"PYTHONMALLOC": "debug"},
    )
    assert out == "clean\n"


# A registry made when this file was imported: long-lived, as a runtime's registry is.
MADE_AT_IMPORT = {"registry": waiters.InMemoryWaiterRegistry(clock=lambda: 0.0)}


def made_in_the_test():
    return waiters.InMemoryWaiterRegistry(clock=lambda: 0.0)


def made_at_import():
    return MADE_AT_IMPORT.pop("registry")


@pytest.mark.parametrize("make", [
    made_in_the_test,
    # Objects that exist before a test are frozen while it runs; this one must be collectable.
    pytest.param(made_at_import, marks=pytest.mark.whole_heap),
])
def test_a_cycle_through_a_coroutine_and_its_self_is_collected(make):
    # registry -> coroutine (an attribute) -> registry (the coroutine's bound self): every reference
    # the coroutine owns must be visited, or the collector takes the registry for reachable.
    registry = make()
    registry.parked = registry.register_signal_waiter(waiters.SignalWaiter("r", "k", "go", None))
    ref = weakref.ref(registry)
    del registry
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        gc.collect()
    assert ref() is None


# --- leftovers of a failed initialisation ---------------------------------------------------


def test_objects_made_before_a_failed_initialisation_keep_working():
    out = run_isolated(
        """
        import dataclasses, sys
        real = dataclasses.dataclass
        kept = {}

        def failing(cls):
            made = real(cls)
            module = sys.modules[made.__module__]
            if made.__name__ == "BudgetLedger":
                kept["ledger"] = made(cost_cap_usd=1.0)
            if made.__name__ == "SignalWaiter":
                kept["parse"] = module.parse_duration
            raise KeyboardInterrupt("stop the import here")

        dataclasses.dataclass = failing
        for name in ("costbook", "waiters"):
            try:
                __import__("halvik_runtime.core.runtime." + name)
            except KeyboardInterrupt:
                pass
        dataclasses.dataclass = real
        print(kept["parse"]("2m"))
        try:
            kept["ledger"].debit(cost_usd=2.0)
        except Exception as e:
            print(type(e).__name__)
        from halvik_runtime.core.runtime import waiters
        print(waiters.parse_duration("1h"))
        """
    )
    assert out.split() == ["120.0", "BudgetExceeded", "3600.0"]
