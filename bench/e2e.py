"""End to end: a simulated runtime driving the modules the way the runtime's code does.

One asyncio program runs a few thousand workflow runs at once. Each run builds its ledger with
`BudgetLedger.from_guards` from its agent's guard objects and then works through its steps, one
step per turn of the event loop:

- a tool call: `check_can_afford` with the call's estimate, then `debit` with what it cost;
- a spawn: the pre-flight checks (`check_fanout`, `check_depth`, `check_concurrent`,
  `check_can_afford` for each child with a budget of its own), `enqueue_children` on an
  `InMemorySpawnDispatcher` whose child runner gives each child a ledger of its own and debits it
  per tool call (suspending between calls, so the groups interleave), `register_child_spawned` per
  child, then `collect_results`, `register_child_completed` and a `debit` of each child's spend;
- a wait for a signal, a timer (`parse_duration` on the wait's duration text) or a user's answer:
  a waiter record registered with an `InMemoryWaiterRegistry`, and the run suspended until the
  registry hands its run id and resume key back;
- a crash: `classify_failure` on the run's envelope, as the recovery path does.

Beside the runs, one task plays the infrastructure: every turn it moves a simulated clock on,
sweeps the timers every third turn, resolves the signals the runs wait for (and a stray one now
and then) and answers the questions, resuming every parent these return. A breached cap halts its
run. Every run ends with its ledger's `to_trace_data()`.

The same program runs against these worlds:

- ours: the five modules;
- python: the pure-Python equivalents of the benchmark pairs (`bench_costbook.PyLedger`,
  `bench_ruinsort.py_classify_failure`, `bench_spawn.PyDispatcher`, the records, registry and
  `parse_duration` of `bench_waiters`);
- null: every module operation answered from a recording of the same program by a Python function
  of the operation's own signature (the null dispatcher still runs the children, which is the
  runtime's work);
- twice: the null world with every operation calling a second null operation with the same
  arguments first, so that twice - null is what answering costs.

A Python call is about as dear as a whole operation of ours, so the null world alone is no zero:
the program's own part is null - (twice - null), a side's modules are the rest of it, and
python / own part is the most any module could make of the whole. With `--by-module` the same is
done one module at a time ("ours-costbook": ours with costbook answered from the recording;
"twice-costbook": the null world with costbook's operations answered twice).

Runs are planned in advance from a seeded generator; the event loop is deterministic, so every
world does the same work in the same order, and the digest of what the runs saw (outcomes, trace
data, child results, resolved waiters) must be the same for all of them.

    ./dev bench e2e [--sizes 1000,4000] [--rounds 3] [--by-module]   timed, best of the rounds per world
    ./dev bench e2e --instructions [--sizes ...] [--by-module]        instructions counted by callgrind
"""

from __future__ import annotations

import asyncio
import collections
import gc
import hashlib
import os
import pathlib
import pickle
import random
import re
import subprocess
import sys
import tempfile
import time
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
if "run" not in sys.modules:
    import run  # noqa: F401  (the benchmark files import their pair classes from it)

import bench_costbook  # noqa: E402
import bench_ruinsort  # noqa: E402
import bench_spawn  # noqa: E402  (puts the stand-in of the runtime's `exceptions` module on the path)
import bench_waiters  # noqa: E402

SEED = 20261213
SIZES = (1000, 4000)

# --- the worlds ------------------------------------------------------------------------------------


def ours_world() -> types.SimpleNamespace:
    from halvik_runtime.core.runtime import costbook, ruinsort, spawn, waiters

    return types.SimpleNamespace(
        name="ours", Ledger=costbook.BudgetLedger, from_guards=costbook.BudgetLedger.from_guards,
        BudgetExceeded=costbook.BudgetExceeded, classify_failure=ruinsort.classify_failure,
        parse_duration=waiters.parse_duration, SignalWaiter=waiters.SignalWaiter,
        TimerWaiter=waiters.TimerWaiter, UserInputWaiter=waiters.UserInputWaiter,
        Registry=waiters.InMemoryWaiterRegistry, Dispatcher=spawn.InMemorySpawnDispatcher,
        ChildResult=spawn.ChildResult)


def python_world() -> types.SimpleNamespace:
    return types.SimpleNamespace(
        name="python", Ledger=bench_costbook.PyLedger, from_guards=bench_costbook.PyLedger.from_guards,
        BudgetExceeded=bench_costbook.PyBudgetExceeded, classify_failure=bench_ruinsort.py_classify_failure,
        parse_duration=bench_waiters.parse_duration, SignalWaiter=bench_waiters.SignalWaiter,
        TimerWaiter=bench_waiters.TimerWaiter, UserInputWaiter=bench_waiters.UserInputWaiter,
        Registry=bench_waiters.InMemoryWaiterRegistry, Dispatcher=bench_spawn.PyDispatcher,
        ChildResult=bench_spawn.ChildResult)


# Which names of a world belong to which module.
MODULES = {
    "costbook": ("Ledger", "from_guards", "BudgetExceeded"),
    "ruinsort": ("classify_failure",),
    "spawn": ("Dispatcher", "ChildResult"),
    "waiters": ("parse_duration", "SignalWaiter", "TimerWaiter", "UserInputWaiter", "Registry"),
}


def world_with(base: types.SimpleNamespace, name: str, **names) -> types.SimpleNamespace:
    world = types.SimpleNamespace(**vars(base))
    world.name = name
    for key, value in names.items():
        setattr(world, key, value)
    return world


# The recording: every module operation's result, one list per module, in the order the program
# asked for them. A raised exception is kept as its description and made again for the playback.

class Raised:
    __slots__ = ("exc",)

    def __init__(self, exc: BaseException) -> None:
        self.exc = exc


class RecordedBudgetExceeded(Exception):
    def __init__(self, reason: str, cap_name: str, cap_value: float, would_be: float) -> None:
        super().__init__(reason)
        self.cap_name, self.cap_value, self.would_be = cap_name, cap_value, would_be


def recording_world(world: types.SimpleNamespace, tapes: dict) -> types.SimpleNamespace:
    """`world` with every module operation's result written to its module's list in `tapes`."""

    def sync(fn, tape):
        def call(*args, **kwargs):
            try:
                result = fn(*args, **kwargs)
            except Exception as exc:
                tape.append(Raised(exc))
                raise
            tape.append(result)
            return result
        return call

    def coroutine(fn, tape):
        async def call(*args, **kwargs):
            result = await fn(*args, **kwargs)
            tape.append(result)
            return result
        return call

    class Proxy:
        def __init__(self, target, wrap, tape):
            self._target, self._wrap, self._tape = target, wrap, tape

        def __getattr__(self, name):
            return self._wrap(getattr(self._target, name), self._tape)

    spawned = tapes.setdefault("spawn", [])

    class Dispatcher(Proxy):
        def __init__(self, *, child_runner):
            super().__init__(world.Dispatcher(child_runner=child_runner), coroutine, spawned)

        async def enqueue_children(self, **kwargs):
            # The ids are needed before the children run when the recording is played back.
            at = len(spawned)
            spawned.append(None)
            spawned[at] = await self._target.enqueue_children(**kwargs)
            return spawned[at]

    costbook, ruinsort, waiters = (tapes.setdefault(m, []) for m in ("costbook", "ruinsort", "waiters"))
    return world_with(
        world, "recording", Ledger=lambda **kwargs: Proxy(world.Ledger(**kwargs), sync, costbook),
        from_guards=lambda guards: Proxy(world.from_guards(guards), sync, costbook),
        classify_failure=sync(world.classify_failure, ruinsort), parse_duration=sync(world.parse_duration, waiters),
        Registry=lambda *, clock: Proxy(world.Registry(clock=clock), coroutine, waiters), Dispatcher=Dispatcher)


def plain_tapes(tapes: dict) -> dict:
    """The recording as plain data: values as they are, exceptions as their descriptions."""
    def plain(entry):
        if isinstance(entry, Raised):
            exc = entry.exc
            if hasattr(exc, "cap_name"):
                return ("budget", str(exc), exc.cap_name, exc.cap_value, exc.would_be)
            return ("error", type(exc).__name__, str(exc))
        return ("value", entry)

    return {module: [plain(e) for e in tape] for module, tape in tapes.items()}


def replay_tape(entries: list) -> list:
    """The answers of one module, from `plain_tapes`'s entries."""
    tape = []
    for kind, *rest in entries:
        if kind == "value":
            tape.append(rest[0])
        elif kind == "budget":
            tape.append(Raised(RecordedBudgetExceeded(*rest)))
        else:
            tape.append(Raised(RuntimeError(rest[1])))
    return tape


def null_names(module: str, tape: list, twice: bool = False) -> dict:
    """One module's names, every operation a Python function of the operation's own signature that
    returns the next answer of `tape` (or raises it): as little as a Python call can do. With
    `twice`, every operation first calls the same operation of a second such module, with the same
    arguments, and drops its answer: the difference is what answering costs."""
    take = iter(tape).__next__
    # (The second module's answers raise nothing: it is called only for its cost.)
    inner = null_names(module, [None if e.__class__ is Raised else e for e in tape]) if twice else None

    if module == "costbook":
        again = inner["from_guards"](None) if twice else None

        class Ledger:
            __slots__ = ()

            def __init__(self, *, cost_cap_usd=0.0, current_depth=0):
                if again:
                    again.__init__(cost_cap_usd=cost_cap_usd, current_depth=current_depth)

            def debit(self, *, cost_usd=0.0, tokens=0, tool_name=None):
                if again:
                    again.debit(cost_usd=cost_usd, tokens=tokens, tool_name=tool_name)
                answer = take()
                if answer.__class__ is Raised:
                    raise answer.exc

            def check_can_afford(self, cost_usd):
                if again:
                    again.check_can_afford(cost_usd)
                answer = take()
                if answer.__class__ is Raised:
                    raise answer.exc

            def check_fanout(self, count):
                if again:
                    again.check_fanout(count)
                answer = take()
                if answer.__class__ is Raised:
                    raise answer.exc

            def check_depth(self, additional=1):
                if again:
                    again.check_depth(additional)
                answer = take()
                if answer.__class__ is Raised:
                    raise answer.exc

            def check_concurrent(self, additional):
                if again:
                    again.check_concurrent(additional)
                answer = take()
                if answer.__class__ is Raised:
                    raise answer.exc

            def register_child_spawned(self):
                if again:
                    again.register_child_spawned()
                take()

            def register_child_completed(self):
                if again:
                    again.register_child_completed()
                take()

            def to_trace_data(self):
                if again:
                    again.to_trace_data()
                return take()

        def from_guards(guards):
            if again:
                inner["from_guards"](guards)
            return Ledger()

        return {"Ledger": Ledger, "from_guards": from_guards, "BudgetExceeded": RecordedBudgetExceeded}
    if module == "ruinsort":
        def classify_failure(envelope_data):
            if inner:
                inner["classify_failure"](envelope_data)
            return take()

        return {"classify_failure": classify_failure}
    if module == "waiters":
        again = inner["Registry"](clock=None) if twice else None

        def parse_duration(value):
            if inner:
                inner["parse_duration"](value)
            return take()

        def record(parent_run_id, resume_key, a, b=None):
            if inner:
                inner["SignalWaiter"](parent_run_id, resume_key, a, b)

        class Registry:
            __slots__ = ()

            def __init__(self, *, clock):
                pass

            async def register_signal_waiter(self, waiter):
                if again:
                    await again.register_signal_waiter(waiter)
                return take()

            async def register_timer(self, waiter):
                if again:
                    await again.register_timer(waiter)
                return take()

            async def register_user_input_waiter(self, waiter):
                if again:
                    await again.register_user_input_waiter(waiter)
                return take()

            async def resolve_signal(self, *, signal_name, payload):
                if again:
                    await again.resolve_signal(signal_name=signal_name, payload=payload)
                return take()

            async def resolve_user_input(self, *, parent_run_id, resume_key, response):
                if again:
                    await again.resolve_user_input(parent_run_id=parent_run_id, resume_key=resume_key,
                                                   response=response)
                return take()

            async def sweep_expired_timers(self):
                if again:
                    await again.sweep_expired_timers()
                return take()

        return {"parse_duration": parse_duration, "SignalWaiter": record, "TimerWaiter": record,
                "UserInputWaiter": record, "Registry": Registry}

    again = inner["Dispatcher"](child_runner=None) if twice else None

    class Dispatcher:
        __slots__ = ("_child_runner",)

        def __init__(self, *, child_runner):
            self._child_runner = child_runner

        async def enqueue_children(self, *, parent_run_id, parent_resume_key, specs, return_when, timeout_seconds,
                                   group_key=None, tenant_id=None, parent_trace_id=None, parent_span_id=None,
                                   parent_sub_user_identity=None):
            if again:
                await again.enqueue_children(parent_run_id=parent_run_id, parent_resume_key=parent_resume_key,
                                             specs=specs, return_when=return_when, timeout_seconds=timeout_seconds,
                                             tenant_id=tenant_id, parent_trace_id=parent_trace_id,
                                             parent_span_id=parent_span_id)
            ids = take()
            # The children are the runtime's work: they run as the dispatcher would run them.
            if self._child_runner is not None:
                for spec in specs[:len(ids)]:
                    try:
                        await self._child_runner(spec)
                        spec.to_dict()
                    except Exception:
                        spec.to_dict()
            return ids

        async def collect_results(self, *, parent_run_id, resume_key):
            if again:
                await again.collect_results(parent_run_id=parent_run_id, resume_key=resume_key)
            return take()

    def child_result(*, child_run_id, spec, output, error, cost_usd, tokens, duration_ms):
        if inner:
            inner["ChildResult"](child_run_id=child_run_id, spec=spec, output=output, error=error,
                                 cost_usd=cost_usd, tokens=tokens, duration_ms=duration_ms)

    return {"Dispatcher": Dispatcher, "ChildResult": child_result}


def null_world(base: types.SimpleNamespace, entries: dict, modules=tuple(MODULES), name="null", twice=()):
    """`base` with the operations of `modules` answered from the recording (those of `twice` twice)."""
    names = {}
    for module in modules:
        names.update(null_names(module, replay_tape(entries[module]), module in twice))
    return world_with(base, name, **names)


# --- the plans -------------------------------------------------------------------------------------

Guard = bench_costbook.Guard
TOOLS = ("web_search", "llm_call", "code_exec", "fetch_url", "sql_query", "llm_call")
DURATIONS = ("30s", "45s", "1m", "90s", "2m", "1m30s", "2m 15s", "5m", 20, 75.0)
LAST_EVENTS = ("signal_SIGKILL", "signal_SIGTERM", "step_started", "tool_call", "step_completed")
MEMORY = (0, 812, 4096, "2048", "n/a", None, 0)
RETURN_WHEN = ("all", "all", "all", "first_success", "any")


class Spec:
    """The runtime's child spec, as far as the dispatcher and the child runner read it."""

    __slots__ = ("agent", "budget", "depth", "steps", "fails")

    def __init__(self, agent, budget, depth, steps, fails):
        self.agent, self.budget, self.depth, self.steps, self.fails = agent, budget, depth, steps, fails

    def to_dict(self):
        return {"agent": self.agent, "budget": self.budget, "depth": self.depth}


def tool_step(rng: random.Random) -> tuple:
    cost = round(rng.uniform(0.001, 0.08), 4)
    return (rng.choice(TOOLS), round(cost * rng.uniform(0.8, 1.5), 4), cost, rng.randint(50, 4000))


def make_plans(n: int, seed: int = SEED) -> list:
    rng = random.Random(seed)
    plans = []
    for i in range(n):
        guards = [Guard("cost", rng.choice((0.35, 0.8, 2.5, 5.0))),
                  Guard("token_count", rng.choice((15_000, 60_000, 250_000))),
                  Guard("spawn_depth", 3), Guard("spawn_fanout", rng.choice((4, 8, 8))),
                  Guard("spawn_concurrent", 12), Guard("wall_time", 900.0, action="warn")]
        actions = []
        for _ in range(rng.randint(6, 14)):
            r = rng.random()
            if r < 0.05:
                children = tuple(
                    Spec(f"agent-{rng.randint(0, 40)}", rng.choice((0.0, 0.0, 0.15, 0.5)), 1,
                         tuple(tool_step(rng) for _ in range(rng.randint(1, 4))), rng.random() < 0.1)
                    for _ in range(rng.randint(2, 6)))
                actions.append(("spawn", rng.choice(RETURN_WHEN), children))
            elif r < 0.09:
                group = i // 8
                actions.append(("signal", group, f"tenant-{group % 5}"))
            elif r < 0.13:
                actions.append(("timer", rng.choice(DURATIONS)))
            elif r < 0.16:
                actions.append(("ask", rng.choice((None, ["yes", "no"])), rng.choice(("yes", "no", "later"))))
            else:
                actions.append(("tool",) + tool_step(rng))
        if rng.random() < 0.08:
            envelope = {} if rng.random() < 0.1 else {
                "run_id": f"run-{i}", "last_event": rng.choice(LAST_EVENTS), "memory_rss_mb": rng.choice(MEMORY)}
            actions.insert(rng.randrange(len(actions) + 1), ("crash", envelope))
        plans.append((guards, tuple(actions)))
    return plans


# --- the program -----------------------------------------------------------------------------------

TICK_SECONDS = 5.0


class Runtime:
    def __init__(self, world: types.SimpleNamespace, plans: list) -> None:
        self.w = world
        self.plans = plans
        self.now = 1.8e9
        self.registry = world.Registry(clock=self.clock)
        self.dispatcher = world.Dispatcher(child_runner=self.run_child)
        self.parked: dict = {}
        self.signals: collections.deque = collections.deque()
        self.signalled: set = set()
        self.questions: collections.deque = collections.deque()
        self.finished = 0
        self.log: list = []

    def clock(self) -> float:
        return self.now

    async def main(self) -> None:
        loop = asyncio.get_running_loop()
        self.loop = loop
        runs = [loop.create_task(self.run(i, plan)) for i, plan in enumerate(self.plans)]
        await self.infrastructure()
        for task in runs:
            task.result()

    async def park(self, run_id: str, key: str):
        future = self.loop.create_future()
        self.parked[(run_id, key)] = future
        return await future

    def resume(self, run_id: str, key: str, value) -> None:
        self.parked.pop((run_id, key)).set_result(value)

    async def run(self, i: int, plan: tuple) -> None:
        w = self.w
        guards, actions = plan
        run_id = f"run-{i}"
        ledger = w.from_guards(guards)
        outcome = "completed"
        try:
            for step, action in enumerate(actions):
                await asyncio.sleep(0)
                kind = action[0]
                key = f"{kind}-{step}"
                if kind == "tool":
                    _, tool, estimate, cost, tokens = action
                    ledger.check_can_afford(estimate)
                    ledger.debit(cost_usd=cost, tokens=tokens, tool_name=tool)
                elif kind == "spawn":
                    await self.spawn(ledger, run_id, key, action[1], action[2])
                elif kind == "signal":
                    _, group, tenant = action
                    await self.registry.register_signal_waiter(
                        w.SignalWaiter(run_id, key, "approval", {"request_id": group, "tenant": tenant}))
                    if group not in self.signalled:
                        self.signalled.add(group)
                        self.signals.append((group, tenant))
                    payload = await self.park(run_id, key)
                    self.log.append((run_id, key, payload["approved"]))
                elif kind == "timer":
                    seconds = w.parse_duration(action[1])
                    await self.registry.register_timer(w.TimerWaiter(run_id, key, self.now + seconds))
                    await self.park(run_id, key)
                    self.log.append((run_id, key, self.now))
                elif kind == "ask":
                    _, choices, answer = action
                    await self.registry.register_user_input_waiter(
                        w.UserInputWaiter(run_id, key, "Proceed with the next step?", choices))
                    self.questions.append((run_id, key, answer))
                    self.log.append((run_id, key, await self.park(run_id, key)))
                else:
                    outcome = ("failed", w.classify_failure(action[1]))
                    break
        except w.BudgetExceeded as exc:
            outcome = ("halted", exc.cap_name, exc.cap_value, exc.would_be, str(exc))
        self.log.append((run_id, outcome, ledger.to_trace_data()))
        self.finished += 1

    async def spawn(self, ledger, run_id: str, key: str, return_when: str, specs: tuple) -> None:
        ledger.check_fanout(len(specs))
        ledger.check_depth()
        ledger.check_concurrent(len(specs))
        for spec in specs:
            if spec.budget:
                ledger.check_can_afford(spec.budget)
        ids = await self.dispatcher.enqueue_children(
            parent_run_id=run_id, parent_resume_key=key, specs=specs, return_when=return_when,
            timeout_seconds=600.0, tenant_id="tenant", parent_trace_id="4bf92f3577b34da6a3ce929d0e0e4736",
            parent_span_id="00f067aa0ba902b7")
        for _ in ids:
            ledger.register_child_spawned()
        results = await self.dispatcher.collect_results(parent_run_id=run_id, resume_key=key)
        for child_id, result in results.items():
            ledger.register_child_completed()
            self.log.append((child_id, result))
            ledger.debit(cost_usd=result["cost_usd"], tokens=result["tokens"], tool_name=result["spec"]["agent"])

    async def run_child(self, spec: Spec):
        w = self.w
        ledger = w.Ledger(cost_cap_usd=spec.budget, current_depth=spec.depth)
        for tool, estimate, cost, tokens in spec.steps:
            await asyncio.sleep(0)
            ledger.check_can_afford(estimate)
            ledger.debit(cost_usd=cost, tokens=tokens, tool_name=tool)
        if spec.fails:
            raise RuntimeError(f"{spec.agent}: tool {tool} failed")
        trace = ledger.to_trace_data()
        return w.ChildResult(child_run_id="", spec=spec.to_dict(), output={"agent": spec.agent, "budget": trace},
                             error=None, cost_usd=trace["spent_cost_usd"], tokens=trace["spent_tokens"],
                             duration_ms=1000.0 * len(spec.steps))

    async def infrastructure(self) -> None:
        registry = self.registry
        total = len(self.plans)
        tick = 0
        while self.finished < total:
            await asyncio.sleep(0)
            tick += 1
            if tick > 100_000:
                raise RuntimeError("the runs stopped making progress")
            self.now += TICK_SECONDS
            if tick % 3 == 0:
                due = await registry.sweep_expired_timers()
                for run_id, key in due:
                    self.resume(run_id, key, None)
            for _ in range((len(self.signals) + 2) // 3):
                group, tenant = self.signals.popleft()
                self.signalled.discard(group)
                payload = {"request_id": group, "tenant": tenant, "approved": group % 7 != 0}
                matched = await registry.resolve_signal(signal_name="approval", payload=payload)
                for run_id, key, data in matched:
                    self.resume(run_id, key, data)
            if tick % 4 == 0:
                stray = await registry.resolve_signal(signal_name="cancel", payload={"request_id": tick})
                self.log.append(("stray", len(stray)))
            for _ in range((len(self.questions) + 1) // 2):
                run_id, key, answer = self.questions.popleft()
                if await registry.resolve_user_input(parent_run_id=run_id, resume_key=key, response=answer):
                    self.resume(run_id, key, answer)
            if tick % 5 == 0:
                self.log.append(("late", await registry.resolve_user_input(
                    parent_run_id="run-gone", resume_key="ask-0", response=None)))
        self.log.append(("ticks", tick))


def run_world(world: types.SimpleNamespace, plans: list) -> Runtime:
    runtime = Runtime(world, plans)
    asyncio.run(runtime.main())
    return runtime


def digest(runtime: Runtime) -> str:
    return hashlib.sha256(repr(runtime.log).encode()).hexdigest()[:16]


def record(plans: list) -> dict:
    """The plain recording of the program against our modules, module by module."""
    tapes: dict = {}
    run_world(recording_world(ours_world(), tapes), plans)
    return plain_tapes(tapes)


def make_world(name: str, entries: dict) -> types.SimpleNamespace:
    """"ours", "python"; "null" (every operation answered from the recording) and "twice" (every one
    answered twice); a side with one module answered from the recording ("ours-costbook"); "null"
    with one module's operations answered twice ("twice-waiters")."""
    if name == "null":
        return null_world(ours_world(), entries)
    if name == "twice":
        return null_world(ours_world(), entries, name=name, twice=tuple(MODULES))
    side, _, module = name.partition("-")
    if side == "twice":
        return null_world(ours_world(), entries, name=name, twice=(module,))
    base = ours_world() if side == "ours" else python_world()
    return null_world(base, entries, (module,), name) if module else base


# --- measuring -------------------------------------------------------------------------------------

def world_names(by_module: bool) -> list:
    names = ["ours", "python", "null", "twice"]
    if by_module:
        names += [f"{side}-{module}" for module in MODULES for side in ("ours", "python", "twice")]
    return names


def timed(sizes, rounds: int, by_module: bool) -> None:
    rows, modules = [], []
    for n in sizes:
        plans = make_plans(n)
        entries = record(plans)
        names = world_names(by_module)
        best = dict.fromkeys(names, float("inf"))
        digests: dict = {}
        for _ in range(rounds):  # interleaved, so drift in machine load hits every world alike
            for name in names:
                world = make_world(name, entries)
                gc.collect()
                start = time.perf_counter()
                runtime = run_world(world, plans)
                best[name] = min(best[name], time.perf_counter() - start)
                digests.setdefault(name, set()).add(digest(runtime))
        rows.append((n, entries, best, check_digests(n, digests)))
    print_tables(rows, "time", lambda v: f"{v * 1e3:.0f} ms", by_module)


def check_digests(n: int, digests: dict) -> str:
    seen = {d for ds in digests.values() for d in ds}
    if len(seen) != 1:
        raise SystemExit(f"e2e: the worlds did different work at {n} runs: {digests}")
    return seen.pop()


def child(world_name: str, n: int, tape_path: str) -> None:
    """A counted run. Every world has the same set-up (the plans, both sides' modules, the recording
    read back), so one count of the set-up alone ("setup") is the baseline of them all."""
    plans = make_plans(n)
    with open(tape_path, "rb") as f:
        entries = pickle.load(f)
    ours_world(), python_world()
    if world_name == "setup":
        return
    world = make_world(world_name, entries)
    runtime = run_world(world, plans)
    print(len(runtime.log))


def count(world_name: str, n: int, tape_path: str) -> tuple[int, str]:
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
               "--child", world_name, str(n), tape_path]
    done = subprocess.run(command, capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONHASHSEED="0"))
    return int(re.search(r"refs:\s+([\d,]+)", done.stderr).group(1).replace(",", "")), done.stdout.strip()


def instructions(sizes, by_module: bool, only: tuple = ()) -> None:
    rows = []
    for n in sizes:
        plans = make_plans(n)
        entries = record(plans)
        names = [name for name in world_names(by_module) if not only or name in only]
        # The digests, from runs at full speed; the counted runs are the same program.
        digests = {}
        lengths = set()
        for name in names:
            runtime = run_world(make_world(name, entries), plans)
            digests[name] = {digest(runtime)}
            lengths.add(str(len(runtime.log)))
        common = check_digests(n, digests)
        with tempfile.NamedTemporaryFile(suffix=".tape", delete=False) as f:
            pickle.dump(entries, f, protocol=pickle.HIGHEST_PROTOCOL)
            tape_path = f.name
        try:
            setup, _ = count("setup", n, tape_path)
            counted = {}
            for name in names:
                total, length = count(name, n, tape_path)
                if {length} != lengths:
                    raise SystemExit(f"e2e: the counted run of {name} logged {length} entries, not {lengths}")
                counted[name] = total - setup
                print(f"  {n} runs, {name}: {counted[name]:,} instructions", file=sys.stderr, flush=True)
        finally:
            os.unlink(tape_path)
        rows.append((n, entries, counted, common))
    if not only:
        print_tables(rows, "instructions", lambda v: f"{v / 1e6:.1f}M", by_module)


def print_tables(rows, what: str, show, by_module: bool) -> None:
    """The program's own part is what the null world costs less what its answering costs (twice - null):
    own = 2 null - twice. A side's modules are the rest of it."""
    print(f"| runs in flight | module calls | {what}: ours / python | the program's own part | python / ours "
          f"| modules' share: ours / python | python / own part | digest |")
    print("|---|---|---|---|---|---|---|---|")
    for n, entries, v, d in rows:
        ours, python = v["ours"], v["python"]
        own = 2 * v["null"] - v["twice"]
        calls = sum(len(e) for e in entries.values())
        print(f"| {n:,} | {calls:,} ({calls / n:.1f} a run) | {show(ours)} / {show(python)} | {show(own)} "
              f"| {python / ours:.2f}x | {100 * (1 - own / ours):.1f} % / {100 * (1 - own / python):.1f} % "
              f"| {python / own:.2f}x | {d} |", flush=True)
    if not by_module:
        return
    print()
    print(f"| runs in flight | module | calls | {what} in it: ours / python | python / ours "
          f"| share of the run: ours / python |")
    print("|---|---|---|---|---|---|")
    for n, entries, v, _ in rows:
        for module in MODULES:
            answering = v[f"twice-{module}"] - v["null"]
            ours = v["ours"] - v[f"ours-{module}"] + answering
            python = v["python"] - v[f"python-{module}"] + answering
            print(f"| {n:,} | {module} | {len(entries[module]):,} | {show(ours)} / {show(python)} "
                  f"| {python / ours:.2f}x | {100 * ours / v['ours']:.1f} % / {100 * python / v['python']:.1f} % |",
                  flush=True)


def main(argv: list[str]) -> int:
    if argv[:1] == ["--child"]:
        world_name, n, tape_path = argv[1:4]
        child(world_name, int(n), tape_path)
        return 0
    sizes, rounds, counted, by_module, only = SIZES, 3, False, False, ()
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--instructions":
            counted = True
        elif arg == "--by-module":
            by_module = True
        elif arg == "--sizes":
            sizes = tuple(int(s) for s in args.pop(0).split(","))
        elif arg == "--rounds":
            rounds = int(args.pop(0))
        elif arg == "--worlds":  # count only these worlds (no table): "ours" after a change to a module
            only = tuple(args.pop(0).split(","))
        else:
            raise SystemExit(f"e2e: unknown argument {arg!r}")
    if counted:
        instructions(sizes, by_module, only)
    else:
        timed(sizes, rounds, by_module)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
