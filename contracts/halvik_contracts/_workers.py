"""Workers that call one implementation at the same time, as threads sharing one instance or as
processes each with its own instance made by the factory (named by its "MODULE:FACTORY" text, since
a process cannot be handed the parent's object).

Whatever a worker counts on the side (tokens held, waiters handed out) is counted by the kit, outside
the implementation, so an implementation cannot vouch for itself."""

from __future__ import annotations

import dataclasses
import multiprocessing
import queue as queue_module
import threading
import time
import traceback
from collections.abc import Callable
from typing import Any

from ._support import Caller, Settings, load

# A worker that never reaches the barrier (it died, or a call hangs) must not hang the others forever.
BARRIER_TIMEOUT = 120.0
DEADLINE = 600.0


class _Cell:
    """A counter for threads, shaped like a multiprocessing Value."""

    def __init__(self) -> None:
        self.value = 0


class HeldCounter:
    """Tokens held at once, as the holders report them: incremented after a successful acquire and
    decremented before the release, under a lock of the kit's own, with the highest count kept. It can
    only under-count what the implementation has handed out, never over-count it."""

    def __init__(self, lock: Any, held: Any, peak: Any) -> None:
        self.lock, self.held, self.peak = lock, held, peak

    @classmethod
    def for_threads(cls) -> HeldCounter:
        return cls(threading.Lock(), _Cell(), _Cell())

    @classmethod
    def for_processes(cls, ctx: Any) -> HeldCounter:
        return cls(ctx.Lock(), ctx.Value("i", 0, lock=False), ctx.Value("i", 0, lock=False))

    def enter(self) -> None:
        with self.lock:
            self.held.value += 1
            if self.held.value > self.peak.value:
                self.peak.value = self.held.value

    def leave(self) -> None:
        with self.lock:
            self.held.value -= 1


def hold_tokens(semaphore: Any, caller: Caller, index: int, barrier: Any, queue: str, attempts: int,
                counter: HeldCounter) -> int:
    """Acquires, holds for a moment and releases tokens of one queue; returns how many it got."""
    acquired = 0
    barrier.wait(BARRIER_TIMEOUT)
    for _ in range(attempts):
        got = caller.call(semaphore.try_acquire, queue)
        if got is True:
            acquired += 1
            counter.enter()
            time.sleep(0)  # hold the token while the others run
            counter.leave()
            caller.call(semaphore.release, queue)
        elif got is not False:
            raise AssertionError(f"try_acquire returned {got!r}, not a bool")
    return acquired


@dataclasses.dataclass
class RoundPlan:
    """The waiters of one round, named from the check's tag so that every worker knows them."""

    tag: str
    round: int

    @property
    def signal_name(self) -> str:
        return f"{self.tag}-signal-{self.round}"

    @property
    def payload(self) -> dict[str, Any]:
        return {"kind": "go", "round": self.round}

    def signal_waiters(self, waiters: Any) -> list[Any]:
        # Half of them match by an empty predicate, half by one key; all match the round's payload.
        return [waiters.SignalWaiter(f"{self.tag}-s{self.round}-{j}", f"key-{j}", self.signal_name,
                                     {"kind": "go"} if j % 2 else {}) for j in range(6)]

    def unmatched_waiter(self, waiters: Any) -> Any:
        return waiters.SignalWaiter(f"{self.tag}-s{self.round}-x", "key-x", self.signal_name,
                                    {"kind": "stop"})

    def timer_ids(self) -> list[tuple[str, str]]:
        return [(f"{self.tag}-t{self.round}-{j}", f"key-{j}") for j in range(4)]

    def future_timer_id(self) -> tuple[str, str]:
        return (f"{self.tag}-t{self.round}-later", "key-later")

    def user_input_ids(self) -> list[tuple[str, str]]:
        return [(f"{self.tag}-u{self.round}-{j}", f"key-{j}") for j in range(3)]


def register_round(registry: Any, caller: Caller, plan: RoundPlan, now: float) -> None:
    from halvik_runtime.core.runtime import waiters

    for waiter in plan.signal_waiters(waiters) + [plan.unmatched_waiter(waiters)]:
        caller.wait(registry.register_signal_waiter, waiter)
    for run, key in plan.timer_ids():
        caller.wait(registry.register_timer, waiters.TimerWaiter(run, key, now - 3600.0))
    run, key = plan.future_timer_id()
    caller.wait(registry.register_timer, waiters.TimerWaiter(run, key, now + 10.0**7))
    for run, key in plan.user_input_ids():
        caller.wait(registry.register_user_input_waiter, waiters.UserInputWaiter(run, key, "go on?"))


def contend_for_waiters(registry: Any, caller: Caller, index: int, barrier: Any, tag: str, rounds: int,
                        clock: str) -> dict[str, list[tuple[str, str]]]:
    """Round after round: the first worker registers the round's waiters, then every worker resolves
    the round's signal, sweeps the timers and answers the round's questions, each in its own order, so
    resolvers and sweepers run at the same time. Returns what this worker was handed."""
    now = load(clock, "--contract-clock")
    handed: dict[str, list[tuple[str, str]]] = {"signal": [], "timer": [], "user": []}

    def signals(plan: RoundPlan) -> None:
        for run, key, _payload in caller.wait(registry.resolve_signal, signal_name=plan.signal_name,
                                              payload=plan.payload):
            handed["signal"].append((run, key))

    def timers(plan: RoundPlan) -> None:
        for run, key in caller.wait(registry.sweep_expired_timers):
            if run.startswith(tag):
                handed["timer"].append((run, key))

    def user_inputs(plan: RoundPlan) -> None:
        for run, key in plan.user_input_ids():
            if caller.wait(registry.resolve_user_input, parent_run_id=run, resume_key=key,
                           response=index) is True:
                handed["user"].append((run, key))

    steps: list[Callable[[RoundPlan], None]] = [signals, timers, user_inputs]
    steps = steps[index % 3:] + steps[:index % 3]
    for r in range(rounds):
        plan = RoundPlan(tag, r)
        if index == 0:
            register_round(registry, caller, plan, now())
        barrier.wait(BARRIER_TIMEOUT)
        for step in steps:
            step(plan)
        barrier.wait(BARRIER_TIMEOUT)
    return handed


def run_threads(impl: Any, settings: Settings, target: Callable[..., Any], count: int,
                **kwargs: Any) -> list[Any]:
    """Runs `target` in `count` threads that share `impl`; returns their results in order."""
    lock = None if settings.thread_safe else threading.Lock()
    barrier = threading.Barrier(count)
    results: list[Any] = [None] * count
    errors: list[str] = []

    def work(index: int) -> None:
        caller = Caller(lock)
        try:
            results[index] = target(impl, caller, index, barrier, **kwargs)
        except BaseException as exc:
            barrier.abort()
            errors.append(f"thread {index}: {_describe(exc)}")
        finally:
            caller.close()

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(DEADLINE)
    if any(thread.is_alive() for thread in threads):
        errors.append(f"a worker thread had not finished after {DEADLINE:.0f} s (a call never returned)")
    _raise_worker_errors(errors)
    return results


def process_context(factory: str) -> Any:
    """The forkserver context, its server loading the kit and the factory's module once, so that each
    worker starts as a fork of a process that has them already."""
    ctx = multiprocessing.get_context("forkserver")
    ctx.set_forkserver_preload([__name__, factory.partition(":")[0]])
    return ctx


def run_processes(ctx: Any, factory: str, target: Callable[..., Any], count: int, **kwargs: Any) -> list[Any]:
    """Runs `target` in `count` processes of `ctx`, each on its own instance from the factory."""
    barrier = ctx.Barrier(count)
    results_queue = ctx.Queue()
    processes = [ctx.Process(target=_process_main, daemon=True,
                             args=(results_queue, factory, target.__name__, i, barrier, kwargs))
                 for i in range(count)]
    for process in processes:
        process.start()
    results: list[Any] = [None] * count
    errors: list[str] = []
    pending = set(range(count))
    deadline = time.monotonic() + DEADLINE
    while pending and time.monotonic() < deadline:
        try:
            index, ok, value = results_queue.get(timeout=1.0)
        except queue_module.Empty:
            dead = [i for i in pending if processes[i].exitcode is not None]
            if dead:
                # Anything it put before dying is already in the queue; one more look, then give up.
                try:
                    index, ok, value = results_queue.get(timeout=1.0)
                except queue_module.Empty:
                    for i in dead:
                        errors.append(f"worker process {i} died with exit code {processes[i].exitcode}")
                        pending.discard(i)
                    barrier.abort()
                    continue
            else:
                continue
        pending.discard(index)
        if ok:
            results[index] = value
        else:
            errors.append(f"process {index}: {value}")
    if pending:
        errors.append(f"worker processes {sorted(pending)} had not finished after {DEADLINE:.0f} s")
    for process in processes:
        process.join(5.0)
        if process.is_alive():
            process.kill()
            process.join()
    results_queue.close()
    _raise_worker_errors(errors)
    return results


def _process_main(results_queue: Any, factory: str, target_name: str, index: int, barrier: Any,
                  kwargs: dict[str, Any]) -> None:
    caller = Caller()
    try:
        impl = load(factory)()
        result = globals()[target_name](impl, caller, index, barrier, **kwargs)
    except BaseException as exc:
        barrier.abort()
        results_queue.put((index, False, _describe(exc)))
    else:
        results_queue.put((index, True, result))
    finally:
        caller.close()


def _describe(exc: BaseException) -> str:
    if isinstance(exc, threading.BrokenBarrierError):
        return "stopped: another worker failed first"
    # pytest's Failed carries a finding of the kit; anything else is the implementation's own error.
    if type(exc).__name__ == "Failed" or isinstance(exc, AssertionError):
        return str(exc)
    return "".join(traceback.format_exception_only(exc)).strip() + "\n" + "".join(traceback.format_tb(exc.__traceback__))


def _raise_worker_errors(errors: list[str]) -> None:
    if errors:
        # A broken barrier is only the echo of the first failure; show the failures themselves first.
        errors.sort(key=lambda e: "stopped:" in e)
        raise WorkerError("\n".join(errors))


class WorkerError(Exception):
    """A worker failed: a finding of the kit, or an error the implementation raised while contended."""
