"""Allocation failures: every import and every public operation, with its k-th allocation failed.

For k = 1, 2, ... the k-th allocation of the import or of the call fails (`_testcapi.set_nomemory`),
until one runs through without reaching its k-th allocation. For each k the process must not crash,
what comes out must be MemoryError itself (or what the call gives without the failure), the object
must be left as it was before the call or as a successful call leaves it, and the module must go on
working: a failed import leaves nothing behind and the next import succeeds; the operation, repeated
on a fresh object, gives what it gives without the failure.

Each sweep runs in a driver process of its own (this file run as a script); the driver prepares once
and forks one child per k, so every k starts from the same memory and a failure reproduces with
`PYTHONHASHSEED=0 python tests/test_nomemory.py import|call NAME --upto K` (with the same path as
the sweep, which its failure message gives). The suite fails every allocation of each call and every
7th of each import (every 21st under the sanitizer and the debug interpreter); HALVIK_NOMEM_FULL=1 (./dev nomem) fails every allocation of the imports too.
Faults of the host itself (HOST_FAULTS) are listed but do not fail a sweep.
"""

import importlib
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import traceback

PACKAGE = "halvik_runtime.core.runtime"
FULL = os.environ.get("HALVIK_NOMEM_FULL") == "1"
# The suite fails every 7th allocation of an import (a call's sweep is short: all of them). Under the
# sanitizer and the debug interpreter (HALVIK_SKIP_HEAVY=1), where each forked import costs several
# times as much, every 21st: a third of the import sample, beside every allocation of every call.
QUICK_STRIDE = 21 if os.environ.get("HALVIK_SKIP_HEAVY") == "1" else 7
LIMIT = 200_000  # a sweep that long has lost its way

if __name__ != "__main__":
    import pytest

    pytestmark = [
        pytest.mark.skipif(not hasattr(os, "fork"), reason="the sweeps fork one child per allocation"),
        pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi"),
    ]


# ---- what runs under the failure -----------------------------------------------------------------

def drive(coro):
    """Runs a coroutine to its end by send(None), as an event loop would with nothing to wait for."""
    while True:
        try:
            coro.send(None)
        except StopIteration as done:
            return done.value


class Text(str):
    pass


def modules():
    from halvik_runtime.core.runtime import costbook, ruinsort, spawn, tokens, waiters
    from halvik_runtime.core.runtime.exceptions import ChildSpec

    class Semaphore(tokens.TokenSemaphore):
        pass

    async def suspending_runner(spec):
        import asyncio

        await asyncio.sleep(0)
        return {"agent": spec.agent}

    async def failing_runner(spec):
        raise ValueError(spec.agent)

    return costbook, ruinsort, spawn, tokens, waiters, ChildSpec, Semaphore, suspending_runner, failing_runner


def calls():
    """name -> (module, make, call): `make()` builds the object the call works on, `call(obj)` runs it."""
    costbook, ruinsort, spawn, tokens, waiters, ChildSpec, Semaphore, suspending, failing = modules()
    from test_leaks import GUARDS as guards
    ledger = lambda **caps: lambda: costbook.BudgetLedger(**caps)  # noqa: E731

    clock = lambda: 100.0  # noqa: E731  (one clock, so that two registries made alike compare equal)

    def registry():
        reg = waiters.InMemoryWaiterRegistry(clock=clock)
        drive(reg.register_signal_waiter(waiters.SignalWaiter("r", "k1", "go", {"a": 1})))
        drive(reg.register_signal_waiter(waiters.SignalWaiter("r", "k2", "go", {"a": 2})))
        drive(reg.register_timer(waiters.TimerWaiter("r", "k3", 50.0)))
        drive(reg.register_timer(waiters.TimerWaiter("r", "k4", 500.0)))
        drive(reg.register_user_input_waiter(waiters.UserInputWaiter("r", "k5", "why?")))
        return reg

    def dispatcher(runner=None):
        return lambda: spawn.InMemorySpawnDispatcher(child_runner=runner)

    def enqueue(d, return_when="all"):
        return drive(d.enqueue_children(parent_run_id="r", parent_resume_key="k", return_when=return_when,
                                        specs=(ChildSpec("a"), ChildSpec("b", {"x": 1})), timeout_seconds=1))

    def enqueued():
        d = spawn.InMemorySpawnDispatcher()
        enqueue(d)
        return d

    nothing = lambda: None  # noqa: E731
    return {
        # costbook
        "BudgetLedger()": ("costbook", nothing, lambda _: costbook.BudgetLedger(cost_cap_usd=5.0, token_cap=100)),
        "BudgetLedger.from_guards": ("costbook", nothing, lambda _: costbook.BudgetLedger.from_guards(guards)),
        "BudgetLedger.debit": ("costbook", ledger(cost_cap_usd=5.0),
                               lambda l: l.debit(cost_usd=0.5, tokens=10, tool_name="search")),
        "BudgetLedger.debit breach": ("costbook", ledger(cost_cap_usd=1.0),
                                      lambda l: l.debit(cost_usd=2.5, tokens=3, tool_name="search")),
        "BudgetLedger.check_can_afford breach": ("costbook", ledger(cost_cap_usd=1.0),
                                                 lambda l: l.check_can_afford(5)),
        "BudgetLedger.check_fanout breach": ("costbook", ledger(), lambda l: l.check_fanout(11.5)),
        "BudgetLedger.check_depth breach": ("costbook", ledger(current_depth=3), lambda l: l.check_depth()),
        "BudgetLedger.check_concurrent breach": ("costbook", ledger(active_child_count=20),
                                                 lambda l: l.check_concurrent(1)),
        "BudgetLedger.check_fanout bad argument": ("costbook", ledger(), lambda l: l.check_fanout("x")),
        "BudgetLedger.debit positional": ("costbook", ledger(), lambda l: l.debit(1.0)),
        "BudgetLedger.register_child_spawned": ("costbook", ledger(), lambda l: l.register_child_spawned()),
        "BudgetLedger.register_child_completed": ("costbook", ledger(active_child_count=2),
                                                  lambda l: l.register_child_completed()),
        "BudgetLedger.remaining_usd": ("costbook", ledger(cost_cap_usd=5.0), lambda l: l.remaining_usd()),
        "BudgetLedger.remaining_tokens": ("costbook", ledger(token_cap=50), lambda l: l.remaining_tokens()),
        "BudgetLedger.to_trace_data": ("costbook", ledger(cost_cap_usd=5.0), lambda l: l.to_trace_data()),
        "BudgetExceeded()": ("costbook", nothing, lambda _: costbook.BudgetExceeded(
            "over", cap_name="cost_cap_usd", cap_value=1.0, would_be=2.0)),
        # waiters
        "parse_duration": ("waiters", nothing, lambda _: waiters.parse_duration("1h 30m 15s")),
        "parse_duration number": ("waiters", nothing, lambda _: waiters.parse_duration(90)),
        "parse_duration bad unit": ("waiters", nothing, lambda _: waiters.parse_duration("5x")),
        "SignalWaiter.matches": ("waiters", lambda: waiters.SignalWaiter("r", "k", "go", {"a": 1, "b": None}),
                                 lambda w: w.matches("go", {"a": 1, "b": None, "c": 3})),
        "SignalWaiter.matches str subclass": ("waiters", lambda: waiters.SignalWaiter("r", "k", "go"),
                                              lambda w: w.matches(Text("go"), {})),
        "register_signal_waiter": ("waiters", registry, lambda reg: drive(reg.register_signal_waiter(
            waiters.SignalWaiter("r", "k6", "stop", {"b": 1})))),
        "register_timer": ("waiters", registry, lambda reg: drive(reg.register_timer(
            waiters.TimerWaiter("r", "k7", 70.0)))),
        "register_user_input_waiter": ("waiters", registry, lambda reg: drive(reg.register_user_input_waiter(
            waiters.UserInputWaiter("r", "k8", "which?", ["x", "y"])))),
        "resolve_signal": ("waiters", registry,
                           lambda reg: drive(reg.resolve_signal(signal_name="go", payload={"a": 1, "z": 0}))),
        "resolve_user_input": ("waiters", registry, lambda reg: drive(reg.resolve_user_input(
            parent_run_id="r", resume_key="k5", response="because"))),
        "sweep_expired_timers": ("waiters", registry, lambda reg: drive(reg.sweep_expired_timers())),
        "waiter counts": ("waiters", registry,
                          lambda reg: (reg.signal_waiter_count(), reg.timer_count(), reg.user_input_waiter_count())),
        # spawn
        "InMemorySpawnDispatcher()": ("spawn", nothing, lambda _: spawn.InMemorySpawnDispatcher()),
        "enqueue_children": ("spawn", dispatcher(), enqueue),
        "enqueue_children suspending runner": ("spawn", dispatcher(suspending), lambda d: enqueue(d, "any")),
        "enqueue_children failing runner": ("spawn", dispatcher(failing), lambda d: enqueue(d, "first_success")),
        "collect_results": ("spawn", enqueued,
                            lambda d: drive(d.collect_results(parent_run_id="r", resume_key="k"))),
        "_default_noop_child_runner": ("spawn", nothing,
                                       lambda _: drive(spawn._default_noop_child_runner(ChildSpec("a")))),
        # tokens
        "TokenSemaphore.try_acquire": ("tokens", Semaphore, lambda s: s.try_acquire("q")),
        "TokenSemaphore.release": ("tokens", Semaphore, lambda s: s.release("q")),
        "TokenSemaphore.set_capacity": ("tokens", Semaphore, lambda s: s.set_capacity("q", 2.9)),
        "TokenSemaphore.set_capacity bad argument": ("tokens", Semaphore, lambda s: s.set_capacity(None, "5")),
        "TokenSemaphore isinstance": ("tokens", Semaphore, lambda s: isinstance(s, tokens.TokenSemaphore)),
        # ruinsort
        "classify_failure": ("ruinsort", nothing, lambda _: [ruinsort.classify_failure(d) for d in (
            {}, {"last_event": "signal_SIGKILL"}, {"memory_rss_mb": "2048"}, {"a": 1})]),
        "classify_failure bad value": ("ruinsort", nothing,
                                       lambda _: ruinsort.classify_failure({"memory_rss_mb": "x"})),
    }


# Faults of the host itself, seen with a pure-Python module of the same classes just as well; they are
# listed with the sweep's result but do not fail it.
HOST_FAULTS = {
    # 3.14's debug build: an instruction whose allocation fails (a list append) drops an object
    # before it has saved the frame's stack pointer, and _Py_Dealloc's assertion aborts.
    r"_Py_Dealloc: Assertion `tstate->current_frame == NULL \|\| tstate->current_frame->stackpointer != NULL'":
        "the debug interpreter's own assertion in a failing instruction",
    # importlib's module lock, made from Python after the module's own initialisation.
    r"RuntimeError: can't allocate read lock": "importlib's module lock",
    # 3.14's setattr on a class reports any failure to store into the class's dict, MemoryError
    # included, as this AttributeError; seen here raised in the host's own code (dataclasses,
    # typing), the innermost frame of the traceback.
    r"AttributeError: type object '[^']+' has no attribute '[^']+'.* \| at [^|]+ \("
    + re.escape(sysconfig.get_paths()["stdlib"]) + r"/[^|]+\)$": "the host's class setattr hides a MemoryError",
}


def host_fault(problem):
    return next((why for pattern, why in HOST_FAULTS.items() if re.search(pattern, problem)), None)


# After a failed import, the module must import and work.
WORKS = {
    "waiters": "assert m.parse_duration('1m') == 60.0",
    "costbook": "assert m.BudgetLedger(cost_cap_usd=1.0).remaining_usd() == 1.0",
    "spawn": "assert len(drive(m.InMemorySpawnDispatcher().enqueue_children(parent_run_id='r', "
             "parent_resume_key='k', specs=(ChildSpec('a'),), return_when='all', timeout_seconds=1))) == 1",
    "tokens": "assert not isinstance(object(), m.TokenSemaphore)",
    "ruinsort": "assert isinstance(m.classify_failure({}), str)",
}


# ---- the driver ----------------------------------------------------------------------------------

def describe(exc):
    """The exception and the chain behind it, one 'Type: message' per link, then where it was raised."""
    links, first = [], exc
    while exc is not None and len(links) < 5:
        links.append(f"{type(exc).__name__}: {exc}")
        exc = exc.__cause__ or exc.__context__
    where = traceback.extract_tb(first.__traceback__)[-4:] if first is not None else []
    return " <- ".join(links) + "".join(f" | at {f.name} ({f.filename}:{f.lineno})" for f in where)


def snapshot(obj):
    """The object's observable state as text, without the addresses in reprs."""
    state = vars(obj) if hasattr(obj, "__dict__") else obj
    return re.sub(r" at 0x[0-9a-f]+", "", repr(state))


def still_failing(n):
    """After the call: whether one of the next n allocations still fails, i.e. the k-th was not reached."""
    try:
        for _ in range(n):
            bytes(64)
    except MemoryError:
        return True
    return False


def under_failure(k, fn, *args):
    """Runs fn(*args) with only the k-th allocation failing: (result, exception, whether it was reached)."""
    import _testcapi

    remove = _testcapi.remove_mem_hooks
    result = error = None
    _testcapi.set_nomemory(k - 1, k)
    try:
        result = fn(*args)
    except BaseException as e:
        error = e
    reached = not still_failing(k + 1)
    remove()
    return result, error, reached


def outcome(result, error):
    if error is not None:
        return f"raises {type(error).__name__}: {error}"
    return "returns " + re.sub(r" at 0x[0-9a-f]+", "", repr(result))


def import_child(name, k):
    full = f"{PACKAGE}.{name}"
    _, error, reached = under_failure(k, importlib.import_module, full)
    problems = []
    if error is not None:
        if type(error) is not MemoryError:
            problems.append(f"the import raised {describe(error)}")
        # importlib itself may fail after the module has finished (releasing its lock); then the
        # finished module stays. A module left unfinished is the fault.
        if full in sys.modules and getattr(sys.modules[full], "__test__", None) != {}:
            problems.append(f"the failed import left an unfinished module in sys.modules; {describe(error)}")
    try:
        ns = {"m": importlib.import_module(full), "drive": drive}
        if name == "spawn":
            from halvik_runtime.core.runtime.exceptions import ChildSpec

            ns["ChildSpec"] = ChildSpec
        exec(WORKS[name], ns)
    except BaseException as e:
        problems.append(f"the next import or its first call failed: {describe(e)}")
    return {"k": k, "reached": reached, "problems": problems}


def state(obj):
    return dict(vars(obj)) if hasattr(obj, "__dict__") else obj


def children_failed_softly(now, after):
    """The in-memory dispatcher turns a child's MemoryError, as any Exception, into an error result
    (error text '', the exception's str): the call then completes with those children failed."""
    if not isinstance(now, dict) or "_pending" not in now:
        return False
    settled = {parent: {key: {cid: after["_pending"].get(parent, {}).get(key, {}).get(cid)
                              if r.get("error") == "" and r.get("output") is None else r
                              for cid, r in results.items()}
                        for key, results in keys.items()}
               for parent, keys in now["_pending"].items()}
    return {**now, "_pending": settled} == after


def call_child(name, expected, k):
    _, make, call = calls()[name]
    obj = make()
    result, error, reached = under_failure(k, call, obj)
    problems = []
    got = outcome(result, error)
    if type(error) is not MemoryError and got != expected["outcome"]:
        problems.append(f"{got} (expected MemoryError or: {expected['outcome']}); chain: {describe(error)}")
    # The same call on fresh objects, now without a failure: the module must be as good as before.
    before, fresh = make(), make()
    again = run_plain(call, fresh)
    if again != expected["outcome"] or snapshot(fresh) != expected["after"]:
        problems.append(f"afterwards, on a fresh object: {again}; state {snapshot(fresh)}")
    now = state(obj)
    if now != state(before) and now != state(fresh) and not children_failed_softly(now, state(fresh)):
        problems.append(f"left the object half-updated: {snapshot(obj)}")
    return {"k": k, "reached": reached, "problems": problems}


def run_plain(call, obj):
    try:
        return outcome(call(obj), None)
    except Exception as e:
        return outcome(None, e)


def where_in_source(line):
    """A C stack line in one of the modules, as function and source line (addr2line, when there is one)."""
    found = re.search(r'Binary file "([^"]*halvik_runtime[^"]*\.so)", at \+0x([0-9a-f]+)', line)
    if not found:
        return line
    try:
        out = subprocess.run(["addr2line", "-f", "-C", "-e", found[1], hex(int(found[2], 16) - 1)],
                             capture_output=True, text=True, timeout=30).stdout.split("\n")
    except OSError:
        return line
    return f"{out[0]} at {out[1]}" if len(out) > 1 else line


def in_child(errfile, fn, *args):
    """Runs fn(*args) in a forked child; returns its record, or one that says how the child died."""
    os.ftruncate(errfile, 0)
    os.lseek(errfile, 0, os.SEEK_SET)
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rd)
            os.dup2(errfile, 2)
            data = json.dumps(fn(*args)).encode()
            while data:
                data = data[os.write(wr, data):]
        finally:
            os._exit(0)
    os.close(wr)
    chunks = []
    while chunk := os.read(rd, 65536):
        chunks.append(chunk)
    os.close(rd)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code == 0 and chunks:
        return json.loads(b"".join(chunks))
    os.lseek(errfile, 0, os.SEEK_SET)
    # What the process said first (an assertion, a fatal error, the faulthandler stack) says the most.
    said = os.read(errfile, 1 << 20).decode(errors="replace").strip().splitlines()
    tail = [where_in_source(line.strip()) for line in said][:70]
    how = f"killed by signal {-code}" if code < 0 else f"exit status {code}"
    return {"reached": True, "problems": [f"the process died ({how}): " + " | ".join(tail)]}


def prepare(kind, name):
    """Imports what the sweep relies on, so that the failures fall into the import or the call."""
    import asyncio  # noqa: F401  (used by the suspending runner)
    import _testcapi  # noqa: F401
    import dataclasses  # noqa: F401
    import faulthandler
    import gc
    import time  # noqa: F401
    import typing  # noqa: F401

    faulthandler.enable()
    gc.disable()  # a collection at a random allocation would make k mean something else in each child
    importlib.import_module(f"{PACKAGE}.exceptions")
    if kind == "import":
        importlib.util.find_spec(f"{PACKAGE}.{name}")
        return None
    _, make, call = calls()[name]
    for _ in range(3):  # every cache the call fills, filled
        run_plain(call, make())
    obj = make()
    before = snapshot(obj)
    return {"outcome": run_plain(call, obj), "before": before, "after": snapshot(obj)}


def main(argv):
    kind, name = argv[0], argv[1]
    option = dict(zip(argv[2::2], map(int, argv[3::2])))
    # The driver's own heap (free lists, pools) shifts with every child it has forked, and with it
    # what the k-th allocation is: a failure reproduces by the same sweep stopped at its k.
    ks = range(1, option.get("--upto", LIMIT) + 1, option.get("--every", 1))
    expected = prepare(kind, name)
    errfile = os.open(f"/tmp/halvik-nomem-{os.getpid()}.err", os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    os.unlink(f"/tmp/halvik-nomem-{os.getpid()}.err")
    k = 0
    for k in ks:
        record = in_child(errfile, *((import_child, name, k) if kind == "import" else (call_child, name, expected, k)))
        record["k"] = k
        record["host"] = [host_fault(p) for p in record["problems"] if host_fault(p)]
        record["problems"] = [p for p in record["problems"] if not host_fault(p)]
        print(json.dumps(record), flush=True)
        if not record["reached"]:
            break
    print(json.dumps({"done": True, "swept": k}), flush=True)


# ---- the tests -----------------------------------------------------------------------------------

ROOT = pathlib.Path(__file__).resolve().parent


def sweep(kind, name):
    args = [sys.executable, str(ROOT / "test_nomemory.py"), kind, name]
    every = ["--every", str(QUICK_STRIDE)] if not FULL and kind == "import" else []
    args += every
    # A fixed hash seed: set and dict orders in the host's own code decide its allocations too.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*sys.path[1:], str(ROOT / "support")]), PYTHONHASHSEED="0")
    env.pop("HALVIK_GC_AGGRESSIVE", None)
    proc = subprocess.run(args, capture_output=True, text=True, env=env, timeout=3600)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert proc.returncode == 0 and lines and lines[-1].get("done"), proc.stderr[-3000:]
    failures = [f"k={r['k']}: {p}" for r in lines[:-1] for p in r["problems"]]
    host = [f"k={r['k']}: {why}" for r in lines[:-1] for why in r["host"]]
    if host:
        print(f"{len(host)} faults of the host itself, not counted:", *host[:10], sep="\n  ")
    # k counts allocations from the driver's start, so the reproducer needs the very same path.
    reproduce = (f"PYTHONHASHSEED=0 PYTHONPATH={env['PYTHONPATH']} {sys.executable} {args[1]} {kind} '{name}' "
                 + " ".join(every + ["--upto", "K"]))
    assert not failures, f"{len(failures)} failures; reproduce one with {reproduce}:\n" + "\n".join(failures[:20])


if __name__ != "__main__":
    @pytest.mark.parametrize("name", list(WORKS))
    def test_import_survives_every_failed_allocation(name):
        sweep("import", name)

    @pytest.mark.parametrize("name", list(calls()))
    def test_call_survives_every_failed_allocation(name):
        sweep("call", name)


if __name__ == "__main__":
    main(sys.argv[1:])
