"""Leaks, counted as the interpreter's allocated memory blocks and, under the debug interpreter, as
its total of references.

An operation repeated N and then 2N times must not leave more blocks behind the second time, on its
success paths and on its error paths alike: every object that a missing release keeps alive is a
block that stays. A reference kept on an object that lives anyway (a class, a default value, an
interned name) costs no block; the debug interpreter's `sys.gettotalrefcount()` counts it. Built as a
true debug build (Py_REF_DEBUG on in the modules too, which ./dev debug checks at build time), every
path drifts by exactly nothing per call; a module built against the release headers would move the
total on every reference it takes or drops, which is where an earlier drift came from.
"""

import asyncio
import gc
import sys
import warnings

import pytest

pytestmark = pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="the allocator does not count blocks")

from halvik_runtime.core.runtime import costbook, ruinsort, spawn, tokens, waiters  # noqa: E402
from halvik_runtime.core.runtime.exceptions import ChildSpec  # noqa: E402


def swallow(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception:
        pass


def drive(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as done:
        return done.value
    except Exception:
        return None


HAS_REF_TOTAL = hasattr(sys, "gettotalrefcount")  # the debug interpreter


def counts():
    return sys.getallocatedblocks(), sys.gettotalrefcount() if HAS_REF_TOTAL else 0


def leaked_per_call(fn, n=300):
    """Blocks and references left behind per call, once the first calls have filled every cache."""
    for _ in range(30):
        fn()

    def run(k):
        gc.collect()
        blocks, refs = counts()
        for _ in range(k):
            fn()
        gc.collect()
        blocks_after, refs_after = counts()
        return blocks_after - blocks, refs_after - refs

    (blocks1, refs1), (blocks2, refs2) = run(n), run(2 * n)
    return (blocks2 - blocks1) / n, (refs2 - refs1) / n


class Guard:
    def __init__(self, type, limit, action="abort"):
        self.type, self.limit, self.action = type, limit, action

    def limit_as_usd(self):
        return self.limit

    limit_as_count = limit_as_seconds = limit_as_usd


GUARDS = [Guard("cost", 5.0), Guard("cost", 2.0), Guard("token_count", 1000), Guard("spawn_depth", 2),
          Guard("wall_time", 30.0, "warn"), {"type": "cost"}]


def debit_breach():
    ledger = costbook.BudgetLedger(cost_cap_usd=1.0)
    swallow(ledger.debit, cost_usd=2.5, tokens=3.9, tool_name="search")


def reused_ledgers():
    """Two ledgers that live through every call, as a spawn tree's ledger does: each debit replaces
    their running totals with new objects, so a replaced value that is never released stays behind
    as a block per call (a fresh ledger's first totals are shared defaults, which cost no block)."""
    free = costbook.BudgetLedger()
    capped = costbook.BudgetLedger(cost_cap_usd=0.5, token_cap=10)

    def debits():
        free.debit(cost_usd=0.25, tokens=3, tool_name="search")
        free.register_child_spawned()
        free.register_child_completed()
        swallow(capped.debit, cost_usd=0.25, tokens=3, tool_name="search")  # a breach from the third on

    return debits


def checks():
    ledger = costbook.BudgetLedger(cost_cap_usd=1.0, active_child_count=20, current_depth=3)
    for call in (lambda: ledger.check_can_afford(5), lambda: ledger.check_fanout(11.5),
                 lambda: ledger.check_depth(), lambda: ledger.check_concurrent(1), lambda: ledger.check_fanout("x"),
                 lambda: ledger.debit(1.0), lambda: ledger.check_depth(additional=1, extra=2)):
        swallow(call)
    ledger.register_child_spawned()
    ledger.register_child_completed()
    ledger.to_trace_data()
    ledger.remaining_tokens()


async def failing_runner(spec):
    await asyncio.sleep(0)
    raise ValueError("boom")


def enqueue(runner):
    dispatcher = spawn.InMemorySpawnDispatcher(child_runner=runner)
    specs = (ChildSpec("a"), ChildSpec("b"))
    drive(dispatcher.enqueue_children(parent_run_id="r", parent_resume_key="k", specs=specs,
                                      return_when="all", timeout_seconds=1))
    drive(dispatcher.collect_results(parent_run_id="r", resume_key="k"))


def coroutine_edges():
    c = spawn._default_noop_child_runner(ChildSpec("a"))
    swallow(c.send, 1)
    swallow(c.throw, ValueError("x"))
    swallow(c.send, None)
    dispatcher = spawn.InMemorySpawnDispatcher(child_runner=failing_runner)
    c = dispatcher.enqueue_children(parent_run_id="r", parent_resume_key="k", specs=(ChildSpec("a"),),
                                    return_when="any", timeout_seconds=1)
    c.send(None)
    c.close()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        spawn._default_noop_child_runner(ChildSpec("a"))
    swallow(dispatcher.enqueue_children, parent_run_id=1)


def registry():
    reg = waiters.InMemoryWaiterRegistry(clock=lambda: 100.0)
    drive(reg.register_signal_waiter(waiters.SignalWaiter("r", "k", "go", {"a": 1})))
    drive(reg.register_signal_waiter(waiters.SignalWaiter("r", "k2", "go", {"a": 2})))
    drive(reg.register_timer(waiters.TimerWaiter("r", "k", 50.0)))
    drive(reg.register_timer(waiters.TimerWaiter("r", "k3", 500.0)))
    drive(reg.register_user_input_waiter(waiters.UserInputWaiter("r", "k", "why?")))
    drive(reg.resolve_signal(signal_name="go", payload={"a": 1, "b": 2}))
    drive(reg.resolve_user_input(parent_run_id="r", resume_key="k", response="because"))
    drive(reg.sweep_expired_timers())
    reg.signal_waiter_count(), reg.timer_count(), reg.user_input_waiter_count()
    drive(reg.register_signal_waiter(object()))
    drive(reg.resolve_signal(signal_name="go", payload={}))  # raises inside the scan
    swallow(reg.resolve_signal, signal_name="go", payload=[])


class Semaphore(tokens.TokenSemaphore):
    pass


SCENARIOS = {
    "classify_failure": lambda: [ruinsort.classify_failure(d) for d in (
        {}, {"last_event": "signal_SIGKILL"}, {"memory_rss_mb": "2048"}, {"memory_rss_mb": "x"}, {"a": 1})],
    "classify_failure errors": lambda: [swallow(ruinsort.classify_failure, *a) for a in (
        (None,), ({"last_event": None},), ({"memory_rss_mb": float("inf")},), ({}, {}))],
    "ledger construction and read-outs": lambda: (
        costbook.BudgetLedger.from_guards(GUARDS).to_trace_data(), costbook.BudgetLedger().remaining_usd()),
    "debit breach": debit_breach,
    "long-lived ledgers debited again and again": reused_ledgers(),
    "checks and their errors": checks,
    "BudgetExceeded errors": lambda: [swallow(costbook.BudgetExceeded, *a, **k) for a, k in (
        (("r",), {}), (("r",), {"cap_name": "c", "cap_value": "x", "would_be": 1}),
        ((1,), {"cap_name": "c", "cap_value": 1, "would_be": 1}))],
    "enqueue with the default runner": lambda: enqueue(None),
    "enqueue with a failing runner": lambda: enqueue(failing_runner),
    "enqueue with a non-awaitable runner": lambda: enqueue(lambda spec: {}),
    "coroutine edges": coroutine_edges,
    "parse_duration": lambda: [swallow(waiters.parse_duration, v) for v in (
        "30s", "1h 30m 15s", 90, True, "", "5x", "h", "1.2.3s", None, "０s", "0s", "1²s")],
    "matches": lambda: [swallow(waiters.SignalWaiter("r", "k", "go", {"a": 1, "b": None}).matches, *a) for a in (
        ("go", {"a": 1}), ("stop", {}), ("go", {"a": 2}), (None, {}), ("go", []))],
    "registry": registry,
    "token semaphore": lambda: [swallow(f, *a) for f, a in (
        (Semaphore().try_acquire, ("q",)), (Semaphore().set_capacity, ("q", 2.9)),
        (Semaphore().set_capacity, (None, "5")), (Semaphore().release, (None,)))],
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_no_references_leak(name):
    # Now and then the host empties a cache of its own during one measurement, which moves it by a few
    # dozen at once; a leak moves every measurement, so one clean measurement of three clears the path.
    for _ in range(3):
        blocks, refs = leaked_per_call(SCENARIOS[name])
        # A reference dropped that was never taken is as much a fault as one kept.
        if blocks < 0.5 and (not HAS_REF_TOTAL or abs(refs) < 0.05):
            return
    pytest.fail(f"{blocks:+.3f} blocks and {refs:+.3f} references left per call")
