"""EXAMPLE, not part of the modules: a `WaiterRegistry` kept in Redis, shared by every worker.

A starting point for a production implementation. It passes the contract kit (docs/contracts.md):

    python3 -m pytest --pyargs halvik_contracts \
        --waiter-registry redis_waiter_registry:RedisWaiterRegistry.from_env \
        --contract-shared-state --contract-thread-safe

Handing a waiter out exactly once is the whole difficulty when several workers resolve signals and
sweep timers at the same time. Each resolving step ends in one atomic removal, and only the worker
whose removal took the entry hands it out:

- signal waiters: a hash per signal name, one field per registration. A resolver reads them, asks
  each record's own `matches`, then claims the matching fields with a Lua script that deletes each one
  and returns those it deleted; a field another resolver claimed first is skipped;
- timers: a sorted set scored by due time beside a hash of their runs; one Lua script takes every
  member due by the registry's clock out of both;
- user-input waiters: a list per run and resume key; one LPOP resolves one registration.

The operations are coroutines; each Redis call runs in a worker thread (`asyncio.to_thread`), so the
event loop never blocks on the network and one instance serves any number of event loops and threads.
A production sweep runs periodically (Celery Beat, a cron) and resumes the parents it returns; signal
and user-input waiters whose `timeout_at_unix` passed are for that sweep to expire as well.
"""

from __future__ import annotations

import asyncio
import json
import os
import time
import uuid
from collections.abc import Callable
from typing import Any

import redis

from halvik_runtime.core.runtime.waiters import SignalWaiter

# KEYS: the signal's hash. ARGV: the fields to claim. Returns the fields this call deleted.
CLAIM = """
local claimed = {}
for _, field in ipairs(ARGV) do
  if redis.call('HDEL', KEYS[1], field) == 1 then
    claimed[#claimed + 1] = field
  end
end
return claimed
"""

# KEYS: the due-time set, the timers' runs. ARGV: now. Returns the runs of the timers taken out.
SWEEP = """
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
local runs = {}
for i, id in ipairs(due) do
  runs[i] = redis.call('HGET', KEYS[2], id)
  redis.call('ZREM', KEYS[1], id)
  redis.call('HDEL', KEYS[2], id)
end
return runs
"""


class RedisWaiterRegistry:
    """Suspended parent runs in Redis under one key prefix; the clock decides when timers are due."""

    def __init__(self, client: redis.Redis, *, prefix: str = "halvik",
                 clock: Callable[[], float] | None = None) -> None:
        self._client = client
        self._prefix = f"{prefix}:waiters"
        self._clock = clock or time.time
        self._claim_script = client.register_script(CLAIM)
        self._sweep_script = client.register_script(SWEEP)

    @classmethod
    def from_env(cls) -> RedisWaiterRegistry:
        """The factory the kit calls: HALVIK_REDIS_URL and HALVIK_REDIS_PREFIX say where the state is."""
        return cls(redis.Redis.from_url(os.environ.get("HALVIK_REDIS_URL", "redis://127.0.0.1:6379/0")),
                   prefix=os.environ.get("HALVIK_REDIS_PREFIX", "halvik"))

    def _signal_key(self, signal_name: str) -> str:
        return f"{self._prefix}:signal:{signal_name}"

    def _user_input_key(self, parent_run_id: str, resume_key: str) -> str:
        return f"{self._prefix}:user-input:{json.dumps([parent_run_id, resume_key])}"

    async def register_signal_waiter(self, waiter: SignalWaiter) -> None:
        record = {"parent_run_id": waiter.parent_run_id, "resume_key": waiter.resume_key,
                  "signal_name": waiter.signal_name, "match": waiter.match,
                  "timeout_at_unix": waiter.timeout_at_unix}
        await asyncio.to_thread(self._client.hset, self._signal_key(waiter.signal_name),
                                uuid.uuid4().hex, json.dumps(record))

    async def register_timer(self, waiter: Any) -> None:
        timer_id = uuid.uuid4().hex
        transaction = self._client.pipeline(transaction=True)
        transaction.hset(f"{self._prefix}:timer-runs", timer_id,
                         json.dumps([waiter.parent_run_id, waiter.resume_key]))
        transaction.zadd(f"{self._prefix}:timers", {timer_id: float(waiter.resume_at_unix)})
        await asyncio.to_thread(transaction.execute)

    async def register_user_input_waiter(self, waiter: Any) -> None:
        record = {"question": waiter.question, "choices": waiter.choices,
                  "timeout_at_unix": waiter.timeout_at_unix}
        await asyncio.to_thread(self._client.rpush,
                                self._user_input_key(waiter.parent_run_id, waiter.resume_key),
                                json.dumps(record))

    async def resolve_signal(self, *, signal_name: str, payload: dict) -> list[tuple[str, str, dict]]:
        key = self._signal_key(signal_name)
        fields = await asyncio.to_thread(self._client.hgetall, key)
        candidates = {}
        for field, raw in fields.items():
            waiter = SignalWaiter(**json.loads(raw))
            if waiter.matches(signal_name, payload):
                candidates[field.decode()] = waiter
        if not candidates:
            return []
        claimed = await asyncio.to_thread(self._claim, key, list(candidates))
        return [(candidates[f].parent_run_id, candidates[f].resume_key, dict(payload)) for f in claimed]

    def _claim(self, key: str, fields: list[str]) -> list[str]:
        """The fields of `key` that this call removed, of those asked for: the ones it hands out."""
        return [f.decode() for f in self._claim_script(keys=[key], args=fields)]

    async def resolve_user_input(self, *, parent_run_id: str, resume_key: str, response: Any) -> bool:
        taken = await asyncio.to_thread(self._client.lpop, self._user_input_key(parent_run_id, resume_key))
        return taken is not None

    async def sweep_expired_timers(self) -> list[tuple[str, str]]:
        now = self._clock()
        runs = await asyncio.to_thread(self._sweep_script, keys=[f"{self._prefix}:timers",
                                                                 f"{self._prefix}:timer-runs"],
                                       args=[repr(float(now))])
        return [tuple(json.loads(raw)) for raw in runs]
