"""EXAMPLE, not part of the modules: a `TokenSemaphore` kept in Redis, atomic across processes.

A starting point for a production implementation. It passes the contract kit (docs/contracts.md):

    python3 -m pytest --pyargs halvik_contracts \
        --token-semaphore redis_token_semaphore:RedisTokenSemaphore.from_env \
        --contract-shared-state --contract-thread-safe

Each queue has two keys, its capacity and the tokens held. An acquire reads both and increments the
count in one Lua script, which Redis runs with nothing else in between: two clients can never both
see the last free token. Both keys share the hash tag {queue}, so in a Redis Cluster they live in one
slot, as a script's keys must.

What production adds: a token that outlives a crashed holder blocks its queue for good; keep tokens as
members of a sorted set scored with a lease expiry that holders renew and acquires prune.
"""

from __future__ import annotations

import os

import redis

# KEYS: capacity, held. ARGV: the capacity of a queue never given one.
ACQUIRE = """
local capacity = tonumber(redis.call('GET', KEYS[1]) or ARGV[1])
local held = tonumber(redis.call('GET', KEYS[2]) or '0')
if held < capacity then
  redis.call('INCR', KEYS[2])
  return 1
end
return 0
"""

# KEYS: held. A release without a held token changes nothing, so the count never goes below zero.
RELEASE = """
local held = tonumber(redis.call('GET', KEYS[1]) or '0')
if held > 0 then
  redis.call('DECR', KEYS[1])
end
return 0
"""


class RedisTokenSemaphore:
    """Per-queue admission control shared by every process that uses the same Redis and prefix. Safe
    for threads: the client's connection pool hands each call its own connection."""

    def __init__(self, client: redis.Redis, *, prefix: str = "halvik", default_capacity: int = 0) -> None:
        self._client = client
        self._prefix = prefix
        self._default_capacity = default_capacity
        self._acquire = client.register_script(ACQUIRE)
        self._release = client.register_script(RELEASE)

    @classmethod
    def from_env(cls) -> RedisTokenSemaphore:
        """The factory the kit calls: HALVIK_REDIS_URL and HALVIK_REDIS_PREFIX say where the state is."""
        return cls(redis.Redis.from_url(os.environ.get("HALVIK_REDIS_URL", "redis://127.0.0.1:6379/0")),
                   prefix=os.environ.get("HALVIK_REDIS_PREFIX", "halvik"))

    def _keys(self, queue: str) -> tuple[str, str]:
        base = f"{self._prefix}:tokens:{{{queue}}}"
        return f"{base}:capacity", f"{base}:held"

    def try_acquire(self, queue: str) -> bool:
        return self._acquire(keys=self._keys(queue), args=[self._default_capacity]) == 1

    def release(self, queue: str) -> None:
        self._release(keys=self._keys(queue)[1:])

    def set_capacity(self, queue: str, count: int) -> None:
        self._client.set(self._keys(queue)[0], int(count))
