"""Broken variants of the Redis examples, each with one fault of the kind implementation authors
write, for the contract kit to catch. Most pass every check made from one caller and fail only when
calls race; the rest fail a check of one caller that aims at their fault."""

from __future__ import annotations

import asyncio
import json
import time
import uuid

from contract_kit_sqlite import SQLiteTokenSemaphore
from redis_asyncio_waiter_registry import AsyncRedisWaiterRegistry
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


class ReadThenWriteSQLiteTokenSemaphore(SQLiteTokenSemaphore):
    """Autocommit: reads the capacity and the count, then writes the count one higher in a statement
    of its own; each call waits on the file, so the two acquires that race are far apart in time."""

    def try_acquire(self, queue: str) -> bool:
        row = self._db().execute("SELECT capacity, held FROM tokens WHERE queue = ?", (queue,)).fetchone()
        if row is None or row[1] >= row[0]:
            return False
        self._db().execute("UPDATE tokens SET held = ? WHERE queue = ?", (row[1] + 1, queue))
        return True


class FloorlessTokenSemaphore(RedisTokenSemaphore):
    """A release decrements whatever the count is: a stray release takes it below zero, and the queue
    admits one token more than its capacity."""

    def release(self, queue: str) -> None:
        self._client.decr(self._keys(queue)[1])


class DoubleHandingWaiterRegistry(RedisWaiterRegistry):
    """Deletes the matching waiters but hands out every one it read, whether or not another resolver
    deleted it first."""

    def _claim(self, key: str, fields: list[str]) -> list[str]:
        self._client.hdel(key, *fields)
        return fields


class ReadModifyWriteWaiterRegistry(RedisWaiterRegistry):
    """Registers a signal waiter by reading the signal's waiters, adding one and writing them all back:
    a registration made by another worker in between is lost."""

    async def register_signal_waiter(self, waiter) -> None:
        key = self._signal_key(waiter.signal_name)
        held = await asyncio.to_thread(self._client.hgetall, key)
        held[uuid.uuid4().hex] = json.dumps({"parent_run_id": waiter.parent_run_id, "resume_key": waiter.resume_key,
                                             "signal_name": waiter.signal_name, "match": waiter.match})
        transaction = self._client.pipeline(transaction=True)
        transaction.delete(key).hset(key, mapping=held)
        await asyncio.to_thread(transaction.execute)


class EarlySweepWaiterRegistry(RedisWaiterRegistry):
    """Sweeps with a clock a minute ahead: a `sleep("30s")` returns at once."""

    def __init__(self, client, **kwargs) -> None:
        super().__init__(client, clock=lambda: time.time() + 60.0, **kwargs)


class JoinedKeyWaiterRegistry(RedisWaiterRegistry):
    """Keys a user-input waiter by its run id and resume key joined without a separator: answering
    ("run-10", "-ask") answers the waiter of ("run-1", "0-ask")."""

    def _user_input_key(self, parent_run_id: str, resume_key: str) -> str:
        return f"{self._prefix}:user-input:{parent_run_id}{resume_key}"


class CheckThenPopAsyncWaiterRegistry(AsyncRedisWaiterRegistry):
    """Looks for a waiter, then takes one: tasks on the same event loop that look at the same time all
    find it, and all say they resolved it."""

    async def resolve_user_input(self, *, parent_run_id: str, resume_key: str, response) -> bool:
        key = self._user_input_key(parent_run_id, resume_key)
        if not await self._client.llen(key):
            return False
        await self._client.lpop(key)
        return True
