import asyncio
import collections.abc
import gc
import inspect
import pickle
import types
import sys
import warnings

import pytest

from halvik_runtime.core.runtime import spawn
from halvik_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
from halvik_runtime.core.runtime.spawn import (
    ChildResult,
    InMemorySpawnDispatcher,
    SpawnDispatcher,
    _default_noop_child_runner,
)

SPECS = (ChildSpec("alpha"), ChildSpec("beta"), ChildSpec("gamma"))


def run(coro):
    return asyncio.run(coro)


def enqueue(dispatcher, specs=SPECS, return_when="all", parent="r7", key="k1", **kw):
    return dispatcher.enqueue_children(
        parent_run_id=parent, parent_resume_key=key, specs=specs, return_when=return_when,
        timeout_seconds=kw.pop("timeout_seconds", 5.0), **kw)


def noop_result(child_id, spec):
    return {"child_run_id": child_id, "spec": spec.to_dict(), "output": {"_noop": True, "agent": spec.agent},
            "error": None, "cost_usd": 0.0, "tokens": 0, "duration_ms": 0.0}


def error_result(child_id, spec, text):
    return {"child_run_id": child_id, "spec": spec.to_dict(), "output": None, "error": text,
            "cost_usd": 0.0, "tokens": 0, "duration_ms": 0.0}


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught
        gc.collect()
    assert [str(w.message) for w in caught] == []


# ---- the module and its names ------------------------------------------------------------------

def test_module_names_and_imports():
    import typing

    from halvik_runtime.core.runtime import exceptions

    for name in ("Awaitable", "Callable", "Optional", "Protocol", "runtime_checkable"):
        assert getattr(spawn, name) is getattr(typing, name)
    assert spawn.ChildSpec is exceptions.ChildSpec and spawn.ReturnWhen is exceptions.ReturnWhen
    assert spawn.__test__ == {}
    assert issubclass(ChildResult, dict) and ChildResult.__doc__
    assert ChildResult.__module__ == "halvik_runtime.core.runtime.spawn"


def test_child_result_is_a_plain_dict_shape():
    r = ChildResult(child_run_id="x", output=None)
    assert r == {"child_run_id": "x", "output": None} and type(r) is ChildResult
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(r, protocol))
        assert type(again) is ChildResult and again == r and vars(again) == {}


# ---- the protocol --------------------------------------------------------------------------------

def test_in_memory_dispatcher_satisfies_the_protocol():
    assert isinstance(InMemorySpawnDispatcher(), SpawnDispatcher)
    assert not isinstance(object(), SpawnDispatcher)
    assert InMemorySpawnDispatcher.__mro__ == (InMemorySpawnDispatcher, object)


def test_protocol_operations_bind_test_and_return_none():
    class Sub(SpawnDispatcher):
        pass

    d = Sub()
    assert run(enqueue(d)) is None
    assert run(d.collect_results(parent_run_id="r", resume_key="k")) is None
    with pytest.raises(TypeError, match=r"Argument 'specs' has incorrect type \(expected tuple, got list\)"):
        enqueue(d, specs=[])
    assert SpawnDispatcher.enqueue_children.__doc__ and SpawnDispatcher.collect_results.__doc__
    assert InMemorySpawnDispatcher.enqueue_children.__doc__ is None


@pytest.mark.parametrize("owner", [SpawnDispatcher, InMemorySpawnDispatcher])
def test_signatures_and_coroutine_functions(owner):
    enq = owner.enqueue_children
    assert inspect.iscoroutinefunction(enq) and inspect.iscoroutinefunction(owner.collect_results)
    assert enq.__qualname__ == f"{owner.__name__}.enqueue_children"
    assert str(inspect.signature(owner.collect_results)) == (
        "(self, *, parent_run_id: 'str', resume_key: 'str') -> 'dict[str, ChildResult]'")
    assert enq.__kwdefaults__ == dict.fromkeys(
        ["group_key", "tenant_id", "parent_trace_id", "parent_span_id", "parent_sub_user_identity"])
    assert list(enq.__annotations__) == [
        "parent_run_id", "parent_resume_key", "specs", "return_when", "timeout_seconds", "group_key",
        "tenant_id", "parent_trace_id", "parent_span_id", "parent_sub_user_identity", "return"]
    assert all(isinstance(v, str) for v in enq.__annotations__.values())
    assert enq.__code__.co_flags & inspect.CO_COROUTINE


# ---- call-time argument errors -------------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("changes, message", [
    ({"parent_run_id": Text("r")}, "Argument 'parent_run_id' has incorrect type (expected str, got Text)"),
    ({"parent_resume_key": None}, "Argument 'parent_resume_key' has incorrect type (expected str, got NoneType)"),
    ({"specs": list(SPECS)}, "Argument 'specs' has incorrect type (expected tuple, got list)"),
    ({"group_key": 5}, "Argument 'group_key' has incorrect type (expected str, got int)"),
    ({"parent_span_id": b"x"}, "Argument 'parent_span_id' has incorrect type (expected str, got bytes)"),
    ({"parent_sub_user_identity": []},
     "Argument 'parent_sub_user_identity' has incorrect type (expected dict, got list)"),
    # the float conversion comes first, then the type tests in declared order
    ({"timeout_seconds": None, "parent_run_id": 1}, "must be real number, not NoneType"),
    ({"parent_run_id": 1, "specs": []}, "Argument 'parent_run_id' has incorrect type (expected str, got int)"),
])
def test_enqueue_argument_errors_raise_at_the_call(changes, message, no_warnings):
    d = InMemorySpawnDispatcher()
    kw = dict(parent_run_id="r", parent_resume_key="k", specs=SPECS, return_when="all", timeout_seconds=1.0)
    kw.update(changes)
    with pytest.raises(TypeError) as info:
        d.enqueue_children(**kw)
    assert str(info.value) == message
    assert d._pending == {}


@pytest.mark.parametrize("call, message", [
    (lambda d: d.enqueue_children(parent_run_id="r"), "enqueue_children() needs keyword-only argument parent_resume_key"),
    (lambda d: d.enqueue_children("r"), "enqueue_children() takes exactly 1 positional argument (2 given)"),
    (lambda d: d.collect_results(parent_run_id="r", resume_key="k", extra=1),
     "collect_results() got an unexpected keyword argument 'extra'"),
    (lambda d: d.collect_results(resume_key="k"), "collect_results() needs keyword-only argument parent_run_id"),
    (lambda d: InMemorySpawnDispatcher(lambda s: None), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda d: _default_noop_child_runner(), "_default_noop_child_runner() takes exactly 1 positional argument (0 given)"),
])
def test_binding_errors_name_the_operation(call, message, no_warnings):
    with pytest.raises(TypeError) as info:
        call(InMemorySpawnDispatcher())
    assert str(info.value) == message


def test_timeout_accepts_an_int():
    assert run(enqueue(InMemorySpawnDispatcher(), timeout_seconds=5)) == [f"inmem-r7-k1-{i}" for i in range(3)]


# ---- the in-memory dispatcher --------------------------------------------------------------------

@pytest.mark.parametrize("runner", [None, 0, ""])
def test_default_runner_is_chosen_for_false_values(runner):
    assert InMemorySpawnDispatcher(child_runner=runner)._child_runner is _default_noop_child_runner
    d = InMemorySpawnDispatcher()
    assert vars(d) == {"_child_runner": _default_noop_child_runner, "_pending": {}}


def test_default_runner_looked_up_when_the_dispatcher_is_built(monkeypatch):
    async def other(spec):
        return {}

    monkeypatch.setattr(spawn, "_default_noop_child_runner", other)
    assert InMemorySpawnDispatcher()._child_runner is other


@pytest.mark.parametrize("return_when, ran", [
    ("all", 3), (ReturnWhen.ALL, 3), ("whatever", 3), (None, 3),
    ("first_success", 1), (ReturnWhen.FIRST_SUCCESS, 1),
    ("any", 1), (ReturnWhen.ANY, 1),
])
def test_default_runner_ids_results_and_stop_rules(return_when, ran):
    d = InMemorySpawnDispatcher()
    ids = run(enqueue(d, return_when=return_when))
    expected_ids = [f"inmem-r7-k1-{i}" for i in range(ran)]
    assert ids == expected_ids
    results = d._pending["r7"]["k1"]
    assert list(results) == expected_ids
    assert results == {i: noop_result(i, s) for i, s in zip(expected_ids, SPECS)}
    assert all(type(r) is ChildResult for r in results.values())


def test_empty_specs_store_an_empty_result():
    d = InMemorySpawnDispatcher()
    assert run(enqueue(d, specs=())) == []
    assert d._pending == {"r7": {"k1": {}}}
    assert run(d.collect_results(parent_run_id="r7", resume_key="k1")) == {}


def test_results_are_handed_out_once():
    d = InMemorySpawnDispatcher()
    run(enqueue(d))
    first = run(d.collect_results(parent_run_id="r7", resume_key="k1"))
    assert list(first) == ["inmem-r7-k1-0", "inmem-r7-k1-1", "inmem-r7-k1-2"]
    assert run(d.collect_results(parent_run_id="r7", resume_key="k1")) == {}
    assert d._pending == {"r7": {}}
    assert run(d.collect_results(parent_run_id="nobody", resume_key="k1")) == {}
    assert d._pending == {"r7": {}}


def test_collect_results_refuses_a_non_dict_entry():
    d = InMemorySpawnDispatcher()
    d._pending["r"] = {"k": ["not", "a", "dict"]}
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        run(d.collect_results(parent_run_id="r", resume_key="k"))


def test_ids_join_without_escaping_and_repeat_for_the_same_call():
    d = InMemorySpawnDispatcher()
    ids = run(enqueue(d, specs=SPECS[:2], parent="run-1", key="key-2", group_key="g"))
    assert ids == ["inmem-run-1-key-2-0", "inmem-run-1-key-2-1"]
    assert run(enqueue(d, specs=SPECS[:2], parent="run-1", key="key-2", group_key="g")) == ids
    # no de-duplication by group key
    assert run(enqueue(d, specs=SPECS[:1], parent="other", key="k", group_key="g")) == ["inmem-other-k-0"]
    many = tuple(ChildSpec(f"a{i}") for i in range(12))
    assert run(enqueue(d, specs=many, parent="é-1", key="κ")) == [f"inmem-é-1-κ-{i}" for i in range(12)]


def raising_runner(exc):
    async def runner(spec):
        raise exc
    return runner


@pytest.mark.parametrize("runner, text", [
    (raising_runner(ValueError("boom")), "boom"),
    (raising_runner(KeyError("k")), "'k'"),
    (lambda spec: {"output": 1}, "object dict can't be used in 'await' expression"),
    (lambda spec: 1 / 0, "division by zero"),
    (raising_runner(Exception()), ""),
])
def test_runner_failures_become_error_results(runner, text):
    d = InMemorySpawnDispatcher(child_runner=runner)
    ids = run(enqueue(d, return_when="first_success"))
    assert ids == [f"inmem-r7-k1-{i}" for i in range(3)]  # first_success goes on past failures
    assert d._pending["r7"]["k1"] == {i: error_result(i, s, text) for i, s in zip(ids, SPECS)}


def test_runner_returning_none_fails_on_item_assignment():
    async def runner(spec):
        return None

    d = InMemorySpawnDispatcher(child_runner=runner)
    run(enqueue(d, specs=SPECS[:1]))
    assert d._pending["r7"]["k1"]["inmem-r7-k1-0"]["error"] == "'NoneType' object does not support item assignment"


def test_runner_result_is_modified_in_place_and_stored():
    shared = {"output": {"ok": True}, "child_run_id": "old"}

    async def runner(spec):
        return shared

    d = InMemorySpawnDispatcher(child_runner=runner)
    run(enqueue(d, specs=SPECS[:2]))
    stored = d._pending["r7"]["k1"]
    assert stored["inmem-r7-k1-0"] is shared and stored["inmem-r7-k1-1"] is shared
    assert shared == {"output": {"ok": True}, "child_run_id": "inmem-r7-k1-1", "spec": SPECS[1].to_dict()}


def test_runner_is_looked_up_afresh_for_every_child():
    d = InMemorySpawnDispatcher()
    seen = []

    async def second(spec):
        seen.append(spec.agent)
        return {"output": None}

    async def first(spec):
        d._child_runner = second
        return {"output": None}

    d._child_runner = first
    run(enqueue(d))
    assert seen == ["beta", "gamma"]


def test_runner_that_really_suspends_under_an_event_loop():
    order = []

    async def runner(spec):
        for step in range(3):
            order.append((spec.agent, step))
            await asyncio.sleep(0)
        return {"output": {"agent": spec.agent}, "tokens": 7}

    async def main():
        d = InMemorySpawnDispatcher(child_runner=runner)
        other = asyncio.create_task(asyncio.sleep(0, result="other"))
        ids = await enqueue(d)
        return d, ids, await other

    d, ids, other = run(main())
    assert other == "other"
    assert order == [(s.agent, i) for s in SPECS for i in range(3)]  # children never overlap
    assert [r["output"] for r in d._pending["r7"]["k1"].values()] == [{"agent": s.agent} for s in SPECS]


def test_cancelling_the_awaiting_task_leaves_pending_untouched():
    started = []

    async def runner(spec):
        started.append(spec.agent)
        if spec.agent == "beta":
            await asyncio.Event().wait()
        return {"output": 1}

    async def main():
        d = InMemorySpawnDispatcher(child_runner=runner)
        d._pending["r7"] = {"k1": "earlier"}
        task = asyncio.create_task(enqueue(d))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return d

    d = run(main())
    assert started == ["alpha", "beta"]
    assert d._pending == {"r7": {"k1": "earlier"}}


def test_exceptions_outside_exception_escape_and_store_nothing():
    d = InMemorySpawnDispatcher(child_runner=raising_runner(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        run(enqueue(d))
    assert d._pending == {}


class BrokenSpec:
    agent = "broken"

    def to_dict(self):
        raise RuntimeError("no dict")


def test_to_dict_failing_while_building_an_error_result_escapes():
    d = InMemorySpawnDispatcher()
    with pytest.raises(RuntimeError, match="no dict") as info:
        run(enqueue(d, specs=(BrokenSpec(),)))
    assert d._pending == {}
    names = [f.name for f in __import__("traceback").extract_tb(info.value.__traceback__)]
    assert "halvik_runtime.core.runtime.spawn.InMemorySpawnDispatcher.enqueue_children" in names


def test_stop_test_needs_a_get_method_under_first_success():
    async def runner(spec):
        return [0, 0]  # supports item assignment? no: a list refuses string keys

    class Result:
        def __setitem__(self, key, value):
            pass

    async def runner_without_get(spec):
        return Result()

    d = InMemorySpawnDispatcher(child_runner=runner_without_get)
    with pytest.raises(AttributeError):
        run(enqueue(d, return_when="first_success"))
    assert d._pending == {}
    assert run(enqueue(d, return_when="all")) == [f"inmem-r7-k1-{i}" for i in range(3)]


class PendingDict(dict):
    """A `_pending` replaced by a caller: stored into through its setdefault method."""


@pytest.mark.parametrize("pending_type", [dict, PendingDict])
@pytest.mark.parametrize("earlier", [{}, {"r7": {"k0": "kept"}}])
def test_a_failure_to_store_the_results_leaves_pending_untouched(pending_type, earlier):
    _testcapi = pytest.importorskip("_testcapi")
    outcomes = set()
    for n in range(80):  # the n-th allocation of the call fails; the call makes fewer than 80
        d = InMemorySpawnDispatcher()
        d._pending = pending_type({parent: dict(inner) for parent, inner in earlier.items()})
        c = enqueue(d, specs=SPECS[:1])
        # Empty the dict free lists, so that the dicts the call makes really allocate; and no
        # collection in between, whose own allocations would take the failure.
        hold = None
        hold = [{"x": i} for i in range(300)]
        gc.disable()
        _testcapi.set_nomemory(n, n + 1)
        try:
            run_coro_once(c)
            outcomes.add("stored")
        except MemoryError:
            outcomes.add("failed")
        finally:
            _testcapi.remove_mem_hooks()
            gc.enable()
        del hold
        # Untouched, or holding the call's results (a failure after they were stored): never an
        # inner dict without them.
        if d._pending != earlier:
            inner = d._pending["r7"]
            assert list(d._pending) == ["r7"] and list(inner) == [*earlier.get("r7", {}), "k1"]
            assert list(inner["k1"]) == ["inmem-r7-k1-0"]
    assert outcomes == {"stored", "failed"}


def test_stored_through_the_setdefault_of_a_replaced_pending():
    d = InMemorySpawnDispatcher()
    d._pending = PendingDict(r7={"k0": "kept"})
    ids = run(enqueue(d, specs=SPECS[:1]))
    assert type(d._pending) is PendingDict and d._pending["r7"] == {"k0": "kept", "k1": d._pending["r7"]["k1"]}
    assert list(d._pending["r7"]["k1"]) == ids
    run(enqueue(d, specs=SPECS[:1], parent="r8"))
    assert list(d._pending) == ["r7", "r8"] and list(d._pending["r8"]) == ["k1"]


class EqualsEverything:
    """A return_when that compares equal to any text, and records the texts it was compared with."""

    def __init__(self):
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return True


@pytest.mark.parametrize("runner, compared", [
    (None, ["first_success"]),  # the first child has an output: stopped by "first_success" alone
    (raising_runner(ValueError("boom")), ["first_success", "any"]),  # no output: "any" is asked next
])
def test_stop_test_asks_any_after_first_success_without_output(runner, compared):
    return_when = EqualsEverything()
    d = InMemorySpawnDispatcher(child_runner=runner)
    assert run(enqueue(d, return_when=return_when)) == ["inmem-r7-k1-0"]
    assert return_when.compared == compared


class CountingText(str):
    """A return_when that is a str subclass: its own == runs for every comparison."""

    def __init__(self, text):
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_a_str_subclass_return_when_is_compared_for_every_child():
    return_when = CountingText("all")
    assert run(enqueue(InMemorySpawnDispatcher(), return_when=return_when)) == [f"inmem-r7-k1-{i}" for i in range(3)]
    assert return_when.compared == ["first_success", "any"] * 3


# ---- coroutine objects ---------------------------------------------------------------------------

class Holder:
    pass


def test_reused_coroutine_memory_still_warns_when_never_awaited():
    for _ in range(3):
        finished = [_default_noop_child_runner(SPECS[0]) for _ in range(40)]
        for c in finished:
            run(c)
        del finished, c  # their memory is kept for the next coroutines
        # Finalised by the collector in a cycle, then dropped unawaited: each one warns, once.
        holder = Holder()
        holder.c = _default_noop_child_runner(holder)
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            del holder
            gc.collect()
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            c = _default_noop_child_runner(SPECS[1])
            del c

def test_coroutine_object_presents_like_a_host_coroutine():
    c = _default_noop_child_runner(SPECS[0])
    try:
        assert isinstance(c, collections.abc.Coroutine) and asyncio.iscoroutine(c)
        assert inspect.isawaitable(c)
        assert (c.__name__, c.__qualname__, c.__module__) == (
            "_default_noop_child_runner", "_default_noop_child_runner", "halvik_runtime.core.runtime.spawn")
        assert c.cr_code is _default_noop_child_runner.__code__ and c.cr_await is None
        assert c.cr_running is False
        assert inspect.getcoroutinestate(c) == inspect.CORO_CREATED
        assert gc.is_tracked(c)
        with pytest.raises(TypeError, match=r"^cannot pickle 'coroutine' object$"):
            pickle.dumps(c)
    finally:
        c.close()
    assert inspect.getcoroutinestate(c) == inspect.CORO_CLOSED and c.cr_frame is None


def test_coroutine_states_and_messages(no_warnings):
    c = _default_noop_child_runner(SPECS[0])
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        c.send(1)
    with pytest.raises(StopIteration) as done:
        c.send(None)
    assert done.value.value == noop_result("", SPECS[0])
    for drive in (lambda: c.send(None), lambda: c.__await__().__next__()):
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            drive()
    assert c.close() is None


def test_awaiting_a_finished_coroutine_fails():
    async def main():
        c = _default_noop_child_runner(SPECS[0])
        await c
        await c

    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        run(main())


def test_never_awaited_warning_names_the_qualified_name():
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'InMemorySpawnDispatcher.enqueue_children' was never awaited$"):
        enqueue(InMemorySpawnDispatcher())
        gc.collect()


def test_closing_a_created_coroutine_runs_nothing(no_warnings):
    spec = BrokenSpec()
    c = _default_noop_child_runner(spec)
    c.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


# (The deprecated forms with more than one argument warn, as the host's do: see test_frame.py.)
@pytest.mark.parametrize("args", [(ValueError,), (ValueError("x"),)])
def test_throw_into_a_created_coroutine_raises_at_its_start(args, no_warnings):
    c = _default_noop_child_runner(SPECS[0])
    with pytest.raises(ValueError):
        c.throw(*args)
    assert inspect.getcoroutinestate(c) == inspect.CORO_CLOSED


def test_throw_takes_one_to_three_arguments(no_warnings):
    c = _default_noop_child_runner(SPECS[0])
    with pytest.raises(TypeError):
        c.throw()
    with pytest.raises(TypeError):
        c.throw(ValueError, None, None, None)
    c.close()


def suspending_runner(log):
    async def runner(spec):
        try:
            await asyncio.sleep(0)
        except ValueError as exc:
            log.append(f"{spec.agent} caught {exc}")
            raise
        return {"output": spec.agent}
    return runner


def test_throw_into_a_suspended_body_reaches_the_awaited_runner():
    log = []
    d = InMemorySpawnDispatcher(child_runner=suspending_runner(log))
    c = enqueue(d)
    assert c.send(None) is None  # suspended inside alpha's sleep
    assert c.cr_running is False and inspect.getcoroutinestate(c) == inspect.CORO_SUSPENDED
    assert c.cr_await is not None
    assert c.throw(ValueError("stop")) is None  # alpha fails; beta starts and suspends
    assert c.send(None) is None  # beta done, gamma suspends
    with pytest.raises(StopIteration) as done:
        c.send(None)
    assert done.value.value == ["inmem-r7-k1-0", "inmem-r7-k1-1", "inmem-r7-k1-2"]
    results = d._pending["r7"]["k1"]
    assert log == ["alpha caught stop"]
    assert [r.get("error") for r in results.values()] == ["stop", None, None]


def test_close_of_a_suspended_body_closes_the_runner_and_stores_nothing():
    closed = []

    async def runner(spec):
        try:
            await asyncio.sleep(0)
        finally:
            closed.append(spec.agent)
        return {}

    d = InMemorySpawnDispatcher(child_runner=runner)
    c = enqueue(d)
    c.send(None)
    assert c.close() is None
    assert closed == ["alpha"] and d._pending == {}
    assert inspect.getcoroutinestate(c) == inspect.CORO_CLOSED


def test_reentry_is_refused():
    holder = {}

    async def runner(spec):
        holder["coro"].send(None)
        return {}

    d = InMemorySpawnDispatcher(child_runner=runner)
    holder["coro"] = c = enqueue(d, specs=SPECS[:1])
    with pytest.raises(StopIteration):
        c.send(None)
    assert d._pending["r7"]["k1"]["inmem-r7-k1-0"]["error"] == "coroutine already executing"


class AwaitReturns:
    def __init__(self, make):
        self.make = make

    def __await__(self):
        return self.make()


@types.coroutine
def generator_awaitable():
    yield
    return {"output": "from generator"}


async def native():
    return {}


@pytest.mark.parametrize("make_awaitable, error", [
    (lambda: AwaitReturns(lambda: native()), "__await__() returned a coroutine"),
    (lambda: AwaitReturns(lambda: 5), "__await__() returned non-iterator of type 'int'"),
    (lambda: 5, "object int can't be used in 'await' expression"),
    (lambda: AwaitReturns(lambda: iter([None])), "'NoneType' object does not support item assignment"),
    (generator_awaitable, None),
])
def test_await_errors_and_delegation(make_awaitable, error):
    d = InMemorySpawnDispatcher(child_runner=lambda spec: make_awaitable())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the refused native() coroutine is dropped unawaited
        run(enqueue(d, specs=SPECS[:1]))
    result = d._pending["r7"]["k1"]["inmem-r7-k1-0"]
    assert result.get("error") == error
    if error is None:
        assert result["output"] == "from generator"


def test_awaiting_a_coroutine_awaited_elsewhere_fails():
    async def slow():
        await asyncio.sleep(0.01)
        return {}

    async def main():
        shared = slow()
        first = asyncio.ensure_future(shared)
        await asyncio.sleep(0)
        d = InMemorySpawnDispatcher(child_runner=lambda spec: shared)
        await enqueue(d, specs=SPECS[:1])
        await first
        return d

    d = run(main())
    assert d._pending["r7"]["k1"]["inmem-r7-k1-0"]["error"] == "coroutine is being awaited already"


def test_await_of_our_coroutine_from_async_def_and_tasks():
    async def main():
        d = InMemorySpawnDispatcher()
        ids = await asyncio.create_task(enqueue(d))
        result = await asyncio.wait_for(d.collect_results(parent_run_id="r7", resume_key="k1"), 1)
        return ids, result

    ids, result = run(main())
    assert list(result) == ids


def test_no_references_leak_through_calls():
    import sys

    d = InMemorySpawnDispatcher()
    spec = SPECS[0]
    specs = (spec,)
    before = sys.getrefcount(spec), sys.getrefcount(specs)
    for _ in range(200):
        run_coro_once(enqueue(d, specs=specs))
        run_coro_once(d.collect_results(parent_run_id="r7", resume_key="k1"))
        with pytest.raises(TypeError):
            d.enqueue_children(parent_run_id=1, parent_resume_key="k", specs=specs, return_when="a",
                               timeout_seconds=1.0)
    gc.collect()
    assert (sys.getrefcount(spec), sys.getrefcount(specs)) == before


def run_coro_once(c):
    try:
        c.send(None)
    except StopIteration as e:
        return e.value
    raise AssertionError("suspended")


def test_child_result_is_looked_up_when_a_result_is_built(monkeypatch):
    made = []

    class Recorded(dict):
        def __init__(self, **kw):
            made.append(list(kw))
            super().__init__(**kw)

    monkeypatch.setattr(spawn, "ChildResult", Recorded)
    d = InMemorySpawnDispatcher(child_runner=raising_runner(ValueError("x")))
    run(enqueue(d, specs=SPECS[:1]))
    assert type(d._pending["r7"]["k1"]["inmem-r7-k1-0"]) is Recorded
    assert made == [["child_run_id", "spec", "output", "error", "cost_usd", "tokens", "duration_ms"]]
    assert type(run(_default_noop_child_runner(SPECS[0]))) is Recorded


def test_failed_initialisation_leaves_the_module_absent_and_a_later_import_starts_afresh():
    import pathlib
    import subprocess
    import textwrap

    support = pathlib.Path(__file__).resolve().parent / "support"
    script = textwrap.dedent(f"""
        import sys, traceback
        try:
            import halvik_runtime.core.runtime.spawn
        except ImportError as exc:
            print(type(exc).__name__, exc.name)
            print([f.name for f in traceback.extract_tb(exc.__traceback__)])
        print("halvik_runtime.core.runtime.spawn" in sys.modules)
        sys.path.append({str(support)!r})
        import halvik_runtime.core.runtime.spawn as spawn
        print(spawn.InMemorySpawnDispatcher.__qualname__, spawn.__test__)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    error, names, present, second = out.splitlines()
    assert error == "ModuleNotFoundError halvik_runtime.core.runtime.exceptions"
    assert "init halvik_runtime.core.runtime.spawn" in eval(names)
    assert present == "False"
    assert second == "InMemorySpawnDispatcher {}"


class StopOnceSpec:
    agent = "stopper"

    def __init__(self):
        self.calls = 0

    def to_dict(self):
        self.calls += 1
        if self.calls == 1:
            raise StopIteration
        return {"agent": self.agent}


def test_stop_iteration_inside_a_runner_is_a_runtime_error_of_that_child():
    d = InMemorySpawnDispatcher()
    run(enqueue(d, specs=(StopOnceSpec(),)))
    assert d._pending["r7"]["k1"]["inmem-r7-k1-0"]["error"] == "coroutine raised StopIteration"
    c = _default_noop_child_runner(StopOnceSpec())
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        c.send(None)
    assert isinstance(info.value.__cause__, StopIteration)


def test_initialisation_stops_at_its_first_failure():
    pytest.importorskip("_testcapi")
    from allocation_failures import import_failures

    # One allocation of the module body fails, at each step in turn: the import reports that
    # MemoryError, not the SystemError of a call made while it was pending.
    failures = import_failures("halvik_runtime.core.runtime.spawn", opens_at="halvik_runtime.core.runtime.exceptions.ReturnWhen")
    assert failures and set(failures) == {("MemoryError",)}
