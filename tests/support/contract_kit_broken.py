"""The Redis examples with the one step that makes them atomic taken out, for the contract kit to
catch: each passes every check made from one thread and fails only when calls race."""

from __future__ import annotations

from redis_token_semaphore import RedisTokenSemaphore
from redis_waiter_registry import RedisWaiterRegistry


class ReadThenWriteTokenSemaphore(RedisTokenSemaphore):
    """Reads the count, then writes it back one higher: two acquires that read the same count both
    succeed and both write the same new count."""

    def try_acquire(self, queue: str) -> bool:
        capacity_key, held_key = self._keys(queue)
        capacity = int(self._client.get(capacity_key) or self._default_capacity)
        held = int(self._client.get(held_key) or 0)
        if held >= capacity:
            return False
        self._client.set(held_key, held + 1)
        return True


class DoubleHandingWaiterRegistry(RedisWaiterRegistry):
    """Deletes the matching waiters but hands out every one it read, whether or not another resolver
    deleted it first."""

    def _claim(self, key: str, fields: list[str]) -> list[str]:
        self._client.hdel(key, *fields)
        return fields
