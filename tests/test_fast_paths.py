"""Fast paths against the general path: same operations, same answers.

Each fast path of the frame serves exact instances of a module's own classes; an instance of an
equivalent subclass (which adds nothing) always takes the general path. Hypothesis drives both
through the same random sequences of operations, with code that runs in the middle of them (a
value's `__del__`), classes changed between calls and instance `__dict__`s materialised, replaced
or emptied, and every answer and every field must agree.
"""

import gc
import weakref

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger  # noqa: E402

LEDGER_FIELDS = [
    "cost_cap_usd", "token_cap", "wall_time_cap_seconds", "max_spawn_depth", "max_spawn_fanout",
    "max_concurrent_spawns", "spent_cost_usd", "spent_tokens", "started_at_monotonic", "current_depth",
    "active_child_count", "cumulative_child_count", "tool_call_counts",
]


class GeneralLedger(BudgetLedger):
    """Adds nothing: its instances take the general attribute path."""


class Noisy(float):
    """A float that notes, when it goes, what the ledger holding it says at that moment."""

    log = []

    def __del__(self):
        ledger = self.ledger() if hasattr(self, "ledger") else None  # weak: no cycle, so it goes at once
        if ledger is not None:
            Noisy.log.append(snapshot(ledger))


def snapshot(ledger):
    state = {}
    for name in LEDGER_FIELDS:
        try:
            value = getattr(ledger, name)
        except AttributeError:
            value = "<absent>"
        state[name] = repr(value)  # text only: a snapshot must not keep a value alive
    return state


def outcome(call):
    try:
        result = call()
    except (BudgetExceeded, AttributeError, TypeError) as e:
        text = str(e).replace("GeneralLedger", "BudgetLedger")
        return type(e).__name__, text
    return "ok", result


numbers = st.one_of(st.integers(-3, 30), st.floats(-2.0, 40.0, allow_nan=False))
operations = st.one_of(
    st.tuples(st.just("debit"), numbers, st.integers(0, 50), st.sampled_from([None, "search", "fetch"])),
    st.tuples(st.just("check"), st.sampled_from(["check_can_afford", "check_fanout", "check_depth",
                                                  "check_concurrent"]), st.integers(-2, 30)),
    st.tuples(st.just("count"), st.sampled_from(["register_child_spawned", "register_child_completed",
                                                  "remaining_usd", "remaining_tokens", "to_trace_data"])),
    st.tuples(st.just("set"), st.sampled_from(LEDGER_FIELDS), numbers),
    st.tuples(st.just("set_noisy"), st.sampled_from(["spent_cost_usd", "cost_cap_usd"]), numbers),
    st.tuples(st.just("delete"), st.sampled_from(LEDGER_FIELDS)),
    st.tuples(st.just("dict"), st.sampled_from(["materialise", "replace", "extra"])),
    st.tuples(st.just("class_property"), st.sampled_from(["spent_cost_usd", "current_depth", "token_cap"]),
              st.sampled_from(["debit", "check_depth", "to_trace_data", "remaining_tokens"])),
)


def apply(ledger, op):
    kind = op[0]
    if kind == "debit":
        return outcome(lambda: ledger.debit(cost_usd=op[1], tokens=op[2], tool_name=op[3]))
    if kind == "check":
        return outcome(lambda: getattr(ledger, op[1])(op[2]))
    if kind == "count":
        return outcome(getattr(ledger, op[1]))
    if kind == "set":
        setattr(ledger, op[1], op[2])
        return "set"
    if kind == "set_noisy":
        value = Noisy(op[2])
        value.ledger = weakref.ref(ledger)
        setattr(ledger, op[1], value)
        return "set"
    if kind == "delete":
        return outcome(lambda: delattr(ledger, op[1]))
    if kind == "dict":
        if op[1] == "materialise":
            return sorted(vars(ledger))
        if op[1] == "replace":
            ledger.__dict__ = dict(vars(ledger))
            return "replaced"
        ledger.extra = 1
        return "extra"
    # A property on the class under a field's name, for one call, then gone again.
    _, field, method = op
    saved = BudgetLedger.__dict__.get(field)

    def get(self):
        return self.__dict__.get("_backing_" + field, 7)

    def put(self, value):
        self.__dict__["_backing_" + field] = value

    setattr(BudgetLedger, field, property(get, put))
    try:
        return outcome(lambda: getattr(ledger, method)(**({"cost_usd": 1.0} if method == "debit" else {})))
    finally:
        if saved is None:
            delattr(BudgetLedger, field)
        else:
            setattr(BudgetLedger, field, saved)


@settings(max_examples=300, deadline=None)
@given(
    caps=st.tuples(numbers, st.integers(-1, 60), st.integers(-1, 6), st.integers(-1, 12)),
    ops=st.lists(operations, max_size=25),
)
def test_ledger_fields_exact_and_general_agree(caps, ops):
    cost_cap, token_cap, depth, fanout = caps
    fast = BudgetLedger(cost_cap_usd=cost_cap, token_cap=token_cap, max_spawn_depth=depth, max_spawn_fanout=fanout)
    general = GeneralLedger(cost_cap_usd=cost_cap, token_cap=token_cap, max_spawn_depth=depth,
                            max_spawn_fanout=fanout)
    for op in ops:
        Noisy.log = []
        got = apply(fast, op)
        fast_log = Noisy.log
        Noisy.log = []
        expected = apply(general, op)
        assert got == expected, op
        assert fast_log == Noisy.log, op
        assert snapshot(fast) == snapshot(general), op
    del fast, general
    gc.collect()
