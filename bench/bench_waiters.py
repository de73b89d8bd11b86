"""waiters: duration parsing, signal matching and the in-memory registry's scans, each against the
same code written the ordinary way in Python."""

import pathlib
import sys
import time
from dataclasses import dataclass, field
from typing import Any

from run import Speedup

sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
from reference_duration import parse_duration  # noqa: E402
from reference_registry import ReferenceScans  # noqa: E402

from halvik_runtime.core.runtime import waiters

# --- the pure-Python equivalents ---------------------------------------------------------------

@dataclass
class SignalWaiter:
    parent_run_id: str
    resume_key: str
    signal_name: str
    match: dict[str, Any] = field(default_factory=dict)
    timeout_at_unix: float = 0.0

    def matches(self, signal_name: str, payload: dict) -> bool:
        if signal_name != self.signal_name:
            return False
        for k, v in self.match.items():
            if payload.get(k) != v:
                return False
        return True


@dataclass
class TimerWaiter:
    parent_run_id: str
    resume_key: str
    resume_at_unix: float


@dataclass
class UserInputWaiter:
    parent_run_id: str
    resume_key: str
    question: str
    choices: list[str] | None = None
    timeout_at_unix: float = 0.0


class InMemoryWaiterRegistry(ReferenceScans):
    """The registry as idiomatic Python: the plain loops the tests hold ours to, with the wall
    clock by default."""

    def __init__(self, *, clock=None):
        super().__init__(clock=clock or time.time)
        self._user_inputs: list = []

    async def register_user_input_waiter(self, waiter):
        self._user_inputs.append(waiter)

    async def resolve_user_input(self, *, parent_run_id, resume_key, response):
        for i, w in enumerate(self._user_inputs):
            if w.parent_run_id == parent_run_id and w.resume_key == resume_key:
                del self._user_inputs[i]
                return True
        return False

    def user_input_waiter_count(self):
        return len(self._user_inputs)


# --- the pairs -----------------------------------------------------------------------------------

def complete(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("suspended")


def duration_pair(text: str) -> Speedup:
    ours, python = waiters.parse_duration, parse_duration
    assert ours(text) == python(text)
    return Speedup(f"waiters.parse_duration({text!r})", lambda: ours(text), lambda: python(text), 3.0)


PAYLOAD = {"request_id": 4711, "tenant": "acme", "step": "review", "approved": True}
PREDICATE = {"request_id": 4711, "tenant": "acme", "step": "review"}


def matches_pair() -> Speedup:
    ours = waiters.SignalWaiter("run", "key", "approval", dict(PREDICATE))
    python = SignalWaiter("run", "key", "approval", dict(PREDICATE))
    assert ours.matches("approval", PAYLOAD) is python.matches("approval", PAYLOAD) is True
    return Speedup("waiters.SignalWaiter.matches, three-key predicate",
                   lambda: ours.matches("approval", PAYLOAD), lambda: python.matches("approval", PAYLOAD), 2.5)


def arranged_on_first_call(arrange_both):
    """The two sides of a scan pair, whose registries are filled when either side is first called:
    every run of the harness loads this file, and most of them measure another pair."""
    sides = []

    def side(i):
        def call():
            if not sides:
                sides.extend(arrange_both())
            return sides[i]()
        return call

    return side(0), side(1)


# The scans' ratios should hold from a realistic registry to a large one: at 100,000 records every
# record is fetched from memory rather than from the caches, on both sides alike.
N = 10_000
LARGE = 100_000


def resolve_pair(share: str, n: int = N, target: float = 4.0) -> Speedup:
    # 1%: every hundredth waiter waits for request 0; none: no waiter waits for request -1.
    request = 0 if share == "1%" else -1

    def arrange(module_waiter, module_registry):
        registry = module_registry(clock=lambda: 0.0)
        waiting = [module_waiter(f"run-{i}", f"key-{i}", "approval", {"request_id": i % 100 if request == 0 else i})
                   for i in range(n)]
        payload = {"request_id": request, "approved": True}

        def resolve():
            registry._signal_waiters = list(waiting)  # the same registry state for every round
            return complete(registry.resolve_signal(signal_name="approval", payload=payload))

        return resolve

    def both():
        ours = arrange(waiters.SignalWaiter, waiters.InMemoryWaiterRegistry)
        python = arrange(SignalWaiter, InMemoryWaiterRegistry)
        assert len(ours()) == len(python()) == (n // 100 if request == 0 else 0)
        return ours, python

    return Speedup(f"waiters.resolve_signal, {n} waiters, {share} matching", *arranged_on_first_call(both), target)


def sweep_pair(share: str, n: int = N, target: float = 3.5) -> Speedup:
    # none: the registry keeps its timers from round to round, none of them due, as between the
    # deadlines of a periodic sweep; 1%: every hundredth timer is due, and every round starts from
    # the same list again (a copy of it, on both sides).
    def arrange(module_timer, module_registry):
        registry = module_registry(clock=lambda: 1.0e9)
        timers = [module_timer(f"run-{i}", "key", (0.0 if share == "1%" and i % 100 == 0 else 2.0e9) + i)
                  for i in range(n)]
        registry._timers = timers
        if share == "none":
            return lambda: complete(registry.sweep_expired_timers())

        def sweep():
            registry._timers = list(timers)
            return complete(registry.sweep_expired_timers())

        return sweep

    def both():
        ours = arrange(waiters.TimerWaiter, waiters.InMemoryWaiterRegistry)
        python = arrange(TimerWaiter, InMemoryWaiterRegistry)
        assert ours() == python() and len(ours()) == (n // 100 if share == "1%" else 0)
        return ours, python

    return Speedup(f"waiters.sweep_expired_timers, {n} timers, {share} due", *arranged_on_first_call(both), target)


def register_pair() -> Speedup:
    def arrange(module_timer, module_registry):
        timers = [module_timer(f"run-{i}", "key", 2.0e9) for i in range(100)]

        async def register_all(registry):
            for timer in timers:
                await registry.register_timer(timer)

        def run():
            registry = module_registry()
            complete(register_all(registry))
            return registry

        return run

    ours = arrange(waiters.TimerWaiter, waiters.InMemoryWaiterRegistry)
    python = arrange(TimerWaiter, InMemoryWaiterRegistry)
    assert ours().timer_count() == len(python()._timers) == 100
    return Speedup("waiters.register_timer x100, awaited in an async def", ours, python, 1.0)


PAIRS = [
    duration_pair("30s"),
    duration_pair("2h30m"),
    duration_pair("1h 30m 15s"),
    matches_pair(),
    resolve_pair("none"),
    resolve_pair("1%"),
    sweep_pair("none"),
    sweep_pair("1%", N, 3.0),
    # The same floors at 100,000.
    resolve_pair("none", LARGE),
    resolve_pair("1%", LARGE),
    sweep_pair("none", LARGE),
    sweep_pair("1%", LARGE, 3.0),
    register_pair(),
]
