"""In-memory implementations for the contract kit to check: a thread-safe token semaphore, the kind of
default the runtime keeps for one process (this package ships only the contract), and a dispatcher
that breaks the rule that results are collected once."""

from __future__ import annotations

import threading
import time


class ThreadSafeTokenSemaphore:
    """Capacity and tokens held per queue under one lock; a queue never given a capacity has none."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._capacity: dict[str, int] = {}
        self._held: dict[str, int] = {}

    def try_acquire(self, queue: str) -> bool:
        with self._lock:
            held = self._held.get(queue, 0)
            if held >= self._capacity.get(queue, 0):
                return False
            self._held[queue] = held + 1
            return True

    def release(self, queue: str) -> None:
        with self._lock:
            if self._held.get(queue, 0) > 0:
                self._held[queue] -= 1

    def set_capacity(self, queue: str, count: int) -> None:
        with self._lock:
            self._capacity[queue] = int(count)


class SlowTokenSemaphore(ThreadSafeTokenSemaphore):
    """Correct, with an acquire that takes 10 ms: with two tasks on one loop and a deadline shorter
    than one acquire, the second task never gets to try, and the queue is never full."""

    def try_acquire(self, queue: str) -> bool:
        time.sleep(0.01)
        return super().try_acquire(queue)


def results_twice_dispatcher():
    """The in-memory dispatcher with a collect that leaves the results in place, so that a parent
    resumed twice would see its children's results twice."""
    from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher

    class ResultsTwiceDispatcher(InMemorySpawnDispatcher):
        async def collect_results(self, *, parent_run_id, resume_key):
            return dict(self._pending.get(parent_run_id, {}).get(resume_key, {}))

    return ResultsTwiceDispatcher()
