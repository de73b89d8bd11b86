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


# --- waiter records through the registry --------------------------------------------------------

from halvik_runtime.core.runtime import waiters  # noqa: E402
from halvik_runtime.core.runtime.waiters import InMemoryWaiterRegistry, SignalWaiter, TimerWaiter  # noqa: E402


class GeneralSignalWaiter(SignalWaiter):
    """Adds nothing: the general path."""


class GeneralTimerWaiter(TimerWaiter):
    """Adds nothing: the general path."""


def drive(coro):
    try:
        coro.send(None)
    except StopIteration as done:
        return "ok", done.value
    except (RuntimeError, AttributeError, TypeError, ValueError) as e:
        return type(e).__name__, str(e).replace("GeneralSignalWaiter", "SignalWaiter").replace(
            "GeneralTimerWaiter", "TimerWaiter")
    raise AssertionError("suspended")


names = st.sampled_from(["a", "b"])
waiter_specs = st.tuples(names, st.dictionaries(st.sampled_from(["x", "y"]), st.integers(0, 2), max_size=2),
                         st.floats(0.0, 10.0, allow_nan=False))
waiter_ops = st.one_of(
    st.tuples(st.just("resolve"), names, st.dictionaries(st.sampled_from(["x", "y"]), st.integers(0, 2))),
    st.tuples(st.just("sweep"), st.floats(0.0, 10.0, allow_nan=False)),
    st.tuples(st.just("shadow"), st.integers(0, 5), st.booleans()),
    st.tuples(st.just("unshadow"), st.integers(0, 5)),
    st.tuples(st.just("delete"), st.integers(0, 5), st.sampled_from(["signal_name", "match", "resume_key",
                                                                       "resume_at_unix"])),
    st.tuples(st.just("dict"), st.integers(0, 5), st.sampled_from(["materialise", "replace"])),
    st.tuples(st.just("class_matches"), names),
    st.tuples(st.just("class_property"), st.sampled_from(["signal_name", "resume_at_unix"]), names),
)


def build(signal_cls, timer_cls, specs, clock):
    registry = InMemoryWaiterRegistry(clock=clock)
    records = []
    for i, (name, match, due) in enumerate(specs):
        signal = signal_cls(f"run{i}", "k", name, dict(match))
        timer = timer_cls(f"run{i}", "t", due)
        drive(registry.register_signal_waiter(signal))
        drive(registry.register_timer(timer))
        records += [signal, timer]
    return registry, records


def apply_waiter_op(registry, records, now, op):
    kind = op[0]
    if kind == "resolve":
        return drive(registry.resolve_signal(signal_name=op[1], payload=dict(op[2])))
    if kind == "sweep":
        now[0] = op[1]
        return drive(registry.sweep_expired_timers())
    if kind in ("class_matches", "class_property"):
        return change_class_for_one_call(registry, op)
    if not records:
        return None
    record = records[op[1] % len(records)]
    if kind == "shadow":
        record.matches = (lambda name, payload, verdict=op[2]: verdict)
        return "shadowed"
    if kind == "unshadow":
        vars(record).pop("matches", None)
        return "unshadowed"
    if kind == "delete":
        try:
            delattr(record, op[2])
        except AttributeError:
            return "AttributeError"
        return "deleted"
    if kind == "dict":
        if op[2] == "materialise":
            return sorted(vars(record))
        record.__dict__ = dict(vars(record))
        return "replaced"
    raise AssertionError(kind)


def change_class_for_one_call(registry, op):
    if op[0] == "class_matches":
        own = SignalWaiter.__dict__["matches"]
        SignalWaiter.matches = lambda self, name, payload: name == op[1]
        try:
            return drive(registry.resolve_signal(signal_name=op[1], payload={}))
        finally:
            SignalWaiter.matches = own
    field, name = op[1], op[2]
    saved = SignalWaiter.__dict__.get(field, TimerWaiter.__dict__.get(field))
    owner = SignalWaiter if field == "signal_name" else TimerWaiter
    setattr(owner, field, property(lambda self: name if field == "signal_name" else 5.0))
    try:
        if field == "signal_name":
            return drive(registry.resolve_signal(signal_name=name, payload={}))
        return drive(registry.sweep_expired_timers())
    finally:
        if saved is None:
            delattr(owner, field)
        else:
            setattr(owner, field, saved)


@settings(max_examples=200, deadline=None)
@given(specs=st.lists(waiter_specs, max_size=5), ops=st.lists(waiter_ops, max_size=15))
def test_waiter_records_exact_and_general_agree(specs, ops):
    fast_now, general_now = [0.0], [0.0]
    fast, fast_records = build(SignalWaiter, TimerWaiter, specs, lambda: fast_now[0])
    general, general_records = build(GeneralSignalWaiter, GeneralTimerWaiter, specs, lambda: general_now[0])
    for op in ops:
        got = apply_waiter_op(fast, fast_records, fast_now, op)
        expected = apply_waiter_op(general, general_records, general_now, op)
        assert got == expected, op
        assert (fast.signal_waiter_count(), fast.timer_count()) == (general.signal_waiter_count(),
                                                                     general.timer_count())
