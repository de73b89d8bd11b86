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


# --- keyword names that call back into the module ----------------------------------------------------
#
# `f(**{name: value})` keeps the very key object in the call's keyword-name tuple, and a function
# remembers the tuple of the last call that bound, until a later call replaces it. A key that is a
# str subclass can run code when it is hashed (making the dict), compared, or finally released,
# which may be in the middle of another call binding. That code calls the module again from one
# fixed call site (one of the sites below, which the sequence also calls directly): every such call
# must give what it gives when nothing else is going on, and the calls made with those keys what
# the same calls with plain names give.


def exceeded_fields(init, **kwargs):
    exc = BudgetExceeded.__new__(BudgetExceeded)
    init(exc, "over", **kwargs)
    return exc.cap_name, exc.cap_value, exc.would_be


# Each site, and the call it makes with keywords given as a dict.
SITES = {
    "debit": (lambda ledger: ledger.debit(cost_usd=1.0, tokens=2),
              lambda ledger, kw: ledger.debit(**kw)),
    "fanout": (lambda ledger: ledger.check_fanout(count=5),
               lambda ledger, kw: ledger.check_fanout(**kw)),
    "afford": (lambda ledger: ledger.check_can_afford(cost_usd=20.0),
               lambda ledger, kw: ledger.check_can_afford(**kw)),
    "exceeded": (lambda ledger: exceeded_fields(lambda e, r, **kw: BudgetExceeded.__init__(
                     e, r, cap_name="token_cap", would_be=2.0, cap_value=1.0)),
                 lambda ledger, kw: exceeded_fields(BudgetExceeded.__init__, **kw)),
    "classify": (lambda ledger: classify_failure(envelope_data={"last_event": "signal_SIGKILL"}),
                 lambda ledger, kw: classify_failure(**kw)),
}
# The keywords of each site's call with a dict, in the orders drawn.
KEYWORDS = {
    "debit": st.lists(st.sampled_from([("cost_usd", 0.75), ("tokens", 40), ("tool_name", "fetch")]),
                      min_size=1, max_size=3, unique=True),
    "fanout": st.just([("count", 6)]),
    "afford": st.just([("cost_usd", 2.5)]),
    "exceeded": st.permutations([("cap_name", "cost_cap_usd"), ("cap_value", 3.0), ("would_be", 4.0)]),
    "classify": st.just([("envelope_data", {"memory_rss_mb": 4096})]),
}


def at_site(site):
    ledger = BudgetLedger(**CAPS)
    return outcome(lambda: SITES[site][0](ledger)), state(ledger)


EXPECTED_AT_SITE = {site: at_site(site) for site in SITES}


class CallingKey(str):
    """A keyword name equal to the str it spells, whose hash, comparison and release each call the
    module once from the site of the moment."""

    site = None
    log = []

    def __new__(cls, text, hooks):
        key = super().__new__(cls, text)
        key.hooks = set(hooks)
        return key

    def _call_back(self, hook):
        if hook in self.hooks and CallingKey.site is not None:
            self.hooks.discard(hook)
            CallingKey.log.append(at_site(CallingKey.site))

    def __hash__(self):
        self._call_back("hash")
        return str.__hash__(self)

    def __eq__(self, other):
        self._call_back("eq")
        return str.__eq__(self, other)

    def __del__(self):
        self._call_back("del")


hooks = st.sets(st.sampled_from(["hash", "eq", "del"]))
keyword_scenes = st.sampled_from(sorted(SITES)).flatmap(lambda site: st.tuples(
    st.just(site),
    st.lists(st.one_of(st.just("site"), KEYWORDS[site].flatmap(
        lambda items: st.tuples(*[st.tuples(st.just(name), st.just(value), hooks) for name, value in items]))),
        max_size=8)))


@settings(max_examples=examples(150), deadline=None)
@given(scene=keyword_scenes)
def test_calls_with_keyword_names_that_call_back_agree_with_plain_names(scene):
    site, calls = scene
    direct, with_dict = SITES[site]
    ledgers = [BudgetLedger(**CAPS) for _ in range(2)]
    CallingKey.site, CallingKey.log = site, []
    try:
        for call in calls:
            if call == "site":
                results = [outcome(lambda: direct(ledger)) for ledger in ledgers]
            else:
                # (the calling keys last: their tuple stays remembered until a later call replaces it)
                results = [
                    outcome(lambda: with_dict(ledgers[1], {n: v for n, v, _ in call})),
                    outcome(lambda: with_dict(ledgers[0], {CallingKey(n, h): v for n, v, h in call})),
                ]
            assert results[0] == results[1], call
            assert state(ledgers[0]) == state(ledgers[1]), call
        direct(ledgers[0])  # the last tuple of calling keys is replaced: they go, and call back
    except BudgetExceeded:
        pass
    finally:
        CallingKey.site = None
    assert CallingKey.log == [EXPECTED_AT_SITE[site]] * len(CallingKey.log)


# --- coroutine methods and `matches` through the compiled binding ----------------------------------
#
# The registry's coroutine methods and the signal waiter's `matches` are bound by the compiled
# binder too. Calls by keyword in changing orders (so the remembered layout changes from call to
# call), by position where the signature allows it, with str and dict subclasses (refused on the
# general path), wrong types and one binding fault at a time, against a Python registry with the
# same signatures: the same results, state and errors, the binding errors in the frame's wording of
# the fault Python reports.

import re  # noqa: E402

from halvik_runtime.core.runtime.waiters import (  # noqa: E402
    InMemoryWaiterRegistry, SignalWaiter, TimerWaiter, UserInputWaiter)
from reference_registry import ReferenceScans  # noqa: E402


class PlainStr(str):
    pass


def exactly(value, name, expected):
    if type(value) is not expected:
        raise TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
                        f"got {type(value).__name__})")


class PyRegistry(ReferenceScans):
    """The reference scans with the registry's argument rules and its user-input waiters."""

    def __init__(self):
        super().__init__(clock=lambda: 0.0)
        self._user_inputs = []

    async def register_user_input_waiter(self, waiter):
        self._user_inputs.append(waiter)

    async def resolve_signal(self, *, signal_name, payload):
        exactly(signal_name, "signal_name", str)
        exactly(payload, "payload", dict)
        return await super().resolve_signal(signal_name=signal_name, payload=payload)

    async def resolve_user_input(self, *, parent_run_id, resume_key, response):
        exactly(parent_run_id, "parent_run_id", str)
        exactly(resume_key, "resume_key", str)
        for i, w in enumerate(self._user_inputs):
            if w.parent_run_id == parent_run_id and w.resume_key == resume_key:
                del self._user_inputs[i]
                return True
        return False


class PyWaiter:
    def __init__(self, signal_name, match):
        self.signal_name, self.match = signal_name, match

    def matches(self, signal_name, payload):
        exactly(signal_name, "signal_name", str)
        exactly(payload, "payload", dict)
        if signal_name != self.signal_name:
            return False
        return all(payload.get(k) == v for k, v in self.match.items())


# (the parameters besides self, in declared order; how many may be given by position)
SIGNATURES = {
    "register_signal_waiter": (["waiter"], 1),
    "register_timer": (["waiter"], 1),
    "register_user_input_waiter": (["waiter"], 1),
    "resolve_signal": (["signal_name", "payload"], 0),
    "resolve_user_input": (["parent_run_id", "resume_key", "response"], 0),
    "matches": (["signal_name", "payload"], 2),
}

# Python's binding errors, in the frame's words.
PY_BINDING_ERRORS = [
    (r"(\w+)\(\) missing \d+ required keyword-only arguments?: '(\w+)'",
     lambda f, m: f"{f}() needs keyword-only argument {m[2]}"),
    (r"(\w+)\(\) got an unexpected keyword argument '(\w+)'",
     lambda f, m: f"{f}() got an unexpected keyword argument '{m[2]}'"),
    (r"(\w+)\(\) got multiple values for argument '(\w+)'",
     lambda f, m: f"{f}() got multiple values for keyword argument '{m[2]}'"),
    (r"(\w+)\(\) takes (\d+) positional arguments? but (\d+) (?:positional arguments? )?(?:\(.*\) )?(?:was|were) given",
     lambda f, m: f"{f}() takes exactly {m[2]} positional argument{'' if m[2] == '1' else 's'} ({m[3]} given)"),
    (r"(\w+)\(\) missing \d+ required positional arguments?: '(\w+)'",
     lambda f, m: (lambda names: f"{f}() takes exactly {len(names) + 1} positional arguments "
                                 f"({names.index(m[2]) + 1} given)")(SIGNATURES[f][0])),
]


def in_frame_words(message):
    for pattern, words in PY_BINDING_ERRORS:
        m = re.match(r"^(?:\w+\.)*" + pattern + "$", message)
        if m:
            return words(m[1], m)
    return message


def call_outcome(call, python):
    try:
        result = call()
        if hasattr(result, "send"):
            try:
                result.send(None)
            except StopIteration as done:
                result = done.value
            else:
                raise AssertionError("suspended")
        return "ok", repr(result)
    except (TypeError, AttributeError) as e:
        return type(e).__name__, in_frame_words(str(e)) if python else str(e)


exact_texts = st.sampled_from(["a", "b", "r0", "k"])
texts = st.one_of(exact_texts, exact_texts, exact_texts, exact_texts, st.sampled_from(["a", "r0"]).map(PlainStr),
                  st.sampled_from([None, 1, b"a"]))
exact_payloads = st.dictionaries(st.sampled_from(["x", "y"]), st.integers(0, 2), max_size=2)
payloads = st.one_of(exact_payloads, exact_payloads, exact_payloads, st.just({"x": 1}).map(PlainDict),
                     st.sampled_from([None, [("x", 1)], "x"]))
records = st.tuples(st.sampled_from(["r0", "r1"]), st.sampled_from(["k", "j"]), st.sampled_from(["a", "b"]),
                    st.dictionaries(st.sampled_from(["x", "y"]), st.integers(0, 2), max_size=1))
VALUES = {"waiter": records, "signal_name": texts, "payload": payloads, "parent_run_id": texts,
          "resume_key": texts, "response": st.one_of(st.none(), st.integers(), texts)}
faults = st.sampled_from([None] * 5 + ["unexpected", "missing", "positional", "duplicate"])


@st.composite
def registry_calls(draw):
    method = draw(st.sampled_from(sorted(SIGNATURES)))
    names, positional = SIGNATURES[method]
    values = {name: draw(VALUES[name]) for name in names}
    by_position = draw(st.integers(0, positional))
    keywords = draw(st.permutations(names[by_position:]))
    return method, values, by_position, keywords, draw(faults), draw(st.integers(0, len(names) - 1))


def make_record(method, values, name):
    run, key, signal, match = values[name]
    if method == "register_timer":
        return TimerWaiter(run, key, 1.0)
    if method == "register_user_input_waiter":
        return UserInputWaiter(run, key, "q?")
    return SignalWaiter(run, key, signal, dict(match))


# One call site per method, positional count and keyword names, each with its own keyword-name
# tuple (a constant of its code), reused whenever the same layout is drawn: a site called twice in a
# row finds its layout remembered, and any other site replaces it.
CALL_SITES = {}


def call_site(method, n_positional, keywords):
    site = (method, n_positional, tuple(keywords))
    if site not in CALL_SITES:
        parts = [f"v[{i}]" for i in range(n_positional)] + [
            f"{name}=v[{n_positional + i}]" for i, name in enumerate(keywords)]
        CALL_SITES[site] = eval(f"lambda target, v: target.{method}({', '.join(parts)})")
    return CALL_SITES[site]


def call_of(target, call):
    method, values, by_position, keywords, fault, which = call
    names = SIGNATURES[method][0]
    given = {n: make_record(method, values, n) if n == "waiter" else values[n] for n in names}
    positional, keywords = names[:by_position], list(keywords)
    if fault == "unexpected":
        keywords.append("surplus")
    elif fault == "missing":
        if names[which] in keywords:
            keywords.remove(names[which])
        else:
            positional = positional[:-1]
    elif fault == "positional":
        positional, keywords = names + ["surplus"], []
    elif fault == "duplicate" and by_position:
        keywords.append(names[0])
    given["surplus"] = 0
    site = call_site(method, len(positional), keywords)
    return lambda: site(target, [given[n] for n in positional + keywords])


def registry_state(registry):
    return [[(w.parent_run_id, w.resume_key) for w in store]
            for store in (registry._signal_waiters, registry._timers, registry._user_inputs)]


@settings(max_examples=examples(300), deadline=None)
@given(calls=st.lists(st.tuples(registry_calls(), st.integers(1, 3)), max_size=10))
def test_coroutine_methods_through_the_compiled_binding_agree_with_python(calls):
    ours, python = InMemoryWaiterRegistry(clock=lambda: 0.0), PyRegistry()
    waiter, py_waiter = SignalWaiter("r", "k", "a", {"x": 1}), PyWaiter("a", {"x": 1})
    for call in (call for call, times in calls for _ in range(times)):
        if call[0] == "matches":
            results = [call_outcome(call_of(waiter, call), False), call_outcome(call_of(py_waiter, call), True)]
        else:
            results = [call_outcome(call_of(ours, call), False), call_outcome(call_of(python, call), True)]
        assert results[0] == results[1], call
        assert registry_state(ours) == registry_state(python), call
