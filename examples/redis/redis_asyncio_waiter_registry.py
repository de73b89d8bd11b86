"""EXAMPLE, not part of the modules: a `WaiterRegistry` kept in Redis through `redis.asyncio`.

The same layout as `redis_waiter_registry.py` (whose Lua scripts it uses), for code that lives on one
event loop: every operation awaits the client directly, with no worker threads. A `redis.asyncio`
client binds its connections to the event loop it first runs on, so one instance serves one loop,
with any number of tasks on it, which is how the runtime calls a registry; each process makes its own.
It passes the contract kit (docs/contracts.md) in its asyncio and process checks:

    python3 -m pytest --pyargs halvik_contracts \\
        --waiter-registry redis_asyncio_waiter_registry:AsyncRedisWaiterRegistry.from_env \\
        --contract-shared-state

Without --contract-thread-safe: threads that each run their own loop cannot share it.
"""

from __future__ import annotations

import json
import os
import time
import uuid
from collections.abc import Callable
from typing import Any

import redis.asyncio as redis
from redis_waiter_registry import CLAIM, SWEEP

from halvik_runtime.core.runtime.waiters import SignalWaiter


class AsyncRedisWaiterRegistry:
    """Suspended parent runs in Redis under one key prefix; the clock decides when timers are due."""

    def __init__(self, client: redis.Redis, *, prefix: str = "halvik",
                 clock: Callable[[], float] | None = None) -> None:
        self._client = client
        self._prefix = f"{prefix}:waiters"
        self._clock = clock or time.time
        self._claim = client.register_script(CLAIM)
        self._sweep = client.register_script(SWEEP)

    @classmethod
    def from_env(cls) -> AsyncRedisWaiterRegistry:
        """The factory the kit calls: HALVIK_REDIS_URL and HALVIK_REDIS_PREFIX say where the state is."""
        return cls(redis.Redis.from_url(os.environ.get("HALVIK_REDIS_URL", "redis://127.0.0.1:6379/0")),
                   prefix=os.environ.get("HALVIK_REDIS_PREFIX", "halvik"))

    def _signal_key(self, signal_name: str) -> str:
        return f"{self._prefix}:signal:{signal_name}"

    def _user_input_key(self, parent_run_id: str, resume_key: str) -> str:
        # JSON keeps the two texts apart: ("run-1", "0-ask") and ("run-10", "-ask") never share a key.
        return f"{self._prefix}:user-input:{json.dumps([parent_run_id, resume_key])}"

    async def register_signal_waiter(self, waiter: SignalWaiter) -> None:
        record = {"parent_run_id": waiter.parent_run_id, "resume_key": waiter.resume_key,
                  "signal_name": waiter.signal_name, "match": waiter.match,
                  "timeout_at_unix": waiter.timeout_at_unix}
        await self._client.hset(self._signal_key(waiter.signal_name), uuid.uuid4().hex, json.dumps(record))

    async def register_timer(self, waiter: Any) -> None:
        timer_id = uuid.uuid4().hex
        async with self._client.pipeline(transaction=True) as transaction:
            transaction.hset(f"{self._prefix}:timer-runs", timer_id,
                             json.dumps([waiter.parent_run_id, waiter.resume_key]))
            transaction.zadd(f"{self._prefix}:timers", {timer_id: float(waiter.resume_at_unix)})
            await transaction.execute()

    async def register_user_input_waiter(self, waiter: Any) -> None:
        record = {"question": waiter.question, "choices": waiter.choices,
                  "timeout_at_unix": waiter.timeout_at_unix}
        await self._client.rpush(self._user_input_key(waiter.parent_run_id, waiter.resume_key),
                                 json.dumps(record))

    async def resolve_signal(self, *, signal_name: str, payload: dict) -> list[tuple[str, str, dict]]:
        key = self._signal_key(signal_name)
        candidates = {}
        for field, raw in (await self._client.hgetall(key)).items():
            waiter = SignalWaiter(**json.loads(raw))
            if waiter.matches(signal_name, payload):
                candidates[field.decode()] = waiter
        if not candidates:
            return []
        # Only the fields this call deleted are handed out: another resolver may have claimed some.
        claimed = await self._claim(keys=[key], args=list(candidates))
        return [(candidates[f.decode()].parent_run_id, candidates[f.decode()].resume_key, dict(payload))
                for f in claimed]

    async def resolve_user_input(self, *, parent_run_id: str, resume_key: str, response: Any) -> bool:
        return await self._client.lpop(self._user_input_key(parent_run_id, resume_key)) is not None

    async def sweep_expired_timers(self) -> list[tuple[str, str]]:
        runs = await self._sweep(keys=[f"{self._prefix}:timers", f"{self._prefix}:timer-runs"],
                                 args=[repr(float(self._clock()))])
        return [tuple(json.loads(raw)) for raw in runs]
