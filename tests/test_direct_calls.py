"""The calls made at compile time for a function's table, against the general binding path.

A call by position or with the keyword layout of the call before, whose arguments have the exact
types their rules ask for, runs the body at once; any other call (subclass arguments, other keyword
orders, defaults assigned) binds and converts the general way. Both must give the same results,
errors and state.
"""

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402
from example_budget import examples  # noqa: E402

from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger  # noqa: E402
from halvik_runtime.core.runtime.ruinsort import classify_failure  # noqa: E402


class PlainInt(int):
    pass


class PlainFloat(float):
    pass


class PlainDict(dict):
    pass


def outcome(call):
    try:
        return "ok", repr(call())
    except (BudgetExceeded, TypeError, ValueError, OverflowError, AttributeError) as e:
        return type(e).__name__, str(e)


def state(ledger):
    return repr(ledger)


CAPS = dict(cost_cap_usd=10.0, token_cap=500, max_spawn_depth=3, max_spawn_fanout=4, max_concurrent_spawns=2)

# (method, parameter name, exact value, the same value by the general path)
checks = st.one_of(
    st.integers(-3, 8).map(lambda v: ("check_fanout", "count", v, PlainInt(v))),
    st.integers(-3, 8).map(lambda v: ("check_depth", "additional", v, PlainInt(v))),
    st.integers(-3, 8).map(lambda v: ("check_concurrent", "additional", v, PlainInt(v))),
    st.floats(-1.0, 12.0).map(lambda v: ("check_can_afford", "cost_usd", v, PlainFloat(v))),
)


@settings(max_examples=examples(200), deadline=None)
@given(ops=st.lists(checks, max_size=10), depth=st.integers(0, 4), active=st.integers(0, 3))
def test_ledger_checks_by_position_agree_with_every_other_way_of_calling(ops, depth, active):
    for method, name, exact, general in ops:
        ledgers = [BudgetLedger(**CAPS, current_depth=depth, active_child_count=active) for _ in range(3)]
        results = [
            outcome(lambda: getattr(ledgers[0], method)(exact)),  # the direct call
            outcome(lambda: getattr(ledgers[1], method)(general)),  # converted on the general path
            outcome(lambda: getattr(ledgers[2], method)(**{name: exact})),  # bound by name
        ]
        assert results[0] == results[1] == results[2]
        assert state(ledgers[0]) == state(ledgers[1]) == state(ledgers[2])


def test_check_depth_default_as_made_and_as_assigned():
    ledger = BudgetLedger(max_spawn_depth=2, current_depth=1)
    assert ledger.check_depth() is None  # the default 1: depth 2 is allowed
    method = BudgetLedger.check_depth
    saved = method.__defaults__
    try:
        method.__defaults__ = (2,)
        with pytest.raises(BudgetExceeded, match="would reach depth 3"):
            ledger.check_depth()
        method.__defaults__ = None
        with pytest.raises(TypeError, match=r"^check_depth\(\) takes exactly 2 positional arguments \(1 given\)$"):
            ledger.check_depth()
    finally:
        method.__defaults__ = saved
    assert ledger.check_depth() is None


debits = st.tuples(
    st.floats(-1.0, 3.0, allow_nan=False), st.integers(-5, 300), st.sampled_from([None, "", "search", "fetch"]))


@settings(max_examples=examples(150), deadline=None)
@given(calls=st.lists(debits, max_size=8))
def test_debit_by_remembered_keyword_layout_agrees_with_the_general_path(calls):
    ledgers = [BudgetLedger(cost_cap_usd=4.0, token_cap=600) for _ in range(3)]
    for cost, tokens, tool in calls:
        results = [
            # the same call site twice in a row: the second and later calls take the remembered layout
            outcome(lambda: ledgers[0].debit(cost_usd=cost, tokens=tokens, tool_name=tool)),
            # another order of the same keywords, and values of subclasses: the general path
            outcome(lambda: ledgers[1].debit(tool_name=tool, tokens=PlainInt(tokens), cost_usd=PlainFloat(cost))),
            outcome(lambda: ledgers[2].debit(tokens=tokens, cost_usd=cost, tool_name=tool)),
        ]
        assert results[0] == results[1] == results[2]
        assert state(ledgers[0]) == state(ledgers[1]) == state(ledgers[2])


def test_debit_layout_with_defaults_left_out_and_then_assigned():
    ledger = BudgetLedger()
    for _ in range(3):
        ledger.debit(tokens=5)
    assert (ledger.spent_tokens, ledger.spent_cost_usd, ledger.tool_call_counts) == (15, 0.0, {})
    method = BudgetLedger.debit
    saved = method.__kwdefaults__
    try:
        method.__kwdefaults__ = {"cost_usd": 1.5, "tokens": 0, "tool_name": "x"}
        ledger.debit(tokens=5)
        assert (ledger.spent_tokens, ledger.spent_cost_usd, ledger.tool_call_counts) == (20, 1.5, {"x": 1})
        method.__kwdefaults__ = {}
        with pytest.raises(TypeError, match=r"^debit\(\) needs keyword-only argument cost_usd$"):
            ledger.debit(tokens=5)
    finally:
        method.__kwdefaults__ = saved
    ledger.debit(tokens=5)
    assert (ledger.spent_tokens, ledger.spent_cost_usd) == (25, 1.5)


envelopes = st.dictionaries(
    st.sampled_from(["last_event", "memory_rss_mb", "other"]),
    st.one_of(st.sampled_from(["signal_SIGKILL", "exit", "", "2048", "12"]), st.integers(0, 5000)),
    max_size=3)


@settings(max_examples=examples(200), deadline=None)
@given(envelope=envelopes)
def test_classify_failure_direct_and_general_agree(envelope):
    # By position (the direct call), by name (the general binding the first time, then the layout).
    assert outcome(lambda: classify_failure(dict(envelope))) == outcome(
        lambda: classify_failure(envelope_data=dict(envelope)))
    # Not exactly a dict: refused the same way on both paths.
    refused = ("TypeError", "Argument 'envelope_data' has incorrect type (expected dict, got PlainDict)")
    assert outcome(lambda: classify_failure(PlainDict(envelope))) == refused
    assert outcome(lambda: classify_failure(envelope_data=PlainDict(envelope))) == refused
