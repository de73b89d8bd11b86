"""A token semaphore in one SQLite file, for the contract kit to check on a backend whose calls take
a while: every thread and process that opens the file shares its queues. Each acquire and release is
one IMMEDIATE transaction, which takes the file's write lock first, so no two of them interleave."""

from __future__ import annotations

import os
import sqlite3
import threading
from collections.abc import Callable
from typing import Any


class SQLiteTokenSemaphore:
    def __init__(self, path: str) -> None:
        self._path = path
        self._local = threading.local()  # a connection per thread: a transaction is a connection's
        self._transaction(lambda db: db.execute(
            "CREATE TABLE IF NOT EXISTS tokens (queue TEXT PRIMARY KEY, capacity INTEGER NOT NULL DEFAULT 0,"
            " held INTEGER NOT NULL DEFAULT 0)"))

    @classmethod
    def from_env(cls) -> SQLiteTokenSemaphore:
        return cls(os.environ["HALVIK_SQLITE_PATH"])

    def _db(self) -> sqlite3.Connection:
        db = getattr(self._local, "db", None)
        if db is None:
            db = self._local.db = sqlite3.connect(self._path, isolation_level=None, timeout=60.0,
                                                  check_same_thread=False)
            # A write-ahead log synced at checkpoints: a call costs about a millisecond, not a disk sync.
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
        return db

    def _transaction(self, body: Callable[[sqlite3.Connection], Any]) -> Any:
        db = self._db()
        db.execute("BEGIN IMMEDIATE")
        try:
            result = body(db)
        except BaseException:
            db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")
        return result

    def try_acquire(self, queue: str) -> bool:
        def take(db: sqlite3.Connection) -> bool:
            row = db.execute("SELECT capacity, held FROM tokens WHERE queue = ?", (queue,)).fetchone()
            if row is None or row[1] >= row[0]:
                return False
            db.execute("UPDATE tokens SET held = held + 1 WHERE queue = ?", (queue,))
            return True

        return self._transaction(take)

    def release(self, queue: str) -> None:
        self._transaction(lambda db: db.execute(
            "UPDATE tokens SET held = held - 1 WHERE queue = ? AND held > 0", (queue,)))

    def set_capacity(self, queue: str, count: int) -> None:
        self._transaction(lambda db: db.execute(
            "INSERT INTO tokens (queue, capacity) VALUES (?, ?) "
            "ON CONFLICT(queue) DO UPDATE SET capacity = excluded.capacity", (queue, int(count))))
