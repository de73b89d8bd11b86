"""costbook: the budget ledger of a spawn tree and BudgetExceeded."""

import copy
import dataclasses
import inspect
import math
import pickle
import random

import pytest

from halvik_runtime.core.runtime import costbook
from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger

FIELDS = [
    ("cost_cap_usd", "float", 0.0),
    ("token_cap", "int", 0),
    ("wall_time_cap_seconds", "float", 0.0),
    ("max_spawn_depth", "int", 3),
    ("max_spawn_fanout", "int", 10),
    ("max_concurrent_spawns", "int", 20),
    ("spent_cost_usd", "float", 0.0),
    ("spent_tokens", "int", 0),
    ("started_at_monotonic", "float", 0.0),
    ("current_depth", "int", 0),
    ("active_child_count", "int", 0),
    ("cumulative_child_count", "int", 0),
    ("tool_call_counts", "dict[str, int]", {}),
]


class Guard:
    """An SDK guard as the ledger reads it: attributes and limit methods only."""

    def __init__(self, type=None, limit=None, action=None):
        if type is not None:
            self.type = type
        if action is not None:
            self.action = action
        self.limit = limit
        self.calls = 0

    def _limit(self):
        self.calls += 1
        return self.limit

    limit_as_usd = limit_as_count = limit_as_seconds = _limit


def raised(fn, *args, **kwargs):
    with pytest.raises(BudgetExceeded) as info:
        fn(*args, **kwargs)
    return info.value


# --- the record -----------------------------------------------------------------------------------


def test_is_a_plain_dataclass_of_the_host():
    assert [(f.name, f.type) for f in dataclasses.fields(BudgetLedger)] == [(n, a) for n, a, _ in FIELDS]
    assert BudgetLedger.__annotations__ == {n: a for n, a, _ in FIELDS}
    assert (BudgetLedger.__module__, BudgetLedger.__qualname__) == ("halvik_runtime.core.runtime.costbook", "BudgetLedger")
    assert BudgetLedger.__doc__ and BudgetLedger.__bases__ == (object,)
    ledger = BudgetLedger()
    assert dataclasses.asdict(ledger) == {n: d for n, _, d in FIELDS}
    assert [type(getattr(ledger, n)) for n, _, _ in FIELDS] == [type(d) for _, _, d in FIELDS]
    assert ledger == BudgetLedger() and ledger.tool_call_counts is not BudgetLedger().tool_call_counts
    assert repr(ledger).startswith("BudgetLedger(cost_cap_usd=0.0, token_cap=0, ")
    with pytest.raises(TypeError, match="unhashable"):
        hash(ledger)
    assert dataclasses.replace(ledger, token_cap=5) == BudgetLedger(token_cap=5)
    # nothing validated at construction
    assert BudgetLedger(None, "x").token_cap == "x"


def test_module_attributes():
    from dataclasses import dataclass, field
    from typing import Any, Optional

    assert (costbook.dataclass, costbook.field, costbook.Any, costbook.Optional) == (dataclass, field, Any, Optional)
    assert costbook.__doc__ and isinstance(costbook.__test__, dict)


@pytest.mark.parametrize(
    "name, signature, returns",
    [
        ("debit", "(self, *, cost_usd: 'float' = 0.0, tokens: 'int' = 0, tool_name: 'Optional[str]' = None)", "None"),
        ("check_can_afford", "(self, cost_usd: 'float')", "None"),
        ("check_fanout", "(self, count: 'int')", "None"),
        ("check_depth", "(self, additional: 'int' = 1)", "None"),
        ("check_concurrent", "(self, additional: 'int')", "None"),
        ("register_child_spawned", "(self)", "None"),
        ("register_child_completed", "(self)", "None"),
        ("remaining_usd", "(self)", "float"),
        ("remaining_tokens", "(self)", "int"),
        ("to_trace_data", "(self)", "dict[str, Any]"),
    ],
)
def test_method_introspection(name, signature, returns):
    method = BudgetLedger.__dict__[name]
    assert (method.__name__, method.__qualname__) == (name, f"BudgetLedger.{name}")
    assert method.__module__ == "halvik_runtime.core.runtime.costbook"
    sig = inspect.signature(method)
    assert str(sig.replace(return_annotation=inspect.Signature.empty)) == signature
    assert method.__annotations__["return"] == returns
    assert all(isinstance(v, str) for v in method.__annotations__.values())
    assert getattr(BudgetLedger, name) is method  # plain function through the class


def test_from_guards_and_exception_introspection():
    from_guards = BudgetLedger.__dict__["from_guards"]
    assert isinstance(from_guards, classmethod)
    assert str(inspect.signature(BudgetLedger.from_guards)) == "(guards: 'list[Any]') -> \"'BudgetLedger'\""
    init = BudgetExceeded.__init__
    assert init.__qualname__ == "BudgetExceeded.__init__" and "return" not in init.__annotations__
    assert str(inspect.signature(init)) == (
        "(self, reason: 'str', *, cap_name: 'str', cap_value: 'float', would_be: 'float')"
    )
    assert init.__kwdefaults__ is None and BudgetExceeded.__bases__ == (Exception,)


# --- from_guards ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "guards, expected",
    [
        ([], {}),
        ([Guard("cost", 5.0)], {"cost_cap_usd": 5.0}),
        ([Guard("cost", 5.0, action="warn")], {}),
        ([Guard("cost", 5.0, action="require_approval")], {}),
        ([Guard(None, 5.0), Guard("bogus", 5.0), {"type": "cost", "action": "abort"}], {}),
        ([Guard("cost", 5.0), Guard("cost", 2.0)], {"cost_cap_usd": 2.0}),
        ([Guard("cost", 2.0), Guard("cost", 5.0)], {"cost_cap_usd": 2.0}),
        ([Guard("token_count", 1000), Guard("token_count", 5000)], {"token_cap": 1000}),
        ([Guard("token_count", 5000), Guard("token_count", 1000)], {"token_cap": 1000}),
        ([Guard("spawn_depth", 2), Guard("spawn_depth", 5)], {"max_spawn_depth": 5}),
        ([Guard("spawn_depth", 5), Guard("spawn_depth", 2)], {"max_spawn_depth": 2}),
        ([Guard("spawn_fanout", 0)], {"max_spawn_fanout": 0}),
        ([Guard("spawn_concurrent", 7)], {"max_concurrent_spawns": 7}),
        ([Guard("wall_time", 60.0), Guard("wall_time", 90.0)], {"wall_time_cap_seconds": 90.0}),
        # zero stands for "not set yet"; a negative cap is set and stays against a larger limit
        ([Guard("cost", 0.0), Guard("cost", 3.0)], {"cost_cap_usd": 3.0}),
        ([Guard("cost", -1.0), Guard("cost", 3.0)], {"cost_cap_usd": -1.0}),
    ],
)
def test_from_guards_folds_abort_guards(guards, expected):
    assert BudgetLedger.from_guards(guards) == BudgetLedger(**expected)


def test_from_guards_reads_guards_as_objects():
    limit = object()
    ledger = BudgetLedger.from_guards([Guard("spawn_depth", limit)])
    assert ledger.max_spawn_depth is limit  # stored as returned
    ignored, counted = Guard("cost", 1.0, action="warn"), Guard("cost", 1.0)
    BudgetLedger.from_guards([ignored, counted, counted])
    assert (ignored.calls, counted.calls) == (0, 2)


def test_from_guards_builds_the_class_it_is_called_on():
    class Sub(BudgetLedger):
        pass

    ledger = Sub.from_guards([Guard("cost", 1.0)])
    assert type(ledger) is Sub and ledger.cost_cap_usd == 1.0
    assert type(BudgetLedger().from_guards([])) is BudgetLedger


class Exploding:
    @property
    def type(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    "guards, error, message",
    [
        (None, TypeError, "Argument 'guards' has incorrect type (expected list, got NoneType)"),
        ((), TypeError, "Argument 'guards' has incorrect type (expected list, got tuple)"),
        ([Exploding()], RuntimeError, "boom"),
        ([Guard("cost", 1.0), Guard("cost", None)], TypeError, "'<' not supported"),
        ([type("NoLimit", (), {"type": "cost"})()], AttributeError, "limit_as_usd"),
    ],
)
def test_from_guards_errors(guards, error, message):
    with pytest.raises(error) as info:
        BudgetLedger.from_guards(guards)
    assert message in str(info.value)


def test_from_guards_refuses_list_subclass_with_note():
    with pytest.raises(TypeError) as info:
        BudgetLedger.from_guards(type("L", (list,), {})())
    assert str(info.value) == "Argument 'guards' has incorrect type (expected list, got L)"
    assert len(info.value.__notes__) == 1


# --- read-outs and snapshot -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, usd, tokens",
    [
        ({}, 0.0, 0),
        ({"cost_cap_usd": -1.0, "token_cap": -5}, 0.0, 0),
        ({"cost_cap_usd": 10.0, "spent_cost_usd": 2.5, "token_cap": 1000, "spent_tokens": 600}, 7.5, 400),
        ({"cost_cap_usd": 10.0, "spent_cost_usd": 12.5, "token_cap": 1000, "spent_tokens": 1500}, 0.0, 0),
        ({"cost_cap_usd": 10, "spent_cost_usd": 4}, 6, 0),  # int fields give an int difference
        ({"token_cap": 10.0, "spent_tokens": 2.5}, 0.0, 7),  # the return-int rule truncates
    ],
)
def test_remaining(fields, usd, tokens):
    ledger = BudgetLedger(**fields)
    assert (ledger.remaining_usd(), ledger.remaining_tokens()) == (usd, tokens)
    assert type(ledger.remaining_usd()) is type(usd) and type(ledger.remaining_tokens()) is int


def test_remaining_tokens_return_rule():
    with pytest.raises(TypeError, match=r"^Expected int, got Weird$"):
        BudgetLedger(token_cap=Weird(), spent_tokens=0).remaining_tokens()


class Weird:
    """A cap whose difference is positive but not a number: only the return rule can catch it."""

    def __gt__(self, other):
        return True

    def __le__(self, other):
        return False

    def __sub__(self, other):
        return self


def test_snapshot_of_a_fresh_ledger_in_order():
    assert list(BudgetLedger().to_trace_data().items()) == [
        ("cost_cap_usd", 0.0), ("token_cap", 0), ("max_spawn_depth", 3), ("max_spawn_fanout", 10),
        ("spent_cost_usd", 0.0), ("spent_tokens", 0), ("current_depth", 0), ("active_child_count", 0),
        ("cumulative_child_count", 0), ("remaining_usd", 0.0), ("remaining_tokens", 0),
    ]


def test_snapshot_values():
    cap, tokens = 10**30, object()
    ledger = BudgetLedger(cost_cap_usd=1.0, spent_cost_usd=0.1234567, token_cap=cap, spent_tokens=5)
    data = ledger.to_trace_data()
    assert data["spent_cost_usd"] == 0.123457 and data["remaining_usd"] == round(1.0 - 0.1234567, 6)
    assert data["token_cap"] is cap and data["remaining_tokens"] == cap - 5
    ledger.current_depth = tokens
    assert ledger.to_trace_data()["current_depth"] is tokens
    assert ledger.to_trace_data() is not ledger.to_trace_data()


def test_snapshot_uses_the_instances_read_outs():
    class Sub(BudgetLedger):
        def remaining_usd(self):
            return 1.23456789

        def remaining_tokens(self):
            return "many"

    data = Sub().to_trace_data()
    assert (data["remaining_usd"], data["remaining_tokens"]) == (1.234568, "many")


@pytest.mark.parametrize("seed", range(3))
def test_snapshot_rounds_money_as_the_builtin_round(seed):
    rng = random.Random(seed)
    values = [rng.uniform(-1e3, 1e3) for _ in range(3000)] + [rng.random() / 10**rng.randint(0, 12) for _ in range(3000)]
    halves = [(rng.randint(-10**9, 10**9) + 0.5) / 1e6 for _ in range(2000)]
    values += halves + [math.nextafter(h, math.inf) for h in halves] + [math.nextafter(h, -math.inf) for h in halves]
    values += [0.5e-6, 1.5e-6, 2.5e-6, -2.5e-6, 0.0000005, 1e15 + 0.3, 5e9 + 0.1234565, -0.0, 7, True]
    values += [math.inf, -math.inf, 1e300, 5e-324]
    for v in values:
        got = BudgetLedger(spent_cost_usd=v).to_trace_data()["spent_cost_usd"]
        want = round(v, 6)
        assert got == want and type(got) is type(want) and math.copysign(1, got) == math.copysign(1, want), v
    assert math.isnan(BudgetLedger(spent_cost_usd=math.nan).to_trace_data()["spent_cost_usd"])


# --- debit ----------------------------------------------------------------------------------------


def test_debit_records_spend_tokens_and_tool_calls():
    ledger = BudgetLedger()
    ledger.debit(cost_usd=100.0, tokens=1_000_000)  # uncapped by default
    ledger.debit(cost_usd=-5.0, tokens=-3)  # negative amounts are ignored
    ledger.debit(cost_usd=math.nan, tokens=2.9, tool_name="search")
    ledger.debit(tool_name="search")
    ledger.debit(cost_usd=1, tokens=True, tool_name="")
    assert (ledger.spent_cost_usd, ledger.spent_tokens) == (101.0, 1_000_003)
    assert type(ledger.spent_cost_usd) is float and ledger.tool_call_counts == {"search": 2}


@pytest.mark.parametrize(
    "fields, debit, message, cap_name, cap_value, would_be",
    [
        ({"cost_cap_usd": 1.0, "spent_cost_usd": 1.0}, {"cost_usd": 0.5},
         "tree cost cap breached: spent=$1.5000 > cap=$1.0000", "cost_cap_usd", 1.0, 1.5),
        ({"cost_cap_usd": 12, "spent_cost_usd": 12}, {"cost_usd": 1},
         "tree cost cap breached: spent=$13.0000 > cap=$12.0000", "cost_cap_usd", 12.0, 13.0),
        ({"token_cap": 1000}, {"tokens": 1001},
         "tree token cap breached: 1001 > 1000", "token_cap", 1000.0, 1001.0),
        ({"token_cap": 3.0}, {"tokens": 4}, "tree token cap breached: 4 > 3.0", "token_cap", 3.0, 4.0),
        ({"cost_cap_usd": 1.0, "token_cap": 1}, {"cost_usd": 2.0, "tokens": 2},
         "tree cost cap breached: spent=$2.0000 > cap=$1.0000", "cost_cap_usd", 1.0, 2.0),
    ],
)
def test_debit_breaches(fields, debit, message, cap_name, cap_value, would_be):
    ledger = BudgetLedger(**fields)
    error = raised(ledger.debit, **debit, tool_name="llm")
    assert (str(error), error.args, error.cap_name, error.cap_value, error.would_be) == (
        message, (message,), cap_name, cap_value, would_be)
    assert type(error.cap_value) is float and type(error.would_be) is float
    assert ledger.tool_call_counts == {"llm": 1}  # recorded before the test
    assert str(raised(ledger.debit)) == message  # and it stays breached


def test_debit_records_before_testing_and_equal_passes():
    ledger = BudgetLedger(cost_cap_usd=1.0, spent_cost_usd=0.75)
    ledger.debit(cost_usd=0.25)
    error = raised(ledger.debit, cost_usd=0.5, tokens=7)
    assert (ledger.spent_cost_usd, ledger.spent_tokens, error.would_be) == (1.5, 7, 1.5)
    ledger.cost_cap_usd = 2.0  # a raised cap makes the ledger pass again
    ledger.debit()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"cost_usd": "1"}, TypeError, "must be real number, not str"),
        ({"cost_usd": None}, TypeError, "must be real number, not NoneType"),
        ({"tokens": "1"}, TypeError, "Argument 'tokens' has incorrect type (expected int, got str)"),
        ({"tokens": math.nan}, ValueError, "cannot convert float NaN to integer"),
        ({"tokens": math.inf}, OverflowError, "cannot convert float infinity to integer"),
        ({"tool_name": 3}, TypeError, "Argument 'tool_name' has incorrect type (expected str, got int)"),
        ({"cost_usd": "x", "tokens": "y", "tool_name": 3}, TypeError, "must be real number, not str"),
        ({"tokens": "y", "tool_name": 3}, TypeError, "Argument 'tokens'"),
        ({"budget": 1}, TypeError, "debit() got an unexpected keyword argument 'budget'"),
    ],
)
def test_debit_bad_arguments_change_nothing(kwargs, error, message):
    ledger = BudgetLedger(token_cap=1)
    with pytest.raises(error) as info:
        ledger.debit(**kwargs)
    assert message in str(info.value)
    assert ledger == BudgetLedger(token_cap=1)


def test_debit_is_keyword_only():
    with pytest.raises(TypeError, match=r"^debit\(\) takes exactly 1 positional argument \(2 given\)$"):
        BudgetLedger().debit(1.0)


def test_debit_on_a_non_number_field_fails_with_the_hosts_error():
    ledger = BudgetLedger(spent_tokens=None)
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+=: 'NoneType' and 'int'"):
        ledger.debit(cost_usd=1.0, tokens=1, tool_name="t")
    # the steps before the failing one stay done, nothing is repaired
    assert (ledger.spent_cost_usd, ledger.spent_tokens, ledger.tool_call_counts) == (1.0, None, {})


# --- the four checks ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, call, args",
    [
        ({}, "check_can_afford", (5.0,)),
        ({"cost_cap_usd": 10.0, "spent_cost_usd": 9.0}, "check_can_afford", (1.0,)),
        ({"cost_cap_usd": 10.0, "spent_cost_usd": 12.0}, "check_can_afford", (-3.0,)),
        ({}, "check_fanout", (10,)),
        ({"max_spawn_fanout": 0}, "check_fanout", (10**6,)),
        ({"current_depth": 2}, "check_depth", ()),
        ({"max_spawn_depth": 0}, "check_depth", (1000,)),
        ({"max_spawn_depth": -1}, "check_depth", (1000,)),
        ({"active_child_count": 20}, "check_concurrent", (0,)),
        ({"max_concurrent_spawns": 0, "active_child_count": 50}, "check_concurrent", (1,)),
    ],
)
def test_checks_pass(fields, call, args):
    ledger = BudgetLedger(**fields)
    assert getattr(ledger, call)(*args) is None
    assert ledger == BudgetLedger(**fields)


@pytest.mark.parametrize(
    "fields, call, args, message, cap_name, cap_value, would_be",
    [
        ({"cost_cap_usd": 10.0, "spent_cost_usd": 9.0}, "check_can_afford", (1.5,),
         "child of $1.5000 wouldn't fit: remaining $1.0000", "cost_cap_usd", 10.0, 10.5),
        ({"cost_cap_usd": 10.0, "spent_cost_usd": 12.0}, "check_can_afford", (1,),
         "child of $1.0000 wouldn't fit: remaining $0.0000", "cost_cap_usd", 10.0, 13.0),
        ({}, "check_fanout", (11,), "max_spawn_fanout breached: requested 11 children (cap 10)",
         "max_spawn_fanout", 10.0, 11.0),
        ({"max_spawn_fanout": 2.0}, "check_fanout", (3.7,), "max_spawn_fanout breached: requested 3 children (cap 2.0)",
         "max_spawn_fanout", 2.0, 3.0),
        ({"current_depth": 2}, "check_depth", (2,), "max_spawn_depth breached: would reach depth 4 (cap 3)",
         "max_spawn_depth", 3.0, 4.0),
        ({"current_depth": 3}, "check_depth", (), "max_spawn_depth breached: would reach depth 4 (cap 3)",
         "max_spawn_depth", 3.0, 4.0),
        ({"active_child_count": 20}, "check_concurrent", (1,),
         "max_concurrent_spawns breached: 20 in flight + 1 requested (cap 20)", "max_concurrent_spawns", 20.0, 21.0),
    ],
)
def test_checks_raise(fields, call, args, message, cap_name, cap_value, would_be):
    ledger = BudgetLedger(**fields)
    error = raised(getattr(ledger, call), *args)
    assert (str(error), error.cap_name, error.cap_value, error.would_be) == (message, cap_name, cap_value, would_be)
    assert ledger == BudgetLedger(**fields)


@pytest.mark.parametrize(
    "call, args, message",
    [
        ("check_can_afford", (), "check_can_afford() takes exactly 2 positional arguments (1 given)"),
        ("check_can_afford", (1.0, 2.0), "check_can_afford() takes exactly 2 positional arguments (3 given)"),
        ("check_can_afford", ("1",), "must be real number, not str"),
        ("check_fanout", ("3",), "Argument 'count' has incorrect type (expected int, got str)"),
        ("check_depth", (1, 2), "check_depth() takes at most 2 positional arguments (3 given)"),
        ("check_depth", (None,), "Argument 'additional' has incorrect type (expected int, got NoneType)"),
        ("check_concurrent", (), "check_concurrent() takes exactly 2 positional arguments (1 given)"),
        ("register_child_spawned", (1,), "register_child_spawned() takes exactly 1 positional argument (2 given)"),
        ("remaining_usd", (1,), "remaining_usd() takes exactly 1 positional argument (2 given)"),
        ("to_trace_data", (1,), "to_trace_data() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_binding_errors_name_the_operation(call, args, message):
    ledger = BudgetLedger()
    with pytest.raises(TypeError) as info:
        getattr(ledger, call)(*args)
    assert str(info.value) == message
    assert ledger == BudgetLedger()


def test_binding_errors_through_the_class_and_by_keyword():
    with pytest.raises(TypeError, match=r"^check_depth\(\) takes at least 1 positional argument \(0 given\)$"):
        BudgetLedger.check_depth()
    with pytest.raises(TypeError, match=r"^check_fanout\(\) got multiple values for keyword argument 'count'$"):
        BudgetLedger().check_fanout(1, count=2)
    with pytest.raises(TypeError, match=r"^from_guards\(\) takes exactly 2 positional arguments \(3 given\)$"):
        BudgetLedger.from_guards([], [])
    assert BudgetLedger().check_concurrent(additional=1) is None


def test_a_call_site_binds_the_same_way_every_time():
    # One call site passes the same keyword names on every call; other sites and failed calls in
    # between must not change how it binds.
    ledger = BudgetLedger()

    def site(cost, tokens):
        ledger.debit(cost_usd=cost, tokens=tokens)

    site(1.0, 2)
    ledger.debit(tokens=10, cost_usd=0.5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        ledger.debit(tool_name="a", bogus=1)
    with pytest.raises(TypeError, match="got multiple values"):
        BudgetLedger.debit(ledger, self=ledger)
    site(2.0, 3)
    ledger.debit(tool_name="search")
    site(4.0, 5)
    assert (ledger.spent_cost_usd, ledger.spent_tokens, ledger.tool_call_counts) == (7.5, 20, {"search": 1})


def test_a_non_number_field_fails_with_the_hosts_error():
    with pytest.raises(TypeError, match="'<=' not supported between instances of 'NoneType' and 'int'"):
        BudgetLedger(max_spawn_fanout=None).check_fanout(1)
    with pytest.raises(TypeError, match="can only concatenate str"):
        BudgetLedger(current_depth="2").check_depth()
    with pytest.raises(TypeError, match="'<=' not supported"):
        BudgetLedger(cost_cap_usd="1").remaining_usd()


# --- totals past one machine digit ---------------------------------------------------------------
#
# A large tree's token total outgrows the interpreter's one-digit ints (2**30) and a cap may be set
# far above it; the ledger adds, subtracts and compares exact ints of up to two digits (2**60)
# inline. On both sides of every digit boundary, and past the last one, it must do what the host's
# int operators do: the same values held by an int subclass that overrides nothing take those
# operators.


class PlainInt(int):
    pass


EDGE_INTS = sorted({sign * v for sign in (1, -1) for v in (
    0, 1, 419, 2**30 - 1, 2**30, 2**30 + 1, 2**31, 2**60 - 421, 2**60 - 1, 2**60, 2**62, 2**63)})
SOME_INTS = [0, 420, 2**30, 2**60 - 1, 2**61, -(2**30) - 1, -(2**60) + 1]


def outcome(ledger, call):
    try:
        result = call(ledger)
    except BudgetExceeded as e:
        result = (str(e), e.cap_value, e.would_be)
    return result, type(result), (ledger.spent_tokens, ledger.current_depth, ledger.active_child_count)


@pytest.mark.parametrize("field, cap_field, call", [
    ("spent_tokens", "token_cap", lambda n: lambda ledger: ledger.debit(tokens=n)),
    ("spent_tokens", "token_cap", lambda n: lambda ledger: ledger.remaining_tokens()),
    ("current_depth", "max_spawn_depth", lambda n: lambda ledger: ledger.check_depth(n)),
    ("active_child_count", "max_concurrent_spawns", lambda n: lambda ledger: ledger.check_concurrent(n)),
])
def test_int_totals_at_digit_boundaries_as_the_host_computes_them(field, cap_field, call):
    for value in EDGE_INTS:
        for cap in SOME_INTS:
            for n in SOME_INTS:
                exact = BudgetLedger(**{field: value, cap_field: cap})
                general = BudgetLedger(**{field: PlainInt(value), cap_field: PlainInt(cap)})
                assert outcome(exact, call(n)) == outcome(general, call(n)), (value, cap, n)
                assert type(getattr(exact, field)) is int


def test_debit_past_one_and_two_digits():
    ledger = BudgetLedger(spent_tokens=2**30 - 1, token_cap=2**60)
    ledger.debit(tokens=1)
    assert ledger.spent_tokens == 2**30 and ledger.remaining_tokens() == 2**60 - 2**30
    ledger.debit(tokens=2**60 - 2**30)  # exactly at the cap passes
    assert ledger.spent_tokens == 2**60 and ledger.remaining_tokens() == 0
    ledger.spent_tokens = 2**60 - 1
    error = raised(ledger.debit, tokens=2**60 - 1)  # two digits on each side, three in the sum
    assert ledger.spent_tokens == 2**61 - 2 and str(error) == f"tree token cap breached: {2**61 - 2} > {2**60}"
    assert (error.cap_value, error.would_be) == (2.0**60, 2.0**61)


# --- child bookkeeping ----------------------------------------------------------------------------


def test_child_counters():
    ledger = BudgetLedger()
    ledger.register_child_completed()
    assert (ledger.active_child_count, ledger.cumulative_child_count) == (0, 0)
    for _ in range(3):
        ledger.register_child_spawned()
    ledger.register_child_completed()
    assert (ledger.active_child_count, ledger.cumulative_child_count) == (2, 3)
    ledger.active_child_count = 0.5
    ledger.register_child_completed()
    assert ledger.active_child_count == 0 and type(ledger.active_child_count) is int


def test_fields_are_read_and_written_through_the_instance():
    log = []

    class Persisted(BudgetLedger):
        @property
        def spent_tokens(self):
            log.append("get")
            return self.__dict__.get("_tokens", 0)

        @spent_tokens.setter
        def spent_tokens(self, value):
            log.append(("set", value))
            self.__dict__["_tokens"] = value

    ledger = Persisted(token_cap=10)
    ledger.debit(tokens=4)
    assert ledger.spent_tokens == 4 and ("set", 4) in log
    assert ledger.to_trace_data()["spent_tokens"] == 4 and ledger.remaining_tokens() == 6


# --- BudgetExceeded -------------------------------------------------------------------------------


def test_budget_exceeded_construction():
    error = BudgetExceeded("over", cap_name="token_cap", cap_value=5, would_be=True)
    assert (str(error), error.args, error.cap_name, error.cap_value, error.would_be) == (
        "over", ("over",), "token_cap", 5.0, 1.0)
    assert type(error.cap_value) is float and isinstance(error, Exception)


def test_budget_exceeded_subclass_goes_through_its_super_chain():
    seen = []

    class Base(Exception):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    class Sub(BudgetExceeded, Base):
        pass

    error = Sub("r", cap_name="c", cap_value=1.0, would_be=2.0)
    assert seen == [("r",)] and error.args == ("r",)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("r",), {}, TypeError, "__init__() needs keyword-only argument cap_name"),
        (("r",), {"cap_name": "c"}, TypeError, "__init__() needs keyword-only argument cap_value"),
        (("r",), {"cap_name": "c", "cap_value": 1}, TypeError, "__init__() needs keyword-only argument would_be"),
        (("r", "c"), {}, TypeError, "__init__() takes exactly 2 positional arguments (3 given)"),
        # conversion order: cap_value, would_be, then reason, then cap_name
        ((None,), {"cap_name": None, "cap_value": "1", "would_be": "2"}, TypeError, "must be real number, not str"),
        ((None,), {"cap_name": None, "cap_value": 1, "would_be": None}, TypeError, "must be real number, not NoneType"),
        ((None,), {"cap_name": None, "cap_value": 1, "would_be": 2},
         TypeError, "Argument 'reason' has incorrect type (expected str, got NoneType)"),
        (("r",), {"cap_name": 3, "cap_value": 1, "would_be": 2},
         TypeError, "Argument 'cap_name' has incorrect type (expected str, got int)"),
    ],
)
def test_budget_exceeded_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        BudgetExceeded(*args, **kwargs)
    assert str(info.value) == message


class SubExceeded(BudgetExceeded):
    """A subclass defined in Python, importable by name."""


def pickled(protocol):
    return lambda error: pickle.loads(pickle.dumps(error, protocol))


@pytest.mark.parametrize("cls", [BudgetExceeded, SubExceeded])
@pytest.mark.parametrize(
    "round_trip",
    [*(pickled(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)), copy.copy, copy.deepcopy],
    ids=[*(f"pickle{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)), "copy", "deepcopy"],
)
def test_budget_exceeded_round_trips(cls, round_trip):
    error = cls("over", cap_name="token_cap", cap_value=5, would_be=6)
    error.extra = ["set by a caller"]
    error.add_note("a note")
    again = round_trip(error)
    assert type(again) is cls and again is not error
    assert (str(again), again.args, again.cap_name, again.cap_value, again.would_be) == (
        "over", ("over",), "token_cap", 5.0, 6.0)
    assert vars(again) == vars(error) and again.__notes__ == ["a note"]


def test_budget_exceeded_raised_in_a_worker_process_reaches_the_caller():
    from concurrent.futures import ProcessPoolExecutor

    with ProcessPoolExecutor(max_workers=1) as pool:
        future = pool.submit(BudgetLedger().check_fanout, 11)
        with pytest.raises(BudgetExceeded) as info:
            future.result()
    error = info.value
    assert (str(error), error.cap_name, error.cap_value, error.would_be) == (
        "max_spawn_fanout breached: requested 11 children (cap 10)", "max_spawn_fanout", 10.0, 11.0)


def test_raised_class_is_looked_up_at_raise_time(monkeypatch):
    class Replacement(BudgetExceeded):
        pass

    monkeypatch.setattr(costbook, "BudgetExceeded", Replacement)
    with pytest.raises(Replacement):
        BudgetLedger().check_fanout(11)
    monkeypatch.delattr(costbook, "BudgetExceeded")
    with pytest.raises(NameError, match="name 'BudgetExceeded' is not defined"):
        BudgetLedger().check_fanout(11)


def test_traceback_names_the_method():
    with pytest.raises(BudgetExceeded) as info:
        BudgetLedger().check_fanout(11)
    names = [entry.name for entry in info.traceback]
    assert "halvik_runtime.core.runtime.costbook.BudgetLedger.check_fanout" in names


def test_initialisation_stops_at_its_first_failure():
    pytest.importorskip("_testcapi")
    from allocation_failures import import_failures

    # One allocation of the module body fails, at each step in turn: the import reports that
    # MemoryError, not the SystemError of a call made while it was pending.
    failures = import_failures(
        "halvik_runtime.core.runtime.costbook", opens_at="typing.Optional", closes_at="dataclasses.dataclass")
    assert failures and set(failures) == {("MemoryError",)}
