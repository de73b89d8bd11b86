"""The sequential models the histories are checked against, with what may be dropped when minimising
and the name of the property a failing history breaks.

TokenSemaphore, per queue: a counting semaphore, state (tokens held, capacity). An acquire that
returns True takes a free token, one that returns False finds none free, a release gives one back.
So a history that admits more than the capacity, refuses while a token was free, or loses or gains a
token on the way has no linearization.

WaiterRegistry, per waiter (kind, parent run id, resume key): the registrations of that waiter still
held. A resolve_signal hands out every held registration whose predicate matches, a sweep every
timer due by its clock (and may hand out those due within the clock skew), a resolve_user_input
exactly one registration if there is one. Calls that hand out nothing of a waiter and are not
required to are left out of its history: they change nothing in the model."""

from __future__ import annotations

import itertools
import json
from collections.abc import Iterable, Sequence
from typing import Any

from ._history import Op, Unit

# ---------------------------------------------------------------------------------------- semaphore


def semaphore_step(state: tuple[int, int], op: Op) -> Iterable[tuple[int, int]]:
    held, capacity = state
    if op.name == "set_capacity":
        return [(held, op.arg)]
    if op.name == "acquire":
        if op.result is True:
            return [(held + 1, capacity)] if held < capacity else []
        return [state] if held >= capacity else []
    if op.name == "release":
        return [(held - 1, capacity)] if held > 0 else []
    raise ValueError(op.name)


def _overlap(a: Op, start: float, end: float) -> bool:
    return a.start <= end and a.end >= start


def semaphore_units(ops: Sequence[Op]) -> list[Unit]:
    """A successful acquire with its worker's next release is one unit (a hold); a refusal is one.
    Dropping a refusal changes no state. Dropping a hold lowers the count while it lasts, which only
    a refusal in that time could mind: a hold is dropped only when no kept refusal overlaps it."""
    def refusals(kept: Sequence[Unit]) -> list[Op]:
        return [u.ops[0] for u in kept if u.ops[0].name == "acquire" and u.ops[0].result is False]

    def hold(acquire: Op, release: Op) -> Unit:
        return Unit((acquire, release),
                    lambda kept: not any(_overlap(r, acquire.start, release.end) for r in refusals(kept)))

    units: list[Unit] = []
    open_holds: dict[str, list[Op]] = {}
    for op in sorted(ops, key=lambda o: o.start):
        if op.name == "acquire" and op.result is True:
            open_holds.setdefault(op.worker, []).append(op)
        elif op.name == "release" and open_holds.get(op.worker):
            units.append(hold(open_holds[op.worker].pop(0), op))
        elif op.name == "acquire":
            units.append(Unit((op,), lambda kept: True))
        else:
            units.append(Unit((op,), lambda kept: False))
    for rest in open_holds.values():
        units.extend(Unit((op,), lambda kept: False) for op in rest)
    return units


def semaphore_property(failing: Op, capacity: int) -> str:
    if failing.result is True:
        return f"capacity exceeded: a try_acquire returned True while all {capacity} tokens were held"
    return ("a token refused while one was free (a token lost): a try_acquire returned False although, "
            f"at every instant it could take effect, fewer than {capacity} tokens were held")


# ----------------------------------------------------------------------------------------- registry


def matches(registration: tuple[str, str], signal_name: str, payload: dict) -> bool:
    from halvik_runtime.core.runtime.waiters import SignalWaiter

    name, match = registration
    return SignalWaiter("", "", name, json.loads(match)).matches(signal_name, payload)


def registry_step(kind: str, skew: float):
    """The per-waiter model of one kind of waiter."""

    def step(state: Any, op: Op) -> Iterable[Any]:
        if op.name == "register":
            return [state + 1] if kind == "user" else [tuple(sorted(state + (op.arg,)))]
        if kind == "user":
            if op.result is True:
                return [state - 1] if state > 0 else []
            return [state] if state == 0 else []
        if kind == "signal":
            name, payload = op.arg
            due = [r for r in state if matches(r, name, payload)]
            return [tuple(r for r in state if r not in due)] if op.result == len(due) else []
        # A timer: due by the sweep's clock less the skew, it must go; due only after the clock plus
        # the skew, it must stay; in between, the contract leaves the instant open.
        first_clock, last_clock = op.arg
        must = [d for d in state if d <= first_clock - skew]
        stays = [d for d in state if d > last_clock + skew]
        open_ = [d for d in state if first_clock - skew < d <= last_clock + skew]
        extra = op.result - len(must)
        if extra < 0 or extra > len(open_):
            return []
        return {tuple(sorted(stays + [d for i, d in enumerate(open_) if i not in chosen]))
                for chosen in itertools.combinations(range(len(open_)), extra)}

    return step


def registry_initial(kind: str) -> Any:
    return 0 if kind == "user" else ()


def registry_units(ops: Sequence[Op]) -> list[Unit]:
    """A call that handed out nothing of the waiter changes nothing in its model and may be dropped;
    registrations and calls that handed it out are kept."""
    return [Unit((op,), (lambda kept: True) if op.name != "register" and not op.result else (lambda kept: False))
            for op in ops]


def handed(op: Op) -> int:
    return 0 if op.name == "register" else int(op.result)


def registry_property(kind: str, who: tuple[str, str], ops: Sequence[Op], skew: float) -> str:
    what = {"signal": "signal waiter", "timer": "timer", "user": "user-input waiter"}[kind]
    registrations = [op for op in ops if op.name == "register"]
    out = [op for op in ops if handed(op)]
    if any(not any(r.start <= op.end for r in registrations) for op in out):
        return (f"{what} {who} handed out without being registered (no registration of it had begun "
                "before the call that handed it out returned)")
    if sum(handed(op) for op in out) > len(registrations):
        return (f"{what} {who} handed out {sum(handed(op) for op in out)} times but registered "
                f"{len(registrations)} times: each registration is handed out at most once")
    if kind == "timer" and any(op.arg[1] + skew < min(r.arg for r in registrations) for op in out):
        return (f"timer {who} handed out before it was due: a sweep returned it with the clock more than "
                f"the clock skew ({skew:g} s) before its due time")
    return (f"{what} {who} not handed out: a call that began after its registration had completed, and "
            "that the waiter was due for, did not hand it out")
