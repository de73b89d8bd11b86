"""WaiterRegistry: each kind of waiter registered and resolved as the contract says, and handed out
once, also with several resolvers and sweepers at work at the same time.

Which waiters a signal resolves is asked of the records themselves (`SignalWaiter.matches`). Left to
the implementation and not looked at: the order of what a resolve or a sweep returns, whether equal
waiters registered twice are held twice, whether the payload handed out is a copy, the exact instant
at which a timer falls due (a timer is checked only when due by more than --contract-clock-skew
before the clock, or after it)."""

from __future__ import annotations

import collections
import dataclasses
from typing import Any

import pytest

from ._history import Op, first_violation, minimise, show
from ._models import matches, registry_initial, registry_property, registry_step, registry_units
from ._support import Caller, Settings, check_protocol, load, violated
from ._workers import MODE_WORKERS, Env, RoundPlan, Tally, check_resolution, contend_for_waiters, run_workers
from ._workers import resolve as resolve_noted


@pytest.fixture
def waiters():
    from halvik_runtime.core.runtime import waiters

    return waiters


def completed_with_none(caller: Caller, operation: Any, waiter: Any) -> None:
    result = caller.wait(operation, waiter)
    if result is not None:
        violated(f"{operation.__name__} completed with {result!r}, not None")


def resolve(registry: Any, caller: Caller, name: str, payload: dict) -> list[tuple[str, str]]:
    result = caller.wait(registry.resolve_signal, signal_name=name, payload=payload)
    check_resolution(result, payload)
    return [(run, key) for run, key, _ in result]


def sweep(registry: Any, caller: Caller, tag: str) -> list[tuple[str, str]]:
    result = caller.wait(registry.sweep_expired_timers)
    if not isinstance(result, list) or not all(isinstance(t, tuple) and len(t) == 2 for t in result):
        violated(f"sweep_expired_timers returned {result!r}, not a list of (parent_run_id, resume_key) "
                 "tuples")
    # Timers of other checks may share the implementation's state; only this check's are looked at.
    return [t for t in result if t[0].startswith(tag)]


def answer(registry: Any, caller: Caller, run: str, key: str) -> bool:
    result = caller.wait(registry.resolve_user_input, parent_run_id=run, resume_key=key, response="yes")
    if type(result) is not bool:
        violated(f"resolve_user_input returned {result!r} ({type(result).__name__}), not a bool")
    return result


def test_is_a_waiter_registry_with_the_protocol_signatures(waiter_registry):
    from halvik_runtime.core.runtime.waiters import WaiterRegistry

    check_protocol(waiter_registry, WaiterRegistry)


def test_a_registry_hands_out_nothing_it_was_not_given(waiter_registry, contract_caller,
                                                       contract_settings: Settings):
    reg, caller, tag = waiter_registry, contract_caller, contract_settings.unique("empty")
    if resolve(reg, caller, f"{tag}-signal", {}) != []:
        violated("resolve_signal handed out waiters for a signal no waiter was registered for")
    if answer(reg, caller, f"{tag}-run", "key"):
        violated("resolve_user_input returned True for a run and resume key never registered")
    if sweep(reg, caller, tag):
        violated("sweep_expired_timers handed out timers never registered")


# Each step resolves the signal with a payload; the waiters it must hand out are those still registered
# whose own `matches` says yes. Together the steps cover an empty predicate, a key the payload lacks
# (it counts as None), extra payload keys, a value that differs, another signal's name, and waiters
# that must stay registered until a later signal matches them.
PREDICATES = [{}, {"k": 1}, {"k": None}, {"k": 1, "j": "x"}, {"k": 2}, {"k": [1, {"n": "deep"}]}]
SIGNALS = [("go", {"j": "y"}), ("go", {"k": 1, "j": "y"}), ("other", {"k": 1}),
           ("go", {"k": 1, "j": "x", "extra": 5}), ("go", {"k": 1}), ("go", {"k": [1, {"n": "deep"}]}),
           ("go", {"k": 2}), ("go", {})]


def test_a_signal_resolves_exactly_the_waiters_that_match_it_once(waiter_registry, contract_caller,
                                                                   contract_settings: Settings, waiters):
    reg, caller, tag = waiter_registry, contract_caller, contract_settings.unique("signal")
    live = [waiters.SignalWaiter(f"{tag}-run-{i}", f"key-{i}", f"{tag}-{name}", dict(match))
            for i, match in enumerate(PREDICATES) for name in ("go", "other")]
    for waiter in live:
        completed_with_none(caller, reg.register_signal_waiter, waiter)
    for name, payload in SIGNALS:
        name = f"{tag}-{name}"
        due = [w for w in live if w.matches(name, payload)]
        got = resolve(reg, caller, name, payload)
        want = sorted((w.parent_run_id, w.resume_key) for w in due)
        if sorted(got) != want:
            twice = [t for t, n in collections.Counter(got).items() if n > 1]
            violated(f"resolve_signal({name!r}, {payload!r}) handed out {sorted(got)}, but the registered "
                     f"waiters that match it are {want}"
                     + (f" (handed out twice: {twice})" if twice else ""))
        live = [w for w in live if w not in due]
    assert live, "the steps must leave waiters that never matched"


def test_a_user_input_waiter_is_resolved_by_its_run_and_resume_key_once(waiter_registry, contract_caller,
                                                                        contract_settings: Settings,
                                                                        waiters):
    reg, caller, tag = waiter_registry, contract_caller, contract_settings.unique("user")
    pairs = [(f"{tag}-run-1", "key-1"), (f"{tag}-run-1", "key-2"), (f"{tag}-run-2", "key-1")]
    for run, key in pairs:
        completed_with_none(caller, reg.register_user_input_waiter,
                            waiters.UserInputWaiter(run, key, "which one?", ["a", "b"]))
    for run, key in [(f"{tag}-run-3", "key-1"), (f"{tag}-run-2", "key-2")]:
        if answer(reg, caller, run, key):
            violated(f"resolve_user_input returned True for ({run!r}, {key!r}), which no waiter holds")
    for run, key in pairs:
        if not answer(reg, caller, run, key):
            violated(f"resolve_user_input returned False for the registered waiter ({run!r}, {key!r})")
        if answer(reg, caller, run, key):
            violated(f"user-input waiter ({run!r}, {key!r}) resolved twice: resolve_user_input returned "
                     "True again")


def test_timers_are_swept_once_when_due_by_the_registry_clock(waiter_registry, contract_caller,
                                                             contract_settings: Settings, waiters):
    reg, caller, tag = waiter_registry, contract_caller, contract_settings.unique("timer")
    skew = contract_settings.clock_skew
    now = load(contract_settings.clock, "--contract-clock")()
    due = [(f"{tag}-run-{i}", f"key-{i}", now - skew - age) for i, age in enumerate([86400.0, 60.0, 1.0])]
    # A few seconds after the skew: a sweep that fires timers early (a sleep("30s") returning at once)
    # hands it out.
    later = [(f"{tag}-run-later", "key-later", now + skew + 3.0)]
    for run, key, at in due + later:
        completed_with_none(caller, reg.register_timer, waiters.TimerWaiter(run, key, at))
    got = sweep(reg, caller, tag)
    want = sorted((run, key) for run, key, _ in due)
    if sorted(got) != want:
        early = [t for t in got if t == later[0][:2]]
        what = (f"a timer handed out before it was due: {early[0]} is due at {later[0][2]:.3f}, more than "
                f"the clock skew ({skew:g} s) after the clock {now:.3f}" if early else "due timers not swept")
        violated(f"{what}: sweep_expired_timers at clock {now:.3f} handed out {sorted(got)}, but the due timers "
                 f"are {want}; the calls:\n{caller.calls()}")
    again = sweep(reg, caller, tag)
    if again:
        violated(f"timers handed out twice: a second sweep handed out {again} again; the calls:\n"
                 f"{caller.calls()}")


def test_run_ids_and_resume_keys_whose_concatenations_collide_stay_apart(waiter_registry, contract_caller,
                                                                          contract_settings: Settings,
                                                                          waiters):
    """`-1` + `0-ask` and `-10` + `-ask` read the same once joined: a registry that keys its waiters by
    the two texts joined without a separator answers one for the other or keeps only one."""
    reg, caller, tag = waiter_registry, contract_caller, contract_settings.unique("apart")
    one, ten = (f"{tag}-run-1", "0-ask"), (f"{tag}-run-10", "-ask")
    completed_with_none(caller, reg.register_user_input_waiter, waiters.UserInputWaiter(*one, "go on?"))
    problem = ""
    if answer(reg, caller, *ten):
        problem = f"resolve_user_input{ten} answered the waiter registered as {one}"
    elif not answer(reg, caller, *one):
        problem = f"resolve_user_input{one} found no waiter, though one was registered"
    if not problem:
        now = load(contract_settings.clock, "--contract-clock")()
        name = f"{tag}-signal"
        for run, key in (one, ten):
            completed_with_none(caller, reg.register_signal_waiter, waiters.SignalWaiter(run, key, name, {}))
            completed_with_none(caller, reg.register_timer,
                                waiters.TimerWaiter(run, key, now - contract_settings.clock_skew - 1.0))
        for what, got in (("resolve_signal", resolve(reg, caller, name, {})),
                          ("sweep_expired_timers", sweep(reg, caller, tag))):
            if sorted(got) != sorted([one, ten]):
                problem = f"{what} handed out {sorted(got)}, not both {one} and {ten}"
                break
    if problem:
        violated(f"waiters whose run id and resume key join to the same text mixed up: {problem}; the "
                 f"calls:\n{caller.calls()}")


def project(ops: list[Op], tag: str, skew: float) -> dict[tuple[str, str, str], list[Op]]:
    """Each waiter's own history: its registrations, and each call that handed it out or was due to,
    with what that call did to it as the result."""
    histories: dict[tuple[str, str, str], list[Op]] = collections.defaultdict(list)
    by_signal: dict[str, list[tuple[str, str, str]]] = collections.defaultdict(list)
    due: dict[tuple[str, str, str], float] = {}
    for op in ops:
        if op.name == "register":
            kind, run, key, arg = op.arg
            histories[(kind, run, key)].append(dataclasses.replace(op, arg=arg))
            if kind == "signal":
                by_signal[arg[0]].append((kind, run, key))
            elif kind == "timer":
                due[(kind, run, key)] = min(arg, due.get((kind, run, key), arg))

    def told(n: int) -> str:
        return "did not hand it out" if not n else "handed it out" + (f" {n} times" if n > 1 else "")

    for op in ops:
        if op.name == "register":
            continue
        if op.name == "answer":
            histories[("user", *op.arg)].append(op)
            continue
        if op.name == "resolve":
            counts = collections.Counter(("signal", run, key) for run, key, _ in op.result if run.startswith(tag))
            name, payload = op.arg
            relevant = set(counts) | {k for k in by_signal.get(name, ())
                                      if any(r.name == "register" and matches(r.arg, name, payload)
                                             for r in histories[k])}
        else:
            counts = collections.Counter(("timer", *t) for t in op.result if t[0].startswith(tag))
            relevant = set(counts) | {k for k, at in due.items() if at <= op.arg[0] - skew}
        for k in relevant:
            histories[k].append(dataclasses.replace(op, result=counts[k], shown=told(counts[k])))
    return histories


# When several waiters' histories fail, the one shown is the most telling: a waiter handed out that
# nobody registered (or one registered as another), then one handed out too often, then a timer that
# fired early, then one lost.
_TELLING = ("without being registered", "times but registered", "before it was due", "not handed out")


def check_histories(ops: list[Op], tag: str, settings: Settings, mode: str) -> int:
    """Every waiter's history against the model of its kind; returns how many waiters were checked."""
    skew = settings.clock_skew
    histories = project(ops, tag, skew)
    failing = []
    for (kind, run, key), history in sorted(histories.items()):
        step, initial = registry_step(kind, skew), registry_initial(kind)
        if first_violation(history, step, initial) is not None:
            shown = minimise(registry_units(history), step, initial)
            what = registry_property(kind, (run, key), shown, skew)
            failing.append((next(i for i, t in enumerate(_TELLING) if t in what), what, shown, len(history)))
    if failing:
        _, what, shown, calls = min(failing, key=lambda f: f[0])
        others = f"; {len(failing) - 1} other waiters' histories fail too" if len(failing) > 1 else ""
        violated(f"{what} ({mode}): no order of these calls, each taking effect between its start and its "
                 f"return, is a run of the registry's contract (minimised from {calls} calls bearing on "
                 f"this waiter{others}; {settings.replay(mode)}):\n{show(shown)}")
    return len(histories)


def test_each_waiter_is_handed_out_once_to_concurrent_resolvers_and_sweepers(
        waiter_registry, waiter_registry_factory, contract_caller, contract_settings: Settings,
        contract_mode, contract_report):
    """Round after round, every worker registers its share of signal, timer and user-input waiters at
    once, then every worker resolves, sweeps and answers at once; each waiter's history is then checked:
    each registration handed out at most once, resolve_user_input handing out one registration per
    True, and every waiter due at a call that began after its registration completed handed out."""
    reg, caller, settings, mode = waiter_registry, contract_caller, contract_settings, contract_mode
    tag, rounds = settings.unique(f"contention-{mode}"), settings.rounds
    results, _tally = run_workers(mode, settings, contend_for_waiters, impl=reg, factory=waiter_registry_factory,
                                  caller=caller, tag=tag, rounds=rounds, clock=settings.clock,
                                  skew=settings.clock_skew, seed=settings.seed)
    # Afterwards the waiters no signal matched are still registered, each for its own signal.
    kit = Env("kit", 0, 1, lambda: None, Tally.make(None), settings.timeout)
    for r in range(rounds):
        caller.run(resolve_noted(reg, kit, RoundPlan(tag, r, settings.clock_skew).signal_name, {"kind": "stop"}))
    ops = [op for r in results for op in r] + kit.ops
    waiters_checked = check_histories(ops, tag, settings, mode)
    registered = sum(op.name == "register" for op in ops)
    handed = sum(sum(t[0].startswith(tag) for t in op.result) if isinstance(op.result, list) else op.result is True
                 for op in ops if op.name != "register")
    workers = f"{getattr(settings, MODE_WORKERS[mode])} {MODE_WORKERS[mode]}"
    contract_report(f"WaiterRegistry, {workers} registering, resolving and sweeping at once, {rounds} rounds: "
                    f"{len(ops)} calls, {registered} registrations, {handed} waiters handed out; each of "
                    f"the {waiters_checked} waiters' histories is linearizable")
