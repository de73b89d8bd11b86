"""A thread-safe in-memory token semaphore, the kind of default the runtime keeps for one process, for
the contract kit to check; this package ships only the contract."""

from __future__ import annotations

import threading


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
