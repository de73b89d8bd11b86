"""waiters: duration parsing, the waiter records and signal matching, the waiter registry."""

import asyncio
import dataclasses
import gc
import inspect
import math
import subprocess
import sys
import textwrap
import time
import tracemalloc
import traceback
import types
import typing
import warnings

import pytest

from halvik_runtime.core.runtime import waiters
from halvik_runtime.core.runtime.waiters import (
    InMemoryWaiterRegistry,
    SignalWaiter,
    TimerWaiter,
    UserInputWaiter,
    WaiterRegistry,
    parse_duration,
)
from reference_registry import ReferenceScans, reference_matches


def complete(coro):
    """Drives a coroutine that must not suspend; returns its result."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


class Str(str):
    pass


class Dict(dict):
    pass


# --- parse_duration --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "value, seconds",
    [
        ("30s", 30.0), ("5m", 300.0), ("1h", 3600.0), ("2h30m", 9000.0), ("1d", 86400.0),
        (90, 90.0), (2.5, 2.5), ("45", 45.0), ("1h30", 3630.0), ("1.5h", 5400.0), (".5m", 30.0),
        ("1.m", 60.0), ("  5m \t\n", 300.0), ("5 m", 300.0), ("1 2s", 12.0), ("1h 30m", 5400.0),
        ("1H", 3600.0), ("5M", 300.0), ("0h5m", 300.0), ("1h1h", 7200.0), ("30m2h", 9000.0),
        ("\x1c5s\x1f", 5.0),  # the host's whitespace, not only ASCII blanks
        ("\u0663s", 3.0),  # a decimal digit of another script: isdigit and float() both take it
        (0, 0.0), (-3, -3.0), (True, 1.0), (False, 0.0), (float("inf"), float("inf")),
        (Str("2m"), 120.0), ("1" * 80 + "s", float("1" * 80)),
    ],
)
def test_parse_duration_values(value, seconds):
    result = parse_duration(value)
    assert type(result) is float
    assert result == seconds


def test_parse_duration_returns_an_exact_float_argument_itself():
    value = 12.5
    assert parse_duration(value) is value
    assert parse_duration(value=value) is value


@pytest.mark.parametrize(
    "value, message",
    [
        ("0s", "duration must be positive: '0s'"),
        ("0", "duration must be positive: '0'"),
        ("0h0m", "duration must be positive: '0h0m'"),
        ("", "empty duration string"),
        (" \t ", "empty duration string"),
        ("h", "duration unit 'h' with no preceding number in 'h'"),
        ("5ss", "duration unit 's' with no preceding number in '5ss'"),
        ("-5s", "unrecognized character '-' in duration '-5s'"),
        ("+5s", "unrecognized character '+' in duration '+5s'"),
        ("5x", "unrecognized character 'x' in duration '5x'"),
        ("1e3s", "unrecognized character 'e' in duration '1e3s'"),
        ("5 min", "unrecognized character 'i' in duration '5 min'"),
        ("5 MIN", "unrecognized character 'i' in duration '5 MIN'"),
        (" 5\u00e9 ", "unrecognized character '\u00e9' in duration ' 5\u00e9 '"),
        ("5\n!", "unrecognized character '!' in duration '5\\n!'"),
        (None, "unsupported duration type: NoneType"),
        ([], "unsupported duration type: list"),
        (b"5s", "unsupported duration type: bytes"),
        (Dict(), "unsupported duration type: Dict"),
    ],
)
def test_parse_duration_errors(value, message):
    with pytest.raises(ValueError) as info:
        parse_duration(value)
    assert str(info.value) == message


@pytest.mark.parametrize("value, buffer", [("1.2.3s", "1.2.3"), (".s", "."), ("\u00b2s", "\u00b2"), ("5.", None)])
def test_parse_duration_hands_the_number_buffer_to_the_hosts_float(value, buffer):
    if buffer is None:
        assert parse_duration(value) == 5.0
        return
    with pytest.raises(ValueError) as expected:
        float(buffer)
    with pytest.raises(ValueError) as info:
        parse_duration(value)
    assert str(info.value) == str(expected.value)


def test_parse_duration_shows_the_value_as_passed():
    class Loud(str):
        def __repr__(self):
            return "<loud>"

    with pytest.raises(ValueError, match="^unrecognized character 'x' in duration <loud>$"):
        parse_duration(Loud(" 5X "))


def test_parse_duration_int_too_large_for_a_float():
    with pytest.raises(OverflowError):
        parse_duration(10**400)


def test_duration_units_table():
    assert waiters._DURATION_UNITS == {"s": 1.0, "m": 60.0, "h": 3600.0, "d": 86400.0}
    assert list(waiters._DURATION_UNITS) == ["s", "m", "h", "d"]
    assert all(type(v) is float for v in waiters._DURATION_UNITS.values())


def test_parse_duration_reads_the_table_from_the_module_at_each_call(monkeypatch):
    monkeypatch.setitem(waiters._DURATION_UNITS, "w", 604800.0)
    assert parse_duration("1w2d") == 777600.0
    monkeypatch.setattr(waiters, "_DURATION_UNITS", {"s": 2, " ": 10.0})
    assert parse_duration("3s") == 6.0  # an int unit value multiplies as the host multiplies
    assert parse_duration("1 ") == 1.0  # stripped away before the scan
    assert parse_duration("1 2") == 12.0  # the table is asked before whitespace is skipped
    with pytest.raises(ValueError, match="^unrecognized character 'm' in duration '5m'$"):
        parse_duration("5m")
    monkeypatch.delattr(waiters, "_DURATION_UNITS")
    assert parse_duration("15") == 15.0  # no character needed the table
    with pytest.raises(NameError, match="^name '_DURATION_UNITS' is not defined$"):
        parse_duration("5s")


def test_parse_duration_with_a_mapping_that_is_not_a_dict(monkeypatch):
    class Units:
        def __contains__(self, ch):
            return ch == "x"

        def __getitem__(self, ch):
            return 7.0

    monkeypatch.setattr(waiters, "_DURATION_UNITS", Units())
    assert parse_duration("2x") == 14.0


def test_parse_duration_introspection():
    assert str(inspect.signature(parse_duration)) == "(value) -> 'float'"
    assert parse_duration.__annotations__ == {"return": "float"}
    doc = parse_duration.__doc__
    assert doc.startswith("Parse a duration spec into seconds.")
    for example in ("30s", "5m", "1h", "2h30m", "1d", "left to right", "ValueError"):
        assert example in doc


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: parse_duration(), "parse_duration() takes exactly 1 positional argument (0 given)"),
        (lambda: parse_duration("1s", "2s"), "parse_duration() takes exactly 1 positional argument (2 given)"),
        (lambda: parse_duration(spec="1s"), "parse_duration() got an unexpected keyword argument 'spec'"),
    ],
)
def test_parse_duration_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# --- records ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "cls, fields, doc",
    [
        (SignalWaiter,
         [("parent_run_id", "str"), ("resume_key", "str"), ("signal_name", "str"),
          ("match", "dict[str, Any]"), ("timeout_at_unix", "float")],
         "One parent run awaiting one named signal + match predicate."),
        (TimerWaiter,
         [("parent_run_id", "str"), ("resume_key", "str"), ("resume_at_unix", "float")],
         "One parent run awaiting a deliberate timer."),
        (UserInputWaiter,
         [("parent_run_id", "str"), ("resume_key", "str"), ("question", "str"),
          ("choices", "Optional[list[str]]"), ("timeout_at_unix", "float")],
         "One parent run awaiting typed user input."),
    ],
)
def test_records_are_plain_dataclasses(cls, fields, doc):
    assert dataclasses.is_dataclass(cls)
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == fields
    assert cls.__doc__ == doc
    assert cls.__module__ == "halvik_runtime.core.runtime.waiters"
    assert cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (object,)
    assert cls.__hash__ is None
    assert "__slots__" not in cls.__dict__ and "__lt__" not in cls.__dict__


def test_record_defaults():
    a = SignalWaiter("run", "key", "approved")
    b = SignalWaiter("run", "key", "approved")
    assert (a.match, a.timeout_at_unix) == ({}, 0.0)
    assert a.match is not b.match
    assert dataclasses.fields(SignalWaiter)[3].default_factory is dict
    u = UserInputWaiter("run", "key", "Proceed?")
    assert (u.choices, u.timeout_at_unix) == (None, 0.0)
    with pytest.raises(TypeError, match="resume_at_unix"):
        TimerWaiter("run", "key")


def test_records_equality_repr_and_unhashability():
    a = SignalWaiter("run", "key", "approved", {"n": 1}, 5.0)
    assert a == SignalWaiter(parent_run_id="run", resume_key="key", signal_name="approved", match={"n": 1}, timeout_at_unix=5.0)
    assert a != SignalWaiter("run", "key", "approved", {"n": 2}, 5.0)
    assert TimerWaiter("r", "k", 1.0) != ("r", "k", 1.0)
    assert repr(TimerWaiter("r", "k", 1.0)) == "TimerWaiter(parent_run_id='r', resume_key='k', resume_at_unix=1.0)"
    with pytest.raises(TypeError, match="unhashable type: 'SignalWaiter'"):
        {a}
    a.signal_name = 42  # mutable, nothing validated
    assert a.signal_name == 42


NAN = float("nan")


@pytest.mark.parametrize(
    "match, name, payload, expected",
    [
        ({}, "approved", {}, True),
        ({}, "approved", {"any": 1}, True),
        ({"id": 7}, "approved", {"id": 7, "extra": "ignored"}, True),
        ({"id": 7}, "approved", {"id": 7.0}, True),
        ({"id": 1}, "approved", {"id": True}, True),
        ({"id": [1, {"a": 2}]}, "approved", {"id": [1, {"a": 2}]}, True),
        ({"id": 7}, "approved", {"id": 8}, False),
        ({"id": 7}, "approved", {}, False),
        ({"id": None}, "approved", {}, True),
        ({"id": None}, "approved", {"id": None}, True),
        ({"id": None}, "approved", {"id": 0}, False),
        ({"id": NAN}, "approved", {"id": NAN}, False),  # the operator's !=, no identity shortcut
        ({"a": 1, "b": 2, "c": 3}, "approved", {"c": 3, "b": 2, "a": 1}, True),
        ({"a": 1, "b": 2, "c": 3}, "approved", {"a": 1, "b": 2, "c": 4}, False),
        ({}, "rejected", {}, False),
        ({"id": 7}, "rejected", {"id": 7}, False),
    ],
)
def test_matches(match, name, payload, expected):
    assert SignalWaiter("run", "key", "approved", match).matches(name, payload) is expected


def test_matches_compares_in_order_and_stops_at_the_first_difference():
    seen = []

    class Seen:
        def __init__(self, tag, same):
            self.tag, self.same = tag, same

        def __ne__(self, other):
            seen.append((self.tag, type(other).__name__))
            return not self.same

    waiter = SignalWaiter("run", "key", "approved", {"a": 1, "b": 2, "c": 3})
    assert waiter.matches("approved", {"a": Seen("a", True), "b": Seen("b", False), "c": Seen("c", True)}) is False
    assert seen == [("a", "int"), ("b", "int")]  # the payload's value on the left, then stop


def test_matches_with_a_predicate_that_is_not_a_dict():
    class Pairs:
        def __init__(self, pairs):
            self.pairs = pairs

        def items(self):
            return self.pairs

    assert SignalWaiter("r", "k", "s", Pairs([("a", 1)])).matches("s", {"a": 1}) is True
    assert SignalWaiter("r", "k", "s", Pairs([["a", 2]])).matches("s", {"a": 1}) is False
    for pairs, error, message in [
        ([("a", 1, 2)], ValueError, "too many values to unpack (expected 2, got 3)"),
        ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([iter("abc")], ValueError, "too many values to unpack (expected 2)"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
    ]:
        with pytest.raises(error) as info:
            SignalWaiter("r", "k", "s", Pairs(pairs)).matches("s", {})
        assert str(info.value) == message
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        SignalWaiter("r", "k", "s", None).matches("s", {})
    assert SignalWaiter("r", "k", "s", None).matches("other", {}) is False  # the name test comes first


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, {}), {}, "Argument 'signal_name' has incorrect type (expected str, got NoneType)"),
        ((Str("s"), {}), {}, "Argument 'signal_name' has incorrect type (expected str, got Str)"),
        (("s", Dict()), {}, "Argument 'payload' has incorrect type (expected dict, got Dict)"),
        ((None, None), {}, "Argument 'signal_name' has incorrect type (expected str, got NoneType)"),
        (("s",), {}, "matches() takes exactly 3 positional arguments (2 given)"),
        (("s", {}, 1), {}, "matches() takes exactly 3 positional arguments (4 given)"),
        (("s",), {"signal_name": "s"}, "matches() got multiple values for keyword argument 'signal_name'"),
    ],
)
def test_matches_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        SignalWaiter("run", "key", "s").matches(*args, **kwargs)
    assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", None)) == ("Str" in message or "Dict" in message)


def test_matches_introspection():
    matches = SignalWaiter.matches
    assert matches.__qualname__ == "SignalWaiter.matches"
    assert str(inspect.signature(matches)) == "(self, signal_name: 'str', payload: 'dict') -> 'bool'"
    assert "shallow" in matches.__doc__
    assert SignalWaiter("r", "k", "s").matches(payload={}, signal_name="s") is True


# --- the registry ----------------------------------------------------------------------------

CONTRACT = [
    "register_signal_waiter", "register_timer", "register_user_input_waiter",
    "resolve_signal", "resolve_user_input", "sweep_expired_timers",
]


class Clock:
    def __init__(self, now):
        self.now, self.calls = now, 0

    def __call__(self):
        self.calls += 1
        return self.now


@pytest.fixture
def registry():
    return InMemoryWaiterRegistry(clock=Clock(1000.0))


def test_new_registry_is_empty(registry):
    assert (registry.signal_waiter_count(), registry.timer_count(), registry.user_input_waiter_count()) == (0, 0, 0)
    assert complete(registry.resolve_signal(signal_name="s", payload={})) == []
    assert complete(registry.sweep_expired_timers()) == []
    assert complete(registry.resolve_user_input(parent_run_id="r", resume_key="k", response=None)) is False
    assert (registry._signal_waiters, registry._timers, registry._user_inputs) == ([], [], [])


@pytest.mark.parametrize("clock", ["omitted", None, 0, "", []])
def test_default_clock_is_the_hosts_wall_clock(clock):
    registry = InMemoryWaiterRegistry() if clock == "omitted" else InMemoryWaiterRegistry(clock=clock)
    assert registry._clock is time.time


def test_default_clock_is_looked_up_when_the_registry_is_built(monkeypatch):
    fake = types.SimpleNamespace(time=lambda: 5.0)
    monkeypatch.setattr(waiters, "time", fake)
    registry = InMemoryWaiterRegistry()
    monkeypatch.undo()
    assert registry._clock is fake.time


def test_registration_keeps_duplicates_and_checks_nothing(registry):
    waiter = SignalWaiter("r", "k", "s")
    for _ in range(2):
        assert complete(registry.register_signal_waiter(waiter)) is None
    complete(registry.register_timer(waiter=TimerWaiter("r", "k", 0.0)))
    complete(registry.register_user_input_waiter("anything at all"))
    assert (registry.signal_waiter_count(), registry.timer_count(), registry.user_input_waiter_count()) == (2, 1, 1)
    assert complete(registry.resolve_signal(signal_name="s", payload={"x": 1})) == [("r", "k", {"x": 1})] * 2
    assert registry.signal_waiter_count() == 0


def test_resolve_signal_order_and_survivors(registry):
    waiters_ = [
        SignalWaiter("r1", "k1", "approved", {"id": 1}),
        SignalWaiter("r2", "k2", "approved", {"id": 2}),
        SignalWaiter("r3", "k3", "rejected"),
        SignalWaiter("r4", "k4", "approved"),
    ]
    for w in waiters_:
        complete(registry.register_signal_waiter(w))
    before = registry._signal_waiters
    assert complete(registry.resolve_signal(signal_name="approved", payload={"id": 2})) == [
        ("r2", "k2", {"id": 2}), ("r4", "k4", {"id": 2}),
    ]
    assert registry._signal_waiters == [waiters_[0], waiters_[2]]
    assert registry._signal_waiters is not before and before == waiters_  # replaced, not edited
    assert complete(registry.resolve_signal(signal_name="approved", payload={"id": 2})) == []  # once only


def test_resolve_signal_hands_out_copies(registry):
    for run in ("a", "b"):
        complete(registry.register_signal_waiter(SignalWaiter(run, "k", "s")))
    payload = {"n": [1]}
    (_, _, first), (_, _, second) = complete(registry.resolve_signal(signal_name="s", payload=payload))
    assert type(first) is dict and first == second == payload
    assert first is not payload and second is not payload and first is not second
    payload["n"] = 2
    first["extra"] = True
    assert second == {"n": [1]}
    assert first["n"] is second["n"]  # shallow


def test_resolve_signal_calls_each_waiters_own_matches(registry):
    calls = []

    class Duck:
        parent_run_id, resume_key = "duck", "quack"

        def matches(self, *args, **kwargs):
            calls.append((args, kwargs))
            return 1  # any true value

    complete(registry.register_signal_waiter(Duck()))
    assert complete(registry.resolve_signal(signal_name="s", payload={"p": 1})) == [("duck", "quack", {"p": 1})]
    assert calls == [(("s", {"p": 1}), {})]


def test_resolve_user_input_first_equal_waiter_only(registry):
    first, twin, other = UserInputWaiter("r", "k", "q1"), UserInputWaiter("r", "k", "q2"), UserInputWaiter("r", "x", "q")
    for w in (other, first, twin):
        complete(registry.register_user_input_waiter(w))
    resolve = registry.resolve_user_input
    assert complete(resolve(parent_run_id="r", resume_key="k", response="yes")) is True
    assert registry._user_inputs == [other, twin]
    assert complete(resolve(parent_run_id="r", resume_key="k", response="yes")) is True
    assert complete(resolve(parent_run_id="r", resume_key="k", response="yes")) is False
    assert complete(resolve(parent_run_id="nobody", resume_key="x", response=None)) is False
    assert registry._user_inputs == [other]


def test_resolve_user_input_comparison_order(registry):
    seen = []

    class Field:
        def __init__(self, tag, same):
            self.tag, self.same = tag, same

        def __eq__(self, other):
            seen.append((self.tag, other))
            return self.same

    complete(registry.register_user_input_waiter(UserInputWaiter(Field("run", False), Field("key1", True), "q")))
    complete(registry.register_user_input_waiter(UserInputWaiter(Field("run", True), Field("key2", True), "q")))
    assert complete(registry.resolve_user_input(parent_run_id="r", resume_key="k", response=None)) is True
    assert seen == [("run", "r"), ("run", "r"), ("key2", "k")]
    assert registry.user_input_waiter_count() == 1


def test_sweep_expired_timers(registry):
    clock = registry._clock
    timers = [TimerWaiter("late", "k", 1000.5), TimerWaiter("now", "k", 1000.0), TimerWaiter("past", "k", 3),
              TimerWaiter("later", "k", 2000.0)]
    for t in timers:
        complete(registry.register_timer(t))
    assert complete(registry.sweep_expired_timers()) == [("now", "k"), ("past", "k")]
    assert clock.calls == 1
    assert registry._timers == [timers[0], timers[3]]
    complete(registry.register_timer(TimerWaiter("overdue", "k", 0.0)))
    assert complete(registry.sweep_expired_timers()) == [("overdue", "k")]
    clock.now = 1e9
    assert complete(registry.sweep_expired_timers()) == [("late", "k"), ("later", "k")]
    assert registry.timer_count() == 0


def _raises_in_matches(registry):
    complete(registry.register_signal_waiter(SignalWaiter("a", "k", "s")))
    complete(registry.register_signal_waiter(SignalWaiter("b", "k", "s", None)))
    return lambda: registry.resolve_signal(signal_name="s", payload={}), "_signal_waiters"


def _lacks_matches(registry):
    complete(registry.register_signal_waiter(SignalWaiter("a", "k", "s")))
    complete(registry.register_signal_waiter(object()))
    return lambda: registry.resolve_signal(signal_name="s", payload={}), "_signal_waiters"


def _timer_without_due_time(registry):
    complete(registry.register_timer(TimerWaiter("a", "k", 0.0)))
    complete(registry.register_timer(SignalWaiter("b", "k", "s")))
    return registry.sweep_expired_timers, "_timers"


def _refused_comparison(registry):
    complete(registry.register_timer(TimerWaiter("a", "k", 0.0)))
    complete(registry.register_timer(TimerWaiter("b", "k", "soon")))
    return registry.sweep_expired_timers, "_timers"


def _failing_clock(registry):
    complete(registry.register_timer(TimerWaiter("a", "k", 0.0)))
    registry._clock = lambda: 1 / 0
    return registry.sweep_expired_timers, "_timers"


@pytest.mark.parametrize(
    "arrange, error",
    [
        (_raises_in_matches, AttributeError),
        (_lacks_matches, AttributeError),
        (_timer_without_due_time, AttributeError),
        (_refused_comparison, TypeError),
        (_failing_clock, ZeroDivisionError),
    ],
)
def test_scan_failure_leaves_the_registry_as_it_was(registry, arrange, error):
    operation, attribute = arrange(registry)
    store = getattr(registry, attribute)
    contents = list(store)
    with pytest.raises(error) as info:
        complete(operation())
    assert getattr(registry, attribute) is store and store == contents
    names = [entry.name for entry in traceback.extract_tb(info.tb)]
    assert any(n.startswith("halvik_runtime.core.runtime.waiters.InMemoryWaiterRegistry.") for n in names)


def test_counts_follow_the_integer_rule(registry):
    for count in ("signal_waiter_count", "timer_count", "user_input_waiter_count"):
        method = getattr(InMemoryWaiterRegistry, count)
        assert str(inspect.signature(method)) == "(self) -> 'int'"
        assert not inspect.iscoroutinefunction(method)
        assert type(getattr(registry, count)()) is int
    registry._timers = (1, 2, 3)
    assert registry.timer_count() == 3
    registry._timers = None
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        registry.timer_count()


class Derived(WaiterRegistry):
    pass


@pytest.mark.parametrize("cls", [WaiterRegistry, InMemoryWaiterRegistry])
@pytest.mark.parametrize("name", CONTRACT)
def test_contract_methods_are_coroutine_functions_with_one_signature(cls, name):
    method = getattr(cls, name)
    assert inspect.iscoroutinefunction(method)
    assert method.__qualname__ == f"{cls.__name__}.{name}"
    assert inspect.signature(method) == inspect.signature(getattr(WaiterRegistry, name))
    assert all(type(v) is str for v in method.__annotations__.values())


def test_contract_signatures():
    sig = {name: str(inspect.signature(getattr(WaiterRegistry, name))) for name in CONTRACT}
    assert sig == {
        "register_signal_waiter": "(self, waiter: 'SignalWaiter') -> 'None'",
        "register_timer": "(self, waiter: 'TimerWaiter') -> 'None'",
        "register_user_input_waiter": "(self, waiter: 'UserInputWaiter') -> 'None'",
        "resolve_signal": "(self, *, signal_name: 'str', payload: 'dict') -> 'list[tuple[str, str, dict]]'",
        "resolve_user_input": "(self, *, parent_run_id: 'str', resume_key: 'str', response: 'Any') -> 'bool'",
        "sweep_expired_timers": "(self) -> 'list[tuple[str, str]]'",
    }
    assert str(inspect.signature(InMemoryWaiterRegistry)) == "(*, clock=None)"


def test_protocol_is_runtime_checkable_and_does_nothing():
    assert isinstance(InMemoryWaiterRegistry(), WaiterRegistry)
    assert WaiterRegistry.__bases__ == (typing.Protocol,) and WaiterRegistry._is_runtime_protocol
    partial = type("Partial", (), {name: lambda self: None for name in CONTRACT[:-1]})
    assert not isinstance(partial(), WaiterRegistry)
    assert isinstance(type("Full", (), {name: lambda self: None for name in CONTRACT})(), WaiterRegistry)
    d = Derived()
    assert complete(d.register_timer(TimerWaiter("r", "k", 0.0))) is None
    assert complete(d.resolve_signal(signal_name="s", payload={})) is None
    assert complete(d.resolve_user_input(parent_run_id="r", resume_key="k", response=1)) is None
    assert complete(d.sweep_expired_timers()) is None
    for name in ("resolve_signal", "resolve_user_input", "sweep_expired_timers"):
        assert getattr(WaiterRegistry, name).__doc__
    assert "resume" in InMemoryWaiterRegistry.resolve_signal.__doc__
    assert InMemoryWaiterRegistry.register_timer.__doc__ is None


@pytest.mark.parametrize("make", [Derived, InMemoryWaiterRegistry])
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.resolve_signal("s", {}), "resolve_signal() takes exactly 1 positional argument (3 given)"),
        (lambda r: r.resolve_signal(payload={}), "resolve_signal() needs keyword-only argument signal_name"),
        (lambda r: r.resolve_signal(signal_name="s"), "resolve_signal() needs keyword-only argument payload"),
        (lambda r: r.resolve_signal(signal_name="s", payload=Dict()),
         "Argument 'payload' has incorrect type (expected dict, got Dict)"),
        (lambda r: r.resolve_signal(signal_name=None, payload=None),
         "Argument 'signal_name' has incorrect type (expected str, got NoneType)"),
        (lambda r: r.resolve_user_input(parent_run_id="r", resume_key=Str("k"), response=0),
         "Argument 'resume_key' has incorrect type (expected str, got Str)"),
        (lambda r: r.resolve_user_input(parent_run_id=1, resume_key=2, response=0),
         "Argument 'parent_run_id' has incorrect type (expected str, got int)"),
        (lambda r: r.resolve_user_input(parent_run_id="r", resume_key="k"),
         "resolve_user_input() needs keyword-only argument response"),
        (lambda r: r.sweep_expired_timers(1), "sweep_expired_timers() takes exactly 1 positional argument (2 given)"),
        (lambda r: r.register_timer(), "register_timer() takes exactly 2 positional arguments (1 given)"),
        (lambda r: r.register_signal_waiter(w=1), "register_signal_waiter() got an unexpected keyword argument 'w'"),
    ],
)
def test_argument_errors_are_raised_by_the_call(make, call, message):
    registry = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine may be left unawaited
        with pytest.raises(TypeError) as info:
            call(registry)
        gc.collect()
    assert str(info.value) == message


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"):
        InMemoryWaiterRegistry(time.time)
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'now'$"):
        InMemoryWaiterRegistry(now=time.time)


def test_bodies_run_when_awaited_on_the_hosts_event_loop():
    registry = InMemoryWaiterRegistry(clock=lambda: 50.0)

    async def run():
        pending = registry.register_timer(TimerWaiter("r", "k", 10.0))
        assert registry.timer_count() == 0  # nothing runs before the await
        await pending
        await registry.register_signal_waiter(SignalWaiter("r", "k", "go"))
        return await registry.sweep_expired_timers(), await registry.resolve_signal(signal_name="go", payload={})

    assert asyncio.run(run()) == ([("r", "k")], [("r", "k", {})])


def test_scans_follow_changes_to_the_record_classes(monkeypatch, registry):
    shadowed = SignalWaiter("shadowed", "k", "s")
    shadowed.matches = lambda name, payload: False
    plain = SignalWaiter("plain", "k", "s")
    for w in (shadowed, plain, shadowed):
        complete(registry.register_signal_waiter(w))
    assert complete(registry.resolve_signal(signal_name="s", payload={})) == [("plain", "k", {})]
    monkeypatch.setattr(SignalWaiter, "matches", lambda self, name, payload: name == "other")
    complete(registry.register_signal_waiter(plain))
    assert complete(registry.resolve_signal(signal_name="other", payload={})) == [("plain", "k", {})]
    assert registry._signal_waiters == [shadowed, shadowed]

    for due in (5.0, 2e9, 7.0):
        complete(registry.register_timer(TimerWaiter("t", str(due), due)))
    monkeypatch.setattr(TimerWaiter, "resume_at_unix", property(lambda self: 0.0), raising=False)
    assert [key for _, key in complete(registry.sweep_expired_timers())] == ["5.0", "2000000000.0", "7.0"]


def test_parse_duration_falls_back_to_builtins_for_the_table(monkeypatch):
    import builtins

    monkeypatch.delattr(waiters, "_DURATION_UNITS")
    monkeypatch.setattr(builtins, "_DURATION_UNITS", {"s": 3.0}, raising=False)
    assert parse_duration("2s") == 6.0
    builtins._DURATION_UNITS["s"] = 4.0
    assert parse_duration("2s") == 8.0


# --- code of someone else's run in the middle of an operation -------------------------------

class _Meddling(TimerWaiter):
    @property
    def resume_at_unix(self):
        self.hook()
        return self._due

    @resume_at_unix.setter
    def resume_at_unix(self, due):
        self._due = due


class _Due(float):
    def __le__(self, other):
        self.hook()
        return float(self) <= other


class _Key(str):
    """A key of an instance __dict__ that runs code when the host compares it in a look-up."""

    __hash__ = str.__hash__
    hook = staticmethod(lambda: None)

    def __eq__(self, other):
        self.hook()
        return str.__eq__(self, other)


def _meddler_property(hook):
    timer = _Meddling("meddler", "k", 2e9)
    timer.hook = hook
    return timer


def _meddler_due_value(hook):
    due = _Due(2e9)
    due.hook = hook
    return TimerWaiter("meddler", "k", due)


def _meddler_instance_key(hook):
    timer = TimerWaiter("meddler", "k", 2e9)
    del timer.resume_at_unix
    key = _Key("resume_at_unix")
    timer.__dict__[key] = 2e9
    key.hook = hook  # only now: storing the key compares it too
    return timer


@pytest.mark.parametrize("meddler", [_meddler_property, _meddler_due_value, _meddler_instance_key])
@pytest.mark.parametrize("where", [0, 2, None])
def test_sweep_agrees_with_the_plain_loop_when_a_timer_changes_the_list(meddler, where):
    def outcome(registry):
        inserted = []

        def hook():
            if not inserted:  # once: a second insertion would loop for ever
                inserted.append(TimerWaiter("inserted", "k", 0.0))
                if where is None:
                    registry._timers.append(inserted[0])
                else:
                    registry._timers.insert(where, inserted[0])

        registry._timers[:] = [
            TimerWaiter("a", "k", 0.0), TimerWaiter("b", "k", 2e9), meddler(hook),
            TimerWaiter("c", "k", 0.0), TimerWaiter("d", "k", 2e9),
        ]
        expired = complete(registry.sweep_expired_timers())
        return expired, [w.parent_run_id for w in registry._timers]

    ours = outcome(InMemoryWaiterRegistry(clock=lambda: 1000.0))
    assert ours == outcome(ReferenceScans(clock=lambda: 1000.0))
    assert ours[1].count("meddler") >= 1 and "a" not in ours[1]


def _outcome(call):
    try:
        return "returned", call()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize(
    "mutate, expected",
    [
        (lambda m: (m.pop("a"), m.__setitem__("c", 3)), (RuntimeError, "dictionary keys changed during iteration")),
        (lambda m: (m.pop("a"), m.__setitem__("a", 1)), (RuntimeError, "dictionary keys changed during iteration")),
        (lambda m: m.__setitem__("c", 3), (RuntimeError, "dictionary changed size during iteration")),
        (lambda m: m.__setitem__("b", 5), ("returned", False)),
        (lambda m: m.__setitem__("a", 5), ("returned", True)),
    ],
)
def test_matches_sees_the_predicate_change_as_iterating_its_items_does(mutate, expected):
    def arrange():
        match = {"a": 1, "b": 2}

        class Meddle:
            def __ne__(self, other):
                if not done:
                    done.append(True)
                    mutate(match)
                return False

        done = []
        return match, {"a": Meddle(), "b": 2, "c": 3}

    assert _outcome(lambda: reference_matches(*arrange())) == expected
    match, payload = arrange()
    assert _outcome(lambda: SignalWaiter("r", "k", "s", match).matches("s", payload)) == expected

    registry = InMemoryWaiterRegistry()
    match, payload = arrange()
    waiter = SignalWaiter("r", "k", "s", match)
    complete(registry.register_signal_waiter(waiter))
    store = registry._signal_waiters
    resolved = _outcome(lambda: complete(registry.resolve_signal(signal_name="s", payload=payload)))
    if expected[0] == "returned":
        assert resolved == ("returned", [("r", "k", payload)] if expected[1] else [])
    else:
        assert resolved == expected
        assert registry._signal_waiters is store and store == [waiter]  # left untouched


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, LookupError])
def test_resolve_signal_propagates_an_error_from_reading_a_record(registry, error):
    def boom():
        key.hook = _Key.hook  # once: a second read would find the field
        raise error("boom")

    waiter = SignalWaiter("r", "k", "s")
    del waiter.signal_name
    key = _Key("signal_name")
    waiter.__dict__[key] = "s"
    key.hook = boom
    complete(registry.register_signal_waiter(waiter))
    store = registry._signal_waiters
    with pytest.raises(error, match="^boom$"):
        complete(registry.resolve_signal(signal_name="s", payload={}))
    assert registry._signal_waiters is store and store == [waiter]
    assert complete(registry.resolve_signal(signal_name="s", payload={})) == [("r", "k", {})]


# --- the unit table and the number buffer ----------------------------------------------------

def test_every_rebinding_of_the_unit_table_takes_effect_at_the_next_call(monkeypatch):
    monkeypatch.setattr(waiters, "_DURATION_UNITS", waiters._DURATION_UNITS)
    monkeypatch.setattr(waiters, "m", 5.0, raising=False)
    table = dict(waiters._DURATION_UNITS)

    def rebind(units):
        return lambda: setattr(waiters, "_DURATION_UNITS", units)

    steps = [
        (lambda: (setattr(waiters, "m", 5.0), rebind(vars(waiters))()), 10.0),  # the module's own dict
        (lambda: setattr(waiters, "m", 6.0), 12.0),
        (rebind({"m": 1.0}), 2.0),
        (rebind({}), None),
        (rebind(table), 120.0),
        (lambda: table.__setitem__("m", 1.5), 3.0),
        (lambda: table.pop("m"), None),
        (lambda: table.__setitem__("m", 60.0), 120.0),
    ]
    for _ in range(2):  # a table that once served must not blind the next rebinding
        for step, seconds in steps:
            step()
            if seconds is None:
                with pytest.raises(ValueError, match="^unrecognized character 'm' in duration '2m'$"):
                    parse_duration("2m")
            else:
                assert parse_duration("2m") == seconds


def test_import_needs_no_dict_watcher():
    pytest.importorskip("_testcapi", reason="the root's Python has no _testcapi to take the watcher ids")
    script = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import _testcapi
        taken = []
        try:
            while True:
                taken.append(_testcapi.add_dict_watcher(0))
        except RuntimeError as error:
            assert str(error) == "no more dict watcher IDs available", error
        from halvik_runtime.core.runtime import waiters
        assert waiters.parse_duration("2m") == 120.0
        waiters._DURATION_UNITS = {{"m": 1.0}}
        assert waiters.parse_duration("2m") == 2.0
        for watcher in taken:
            _testcapi.clear_dict_watcher(watcher)
        print(len(taken))
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) > 0


class _Text(str):
    pass


@pytest.mark.parametrize(
    "text, bound",
    [
        ("1s" * 1_000_000, 1),  # many short numbers: plain Python copies the text once, in lower()
        ("1" * 2_000_000 + "s", 2),  # one long number: the copy and a buffer as long as the number
        (_Text("1s" * 1_000_000), 2),  # not an exact str: strip() and lower() copy it
    ],
)
def test_parse_duration_memory_stays_near_plain_pythons(text, bound):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        parse_duration(text)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak <= bound * len(text) + 64 * 1024


# --- initialisation ---------------------------------------------------------------------------

def test_a_failed_module_body_fails_with_its_first_error():
    script = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import typing

        class Refusing(type):
            @classmethod
            def __prepare__(mcs, name, bases, **kwargs):
                raise LookupError("no namespace for " + name)

        typing.Protocol = Refusing("Protocol", (), {{}})
        try:
            import halvik_runtime.core.runtime.waiters
        except LookupError as error:
            assert str(error) == "no namespace for WaiterRegistry", error
            assert error.__context__ is None and error.__cause__ is None, repr(error.__context__)
        else:
            raise AssertionError("the import succeeded")
        assert "halvik_runtime.core.runtime.waiters" not in sys.modules
        print("ok")
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
