"""Misuses a type checker must catch: `mypy --strict` reports an error on every line marked `# E:`
(with that text in its message) and on no other line (tests/test_typing.py). Never run."""

from __future__ import annotations

from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger
from halvik_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
from halvik_runtime.core.runtime.ruinsort import classify_failure
from halvik_runtime.core.runtime.spawn import ChildResult, InMemorySpawnDispatcher
from halvik_runtime.core.runtime.tokens import TokenSemaphore
from halvik_runtime.core.runtime.waiters import (
    InMemoryWaiterRegistry,
    SignalWaiter,
    TimerWaiter,
    parse_duration,
)


def sync_runner(spec: ChildSpec) -> ChildResult:
    return ChildResult(child_run_id="", spec={}, output=None, error=None, cost_usd=0.0, tokens=0, duration_ms=0.0)


async def misuse(ledger: BudgetLedger, semaphore: TokenSemaphore) -> None:
    classify_failure(None)  # E: incompatible type "None"
    classify_failure({}, {})  # E: Too many arguments
    if classify_failure({"memory_rss_mb": 1}) == "oom":  # E: Non-overlapping equality check
        pass
    ledger.debit(0.5)  # E: Too many positional arguments
    ledger.debit(tokens="5")  # E: incompatible type "str"
    ledger.debit(cost=0.5)  # E: Unexpected keyword argument "cost"
    ledger.check_fanout()  # E: Missing positional argument "count"
    await ledger.remaining_usd()  # E: Incompatible types in "await"
    raise BudgetExceeded("over")  # E: Missing named argument "cap_name"


async def misuse_spawn() -> None:
    dispatcher = InMemorySpawnDispatcher(child_runner=sync_runner)  # E: incompatible type
    InMemorySpawnDispatcher(sync_runner)  # E: Too many positional arguments
    ids: int = await dispatcher.enqueue_children(  # E: Incompatible types in assignment
        parent_run_id="r", parent_resume_key="k", specs=(ChildSpec("a"),),
        return_when=ReturnWhen.ANY, timeout_seconds=1.0)
    await dispatcher.enqueue_children(
        parent_run_id="r", parent_resume_key="k", specs=[ChildSpec("a")],  # E: incompatible type "list[ChildSpec]"
        return_when=ReturnWhen.ANY, timeout_seconds=1.0)
    dispatcher.collect_results(parent_run_id="r", resume_key="k")  # E: must be used
    results = await dispatcher.collect_results(parent_run_id="r", resume_key="k")
    for result in results.values():
        print(result["cost"])  # E: has no key "cost"
        result["tokens"] = "many"  # E: Value of "tokens" has incompatible type "str"
    ChildResult(child_run_id="x", spec={}, output=None, error=None)  # E: Missing keys


async def misuse_waiters(semaphore: TokenSemaphore) -> None:
    registry = InMemoryWaiterRegistry(clock=5)  # E: incompatible type "int"
    registry.register_timer(TimerWaiter("r", "k", 1.0))  # E: must be used
    await registry.register_timer(TimerWaiter("r", "k"))  # E: Missing positional argument "resume_at_unix"
    await registry.resolve_signal("done", {})  # E: Too many positional arguments
    await registry.timer_count()  # E: Incompatible types in "await"
    SignalWaiter("r", "k", "done").matches("done", [])  # E: incompatible type "list[Never]"
    parse_duration(None)  # E: incompatible type "None"
    semaphore.try_acquire(5)  # E: incompatible type "int"
