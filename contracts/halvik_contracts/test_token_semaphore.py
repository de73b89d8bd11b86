"""TokenSemaphore: per-queue capacity, `try_acquire` atomic and never waiting, under contention too.

What the contract leaves to the implementation is not looked at: the capacity of a queue never set,
a release without an acquire, lowering a capacity below the tokens held."""

from __future__ import annotations

import threading
from typing import Any

import pytest

from ._support import Caller, Settings, check_protocol, violated
from ._workers import HeldCounter, hold_tokens, process_context, run_processes, run_threads

# A try_acquire that has not returned by then is waiting for a token, which the contract forbids.
NO_WAIT_LIMIT = 30.0


def acquire(semaphore: Any, caller: Caller, queue: str) -> bool:
    got = caller.call(semaphore.try_acquire, queue)
    if type(got) is not bool:
        violated(f"try_acquire returned {got!r} ({type(got).__name__}), not a bool, on queue {queue}")
    return got


def acquire_all(semaphore: Any, caller: Caller, queue: str, capacity: int, held: int = 0,
                when: str = "") -> None:
    """Takes the free tokens of a queue one by one, then wants one more refused."""
    for n in range(held, capacity):
        if not acquire(semaphore, caller, queue):
            violated(f"capacity not honoured: try_acquire refused a token on queue {queue} with capacity "
                     f"{capacity} while {n} were held{when}")
    if acquire(semaphore, caller, queue):
        violated(f"capacity exceeded: try_acquire gave token {capacity + 1} on queue {queue} with "
                 f"capacity {capacity}{when}")


def release_all(semaphore: Any, caller: Caller, queue: str, count: int) -> None:
    for _ in range(count):
        caller.call(semaphore.release, queue)


def test_is_a_token_semaphore_with_the_protocol_signatures(token_semaphore):
    from halvik_runtime.core.runtime.tokens import TokenSemaphore

    check_protocol(token_semaphore, TokenSemaphore)


@pytest.mark.parametrize("capacity", [1, 3])
def test_capacity_is_honoured_and_a_release_admits_one_more(token_semaphore, contract_caller,
                                                            contract_settings: Settings, capacity):
    sem, caller, queue = token_semaphore, contract_caller, contract_settings.unique("capacity")
    result = caller.call(sem.set_capacity, queue, capacity)
    if result is not None:
        violated(f"set_capacity returned {result!r}, not None")
    acquire_all(sem, caller, queue, capacity)
    caller.call(sem.release, queue)
    if not acquire(sem, caller, queue):
        violated(f"a release did not admit one more: try_acquire refused on queue {queue} with capacity "
                 f"{capacity} after one of its {capacity} tokens was released")
    if acquire(sem, caller, queue):
        violated(f"capacity exceeded: one release admitted two acquires on queue {queue} with capacity "
                 f"{capacity}")
    # Every token given back comes back: none lost, none gained.
    release_all(sem, caller, queue, capacity)
    acquire_all(sem, caller, queue, capacity)
    # A raised capacity admits as many more as it grew by.
    caller.call(sem.set_capacity, queue, capacity + 2)
    acquire_all(sem, caller, queue, capacity + 2, held=capacity)
    release_all(sem, caller, queue, capacity + 2)


def test_queues_are_independent(token_semaphore, contract_caller, contract_settings: Settings):
    sem, caller = token_semaphore, contract_caller
    one, two = contract_settings.unique("independent-a"), contract_settings.unique("independent-b")
    caller.call(sem.set_capacity, one, 1)
    caller.call(sem.set_capacity, two, 2)
    acquire_all(sem, caller, one, 1)
    # A full queue leaves the other as it was, and the other's tokens leave it full.
    acquire_all(sem, caller, two, 2)
    caller.call(sem.release, two)
    if acquire(sem, caller, one):
        violated(f"queues not independent: a release on queue {two} admitted an acquire on the full "
                 f"queue {one}")
    caller.call(sem.release, one)
    if acquire(sem, caller, two) is not True:
        violated(f"queues not independent: queue {two} refused its free token")
    if acquire(sem, caller, two):
        violated(f"queues not independent: a release on queue {one} admitted an extra acquire on "
                 f"queue {two} with capacity 2")
    release_all(sem, caller, two, 2)


def test_try_acquire_on_a_full_queue_returns_false_at_once(token_semaphore, contract_caller,
                                                           contract_settings: Settings):
    sem, caller, queue = token_semaphore, contract_caller, contract_settings.unique("no-wait")
    caller.call(sem.set_capacity, queue, 1)
    acquire_all(sem, caller, queue, 1)
    # Asked from another thread, so that a try_acquire that waits for a token shows as a finding
    # instead of a hung run. The token is never released, so a waiting call could only time out.
    answer: list[Any] = []
    worker = threading.Thread(target=lambda: answer.append(sem.try_acquire(queue)), daemon=True)
    worker.start()
    worker.join(NO_WAIT_LIMIT)
    if worker.is_alive():
        violated(f"try_acquire waited: it had not returned after {NO_WAIT_LIMIT:.0f} s on queue {queue}, "
                 "which has no free token")
    if answer != [False]:
        violated(f"try_acquire on the full queue {queue} returned {answer[0]!r}, not False")
    caller.call(sem.release, queue)


def test_tokens_held_at_once_never_exceed_the_capacity(token_semaphore, token_semaphore_factory,
                                                       contract_caller, contract_settings: Settings,
                                                       contract_mode, contract_report):
    sem, caller, settings = token_semaphore, contract_caller, contract_settings
    capacity, queue = 2, settings.unique(f"contention-{contract_mode}")
    caller.call(sem.set_capacity, queue, capacity)
    attempts = 10 * settings.rounds
    if contract_mode == "threads":
        counter = HeldCounter.for_threads()
        acquired = run_threads(sem, settings, hold_tokens, settings.threads, queue=queue,
                               attempts=attempts, counter=counter)
    else:
        ctx = process_context(token_semaphore_factory)
        counter = HeldCounter.for_processes(ctx)
        acquired = run_processes(ctx, token_semaphore_factory, hold_tokens, settings.processes,
                                 queue=queue, attempts=attempts, counter=counter)
    if counter.peak.value > capacity:
        violated(f"capacity exceeded: {counter.peak.value} tokens held at once on queue {queue} with "
                 f"capacity {capacity} ({len(acquired)} {contract_mode} contending)")
    if sum(acquired) == 0:
        violated(f"try_acquire never succeeded on queue {queue} with capacity {capacity} "
                 f"({len(acquired)} {contract_mode} contending)")
    # Every holder released what it got: the queue is whole again, no token lost or gained.
    acquire_all(sem, caller, queue, capacity, when=f", after {contract_mode} released every token they got")
    release_all(sem, caller, queue, capacity)
    contract_report(f"TokenSemaphore, {len(acquired)} {contract_mode}: {attempts * len(acquired)} try_acquire "
                    f"calls, {sum(acquired)} acquired and released, at most {counter.peak.value} tokens held "
                    f"at once (capacity {capacity})")
