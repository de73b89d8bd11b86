"""The admission-control contract: a counting semaphore per named queue."""

from typing import Any, Protocol, runtime_checkable

__test__: dict[str, Any]

@runtime_checkable
class TokenSemaphore(Protocol):
    def try_acquire(self, queue: str) -> bool: ...
    def release(self, queue: str) -> None: ...
    def set_capacity(self, queue: str, count: int) -> None: ...
