"""A typed user of the five modules: `mypy --strict` accepts it, and it runs (tests/test_typing.py)."""

from __future__ import annotations

import asyncio
from typing import Any, Literal

from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger
from halvik_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
from halvik_runtime.core.runtime.ruinsort import classify_failure
from halvik_runtime.core.runtime.spawn import ChildResult, InMemorySpawnDispatcher, SpawnDispatcher
from halvik_runtime.core.runtime.tokens import TokenSemaphore
from halvik_runtime.core.runtime.waiters import (
    InMemoryWaiterRegistry,
    SignalWaiter,
    TimerWaiter,
    UserInputWaiter,
    WaiterRegistry,
    parse_duration,
)

Label = Literal["terminated_by_signal", "suspected_oom", "abnormal_exit", "unknown"]


def why(envelope: dict[str, Any]) -> Label:
    return classify_failure(envelope)


def budget() -> list[str]:
    ledger = BudgetLedger(cost_cap_usd=1.0, token_cap=1000)
    ledger.debit(cost_usd=0.25, tokens=300, tool_name="search")
    ledger.check_fanout(3)
    ledger.check_depth()
    ledger.check_concurrent(2)
    ledger.register_child_spawned()
    remaining: float = ledger.remaining_usd()
    tokens_left: int = ledger.remaining_tokens()
    trace: dict[str, Any] = ledger.to_trace_data()
    seen = [f"{remaining:.2f}", str(tokens_left), str(trace["spent_tokens"])]
    try:
        ledger.debit(cost_usd=5.0)
    except BudgetExceeded as exc:
        seen.append(f"{exc.cap_name} {exc.cap_value} {exc.would_be}")
    copied: BudgetLedger = BudgetLedger.from_guards([])
    seen.append(str(copied.max_spawn_depth))
    return seen


async def runner(spec: ChildSpec) -> ChildResult:
    await asyncio.sleep(0)
    return ChildResult(child_run_id="", spec=spec.to_dict(), output={"agent": spec.agent}, error=None,
                       cost_usd=0.01, tokens=10, duration_ms=1.5)


async def spawn_children(dispatcher: SpawnDispatcher) -> list[str]:
    ids = await dispatcher.enqueue_children(
        parent_run_id="run-1", parent_resume_key="k", specs=(ChildSpec("a"), ChildSpec("b")),
        return_when=ReturnWhen.ALL, timeout_seconds=30)
    results = await dispatcher.collect_results(parent_run_id="run-1", resume_key="k")
    outputs = [str(results[i]["output"]) for i in ids]
    costs = sum(result["cost_usd"] for result in results.values())
    return [*ids, *outputs, f"{costs:.2f}"]


async def wait(registry: WaiterRegistry) -> list[str]:
    await registry.register_signal_waiter(SignalWaiter("run-1", "k", "approved", {"ticket": 7}))
    await registry.register_timer(TimerWaiter("run-2", "t", 0.0))
    await registry.register_user_input_waiter(UserInputWaiter("run-3", "q", "Proceed?", ["yes", "no"]))
    matched = await registry.resolve_signal(signal_name="approved", payload={"ticket": 7})
    answered: bool = await registry.resolve_user_input(parent_run_id="run-3", resume_key="q", response="yes")
    due = await registry.sweep_expired_timers()
    return [repr(matched), str(answered), repr(due)]


class Semaphore:
    def __init__(self) -> None:
        self.free: dict[str, int] = {}

    def try_acquire(self, queue: str) -> bool:
        if self.free.get(queue, 0) <= 0:
            return False
        self.free[queue] -= 1
        return True

    def release(self, queue: str) -> None:
        self.free[queue] = self.free.get(queue, 0) + 1

    def set_capacity(self, queue: str, count: int) -> None:
        self.free[queue] = count


def admit(semaphore: TokenSemaphore) -> bool:
    semaphore.set_capacity("default", 1)
    return semaphore.try_acquire("default") and not semaphore.try_acquire("default")


async def main() -> None:
    print(why({"last_event": "signal_SIGTERM"}), why({"memory_rss_mb": 512}), why({}))
    print(*budget())
    print(*await spawn_children(InMemorySpawnDispatcher(child_runner=runner)))
    print(*await spawn_children(InMemorySpawnDispatcher()))
    registry = InMemoryWaiterRegistry(clock=lambda: 100.0)
    print(*await wait(registry), registry.signal_waiter_count(), registry.timer_count())
    print(parse_duration("2h30m"), parse_duration(90), admit(Semaphore()))


if __name__ == "__main__":
    asyncio.run(main())
