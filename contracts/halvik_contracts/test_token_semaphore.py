"""TokenSemaphore: per-queue capacity, `try_acquire` atomic and never waiting, under contention too.

What the contract leaves to the implementation is not looked at, but for --contract-strict: the
capacity of a queue never set, a release without an acquire (with --contract-strict: it admits no
extra token), lowering a capacity below the tokens held."""

from __future__ import annotations

import statistics
import threading
import time
from typing import Any

import pytest

from ._history import Op, first_violation, minimise, show
from ._models import semaphore_property, semaphore_step, semaphore_units
from ._support import Caller, Settings, check_protocol, violated
from ._workers import MODE_WORKERS, Env, Tally, hold_tokens, run_workers

# The shortest hold, whatever the measured latency: below it the sleep's own cost dominates.
MIN_HOLD = 0.0002
# Holds are this many call latencies long (one to three times that, at random); the second attempt,
# for a machine too busy for the first, holds eight times as long.
HOLD_SCALES = (4.0, 32.0)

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
            violated(f"a token refused while one was free: try_acquire returned False on queue {queue} "
                     f"with capacity {capacity}, when the kit held {n} of its tokens{when} (a token lost, "
                     f"or the capacity not honoured); the calls:\n{caller.calls()}")
    if acquire(semaphore, caller, queue):
        violated(f"capacity exceeded: try_acquire gave token {capacity + 1} on queue {queue} with "
                 f"capacity {capacity}{when}; the calls:\n{caller.calls()}")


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
    limit = min(NO_WAIT_LIMIT, contract_settings.timeout)
    worker.join(limit)
    if worker.is_alive():
        violated(f"try_acquire waited: it had not returned after {limit:g} s on queue {queue}, "
                 "which has no free token")
    if answer != [False]:
        violated(f"try_acquire on the full queue {queue} returned {answer[0]!r}, not False")
    caller.call(sem.release, queue)


@pytest.mark.parametrize("case", ["below zero", "never acquired"])
def test_a_stray_release_admits_no_extra_token(token_semaphore, contract_caller, contract_settings: Settings,
                                               case):
    if not contract_settings.strict:
        pytest.skip("--contract-strict not given")
    sem, caller, queue = token_semaphore, contract_caller, contract_settings.unique("stray")
    if case == "below zero":
        caller.call(sem.set_capacity, queue, 1)
        caller.call(sem.release, queue)
    else:
        caller.call(sem.release, queue)
        caller.call(sem.set_capacity, queue, 1)
    if not acquire(sem, caller, queue):
        violated(f"a token refused while one was free: after a release with no token held, try_acquire "
                 f"refused on queue {queue} with capacity 1; the calls:\n{caller.calls()}")
    if acquire(sem, caller, queue):
        what = ("a release with no token held" if case == "below zero"
                else "a release of a queue never acquired")
        violated(f"release below zero (--contract-strict): {what} admitted an extra token, a second "
                 f"try_acquire succeeded on queue {queue} with capacity 1; the calls:\n{caller.calls()}")
    caller.call(sem.release, queue)


def call_latency(semaphore: Any, caller: Caller, settings: Settings) -> float:
    """The median time of one call, from ten acquires and releases in a row on a queue of its own."""
    queue = settings.unique("latency")
    caller.call(semaphore.set_capacity, queue, 1)
    times = []
    for _ in range(10):
        start = time.monotonic()
        if acquire(semaphore, caller, queue):
            semaphore.release(queue)
            times.append((time.monotonic() - start) / 2)
        else:
            times.append(time.monotonic() - start)
    return statistics.median(times)


def times_full(ops: list[Op], capacity: int) -> tuple[int, int]:
    """How often the workers surely held the capacity at once (each token from its acquire's return to
    its release's call), and the most they surely held at once."""
    events: list[tuple[float, int]] = []
    holding: dict[str, list[Op]] = {}
    for op in sorted(ops, key=lambda o: o.start):
        if op.name == "acquire" and op.result is True:
            holding.setdefault(op.worker, []).append(op)
        elif op.name == "release" and holding.get(op.worker):
            events += [(holding[op.worker].pop(0).end, 1), (op.start, -1)]
    held = full = peak = 0
    for _time, change in sorted(events):
        held += change
        peak = max(peak, held)
        full += change > 0 and held >= capacity
    return full, peak


def check_history(ops: list[Op], capacity: int, queue: str, settings: Settings, mode: str) -> None:
    initial = (0, 0)
    if first_violation(ops, semaphore_step, initial) is None:
        return
    shown = minimise(semaphore_units(ops), semaphore_step, initial)
    failing = first_violation(shown, semaphore_step, initial)
    assert failing is not None, "a minimised history still breaks the model"
    violated(f"{semaphore_property(failing, capacity)} (queue {queue}, {mode}): no order of these calls, "
             f"each taking effect between its start and its return, is a run of a counting semaphore "
             f"(minimised from {len(ops)} calls; {settings.replay(mode)}):\n{show(shown)}")


def test_tokens_held_at_once_never_exceed_the_capacity(token_semaphore, token_semaphore_factory,
                                                       contract_caller, contract_settings: Settings,
                                                       contract_mode, contract_report):
    """Workers try for tokens, hold each for a few call latencies and release it, until the queue was
    full often enough; the history of every call is then checked against a counting semaphore."""
    sem, caller, settings, mode = token_semaphore, contract_caller, contract_settings, contract_mode
    capacity = 2
    latency = call_latency(sem, caller, settings)
    tries = []
    for scale in HOLD_SCALES:
        hold = max(MIN_HOLD, scale * latency)
        queue = settings.unique(f"contention-{mode}")
        kit = Env("kit", 0, 1, lambda: None, Tally.make(None), settings.timeout)
        kit.sync("set_capacity", capacity, f"set_capacity({queue!r}, {capacity})", sem.set_capacity, queue,
                 capacity)
        start = time.monotonic()
        results, _tally = run_workers(mode, settings, hold_tokens, impl=sem, factory=token_semaphore_factory,
                                      caller=caller, capacity=capacity, target_full=settings.contention,
                                      queue=queue, hold=hold, seed=settings.seed,
                                      seconds=settings.contention_seconds)
        seconds = time.monotonic() - start
        workers = [op for r in results for op in r]
        # Afterwards the queue is whole again: every token comes back, none more.
        got = [kit.sync("acquire", None, f"try_acquire({queue!r})", sem.try_acquire, queue)
               for _ in range(capacity + 1)]
        for _ in range(sum(g is True for g in got)):
            kit.sync("release", None, f"release({queue!r})", sem.release, queue)
        check_history(kit.ops[:1] + workers + kit.ops[1:], capacity, queue, settings, mode)
        full, peak = times_full(workers, capacity)
        tries.append(f"holds of {hold * 1e3:.2f}-{3 * hold * 1e3:.2f} ms: {len(workers)} calls in "
                     f"{seconds:.1f} s, at most {peak} tokens surely held at once")
        if full:
            break
    else:
        violated(f"contention not exercised: the queue {queue} (capacity {capacity}) was never surely full "
                 f"with {settings_workers(settings, mode)} contending, for a call latency of "
                 f"{latency * 1e3:.3f} ms; " + "; then ".join(tries) + f" ({settings.replay(mode)})")
    acquired = sum(op.name == "acquire" and op.result is True for op in workers)
    contract_report(f"TokenSemaphore, {settings_workers(settings, mode)}: {len(workers)} calls, {acquired} "
                    f"tokens acquired and released, the queue surely full {full} times, at most {peak} "
                    f"held at once (capacity {capacity}); call latency {latency * 1e3:.3f} ms, "
                    + tries[-1].split(":")[0] + "; the history is linearizable")


def settings_workers(settings: Settings, mode: str) -> str:
    return f"{getattr(settings, MODE_WORKERS[mode])} {MODE_WORKERS[mode]}"
