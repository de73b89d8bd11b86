"""Workers that call one implementation at the same time and note every call, with the moments it
started and returned, for the history checks (`_history`). Three modes:

- asyncio: many tasks on one event loop sharing one instance, the way the runtime calls a registry;
- threads, asked for with --contract-thread-safe: threads sharing one instance, each running an event
  loop of its own;
- processes, asked for with --contract-shared-state: processes each with its own instance made by the
  factory (named by its "MODULE:FACTORY" text, since a process cannot be handed the parent's object).

Whatever a worker counts on the side (tokens held, how often the queue was full) is counted by the
kit, outside the implementation, so an implementation cannot vouch for itself."""

from __future__ import annotations

import asyncio
import dataclasses
import json
import multiprocessing
import queue as queue_module
import random
import threading
import time
import traceback
from collections.abc import Callable
from typing import Any

from ._history import Op
from ._support import Settings, awaited, bound_to_another_loop, load, violated


class Tally:
    """Tokens held at once as the holders report them (counted after a successful acquire returned,
    and before the release is called, so it never counts a token that was not surely held), the
    highest count, how often the count reached the capacity, whether the workers should stop, and the
    last moment any worker saw a call return."""

    HELD, PEAK, FULL, STOP, PROGRESS, START = range(6)

    def __init__(self, lock: Any, cells: Any, capacity: int, target: int) -> None:
        self.lock, self.cells, self.capacity, self.target = lock, cells, capacity, target
        self.cells[self.PROGRESS] = time.monotonic()

    @classmethod
    def make(cls, ctx: Any, capacity: int = 0, target: int = 0) -> Tally:
        if ctx is None:
            return cls(threading.Lock(), [0.0] * 6, capacity, target)
        return cls(ctx.Lock(), ctx.Array("d", 6, lock=False), capacity, target)

    def enter(self) -> None:
        with self.lock:
            held = self.cells[self.HELD] = self.cells[self.HELD] + 1
            self.cells[self.PEAK] = max(self.cells[self.PEAK], held)
            if held >= self.capacity:
                self.cells[self.FULL] += 1
                if self.cells[self.FULL] >= self.target:
                    self.cells[self.STOP] = 1.0

    def leave(self) -> None:
        with self.lock:
            self.cells[self.HELD] -= 1

    def deadline(self, seconds: float) -> float:
        """One deadline for every worker: `seconds` after the first of them asked."""
        with self.lock:
            if not self.cells[self.START]:
                self.cells[self.START] = time.monotonic()
            return self.cells[self.START] + seconds

    def stopped(self) -> bool:
        return self.cells[self.STOP] != 0

    def progress(self) -> None:
        self.cells[self.PROGRESS] = time.monotonic()

    def idle_for(self) -> float:
        return time.monotonic() - self.cells[self.PROGRESS]


class Env:
    """What one worker is handed: its name, the barrier it meets the others at, the shared tally, and
    its way of calling the implementation, which notes each call in `ops`."""

    def __init__(self, worker: str, index: int, count: int, barrier: Callable[[], Any], tally: Tally,
                 timeout: float) -> None:
        self.worker, self.index, self.count = worker, index, count
        self._barrier, self.tally, self.timeout = barrier, tally, timeout
        self.ops: list[Op] = []

    def sync(self, name: str, arg: Any, text: str, function: Callable[..., Any], /, *args: Any) -> Any:
        start = time.monotonic()
        result = function(*args)
        end = time.monotonic()
        self.tally.progress()
        self.ops.append(Op(self.worker, text, name, arg, result, start, end))
        return result

    async def wait(self, name: str, arg: Any, text: str, function: Callable[..., Any], /, *args: Any,
                   **kwargs: Any) -> Any:
        start = time.monotonic()
        result = await awaited(self.timeout, function, *args, **kwargs)
        end = time.monotonic()
        self.tally.progress()
        self.ops.append(Op(self.worker, text, name, arg, result, start, end))
        return result

    async def barrier(self) -> None:
        await self._barrier()


# ------------------------------------------------------------------------------------ the semaphore


async def hold_tokens(semaphore: Any, env: Env, *, queue: str, hold: float, seed: int,
                      seconds: float) -> list[Op]:
    """Tries for a token again and again; holds each one it gets for one to three times `hold`, then
    releases it; after a refusal, tries again within an eighth of a hold (half a call's latency, at
    the first try's holds), so that the workers waiting for a token race for it when it comes back. Stops when the tally says the queue
    was full often enough, or after `seconds`."""
    rng = random.Random(f"{seed}-{env.index}")
    await env.barrier()
    end = env.tally.deadline(seconds)
    text = f"try_acquire({queue!r})"
    while not env.tally.stopped() and time.monotonic() < end:
        got = env.sync("acquire", None, text, semaphore.try_acquire, queue)
        if type(got) is not bool:
            violated(f"try_acquire returned {got!r} ({type(got).__name__}), not a bool, on queue {queue}")
        if got:
            env.tally.enter()
            await asyncio.sleep(hold * rng.uniform(1.0, 3.0))
            env.tally.leave()
            env.sync("release", None, f"release({queue!r})", semaphore.release, queue)
        else:
            await asyncio.sleep(hold * rng.uniform(0.0, 0.125))
    return env.ops


# ------------------------------------------------------------------------------------- the registry


@dataclasses.dataclass
class RoundPlan:
    """The waiters of one round, named from the check's tag so that every worker knows them. Some run
    ids and resume keys are chosen so that their concatenations collide (`-1` + `0-ask` and `-10` +
    `-ask`): a registry that joins them without a separator mixes them up."""

    tag: str
    round: int
    skew: float

    @property
    def signal_name(self) -> str:
        return f"{self.tag}-signal-{self.round}"

    @property
    def payload(self) -> dict[str, Any]:
        return {"kind": "go", "round": self.round}

    def run(self, kind: str, suffix: str) -> str:
        return f"{self.tag}-{kind}{self.round}-{suffix}"

    def registrations(self) -> list[tuple[str, str, str, Any]]:
        """(kind, parent run id, resume key, what else the waiter needs): half the signal waiters
        match by an empty predicate, half by one key, one does not match the round's payload; the
        timers are due (by more than the clock skew) but one, due a few seconds after the skew; one
        user-input waiter is registered twice, with two questions."""
        s, t, u = "s", "t", "u"
        items: list[tuple[str, str, str, Any]] = [
            ("signal", self.run(s, str(j)), f"key-{j}", {"kind": "go"} if j % 2 else {}) for j in range(6)]
        items += [("signal", self.run(s, "1"), "0-go", {}), ("signal", self.run(s, "10"), "-go", {}),
                  ("signal", self.run(s, "x"), "key-x", {"kind": "stop"})]
        items += [("timer", self.run(t, str(j)), f"key-{j}", -self.skew - 1.0 - j) for j in range(4)]
        items += [("timer", self.run(t, "1"), "0-nap", -self.skew - 1.0),
                  ("timer", self.run(t, "10"), "-nap", -self.skew - 1.0),
                  ("timer", self.run(t, "later"), "key-later", self.skew + 3.0)]
        items += [("user", self.run(u, str(j)), f"key-{j}", "go on?") for j in range(3)]
        items += [("user", self.run(u, "d"), "key-d", "first?"), ("user", self.run(u, "d"), "key-d", "second?"),
                  ("user", self.run(u, "1"), "0-ask", "go on?")]
        return items

    def answered(self) -> list[tuple[str, str]]:
        return [(self.run("u", str(j)), f"key-{j}") for j in range(3)] + [
            (self.run("u", "d"), "key-d"), (self.run("u", "1"), "0-ask")]

    def never_registered(self) -> list[tuple[str, str]]:
        return [(self.run("u", "10"), "-ask")]

    def unmatched(self) -> tuple[str, str]:
        return (self.run("s", "x"), "key-x")


async def register(registry: Any, env: Env, kind: str, run: str, key: str, extra: Any, signal: str,
                   clock: Callable[[], float]) -> None:
    from halvik_runtime.core.runtime import waiters

    if kind == "signal":
        waiter = waiters.SignalWaiter(run, key, signal, dict(extra))
        arg: Any = (signal, json.dumps(extra, sort_keys=True))
        operation = registry.register_signal_waiter
    elif kind == "timer":
        arg = clock() + extra
        waiter = waiters.TimerWaiter(run, key, arg)
        operation = registry.register_timer
    else:
        waiter, arg = waiters.UserInputWaiter(run, key, extra), extra
        operation = registry.register_user_input_waiter
    result = await env.wait("register", (kind, run, key, arg), f"{operation.__name__}({waiter!r})",
                            operation, waiter)
    if result is not None:
        violated(f"{operation.__name__} completed with {result!r}, not None")


def check_resolution(result: Any, payload: dict) -> None:
    """What resolve_signal returned: a list of (parent_run_id, resume_key, payload) tuples, each
    carrying the signal's payload."""
    if not isinstance(result, list) or not all(isinstance(t, tuple) and len(t) == 3 for t in result):
        violated(f"resolve_signal returned {result!r}, not a list of (parent_run_id, resume_key, payload) "
                 "tuples")
    for run, key, handed in result:
        if handed != payload:
            violated(f"resolve_signal handed out ({run!r}, {key!r}) with the payload {handed!r}, not the "
                     f"signal's {payload!r}")


async def resolve(registry: Any, env: Env, name: str, payload: dict) -> None:
    result = await env.wait("resolve", (name, payload), f"resolve_signal({name!r}, {payload!r})",
                            registry.resolve_signal, signal_name=name, payload=payload)
    check_resolution(result, payload)


async def sweep(registry: Any, env: Env, clock: Callable[[], float]) -> None:
    before = clock()
    start = time.monotonic()
    result = await awaited(env.timeout, registry.sweep_expired_timers)
    end = time.monotonic()
    after = clock()
    env.tally.progress()
    if not isinstance(result, list) or not all(isinstance(t, tuple) and len(t) == 2 for t in result):
        violated(f"sweep_expired_timers returned {result!r}, not a list of (parent_run_id, resume_key) tuples")
    env.ops.append(Op(env.worker, f"sweep_expired_timers() [clock {before:.3f} .. {after:.3f}]", "sweep",
                      (before, after), result, start, end))


async def answer(registry: Any, env: Env, run: str, key: str) -> None:
    result = await env.wait("answer", (run, key), f"resolve_user_input({run!r}, {key!r})",
                            registry.resolve_user_input, parent_run_id=run, resume_key=key,
                            response=env.index)
    if type(result) is not bool:
        violated(f"resolve_user_input returned {result!r} ({type(result).__name__}), not a bool")


async def contend_for_waiters(registry: Any, env: Env, *, tag: str, rounds: int, clock: str,
                              skew: float, seed: int) -> list[Op]:
    """Round after round: every worker registers its share of the round's waiters at once; then every
    worker asks for the waiters never registered; then each resolves the round's signal and sweeps the
    timers (in its own order), then answers each question (in its own order)."""
    now = load(clock, "--contract-clock")
    rng = random.Random(f"{seed}-{env.index}")
    for r in range(rounds):
        plan = RoundPlan(tag, r, skew)
        mine = plan.registrations()[env.index::env.count]
        rng.shuffle(mine)
        for kind, run, key, extra in mine:
            await register(registry, env, kind, run, key, extra, plan.signal_name, now)
        await env.barrier()
        for run, key in plan.never_registered():
            await answer(registry, env, run, key)
        await env.barrier()
        # The resolves and sweeps come first, so that every worker's meet just after the barrier;
        # then the questions, each worker in its own order.
        firsts: list[Any] = [lambda: resolve(registry, env, plan.signal_name, plan.payload),
                             lambda: sweep(registry, env, now)]
        answers: list[Any] = [lambda run=run, key=key: answer(registry, env, run, key)
                              for run, key in plan.answered()]
        rng.shuffle(firsts)
        rng.shuffle(answers)
        for step in firsts + answers:
            await step()
        await env.barrier()
    return env.ops


# ------------------------------------------------------------------------------------ running them

# How long the other workers get to stop once one failed.
GRACE = 2.0

MODE_WORKERS = {"asyncio": "tasks", "threads": "threads", "processes": "processes"}


def run_workers(mode: str, settings: Settings, target: Callable[..., Any], *, impl: Any = None,
                factory: str = "", caller: Any = None, capacity: int = 0, target_full: int = 0,
                **kwargs: Any) -> tuple[list[list[Op]], Tally]:
    """Runs `target(impl, env, **kwargs)` in the workers of `mode`; returns what each returned (its
    calls) and the tally they shared."""
    count = getattr(settings, MODE_WORKERS[mode])
    if mode == "asyncio":
        tally = Tally.make(None, capacity, target_full)
        results = caller.run(_run_tasks(impl, settings, target, count, tally, kwargs))
        errors: list[tuple[str, BaseException | str]] = [
            (f"task {i}", r) for i, r in enumerate(results) if isinstance(r, BaseException)]
    elif mode == "threads":
        tally = Tally.make(None, capacity, target_full)
        results, errors = _run_threads(impl, settings, target, count, tally, kwargs)
    else:
        ctx = multiprocessing.get_context("forkserver")
        ctx.set_forkserver_preload([__name__, factory.partition(":")[0]])
        tally = Tally.make(ctx, capacity, target_full)
        results, errors = _run_processes(ctx, factory, settings, target, count, tally, kwargs)
    _raise_worker_errors(errors, mode)
    return results, tally


async def _run_tasks(impl: Any, settings: Settings, target: Callable[..., Any], count: int, tally: Tally,
                     kwargs: dict[str, Any]) -> list[Any]:
    barrier = asyncio.Barrier(count)

    async def meet() -> None:
        async with asyncio.timeout(settings.timeout):
            await barrier.wait()

    async def work(index: int) -> Any:
        env = Env(f"task {index}", index, count, meet, tally, settings.timeout)
        try:
            return await target(impl, env, **kwargs)
        except BaseException:
            await barrier.abort()
            raise

    return await asyncio.gather(*(work(i) for i in range(count)), return_exceptions=True)


def _blocking_barrier(barrier: Any, timeout: float) -> Callable[[], Any]:
    async def meet() -> None:
        barrier.wait(timeout)

    return meet


def _run_threads(impl: Any, settings: Settings, target: Callable[..., Any], count: int, tally: Tally,
                 kwargs: dict[str, Any]) -> tuple[list[Any], list[tuple[str, BaseException | str]]]:
    barrier = threading.Barrier(count)
    results: list[Any] = [None] * count
    errors: list[tuple[str, BaseException | str]] = []

    def work(index: int) -> None:
        env = Env(f"thread {index}", index, count, _blocking_barrier(barrier, settings.timeout), tally,
                  settings.timeout)
        try:
            with asyncio.Runner() as runner:
                results[index] = runner.run(target(impl, env, **kwargs))
        except BaseException as exc:
            barrier.abort()
            errors.append((f"thread {index}", exc))

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    failed_at = None
    while (alive := [t for t in threads if t.is_alive()]) and tally.idle_for() < settings.timeout:
        alive[0].join(0.2)
        # Once one worker failed, the others get a moment to stop at the broken barrier; one stuck in
        # a call (on an object of another thread's loop, say) is left behind, a daemon thread.
        if errors and failed_at is None:
            failed_at = time.monotonic()
        if failed_at is not None and time.monotonic() - failed_at > GRACE:
            return results, errors
    hung = [i for i, t in enumerate(threads) if t.is_alive()]
    if hung:
        errors.append((f"threads {hung}", f"no call returned for --contract-timeout {settings.timeout:g} s "
                                          "(a call never returned)"))
    return results, errors


def _run_processes(ctx: Any, factory: str, settings: Settings, target: Callable[..., Any], count: int,
                   tally: Tally, kwargs: dict[str, Any]) -> tuple[list[Any], list[tuple[str, BaseException | str]]]:
    barrier = ctx.Barrier(count)
    results_queue = ctx.Queue()
    processes = [ctx.Process(target=_process_main, daemon=True,
                             args=(results_queue, factory, target.__name__, i, count, barrier, tally,
                                   settings.timeout, kwargs))
                 for i in range(count)]
    for process in processes:
        process.start()
    results: list[Any] = [None] * count
    errors: list[tuple[str, BaseException | str]] = []
    pending = set(range(count))
    while pending and tally.idle_for() < settings.timeout:
        try:
            index, ok, value = results_queue.get(timeout=0.5)
        except queue_module.Empty:
            dead = [i for i in pending if processes[i].exitcode is not None]
            if dead:
                # Anything it put before dying is already in the queue; one more look, then give up.
                try:
                    index, ok, value = results_queue.get(timeout=1.0)
                except queue_module.Empty:
                    for i in dead:
                        errors.append((f"process {i}", f"died with exit code {processes[i].exitcode}"))
                        pending.discard(i)
                    barrier.abort()
                    continue
            else:
                continue
        pending.discard(index)
        if ok:
            results[index] = value
        else:
            errors.append((f"process {index}", value))
    if pending:
        errors.append((f"processes {sorted(pending)}", f"no call returned for --contract-timeout "
                                                       f"{settings.timeout:g} s (a call never returned)"))
    for process in processes:
        process.join(5.0)
        if process.is_alive():
            process.kill()
            process.join()
    results_queue.close()
    return results, errors


def _process_main(results_queue: Any, factory: str, target_name: str, index: int, count: int, barrier: Any,
                  tally: Tally, timeout: float, kwargs: dict[str, Any]) -> None:
    env = Env(f"process {index}", index, count, _blocking_barrier(barrier, timeout), tally, timeout)
    try:
        impl = load(factory)()
        with asyncio.Runner() as runner:
            result = runner.run(globals()[target_name](impl, env, **kwargs))
    except BaseException as exc:
        barrier.abort()
        results_queue.put((index, False, _describe(exc)))
    else:
        results_queue.put((index, True, result))


def _describe(exc: BaseException | str) -> str:
    if isinstance(exc, str):
        return exc
    if isinstance(exc, threading.BrokenBarrierError | asyncio.BrokenBarrierError):
        return "stopped: another worker failed first"
    # pytest's Failed carries a finding of the kit; anything else is the implementation's own error.
    if type(exc).__name__ == "Failed" or isinstance(exc, AssertionError):
        return str(exc)
    if bound_to_another_loop(exc):
        return "".join(traceback.format_exception_only(exc)).strip().splitlines()[0]
    return "".join(traceback.format_exception_only(exc)).strip() + "\n" + "".join(traceback.format_tb(exc.__traceback__))


def _raise_worker_errors(errors: list[tuple[str, BaseException | str]], mode: str) -> None:
    if not errors:
        return
    bound = [(who, exc) for who, exc in errors if isinstance(exc, BaseException) and bound_to_another_loop(exc)]
    if bound and mode == "threads":
        who, exc = bound[0]
        violated(f"bound to another event loop: {who} failed with {_describe(exc)}; the instance was "
                 "first used on another thread's loop, and --contract-thread-safe asks that one instance "
                 "serve threads that each run their own loop (an implementation made for one event loop "
                 "is checked by the asyncio and process checks without that option)")
    hung = [text for _, text in errors if isinstance(text, str) and "never returned" in text]
    if hung:
        violated(f"{mode} workers hung: {hung[0]}")
    # A broken barrier is only the echo of the first failure; show the failures themselves first.
    shown = sorted(((who, _describe(exc)) for who, exc in errors), key=lambda e: "stopped:" in e[1])
    violated("\n".join(f"{who}: {text}" for who, text in shown))
