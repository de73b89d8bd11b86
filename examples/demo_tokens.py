"""tokens: any object with the three operations is a TokenSemaphore; the protocol checks arguments."""

import threading

from halvik_runtime.core.runtime.tokens import TokenSemaphore


class LocalSemaphore:
    """A tiny per-queue semaphore in the shape of the contract."""

    def __init__(self):
        self._lock = threading.Lock()
        self._capacity, self._held = {}, {}

    def try_acquire(self, queue: str) -> bool:
        with self._lock:
            if self._held.get(queue, 0) >= self._capacity.get(queue, 1):
                return False
            self._held[queue] = self._held.get(queue, 0) + 1
            return True

    def release(self, queue: str) -> None:
        with self._lock:
            self._held[queue] = max(0, self._held.get(queue, 0) - 1)

    def set_capacity(self, queue: str, count: int) -> None:
        with self._lock:
            self._capacity[queue] = count


def main():
    semaphore = LocalSemaphore()
    print(f"isinstance(LocalSemaphore(), TokenSemaphore) = {isinstance(semaphore, TokenSemaphore)}")
    semaphore.set_capacity("heavy", 2)
    print("try_acquire('heavy') x3 ->", [semaphore.try_acquire("heavy") for _ in range(3)])
    semaphore.release("heavy")
    print("after one release ->", semaphore.try_acquire("heavy"))
    try:
        TokenSemaphore.set_capacity(semaphore, None, "5")
    except TypeError as error:
        print(f"TokenSemaphore.set_capacity(None, '5') -> TypeError: {error}")


if __name__ == "__main__":
    main()
