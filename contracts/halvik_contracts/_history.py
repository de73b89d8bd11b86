"""Histories of concurrent calls, checked against a sequential model of the contract.

Each worker notes every call it makes with the time it started and the time it returned
(`time.monotonic`, one clock for every thread and process of the machine). A history is
linearizable when each call can be given one instant between its start and its return at which it
takes effect, such that the calls, taken in the order of those instants, are a legal run of the
sequential model. `first_violation` decides that exactly: it walks the starts and returns in time
order, keeping every (model state, set of calls already given their instant) that the history so far
allows; a return whose call cannot have taken effect in any of them is the violation. The set stays
small because the kit's histories are per queue or per waiter, and only a handful of calls are ever
in flight at once.

A violation is reported with a minimised sub-history: calls are dropped, one unit at a time, while
the rest still breaks the model, and only where dropping cannot create a violation that the whole
history does not have (see `Unit.removable`)."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterable, Sequence
from typing import Any


@dataclasses.dataclass(frozen=True)
class Op:
    """One call as a worker saw it: who made it, what it was (for the message and for the model) and
    what it returned, between `start` and `end`."""

    worker: str
    text: str
    name: str
    arg: Any
    result: Any
    start: float
    end: float
    # What the message shows for the result when the plain value would mislead (a call's result as it
    # bears on one waiter).
    shown: str = ""


# A model's step: the states a call can leave behind when it takes effect in `state` and returns
# what it returned; none when that result is impossible there.
Step = Callable[[Any, Op], Iterable[Any]]


def first_violation(ops: Sequence[Op], step: Step, initial: Any) -> Op | None:
    """The call whose return no linearization of `ops` can explain, or None when there is one."""
    events = sorted([(op.start, 0, i) for i, op in enumerate(ops)] + [(op.end, 1, i) for i, op in enumerate(ops)])
    configs: set[tuple[Any, frozenset[int]]] = {(initial, frozenset())}
    pending: set[int] = set()
    for _time, kind, i in events:
        if kind == 0:
            pending.add(i)
            continue
        done: set[tuple[Any, frozenset[int]]] = set()
        seen = set(configs)
        stack = list(configs)
        while stack:
            state, placed = stack.pop()
            if i in placed:
                done.add((state, placed - {i}))
                continue
            for j in pending - placed:
                for after in step(state, ops[j]):
                    config = (after, placed | {j})
                    if config not in seen:
                        seen.add(config)
                        stack.append(config)
        if not done:
            return ops[i]
        configs = done
        pending.discard(i)
    return None


@dataclasses.dataclass(frozen=True)
class Unit:
    """Calls dropped together when minimising (an acquire with its release), and whether they may be
    dropped given the units kept: `removable(kept)` is true only when a history that is linearizable
    with these calls stays linearizable without them."""

    ops: tuple[Op, ...]
    removable: Callable[[Sequence[Unit]], bool]


def minimise(units: list[Unit], step: Step, initial: Any) -> list[Op]:
    """A small sub-history that still breaks the model (delta debugging over the removable units)."""

    def fails(kept: Sequence[Unit]) -> bool:
        return first_violation(flatten(kept), step, initial) is not None

    kept = list(units)
    chunks = 2
    while len(kept) >= 2:
        size = max(1, len(kept) // chunks)
        for begin in range(0, len(kept), size):
            dropped = kept[begin:begin + size]
            rest = kept[:begin] + kept[begin + size:]
            if all(u.removable(rest) for u in dropped) and fails(rest):
                kept = rest
                chunks = max(chunks - 1, 2)
                break
        else:
            if size == 1:
                break
            chunks = min(chunks * 2, len(kept))
    return flatten(kept)


def flatten(units: Sequence[Unit]) -> list[Op]:
    return sorted((op for u in units for op in u.ops), key=lambda op: (op.start, op.end))


def show(ops: Sequence[Op], limit: int = 24) -> str:
    """The calls, one per line, with their times in milliseconds from the first one's start."""
    if not ops:
        return "  (no calls)"
    origin = min(op.start for op in ops)
    width = max(len(op.worker) for op in ops)
    lines = [f"  {op.worker:<{width}}  {(op.start - origin) * 1e3:9.3f} .. {(op.end - origin) * 1e3:9.3f} ms  "
             f"{op.text} -> {op.shown or repr(op.result)}" for op in ops[:limit]]
    if len(ops) > limit:
        lines.append(f"  ... and {len(ops) - limit} more calls")
    return "\n".join(lines)
