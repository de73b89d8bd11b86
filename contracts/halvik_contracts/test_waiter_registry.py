"""WaiterRegistry: each kind of waiter registered and resolved as the contract says, and handed out
once, also with several resolvers and sweepers at work at the same time.

Which waiters a signal resolves is asked of the records themselves (`SignalWaiter.matches`). Left to
the implementation and not looked at: the order of what a resolve or a sweep returns, whether equal
waiters registered twice are held twice, whether the payload handed out is a copy, the exact instant
at which a timer falls due (a timer is checked only well before or well after the clock)."""

from __future__ import annotations

import collections
from typing import Any

import pytest

from ._support import Caller, Settings, check_protocol, load, violated
from ._workers import RoundPlan, contend_for_waiters, process_context, run_processes, run_threads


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
    if not isinstance(result, list) or not all(isinstance(t, tuple) and len(t) == 3 for t in result):
        violated(f"resolve_signal returned {result!r}, not a list of (parent_run_id, resume_key, payload) "
                 "tuples")
    for run, key, handed in result:
        if handed != payload:
            violated(f"resolve_signal handed out ({run!r}, {key!r}) with the payload {handed!r}, not the "
                     f"signal's {payload!r}")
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
    now = load(contract_settings.clock, "--contract-clock")()
    due = [(f"{tag}-run-{i}", f"key-{i}", now - age) for i, age in enumerate([86400.0, 60.0, 1.0])]
    later = [(f"{tag}-run-later", "key-later", now + 10.0**7)]
    for run, key, at in due + later:
        completed_with_none(caller, reg.register_timer, waiters.TimerWaiter(run, key, at))
    got = sweep(reg, caller, tag)
    want = sorted((run, key) for run, key, _ in due)
    if sorted(got) != want:
        violated(f"sweep_expired_timers at clock {now} handed out {sorted(got)}, but the due timers are "
                 f"{want} (and {later[0][:2]} is due only at {later[0][2]})")
    again = sweep(reg, caller, tag)
    if again:
        violated(f"timers handed out twice: a second sweep handed out {again} again")


def test_each_waiter_is_handed_out_once_to_concurrent_resolvers_and_sweepers(
        waiter_registry, waiter_registry_factory, contract_caller, contract_settings: Settings,
        contract_mode, waiters, contract_report):
    reg, caller, settings = waiter_registry, contract_caller, contract_settings
    tag, rounds = settings.unique(f"contention-{contract_mode}"), settings.rounds
    if contract_mode == "threads":
        handed = run_threads(reg, settings, contend_for_waiters, settings.threads, tag=tag,
                             rounds=rounds, clock=settings.clock)
    else:
        ctx = process_context(waiter_registry_factory)
        handed = run_processes(ctx, waiter_registry_factory, contend_for_waiters, settings.processes,
                               tag=tag, rounds=rounds, clock=settings.clock)
    workers = f"{len(handed)} {contract_mode}"
    counts = {kind: collections.Counter(t for h in handed for t in h[kind]) for kind in handed[0]}
    handed_out = {kind: sum(c.values()) for kind, c in counts.items()}
    findings = []
    for r in range(rounds):
        plan = RoundPlan(tag, r)
        expected = {
            "signal": ([(w.parent_run_id, w.resume_key) for w in plan.signal_waiters(waiters)],
                       "signal waiter", "resolve_signal"),
            "timer": (plan.timer_ids(), "due timer", "sweep_expired_timers"),
            "user": (plan.user_input_ids(), "user-input waiter", "resolve_user_input"),
        }
        for kind, (ids, what, operation) in expected.items():
            for t in ids:
                n = counts[kind].pop(t, 0)
                if n != 1:
                    findings.append(f"{what} {t} handed out {n} times by concurrent {operation} calls "
                                    f"({workers}), not once")
        unmatched = plan.unmatched_waiter(waiters)
        for t, kind, what in [((unmatched.parent_run_id, unmatched.resume_key), "signal",
                               "a signal waiter whose predicate the signal fails"),
                              (plan.future_timer_id(), "timer", "a timer not yet due")]:
            if counts[kind].pop(t, 0):
                findings.append(f"{what}, {t}, was handed out ({workers})")
    for kind, rest in counts.items():
        if rest:
            findings.append(f"handed out without being registered ({kind}): {sorted(rest)}")
    if findings:
        shown = findings[:8] + ([f"... and {len(findings) - 8} more"] if len(findings) > 8 else [])
        violated("waiters not handed out exactly once: " + "; ".join(shown))
    contract_report(f"WaiterRegistry, {workers} resolving and sweeping at once, {rounds} rounds: "
                    + ", ".join(f"{n} {kind}" for kind, n in handed_out.items())
                    + " waiters handed out, each exactly once")
    # The waiters that no signal matched are still registered, each for its own signal.
    for r in range(rounds):
        plan = RoundPlan(tag, r)
        unmatched = plan.unmatched_waiter(waiters)
        got = resolve(reg, caller, plan.signal_name, {"kind": "stop"})
        if got != [(unmatched.parent_run_id, unmatched.resume_key)]:
            violated(f"after the contention, the signal {plan.signal_name!r} with the payload "
                     f"{{'kind': 'stop'}} handed out {got}, not the one waiter still registered for it")
