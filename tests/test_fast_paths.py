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
from hypothesis import example, given, settings, strategies as st  # noqa: E402
from example_budget import examples  # noqa: E402

from halvik_runtime.core.runtime import costbook  # noqa: E402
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


@settings(max_examples=examples(300), deadline=None)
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


@settings(max_examples=examples(200), deadline=None)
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


# --- host operators and container helpers ---------------------------------------------------------
#
# The ledger compares, adds, subtracts, rounds and tests the truth of whatever its fields hold, and
# the classifier converts its memory reading with int(): exact floats, ints and strs take the
# frame's short paths, everything else the host's operators. The same operations on the same values
# held by plain subclasses (which override nothing, so the host's operators run and give the same
# answers) must agree with the short paths exactly; subclasses that override the operators must
# see every operator call a Python ledger would make, in the same order, and get their answers used.

import sys  # noqa: E402

from halvik_runtime.core.runtime.ruinsort import classify_failure  # noqa: E402


class PlainInt(int):
    pass


class PlainFloat(float):
    pass


class PlainStr(str):
    pass


def plain(value):
    """The same value held by a subclass that overrides nothing."""
    if type(value) is int:
        return PlainInt(value)
    if type(value) is float:
        return PlainFloat(value)
    if type(value) is str:
        return PlainStr(value)
    return value


def normal(value):
    """A value as the comparison sees it: its base type and its text (so -0.0 differs from 0.0)."""
    if isinstance(value, dict):
        return type(value).__name__, [(k, normal(v)) for k, v in value.items()]
    if isinstance(value, bool):
        return "bool", repr(value)
    for base in (int, float, str):
        if isinstance(value, base):  # the base's own repr: a subclass's operators are not called
            return base.__name__, base.__repr__(value)
    return type(value).__name__, repr(value)


def result_of(call):
    try:
        return "ok", normal(call())
    except (BudgetExceeded, TypeError, ValueError, OverflowError, AttributeError) as e:
        return type(e).__name__, str(e).replace("Plain", "")


field_values = st.one_of(
    st.integers(-3, 40),
    st.integers(2**30 - 3, 2**30 + 3),  # either side of the compact range
    st.integers(-(2**70), 2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-5.0, 50.0),
    st.sampled_from([0.0, -0.0, 0.1234565, 2.5e-7, 1e15, True, False]),
)
number_fields = [f for f in LEDGER_FIELDS if f != "tool_call_counts"]
ledger_ops = st.one_of(
    st.tuples(st.sampled_from(["remaining_usd", "remaining_tokens", "to_trace_data", "register_child_spawned",
                               "register_child_completed", "check_depth"])),
    st.tuples(st.sampled_from(["check_can_afford", "check_fanout", "check_depth", "check_concurrent"]),
              st.integers(-3, 40)),
    st.tuples(st.just("debit"), st.floats(-2.0, 30.0), st.integers(-3, 2**40), st.sampled_from([None, "", "x"])),
)


def run_op(ledger, op):
    if op[0] == "debit":
        return result_of(lambda: ledger.debit(cost_usd=op[1], tokens=op[2], tool_name=op[3]))
    return result_of(lambda: getattr(ledger, op[0])(*op[1:]))


@settings(max_examples=examples(400), deadline=None)
@given(values=st.dictionaries(st.sampled_from(number_fields), field_values), ops=st.lists(ledger_ops, max_size=8))
def test_host_operators_exact_and_plain_subclass_agree(values, ops):
    exact = BudgetLedger(**values)
    general = BudgetLedger(**{k: plain(v) for k, v in values.items()})
    for op in ops:
        assert run_op(exact, op) == run_op(general, op), op
        assert [normal(getattr(exact, f)) for f in LEDGER_FIELDS] == [
            normal(getattr(general, f)) for f in LEDGER_FIELDS], op


class Traced:
    """Mixin: every operator the ledger may apply is logged, then answered as the base type does,
    except that comparisons give a truth-tested object instead of a bool."""

    log = []

    def _note(self, name, other):
        Traced.log.append((name, normal(self), normal(other)))


def traced(base):
    raw = base.__int__ if base is int else base.__float__  # the exact value, without a traced call

    def op(name):
        method = getattr(base, name)

        def call(self, *other):
            self._note(name, other[0] if other else None)
            result = method(raw(self), *(raw(o) if isinstance(o, Traced) else o for o in other))
            return Truthy(result) if isinstance(result, bool) else result

        return call

    names = ["__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__add__", "__radd__", "__sub__",
             "__rsub__", "__bool__", "__round__", "__int__", "__float__", "__index__"]
    body = {name: op(name) for name in names if hasattr(base, name)}
    body["__hash__"] = base.__hash__
    return type("Traced" + base.__name__.capitalize(), (Traced, base), body)


class Truthy:
    """A comparison result that is not a bool: the ledger must take its truth through __bool__."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        Traced.log.append(("truth", self.value))
        return self.value


TracedInt, TracedFloat = traced(int), traced(float)


class PyLedgerModel:
    """The ledger's rules written with the host's operators, step for step in the ledger's order."""

    def __init__(self, **fields):
        self.__dict__.update(dict(cost_cap_usd=0.0, token_cap=0, max_spawn_depth=3, max_spawn_fanout=10,
                                  max_concurrent_spawns=20, spent_cost_usd=0.0, spent_tokens=0,
                                  current_depth=0, active_child_count=0, cumulative_child_count=0,
                                  tool_call_counts={}), **fields)

    def remaining_usd(self):
        if self.cost_cap_usd <= 0:
            return 0.0
        left = self.cost_cap_usd - self.spent_cost_usd
        return left if left > 0.0 else 0.0

    def remaining_tokens(self):
        if self.token_cap <= 0:
            return 0
        left = self.token_cap - self.spent_tokens
        left = left if left > 0 else 0
        return left if type(left) is int else int(left)

    def to_trace_data(self):
        return {"cost_cap_usd": self.cost_cap_usd, "token_cap": self.token_cap,
                "max_spawn_depth": self.max_spawn_depth, "max_spawn_fanout": self.max_spawn_fanout,
                "spent_cost_usd": round(self.spent_cost_usd, 6), "spent_tokens": self.spent_tokens,
                "current_depth": self.current_depth, "active_child_count": self.active_child_count,
                "cumulative_child_count": self.cumulative_child_count,
                "remaining_usd": round(self.remaining_usd(), 6), "remaining_tokens": self.remaining_tokens()}

    def register_child_spawned(self):
        self.active_child_count += 1
        self.cumulative_child_count += 1

    def register_child_completed(self):
        left = self.active_child_count - 1
        self.active_child_count = left if left > 0 else 0

    def _spawn_check(self, cap, would):
        return ("BudgetExceeded", float(cap), float(would)) if would > cap else None

    def check_fanout(self, count):
        cap = self.max_spawn_fanout
        return None if cap <= 0 else self._spawn_check(cap, count)

    def check_depth(self, additional=1):
        cap = self.max_spawn_depth
        return None if cap <= 0 else self._spawn_check(cap, self.current_depth + additional)

    def check_concurrent(self, additional):
        cap = self.max_concurrent_spawns
        return None if cap <= 0 else self._spawn_check(cap, self.active_child_count + additional)


def model_result(call):
    try:
        result = call()
    except (TypeError, ValueError, OverflowError) as e:
        return type(e).__name__
    if isinstance(result, tuple):
        return result
    return "ok", normal(result)


def ours_result(call):
    try:
        result = call()
    except BudgetExceeded as e:
        return "BudgetExceeded", e.cap_value, e.would_be
    except (TypeError, ValueError, OverflowError) as e:
        return type(e).__name__
    return "ok", normal(result)


traced_values = st.one_of(st.integers(-3, 12).map(TracedInt), st.floats(-3.0, 12.0).map(TracedFloat),
                          st.integers(-3, 12), st.floats(-3.0, 12.0))
model_ops = st.one_of(
    st.tuples(st.sampled_from(["remaining_usd", "remaining_tokens", "to_trace_data", "register_child_spawned",
                               "register_child_completed", "check_depth"])),
    st.tuples(st.sampled_from(["check_fanout", "check_depth", "check_concurrent"]), st.integers(-3, 12)),
)


@settings(max_examples=examples(300), deadline=None)
@given(values=st.dictionaries(st.sampled_from(number_fields), traced_values), ops=st.lists(model_ops, max_size=6))
def test_host_operators_call_overridden_operators_as_python_does(values, ops):
    ours = BudgetLedger(**values)
    model = PyLedgerModel(**values)
    for op in ops:
        Traced.log = []
        got = ours_result(lambda: getattr(ours, op[0])(*op[1:]))
        our_log, Traced.log = Traced.log, []
        expected = model_result(lambda: getattr(model, op[0])(*op[1:]))
        assert got == expected, op
        assert our_log == Traced.log, op


def foreign_result(call, result=ours_result):
    """The outcome of a call whose `self` may lack the ledger's fields: as `result` (`ours_result`
    or `model_result`), with the AttributeError a field read gives."""
    try:
        return result(call)
    except AttributeError as e:
        return "AttributeError", str(e)


def duck_state(duck):
    return {name: normal(value) for name, value in sorted(vars(duck).items())}


# The ledger's methods are plain functions of its class: `BudgetLedger.check_fanout(x, 5)` runs the
# body with `x` as self, and must do what the model's `def` does with it: read the same fields of
# any object (a duck-typed ledger in full, with traced values), fail on the same first missing one.
foreign_selves = st.sampled_from(["object", "int", "record", "duck"])


@settings(max_examples=examples(200), deadline=None)
@given(kind=foreign_selves, values=st.dictionaries(st.sampled_from(number_fields), traced_values),
       ops=st.lists(model_ops, max_size=6))
def test_methods_on_a_foreign_self_do_what_the_python_model_does(kind, values, ops):
    def make():
        return {"object": object, "int": lambda: 10**40, "record": lambda: SignalWaiter("p", "k", "s"),
                "duck": lambda: PyLedgerModel(**values)}[kind]()

    ours_self, model_self = make(), make()
    for op in ops:
        Traced.log = []
        got = foreign_result(lambda: getattr(BudgetLedger, op[0])(ours_self, *op[1:]))
        our_log, Traced.log = Traced.log, []
        expected = foreign_result(lambda: getattr(PyLedgerModel, op[0])(model_self, *op[1:]), model_result)
        assert got == expected, op
        assert our_log == Traced.log, op
        if kind == "duck":
            assert duck_state(ours_self) == duck_state(model_self), op


# check_can_afford decides `spent_cost_usd + cost_usd > cost_cap_usd` in place when both fields are
# exact floats (`host::sum_exceeds`), through the operators otherwise. Against the Python method it
# stands for: the same answer, the same operators called in the same order, and the same objects
# handed to BudgetExceeded (the cap as read, the sum as `+` gave it).
class OddSpent:
    """Not a number: its `+` runs code and gives an object of its own, whose `>` runs code too."""

    def __init__(self, value):
        self.value = value

    def __add__(self, other):
        Traced.log.append(("OddSpent.__add__", normal(other)))
        return OddSum(self.value + other)

    def __repr__(self):
        return f"OddSpent({self.value!r})"


class OddSum:
    def __init__(self, value):
        self.value = value

    def __gt__(self, other):
        Traced.log.append(("OddSum.__gt__", normal(other)))
        return Truthy(bool(self.value > other))

    def __float__(self):
        Traced.log.append(("OddSum.__float__",))
        return float(self.value)

    def __repr__(self):
        return f"OddSum({self.value!r})"


def py_check_can_afford(ledger, cost_usd):
    cap = ledger.cost_cap_usd
    if cap <= 0:
        return
    total = ledger.spent_cost_usd + cost_usd
    if total > cap:
        raise costbook.BudgetExceeded(
            f"child of ${cost_usd:.4f} wouldn't fit: remaining ${ledger.remaining_usd():.4f}",
            cap_name="cost_cap_usd", cap_value=cap, would_be=total)


class ExceededSeen(Exception):
    """Stands in for BudgetExceeded: keeps what the breach handed it, as it was handed."""

    def __init__(self, message, *, cap_name, cap_value, would_be):
        super().__init__(message)
        self.seen = (message, cap_name, type(cap_value).__name__, normal(cap_value), type(would_be).__name__,
                     normal(would_be))


def afford_outcome(call):
    try:
        return "ok", call()
    except ExceededSeen as e:
        return "breach", e.seen
    except BudgetExceeded as e:
        return "BudgetExceeded", str(e), e.cap_value, e.would_be
    except (TypeError, ValueError, OverflowError) as e:
        return type(e).__name__, str(e)


afford_numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-2.0, 12.0),
    st.integers(-3, 12),
    st.integers(-(2**70), 2**70),
    st.sampled_from([True, False, 0.0, -0.0, 0.1, 0.2, 0.3, 0.30000000000000004, 2**1100, -(2**1100)]),
)
afford_values = st.one_of(
    afford_numbers,
    st.floats(-2.0, 12.0).map(PlainFloat),
    st.floats(-2.0, 12.0).map(TracedFloat),
    st.integers(-3, 12).map(TracedInt),
)


@settings(max_examples=examples(400), deadline=None)
@given(cap=afford_values, spent=st.one_of(afford_values, st.floats(-2.0, 12.0).map(OddSpent)),
       cost=st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.floats(-2.0, 12.0), st.integers(-3, 12)),
       raising=st.sampled_from([BudgetExceeded, ExceededSeen]))
@example(cap=0.3, spent=0.1, cost=0.2, raising=ExceededSeen)  # 0.1 + 0.2 is just over 0.3
@example(cap=0.30000000000000004, spent=0.1, cost=0.2, raising=ExceededSeen)  # exactly at the cap
@example(cap=float("nan"), spent=0.5, cost=1.0, raising=ExceededSeen)
@example(cap=5.0, spent=float("inf"), cost=float("-inf"), raising=ExceededSeen)
@example(cap=5.0, spent=2**1100, cost=1.0, raising=ExceededSeen)
@example(cap=PlainFloat(5.0), spent=4.5, cost=1.0, raising=BudgetExceeded)
def test_afford_sum_against_the_cap_agrees_with_python(cap, spent, cost, raising):
    ledger = BudgetLedger(cost_cap_usd=cap, spent_cost_usd=spent)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(costbook, "BudgetExceeded", raising)  # looked up at each breach, as `raise` does
        Traced.log = []
        got = afford_outcome(lambda: ledger.check_can_afford(cost))
        our_log, Traced.log = Traced.log, []
        expected = afford_outcome(lambda: py_check_can_afford(ledger, float(cost)))
    assert got == expected or (got[0] == "BudgetExceeded" and repr(got) == repr(expected))  # NaN != NaN
    assert our_log == Traced.log
    assert ledger.cost_cap_usd is cap and ledger.spent_cost_usd is spent  # a check changes nothing


def test_trace_snapshot_is_a_plain_dict_of_its_own():
    spent, cap, listed = 0.1234565, 2**80, [1]
    ledger = BudgetLedger(cost_cap_usd=5.0, token_cap=cap, max_spawn_depth=listed)
    first, second = ledger.to_trace_data(), ledger.to_trace_data()
    assert type(first) is dict and first == second and first is not second
    assert list(first) == ["cost_cap_usd", "token_cap", "max_spawn_depth", "max_spawn_fanout", "spent_cost_usd",
                           "spent_tokens", "current_depth", "active_child_count", "cumulative_child_count",
                           "remaining_usd", "remaining_tokens"]
    assert first["token_cap"] is cap and first["max_spawn_depth"] is listed  # the stored objects themselves
    ledger.spent_cost_usd = spent
    assert ledger.to_trace_data()["spent_cost_usd"] == round(spent, 6)
    # A dict like any other: it grows, shrinks and is collected with what it holds.
    first["extra"] = 1
    del first["cost_cap_usd"], first["token_cap"]
    assert "extra" in first and "token_cap" not in first and second["token_cap"] is cap
    assert len(first) == 10 and dict(first) == first
    assert gc.is_tracked(second)
    listed.append(second)  # a cycle through the snapshot
    probe = weakref.ref(ledger)
    del ledger, first, second, listed
    gc.collect()
    assert probe() is None


class LoggingCounts(dict):
    log = []

    def get(self, key, default=None):
        LoggingCounts.log.append(("get", key, default))
        return 40


def test_tool_counts_of_a_dict_subclass_go_through_its_get():
    ledger = BudgetLedger(tool_call_counts=LoggingCounts())
    LoggingCounts.log = []
    ledger.debit(tool_name="search")
    assert LoggingCounts.log == [("get", "search", 0)]
    assert dict(ledger.tool_call_counts) == {"search": 41}


def py_classify(envelope):
    if not envelope:
        return "unknown"
    if envelope.get("last_event", "").startswith("signal_"):
        return "terminated_by_signal"
    try:
        if int(envelope.get("memory_rss_mb", 0)) > 0:
            return "suspected_oom"
    except (ValueError, TypeError):
        pass
    return "abnormal_exit"


class IntoInt(str):
    """A str that says what int() makes of it."""

    def __int__(self):
        return -7


class Prefixed(str):
    def startswith(self, prefix, *args):
        return Truthy(True)


readings = st.one_of(
    st.text(alphabet="0123456789+-_ .e\t\n\x1c\u0663\u0ce6x", max_size=22),
    st.integers(0, 30).map(lambda n: "1" * n),
    st.sampled_from(["9" * 18, "9" * 19, "-" + "9" * 18, "0" * 30, "+0", "-0", "٣", "1" * 5000, "00012"]),
    st.integers(-(2**70), 2**70), st.floats(allow_nan=True), st.booleans(), st.none(),
)


def classified(envelope):
    try:
        return "ok", classify_failure(envelope)
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return type(e).__name__, str(e)


def py_classified(envelope):
    try:
        return "ok", py_classify(envelope)
    except Exception as e:  # noqa: BLE001
        return type(e).__name__, str(e)


@settings(max_examples=examples(500), deadline=None)
@given(reading=readings, wrap=st.sampled_from([None, PlainStr, IntoInt]),
       event=st.sampled_from(["step_started", "signal_SIGTERM", "signal", "", "sig\u0101al_", None]),
       event_wrap=st.sampled_from([None, PlainStr, Prefixed]))
def test_classifier_int_and_prefix_agree_with_python(reading, wrap, event, event_wrap):
    if wrap is not None and isinstance(reading, str):
        reading = wrap(reading)
    if event_wrap is not None and isinstance(event, str):
        event = event_wrap(event)
    envelope = {"last_event": event, "memory_rss_mb": reading}
    Traced.log = []
    got = classified(envelope)
    our_log, Traced.log = Traced.log, []
    assert got == py_classified(envelope)
    assert our_log == Traced.log


# Values of every storage width (1, 2 and 4 bytes a character), with and without the prefix, the
# prefix cut short, and the prefix's letters widened or moved.
events_of_any_width = st.one_of(
    st.text(alphabet="signal_SIGTERM\xe9\u0101\U0001d564", max_size=12),
    st.tuples(st.sampled_from(["signal_", "signal", "sig", "", "signal_\xe9", "\xe9signal_", "s\u0101gnal_",
                               "signal\U0001d564", "signal_\U0001d564"]),
              st.text(alphabet="_aS\xe9\u0101\U0001d564", max_size=4)).map("".join),
)


@settings(max_examples=examples(500), deadline=None)
@given(event=events_of_any_width, wrap=st.sampled_from([None, PlainStr]))
def test_classifier_prefix_test_agrees_with_startswith_at_every_width(event, wrap):
    # An exact str is answered in place; the same text as a subclass calls its startswith.
    envelope = {"last_event": event if wrap is None else wrap(event), "memory_rss_mb": 0}
    assert classified(envelope) == py_classified(envelope)
    assert (classified(envelope)[1] == "terminated_by_signal") is event.startswith("signal_")


def spelled(text, how):
    """`text` as the very interned object, as an equal str made at run time (hash not computed yet),
    or as one whose hash is computed."""
    if how == "interned":
        return sys.intern(text)
    made = "".join(list(text)) if len(text) > 1 else text + ""
    if how == "hashed":
        hash(made)
    return made


class Holder:
    pass


@settings(max_examples=examples(300), deadline=None)
@given(fillers=st.one_of(st.integers(0, 12), st.integers(100, 400)), removed=st.integers(0, 400),
       how=st.sampled_from(["interned", "made", "hashed"]), layout=st.sampled_from(["plain", "split", "general"]),
       event=st.sampled_from(["step_started", "signal_SIGKILL", None, "absent"]),
       reading=st.sampled_from([0, 5, "12", "x", "absent"]))
def test_dict_look_ups_of_str_keys_agree_with_python(fillers, removed, how, layout, event, reading):
    # Fillers of every size change the table's width and make keys share slots; the two keys are
    # spelled in every way a caller may.
    envelope = {f"filler{i}": i for i in range(fillers)}
    if event != "absent":
        envelope[spelled("last_event", how)] = event
    if reading != "absent":
        envelope[spelled("memory_rss_mb", how)] = reading
    # Removed after the keys went in: a filler that held a key's first slot leaves a deleted entry
    # on the key's probing path.
    for i in range(min(removed, fillers)):
        if i % 4:
            del envelope[f"filler{i}"]
    if layout == "general":
        envelope[1] = "a key that is not a str"
    elif layout == "split":
        holder = Holder()
        for key, value in envelope.items():
            setattr(holder, key, value)
        envelope = vars(holder)
    assert type(envelope) is dict
    assert classified(envelope) == py_classified(envelope)


# --- registry scans with code running in the middle ----------------------------------------------
#
# The scans walk the registry's list as a for statement does and build the lists they return aside.
# Three registries go through the same operations: one holding exact records (the records' fast
# paths), one holding records of a plain subclass (the general attribute and method paths), and the
# scans written out in Python over the same subclass records (the host's own list walk and appends).
# Payload keys, due times and finalisers run code in the middle of a scan that changes the list
# being scanned, the payload or the predicate, or replaces the list attribute.

import traceback  # noqa: E402

from reference_registry import ReferenceScans, reference_matches  # noqa: E402


class Scene:
    """What the code in the middle of a scan acts on: the registry being scanned, and its side's
    record classes (each meddling object acts once, on the registry of the side that runs)."""

    registry = None
    signal_cls = SignalWaiter
    timer_cls = TimerWaiter
    payload = None
    made = 0


def meddle(action):
    registry = Scene.registry
    if action == "append_waiter":
        Scene.made += 1
        registry._signal_waiters.append(Scene.signal_cls(f"late{Scene.made}", "k", "a", {}))
    elif action == "append_timer":
        Scene.made += 1
        registry._timers.append(Scene.timer_cls(f"late{Scene.made}", "t", 0.5))
    elif action == "drop_first":
        for store in (registry._signal_waiters, registry._timers):
            if store:
                del store[0]
    elif action == "clear":
        registry._signal_waiters.clear()
        registry._timers.clear()
    elif action == "replace":
        registry._signal_waiters = list(registry._signal_waiters[:1])
        registry._timers = list(registry._timers[:1])
    elif action == "payload" and Scene.payload is not None:
        Scene.payload["y"] = 9
        Scene.payload.pop("x", None)


class ActsWhenCompared(str):
    """A str equal to the text it spells, whose first comparison first runs its action through the
    class's `act`."""

    act = None

    def __new__(cls, text, action):
        made = super().__new__(cls, text)
        made.action = action
        return made

    __hash__ = str.__hash__

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            type(self).act(action)
        return str.__eq__(self, other)


class MeddlingKey(ActsWhenCompared):
    """A predicate key whose comparison first runs `meddle` once."""

    act = staticmethod(meddle)


class MeddlingDue(float):
    """A due time whose `<=` first runs `meddle` once."""

    def __new__(cls, value, action):
        due = super().__new__(cls, value)
        due.action = action
        return due

    def __le__(self, other):
        action, self.action = self.action, None
        if action:
            meddle(action)
        return float(self) <= other


class Finaliser:
    """Runs `meddle` when the last reference to it goes (held in a record's predicate)."""

    def __init__(self, action):
        self.action = action

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__

    def __del__(self):
        if Scene.registry is not None:
            meddle(self.action)


def meddling_names(base):
    """A record class whose `parent_run_id`, read during a scan, first runs `meddle` once."""

    def read(self):
        if Scene.registry is not None:
            action, self.__dict__["action"] = self.__dict__.get("action"), None
            if action:
                meddle(action)
        return self.__dict__["_parent_run_id"]

    def write(self, value):
        self.__dict__["_parent_run_id"] = value

    return type("Meddling" + base.__name__, (base,), {"parent_run_id": property(read, write)})


MeddlingSignalWaiter, MeddlingTimerWaiter = meddling_names(SignalWaiter), meddling_names(TimerWaiter)

actions = st.sampled_from(["append_waiter", "append_timer", "drop_first", "clear", "replace", "payload", None])
scan_specs = st.tuples(
    st.sampled_from(["a", "b"]),
    st.dictionaries(st.sampled_from(["x", "y"]), st.integers(0, 2), max_size=2),
    st.one_of(st.none(), actions),  # a meddling key in the predicate
    st.floats(0.0, 10.0, allow_nan=False),
    st.one_of(st.none(), actions),  # a meddling due time
    st.one_of(st.none(), actions),  # a finaliser in the predicate
    st.one_of(st.none(), actions),  # a run id whose read meddles (the signal waiter's and the timer's)
)
scan_ops = st.one_of(
    st.tuples(st.just("resolve"), st.sampled_from(["a", "b"]),
              st.dictionaries(st.sampled_from(["x", "y"]), st.integers(0, 2))),
    st.tuples(st.just("sweep"), st.floats(0.0, 10.0, allow_nan=False)),
    st.tuples(st.just("forget_finalisers")),
)


def build_scene(registry_cls, signal_cls, timer_cls, specs, clock):
    registry = registry_cls(clock=clock)
    for i, (name, match, key_action, due, due_action, del_action, name_action) in enumerate(specs):
        predicate = dict(match)
        if key_action is not None:
            predicate[MeddlingKey("x", key_action)] = predicate.pop("x", 1)
        if del_action is not None:
            predicate["z"] = Finaliser(del_action)
        if name_action is not None:
            signal, timer = MeddlingSignalWaiter(f"run{i}", "k", name, predicate), MeddlingTimerWaiter(
                f"run{i}", "t", due)
            signal.action = timer.action = name_action
        else:
            signal, timer = signal_cls(f"run{i}", "k", name, predicate), timer_cls(f"run{i}", "t", due)
        if due_action is not None:
            timer.resume_at_unix = MeddlingDue(due, due_action)
        drive(registry.register_signal_waiter(signal))
        drive(registry.register_timer(timer))
    return registry


def scene_op(registry, signal_cls, timer_cls, now, op):
    Scene.registry, Scene.signal_cls, Scene.timer_cls = registry, signal_cls, timer_cls
    try:
        if op[0] == "resolve":
            Scene.payload = dict(op[2])
            return drive(registry.resolve_signal(signal_name=op[1], payload=Scene.payload))
        if op[0] == "sweep":
            now[0] = op[1]
            return drive(registry.sweep_expired_timers())
        # Every predicate lets go of its finaliser, which runs its code outside any scan.
        for w in list(registry._signal_waiters):
            if isinstance(w.match, dict):
                w.match.pop("z", None)
        return "forgotten"
    finally:
        Scene.registry = Scene.payload = None


def scene_state(registry):
    return ([w.parent_run_id for w in registry._signal_waiters], [w.parent_run_id for w in registry._timers],
            registry.signal_waiter_count(), registry.timer_count())


@settings(max_examples=examples(200), deadline=None)
@given(specs=st.lists(scan_specs, max_size=6), ops=st.lists(scan_ops, max_size=8))
# A matched waiter's name read changes the payload: the record's copy is made after both names.
@example(specs=[("a", {}, None, 1.0, None, None, "payload")], ops=[("resolve", "a", {"x": 1})])
def test_registry_scans_with_code_in_the_middle_agree(specs, ops):
    sides = []
    for registry_cls, signal_cls, timer_cls in [(InMemoryWaiterRegistry, SignalWaiter, TimerWaiter),
                                               (InMemoryWaiterRegistry, GeneralSignalWaiter, GeneralTimerWaiter),
                                               (ReferenceScans, GeneralSignalWaiter, GeneralTimerWaiter)]:
        now = [0.0]
        Scene.made = 0
        registry = build_scene(registry_cls, signal_cls, timer_cls, specs, lambda now=now: now[0])
        sides.append((registry, signal_cls, timer_cls, now))
    for op in ops:
        results = []
        for registry, signal_cls, timer_cls, now in sides:
            Scene.made = 0
            results.append((scene_op(registry, signal_cls, timer_cls, now, op), scene_state(registry)))
        assert results[0] == results[1] == results[2], op
    del sides
    gc.collect()


@pytest.mark.parametrize("waiter_cls", [SignalWaiter, GeneralSignalWaiter])
def test_matches_run_at_once_adds_the_same_traceback_entry(waiter_cls):
    registry = InMemoryWaiterRegistry(clock=lambda: 0.0)
    drive(registry.register_signal_waiter(waiter_cls("run", "k", "a", None)))
    try:
        registry.resolve_signal(signal_name="a", payload={}).send(None)
    except AttributeError as e:
        names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
    assert names[-2:] == ["halvik_runtime.core.runtime.waiters.InMemoryWaiterRegistry.resolve_signal",
                          "halvik_runtime.core.runtime.waiters.SignalWaiter.matches"]
    assert registry.signal_waiter_count() == 1



# --- the sweep that moves the timers that stay --------------------------------------------------
#
# A sweep in which no step can run code (exact timers holding exact float due times, an exact float
# clock reading), over a list that only the registry holds, moves the timers that stay to the new
# list instead of copying them, and leaves the due ones in the old list, released with it. It must
# agree with the copying sweep of a registry subclass (and with the plain loop): the same results
# and lists, a list held from outside keeping every timer, and the due timers let go of in the same
# order, when the registry already holds its new list.


class GeneralRegistry(InMemoryWaiterRegistry):
    pass


class Farewell:
    """Carried by a timer: notes what the registry of the running side holds when it is let go of."""

    registry = None
    seen = []

    def __init__(self, name):
        self.name = name

    def __del__(self):
        if Farewell.registry is None:  # let go of after the test
            return
        timers = Farewell.registry._timers
        Farewell.seen.append((self.name, [w.parent_run_id for w in timers], len(timers)))


class Verdict:
    """A comparison's answer that is no bool: its truth is `truth`, or raises."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        if self.truth is None:
            raise ValueError("no verdict")
        return self.truth


class OddTime:
    """A due time or clock reading of no number type: `<=` and `>=` answer for `value` as a Verdict,
    as NotImplemented, or raise."""

    def __init__(self, value, how):
        self.value, self.how = value, how

    def _answer(self, verdict):
        if self.how == "raise":
            raise RuntimeError("odd time")
        if self.how == "refuse":
            return NotImplemented
        return Verdict(None if self.how == "no verdict" else verdict)

    def __le__(self, other):
        return self._answer(self.value <= getattr(other, "value", other))

    def __ge__(self, other):
        return self._answer(self.value >= getattr(other, "value", other))


class PlainTime(float):
    pass


# Due times and clock readings: exact floats of every kind (equal ones, both zeros, infinities, NaN),
# and the same values as ints, bools, float subclasses, past a double's integers, and of no number
# type at all. Only exact floats on both sides are compared in place.
FLOAT_TIMES = [0.0, -0.0, 1.0, 2.5, 5.0, 2.0**54, float("inf"), float("-inf"), float("nan")]
times = st.one_of(
    st.floats(0.0, 10.0),
    st.sampled_from(FLOAT_TIMES),
    st.sampled_from(FLOAT_TIMES).map(PlainTime),
    st.sampled_from([0, 1, 5, 10, True, False, 2**70, -2**70, 2**54 - 1, 2**1100]),  # (2**54 - 1 rounds up)
    st.tuples(st.sampled_from([0.0, 2.5, 5.0, float("nan")]),
              st.sampled_from(["verdict", "no verdict", "refuse", "raise"])).map(lambda t: OddTime(*t)),
)

sweep_ops = st.one_of(
    st.tuples(st.just("sweep"), times),
    st.tuples(st.just("register"), times, st.booleans()),
    st.tuples(st.just("hold")),
    st.tuples(st.just("release")),
    st.tuples(st.just("materialise")),
)


@settings(max_examples=examples(200), deadline=None)
@given(dues=st.lists(st.tuples(times, st.booleans()), max_size=6), ops=st.lists(sweep_ops, max_size=10))
@example(dues=[(0.0, False), (-0.0, False), (float("nan"), False), (2.5, False)], ops=[("sweep", -0.0)])
@example(dues=[(2**54 - 1, False), (2.0**54, False)], ops=[("sweep", 2**54 - 1), ("sweep", 2.0**54)])
def test_sweep_due_times_of_every_kind_agree_with_the_python_loop(dues, ops):
    def register(registry, i, due, farewell):
        timer = TimerWaiter(f"run{i}", "t", due)
        if farewell:
            timer.farewell = Farewell(f"run{i}")
        drive(registry.register_timer(timer))

    outcomes = []
    for registry_cls in (InMemoryWaiterRegistry, GeneralRegistry, ReferenceScans):
        now = [0.0]
        registry = registry_cls(clock=lambda: now[0])
        Farewell.registry, Farewell.seen = registry, []
        for i, (due, farewell) in enumerate(dues):
            register(registry, i, due, farewell)
        held, steps = None, []
        for step, op in enumerate(ops):
            if op[0] == "sweep":
                now[0] = op[1]
                steps.append(drive(registry.sweep_expired_timers()))
            elif op[0] == "register":
                register(registry, 100 + step, op[1], op[2])
            elif op[0] == "hold":
                held = registry._timers
            elif op[0] == "release":
                held = None
            else:
                vars(registry)
            steps.append(([w.parent_run_id for w in registry._timers], registry.timer_count(),
                          held is not None and [w.parent_run_id for w in held], list(Farewell.seen)))
        outcomes.append(steps)
        del held, registry
        gc.collect()
    Farewell.registry = None
    assert outcomes[0] == outcomes[1]
    # The plain loop's variable holds the last timer it visited until the sweep returns, so its due
    # timers may go in another order (in the same step).
    unordered = [[(*step[:3], sorted(step[3])) if len(step) == 4 else step for step in steps] for steps in outcomes]
    assert unordered[1] == unordered[2]


def test_sweep_hands_back_a_new_list_and_leaves_a_held_one_whole():
    registry = InMemoryWaiterRegistry(clock=lambda: 5.0)
    for i, due in enumerate([1.0, 9.0, 2.0, 8.0]):
        drive(registry.register_timer(TimerWaiter(f"run{i}", "t", due)))
    held = registry._timers
    assert drive(registry.sweep_expired_timers()) == ("ok", [("run0", "t"), ("run2", "t")])
    assert registry._timers is not held and [w.parent_run_id for w in held] == ["run0", "run1", "run2", "run3"]
    del held
    # Nobody holds the list now: the timers that stay move, and the new list is a list like any other.
    assert drive(registry.sweep_expired_timers()) == ("ok", [])
    registry._timers.append(TimerWaiter("run4", "t", 0.0))
    assert [w.parent_run_id for w in registry._timers] == ["run1", "run3", "run4"]
    assert drive(registry.sweep_expired_timers()) == ("ok", [("run4", "t")])
    assert [w.parent_run_id for w in registry._timers] == ["run1", "run3"]


# --- the dispatcher's loop with code in the middle -------------------------------------------------
#
# The in-memory dispatcher against the loop written out in Python: specs whose `to_dict` (read for
# every result), runners, and return policies whose comparisons run code that changes the
# dispatcher (its runner, its pending results) or fails, in the middle of the loop.

import asyncio  # noqa: E402

from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher  # noqa: E402
from reference_dispatcher import ReferenceDispatcher  # noqa: E402


class Stage:
    dispatcher = None


def stage_action(action):
    dispatcher = Stage.dispatcher
    if action == "swap_runner":
        dispatcher._child_runner = failing_runner
    elif action == "drop_runner":
        del dispatcher._child_runner
    elif action == "clear_pending":
        dispatcher._pending.clear()
    elif action == "replace_pending":
        dispatcher._pending = {"p": {"old": {}}}
    elif action == "raise":
        raise ValueError("meddled")


async def plain_runner(spec):
    return {"output": {"agent": spec.agent}}


async def failing_runner(spec):
    raise KeyError(spec.agent)


class StagedSpec:
    """A spec whose `to_dict` runs its action once."""

    def __init__(self, agent, action):
        self.agent, self.action = agent, action

    def to_dict(self):
        action, self.action = self.action, None
        if action:
            stage_action(action)
        return {"agent": self.agent}


class StagedPolicy(ActsWhenCompared):
    """A return policy whose comparisons run its action once."""

    act = staticmethod(stage_action)


stage_actions = st.sampled_from(["swap_runner", "drop_runner", "clear_pending", "replace_pending", "raise", None])
staged_calls = st.tuples(
    st.lists(st.tuples(st.sampled_from(["a", "b"]), stage_actions), max_size=4),
    st.sampled_from(["all", "any", "first_success"]),
    stage_actions,
    st.sampled_from(["p", "q"]),
)


def staged_outcome(dispatcher, call):
    specs, policy, policy_action, parent = call
    Stage.dispatcher = dispatcher
    try:
        ids = asyncio.run(dispatcher.enqueue_children(
            parent_run_id=parent, parent_resume_key="k", specs=tuple(StagedSpec(a, x) for a, x in specs),
            return_when=StagedPolicy(policy, policy_action), timeout_seconds=1.0))
    except (ValueError, AttributeError) as e:
        ids = (type(e).__name__, str(e))
    finally:
        Stage.dispatcher = None
    runner = getattr(dispatcher, "_child_runner", None)
    outcome = repr((ids, dispatcher._pending, getattr(runner, "__name__", None)))
    return outcome.replace("ReferenceDispatcher", "InMemorySpawnDispatcher")  # (in error texts)


@settings(max_examples=examples(150), deadline=None)
@given(calls=st.lists(staged_calls, max_size=4))
def test_dispatcher_loop_with_code_in_the_middle_agrees_with_the_python_loop(calls):
    ours = InMemorySpawnDispatcher(child_runner=plain_runner)
    reference = ReferenceDispatcher(child_runner=plain_runner)
    for call in calls:
        assert staged_outcome(ours, call) == staged_outcome(reference, call), call
        for dispatcher in (ours, reference):
            if not hasattr(dispatcher, "_child_runner"):
                dispatcher._child_runner = plain_runner


# --- child run ids, laid out at once -------------------------------------------------------------

from halvik_runtime.core.runtime.exceptions import ChildSpec  # noqa: E402
from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher  # noqa: E402

# Texts of every storage width, each part alone wider or narrower than the others.
id_parts = st.text(alphabet="r7-k\xe9\u0101\U0001d564", max_size=6)


@settings(max_examples=examples(300), deadline=None)
@given(run_id=id_parts, key=id_parts, n=st.sampled_from([0, 1, 3, 11, 101]))
def test_child_ids_are_the_texts_python_joins(run_id, key, n):
    d = InMemorySpawnDispatcher()
    status, ids = drive(d.enqueue_children(parent_run_id=run_id, parent_resume_key=key,
                                           specs=(ChildSpec("a"),) * n, return_when="all", timeout_seconds=1.0))
    assert status == "ok"
    expected = [f"inmem-{run_id}-{key}-{i}" for i in range(n)]
    # str equality and hashing compare storage widths first: an id laid out wider or narrower
    # than the host would lay it out differs from the joined text here.
    assert ids == expected
    assert [hash(i) for i in ids] == [hash(e) for e in expected]
    assert {i: None for i in ids}.keys() == {e: None for e in expected}.keys()


# --- a ChildResult made as dict's own call makes it ------------------------------------------------

import asyncio  # noqa: E402

from halvik_runtime.core.runtime import spawn  # noqa: E402


class GeneralMeta(type):
    """Adds nothing: a class of this metaclass is called the general way."""


class ChildResultBesideDict(dict, metaclass=GeneralMeta):
    """Constructs exactly as ChildResult does, but through the class call."""


class ChildResultSubclass(spawn.ChildResult):
    """Adds nothing: dict's own call, made through the prepared table."""


async def failing_runner(spec):
    raise ValueError(f"no {spec.agent}")


async def none_runner(spec):
    return None


def shapes(dispatcher):
    results = drive(dispatcher.collect_results(parent_run_id="r", resume_key="k"))[1]
    return [(type(r).__name__, list(r.items()), gc.is_tracked(r)) for r in results.values()]


@pytest.mark.parametrize("runner", [None, failing_runner, none_runner])
@pytest.mark.parametrize("cls", [ChildResultBesideDict, ChildResultSubclass])
def test_child_results_from_the_table_and_from_the_class_call_agree(monkeypatch, runner, cls):
    specs = (ChildSpec("a"), ChildSpec("b", {"x": [1]}))

    def made_with(result_cls):
        monkeypatch.setattr(spawn, "ChildResult", result_cls)
        d = InMemorySpawnDispatcher(child_runner=runner)
        assert drive(d.enqueue_children(parent_run_id="r", parent_resume_key="k", specs=specs, return_when="all",
                                        timeout_seconds=1.0))[0] == "ok"
        noop = asyncio.run(spawn._default_noop_child_runner(specs[1]))
        return [(name.replace(result_cls.__name__, "C"), items, tracked) for name, items, tracked in shapes(d)] + [
            (type(noop).__name__.replace(result_cls.__name__, "C"), list(noop.items()))]

    assert made_with(spawn.ChildResult) == made_with(cls) != []


# --- a duration's numbers: the decimal text read in place or by the host's float() ---------------
#
# The characters of each number are read in place when they are a short run of ASCII digits with at
# most one point, and otherwise handed to float() as a str. The two must not be told apart: numbers
# of every script's digits, of points anywhere, longer than the inline room, with spaces inside,
# against the loop that builds `num_buf` and calls float() on it.

from halvik_runtime.core.runtime.waiters import parse_duration  # noqa: E402
from reference_duration import parse_duration as reference_parse_duration  # noqa: E402


def duration_outcome(parse, value):
    try:
        result = parse(value)
    except ValueError as e:
        return "ValueError", str(e)
    return "ok", type(result), result.hex()


# ASCII digits and points, digits of other scripts (Arabic-Indic, fullwidth, Devanagari), a digit
# that is no decimal digit (superscript two), a space inside a number, and the units.
number_chars = st.sampled_from("0123456789...\u0663\uff17\u0967\u00b2 ")
numbers = st.one_of(
    st.text(number_chars, min_size=1, max_size=8),
    st.text(st.sampled_from("0123456789"), min_size=15, max_size=80),  # past 15 digits, past the room
    st.builds("{}.{}".format, st.integers(0, 10**30), st.integers(0, 10**70)),
)


@settings(max_examples=400)
@given(parts=st.lists(st.tuples(numbers, st.sampled_from(["s", "m", "h", "d", "", " "])), min_size=1, max_size=4))
@example(parts=[("1" * 63, "s")])
@example(parts=[("1" * 64, "s"), ("0.1", "m")])
@example(parts=[("9" * 400, "")])
@example(parts=[(" ", " ")])  # nothing but spaces: "empty duration string"
def test_duration_numbers_read_in_place_agree_with_float(parts):
    text = "".join(number + unit for number, unit in parts)
    assert duration_outcome(parse_duration, text) == duration_outcome(reference_parse_duration, text)


# --- a predicate's items: an exact dict walked in place, anything else through items() -----------
#
# `matches` walks an exact dict's items in place with the items iterator's own checks; a dict
# subclass has its items() called. Both must answer as `for k, v in match.items()` does, also when
# the comparison of a value adds, removes or swaps keys of the predicate mid-walk.

class PlainMatch(dict):
    """Adds nothing but takes the general path (its items() is called)."""


class Changing:
    """A predicate value whose comparison with the payload's changes the predicate first."""

    def __init__(self, how):
        self.how, self.match = how, None

    def __eq__(self, other):
        how, self.how = self.how, None
        if how == "add":
            self.match["added"] = 1
        elif how == "remove":
            self.match.pop("a", None)
        elif how == "swap":  # same size, another key
            self.match.pop("a", None)
            self.match["swapped"] = 1
        return True  # equal: the walk goes on to its next step

    __ne__ = lambda self, other: not self.__eq__(other)  # noqa: E731
    __hash__ = object.__hash__


def match_outcome(call):
    try:
        return "ok", call()
    except RuntimeError as e:
        return "RuntimeError", str(e)


payload_values = st.one_of(st.none(), st.integers(-2, 2), st.floats(allow_nan=True), st.text(max_size=2))


@given(match=st.dictionaries(st.sampled_from("abcd"), payload_values, max_size=4),
       payload=st.dictionaries(st.sampled_from("abcde"), payload_values, max_size=5),
       how=st.sampled_from([None, "add", "remove", "swap"]))
def test_predicate_items_walked_in_place_agree_with_the_items_loop(match, payload, how):
    outcomes = []
    for cls in (dict, PlainMatch, None):
        m = dict(match)
        if how:
            m["b"] = Changing(how)
        m = PlainMatch(m) if cls is PlainMatch else m
        if how:
            m["b"].match = m
        waiter = SignalWaiter("run", "k", "sig", m)
        outcomes.append(match_outcome(
            (lambda: reference_matches(m, payload)) if cls is None else (lambda: waiter.matches("sig", payload))))
    assert outcomes[0] == outcomes[1] == outcomes[2]


# --- await at once ---------------------------------------------------------------------------------
#
# The dispatcher awaits its default runner (a coroutine function of the frame whose body never
# suspends) by running the body at once, with no coroutine object. The same runner behind a partial
# or a plain function (a coroutine object of the frame, then awaited), the Python loop awaiting it,
# and the Python loop awaiting an `async def` written as the default runner must all give the same
# ids, results, errors (their causes and contexts too), calls of the spec and the policy, and state.

import functools  # noqa: E402

from halvik_runtime.core.runtime.exceptions import ReturnWhen  # noqa: E402


class Halt(BaseException):
    pass


class Beat:
    """What the specs and policies of the running side were asked, in order."""

    log = []


def take_step(step, name):
    if step == "value":
        raise ValueError(f"bad {name}")
    if step == "stop":
        raise StopIteration(name)
    if step == "interrupt":
        raise KeyboardInterrupt(name)
    if step == "halt":
        raise Halt(name)


class AgentlessSpec:
    """A spec whose `to_dict` calls follow a script (each call takes the next step; past the script
    it answers), and which has no `agent` at all."""

    def __init__(self, name, steps, agent_step):
        self.name, self.steps, self.agent_step, self.calls = name, list(steps), agent_step, 0

    def to_dict(self):
        self.calls += 1
        step = self.steps.pop(0) if self.steps else "ok"
        Beat.log.append(("to_dict", self.name, step))
        take_step(step, self.name)
        return {"agent": self.name, "call": self.calls}


class ScriptedSpec(AgentlessSpec):
    @property
    def agent(self):
        Beat.log.append(("agent", self.name, self.agent_step))
        take_step(self.agent_step, self.name)
        return self.name


class Policy:
    """A return policy of no str type, whose equality notes the comparison and answers as its text
    would, as a non-bool value, or by raising."""

    def __init__(self, text, how):
        self.text, self.how = text, how

    def __eq__(self, other):
        Beat.log.append(("eq", self.text, other))
        if self.how == "raise" and other == self.text:
            raise ValueError("no policy")
        equal = self.text == other
        return ("yes" if equal else "") if self.how == "text" else equal

    __hash__ = object.__hash__


async def python_noop_runner(spec):
    return spawn.ChildResult(child_run_id="", spec=spec.to_dict(), output={"_noop": True, "agent": spec.agent},
                             error=None, cost_usd=0.0, tokens=0, duration_ms=0.0)


def noop_behind_a_function(spec):
    return spawn._default_noop_child_runner(spec)


AWAIT_SIDES = {
    "at once": lambda: InMemorySpawnDispatcher(),
    "at once, named": lambda: InMemorySpawnDispatcher(child_runner=spawn._default_noop_child_runner),
    "partial": lambda: InMemorySpawnDispatcher(child_runner=functools.partial(spawn._default_noop_child_runner)),
    "function": lambda: InMemorySpawnDispatcher(child_runner=noop_behind_a_function),
    "python loop": lambda: ReferenceDispatcher(child_runner=spawn._default_noop_child_runner),
    "python runner": lambda: ReferenceDispatcher(child_runner=python_noop_runner),
}


def complete(coro):
    try:
        coro.send(None)
    except StopIteration as done:
        return "ok", done.value
    except (Exception, KeyboardInterrupt, Halt) as e:
        return "raised", described(e)
    coro.close()
    raise AssertionError("suspended")


def described(e):
    def one(x):
        return None if x is None else (type(x).__name__, str(x).replace("ReferenceDispatcher", "InMemorySpawnDispatcher"))

    return (*one(e), one(e.__cause__), one(e.__context__), e.__suppress_context__,
            one(e.__context__ and e.__context__.__context__))


def results_shape(results):
    if not isinstance(results, dict):
        return repr(results)
    return [(cid, type(r).__name__, list(r.items()) if isinstance(r, dict) else repr(r)) for cid, r in results.items()]


step_names = st.sampled_from(["ok", "value", "stop", "interrupt", "halt"])
await_specs = st.lists(st.tuples(st.sampled_from(["a", "b"]), st.lists(step_names, max_size=3),
                                 st.one_of(step_names, st.just("missing"))), max_size=4)
policies = st.one_of(
    st.sampled_from(["all", "any", "first_success", "other", ReturnWhen.ANY, ReturnWhen.FIRST_SUCCESS]),
    st.tuples(st.sampled_from(["all", "any", "first_success"]), st.sampled_from(["bool", "text", "raise"])))


def await_outcome(side, calls):
    dispatcher = AWAIT_SIDES[side]()
    Beat.log = []
    steps = []
    for specs, policy, key in calls:
        made = tuple((AgentlessSpec if agent == "missing" else ScriptedSpec)(name, script, agent)
                     for name, script, agent in specs)
        status, value = complete(dispatcher.enqueue_children(
            parent_run_id="p", parent_resume_key=key, specs=made,
            return_when=Policy(*policy) if isinstance(policy, tuple) else policy, timeout_seconds=1.0))
        steps.append((status, value if status == "raised" else (type(value).__name__, value)))
        steps.append({p: {k: results_shape(r) for k, r in inner.items()} for p, inner in dispatcher._pending.items()})
    for key in ("k", "j"):
        status, value = complete(dispatcher.collect_results(parent_run_id="p", resume_key=key))
        steps.append((status, value if status == "raised" else results_shape(value)))
    steps.append(Beat.log)
    Beat.log = []
    return steps


@settings(max_examples=examples(200), deadline=None)
@given(calls=st.lists(st.tuples(await_specs, policies, st.sampled_from(["k", "j"])), min_size=1, max_size=3))
@example(calls=[([("a", ["stop"], "ok")], "all", "k")])  # the runner's StopIteration, then the spec again
@example(calls=[([("a", ["stop", "stop"], "ok")], "all", "k")])  # ... which raises it once more: it escapes
@example(calls=[([("a", [], "stop"), ("b", [], "missing")], "first_success", "k")])
@example(calls=[([("a", [], "ok"), ("b", ["value", "interrupt"], "ok")], ("all", "text"), "k")])
def test_runner_awaited_at_once_agrees_with_its_coroutine_awaited(calls):
    outcomes = {side: await_outcome(side, calls) for side in AWAIT_SIDES}
    for side in ("at once, named", "partial", "function"):
        assert outcomes[side] == outcomes["at once"], side
    for side, outcome in outcomes.items():
        assert outcome == outcomes["python runner"], side


@pytest.mark.parametrize("make_runner", [
    lambda: spawn._default_noop_child_runner,
    lambda: functools.partial(spawn._default_noop_child_runner),
    lambda: python_noop_runner,
], ids=["at once", "partial", "python"])
def test_stop_iteration_from_the_runner_is_the_runtime_error_python_raises(make_runner):
    dispatcher = InMemorySpawnDispatcher(child_runner=make_runner())

    def enqueue(spec, key):
        return complete(dispatcher.enqueue_children(parent_run_id="p", parent_resume_key=key, specs=(spec,),
                                                    return_when="all", timeout_seconds=1.0))

    # The child's StopIteration is the error of its result, as Python turns it...
    assert enqueue(ScriptedSpec("a", ["stop"], "ok"), "k") == ("ok", ["inmem-p-k-0"])
    assert dispatcher._pending["p"]["k"]["inmem-p-k-0"]["error"] == "coroutine raised StopIteration"
    # ... and one raised again while the error result is built leaves the dispatcher's own coroutine.
    status, error = enqueue(ScriptedSpec("b", ["stop", "stop"], "ok"), "j")
    assert status == "raised"
    assert error[:5] == ("RuntimeError", "coroutine raised StopIteration", ("StopIteration", "b"),
                         ("StopIteration", "b"), True)
    assert "j" not in dispatcher._pending["p"]


@pytest.mark.parametrize("side", ["at once", "function"])
def test_error_while_building_the_error_result_has_the_childs_error_as_context(side):
    made = (ScriptedSpec("a", ["value", "value"], "ok"),)
    ours = complete(AWAIT_SIDES[side]().enqueue_children(
        parent_run_id="p", parent_resume_key="k", specs=made, return_when="all", timeout_seconds=1.0))
    python = complete(AWAIT_SIDES["python runner"]().enqueue_children(
        parent_run_id="p", parent_resume_key="k", specs=(ScriptedSpec("a", ["value", "value"], "ok"),),
        return_when="all", timeout_seconds=1.0))
    assert python == ("raised", ("ValueError", "bad a", None, ("ValueError", "bad a"), False, None))
    assert ours == python
