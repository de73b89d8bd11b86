"""State made whole before any code can run, and bodies that check what they read.

Two habits crash an extension or bind a call silently wrong: updating a cache or a result in two
steps with a release in between (a release can run a `__del__`, which can call back in), and a body
that reads `self` or an argument by a layout it never checked (a function held by a class is a
plain function: `Cls.method(x)`, or a pickle naming it, hands it anything). The scenarios that
crashed run in a process of their own, so a crash fails its test and not the suite; under
`./dev debug` that process has the debug allocator and the collector at every allocation too.
"""

import asyncio
import gc
import json
import pickle
import subprocess
import sys
import textwrap
import traceback

import pytest

from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger
from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher
from halvik_runtime.core.runtime.waiters import InMemoryWaiterRegistry, SignalWaiter

import foreign_self
from reference_registry import ReferenceScans


def run_isolated(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with this one's path, with the collector at every
    allocation when the suite runs so (./dev debug)."""
    prelude = (f"import sys, gc, os\nsys.path[:0] = {sys.path!r}\n"
               "if os.environ.get('HALVIK_GC_AGGRESSIVE') == '1': gc.set_threshold(1)\n")
    return subprocess.run([sys.executable, "-X", "dev", "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=600)


# --- a remembered keyword layout is whole before the tuple it replaces goes -----------------------

# A keyword name may be a str subclass (`f(**{S("tokens"): 5})` keeps that very key in the call's
# keyword-name tuple), and the function remembers the tuple of the last call that bound. When the
# next call replaces it, the old tuple goes, and S's __del__ calls the same function again from the
# call site whose tuple was just stored: that call must bind through its own layout.
LAYOUT_SCENARIO = """
from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger

seen = []

class Name(str):
    armed = True
    def __del__(self):
        if Name.armed:
            Name.armed = False
            seen.append(again())

def again():
    if WHICH == "init":
        e = BudgetExceeded.__new__(BudgetExceeded)
        BudgetExceeded.__init__(e, "over", cap_name="cost_cap_usd", cap_value=1.0, would_be=2.0)
        return (e.cap_value, e.would_be)
    ledger = BudgetLedger()
    ledger.debit(cost_usd=1.0)
    return (ledger.spent_cost_usd, ledger.spent_tokens)

if WHICH == "init":
    e = BudgetExceeded.__new__(BudgetExceeded)
    BudgetExceeded.__init__(e, "over", **{"cap_name": "n", "would_be": 2.0, Name("cap_value"): 1.0})
else:
    BudgetLedger().debit(**{"tool_name": "search", "tokens": 5, Name("cost_usd"): 1.0})
outer = again()
print(repr((outer, seen)))
"""


@pytest.mark.parametrize("which, expected", [
    ("init", (1.0, 2.0)),  # was: cap_value and would_be swapped, silently
    ("debit", (1.0, 0)),  # was: argument slots read past the caller's array, a segmentation fault
])
def test_a_call_from_the_finaliser_of_a_replaced_keyword_name_binds_by_its_own_layout(which, expected):
    proc = run_isolated(f"WHICH = {which!r}\n" + LAYOUT_SCENARIO)
    assert proc.returncode == 0, proc.stderr
    assert eval(proc.stdout) == (expected, [expected])


def test_a_keyword_default_is_read_from_a_dict_held_through_the_look_up():
    # A key of the assigned __kwdefaults__ equal to a parameter's name, whose comparison assigns
    # __kwdefaults__ again (freeing the dict being searched, but for the call's own reference).
    proc = run_isolated("""
        from halvik_runtime.core.runtime.costbook import BudgetLedger

        class Meddling(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                target, Meddling.target = Meddling.target, None
                if target is not None:
                    target.__kwdefaults__ = {"cost_usd": 0.0, "tokens": 0, "tool_name": None}
                return str.__eq__(self, other)

        debit = BudgetLedger.debit
        debit.__kwdefaults__ = {Meddling("tokens"): 4, "cost_usd": 0.0, "tool_name": None}
        Meddling.target = debit
        ledger = BudgetLedger()
        ledger.debit()
        print(ledger.spent_tokens, debit.__kwdefaults__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "4 {'cost_usd': 0.0, 'tokens': 0, 'tool_name': None}"


# --- BudgetExceeded.__reduce__ reads self as a def would -------------------------------------------

def test_reduce_of_a_foreign_self_raises_as_a_def_would():
    proc = run_isolated("""
        import pickle
        from halvik_runtime.core.runtime.costbook import BudgetExceeded
        for first in (object(), 10**40, "text"):
            try:
                BudgetExceeded.__reduce__(first)
            except AttributeError as e:
                print(e)
        # A 60-byte pickle naming the method and calling it on a str.
        module, name = b"halvik_runtime.core.runtime.costbook", b"BudgetExceeded.__reduce__"
        data = (b"\\x80\\x04\\x8c" + bytes([len(module)]) + module + b"\\x8c" + bytes([len(name)]) + name
                + b"\\x93\\x8c\\x01x\\x85R.")
        try:
            pickle.loads(data)
        except AttributeError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "'object' object has no attribute 'args'",
        "'int' object has no attribute 'args'",
        "'str' object has no attribute 'args'",
        "'str' object has no attribute 'args'",
    ]


def test_reduce_reads_args_and_dict_through_the_instance():
    class Renamed(BudgetExceeded):
        @property
        def args(self):
            return ["listed", "args"]

    exc = Renamed("over", cap_name="token_cap", cap_value=1.0, would_be=2.0)
    newobj, args, state = exc.__reduce__()
    assert args == (Renamed, "listed", "args")
    assert state is exc.__dict__
    # Any exception's args and __dict__ serve, as they would a def.
    assert BudgetExceeded.__reduce__(ValueError("v"))[1:] == ((ValueError, "v"), {})
    again = pickle.loads(pickle.dumps(BudgetExceeded("over", cap_name="token_cap", cap_value=1.0, would_be=2.0)))
    assert (again.args, again.cap_name, again.cap_value, again.would_be) == (("over",), "token_cap", 1.0, 2.0)


# --- every function a class holds, called with a foreign first argument ----------------------------

ROWS = [row_id for row_id, _, _ in foreign_self.rows()]
# Calls of a subclass instance that end in an error a def gives too.
FAILS_ON_SUBCLASS = {"costbook.BudgetLedger.from_guards"}  # cls(): an instance is not callable


@pytest.fixture(scope="module")
def foreign_outcomes():
    """Each row's outcomes, from as few processes as the rows need: a process that dies is started
    again past the row it died in, which is reported as a crash."""
    outcomes, start = {}, 0
    while start < len(ROWS):
        proc = run_isolated(f"import foreign_self\nforeign_self.main({start})\n")
        for line in proc.stdout.splitlines():
            done = json.loads(line)
            outcomes[done["row"]] = done["outcomes"]
        start = len(outcomes)
        if proc.returncode != 0 and start < len(ROWS):
            outcomes[ROWS[start]] = f"crashed (exit {proc.returncode}): {proc.stderr[-2000:]}"
            start += 1
        elif proc.returncode != 0:
            pytest.fail(proc.stderr)
    return outcomes


@pytest.mark.parametrize("row", ROWS)
def test_a_function_called_through_its_class_with_a_foreign_first_argument(row, foreign_outcomes):
    outcomes = foreign_outcomes[row]
    assert isinstance(outcomes, dict), outcomes
    for first, got in outcomes.items():
        if first == "subclass" and row not in FAILS_ON_SUBCLASS:
            assert got.startswith("ok: "), (first, got)
        else:
            assert got.startswith(("ok: ", "AttributeError: ", "TypeError: ")), (first, got)


# --- a second awaiter of a suspended coroutine is refused ------------------------------------------

class Spec:
    agent = "a"

    def to_dict(self):
        return {"agent": self.agent}


def two_awaiters(make_coroutine):
    """What two tasks awaiting the same coroutine get, the first suspended in it when the second
    starts."""
    async def main():
        gate = asyncio.Event()
        coro = make_coroutine(gate)

        async def awaiter():
            return await coro

        first = asyncio.ensure_future(awaiter())
        await asyncio.sleep(0)
        second = asyncio.ensure_future(awaiter())
        await asyncio.sleep(0)
        gate.set()
        return [r if not isinstance(r, BaseException) else (type(r).__name__, str(r))
                for r in await asyncio.gather(first, second, return_exceptions=True)]

    return asyncio.run(main())


def test_a_second_awaiter_is_refused_as_the_host_refuses_it():
    def ours(gate):
        async def runner(spec):
            await gate.wait()
            return {"output": {}}
        return InMemorySpawnDispatcher(child_runner=runner).enqueue_children(
            parent_run_id="p", parent_resume_key="k", specs=(Spec(),), return_when="all", timeout_seconds=1.0)

    def host(gate):
        async def enqueue():
            await gate.wait()
            return ["inmem-p-k-0"]
        return enqueue()

    refused = ("RuntimeError", "coroutine is being awaited already")
    assert two_awaiters(ours) == two_awaiters(host) == [["inmem-p-k-0"], refused]


def test_the_await_slot_refuses_only_while_suspended_in_an_await():
    gate = asyncio.Future(loop=asyncio.new_event_loop())

    async def runner(spec):
        return await gate

    coro = InMemorySpawnDispatcher(child_runner=runner).enqueue_children(
        parent_run_id="p", parent_resume_key="k", specs=(Spec(),), return_when="all", timeout_seconds=1.0)

    async def awaiter():
        return await coro

    first, second = awaiter(), awaiter()
    assert first.send(None) is gate  # the first awaiter drives it, suspended in the runner's await
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        second.send(None)
    assert coro.cr_suspended  # refused before anything was sent in
    gate.set_result({"output": {}})
    with pytest.raises(StopIteration) as done:
        first.send(None)
    assert done.value.value == ["inmem-p-k-0"]
    gate.get_loop().close()


# --- resolve_signal reads the waiter's names before it copies the payload --------------------------

class NoticingWaiter(SignalWaiter):
    """A waiter whose run id, read, marks the payload of the signal being resolved."""

    payload = None

    @property
    def parent_run_id(self):
        NoticingWaiter.payload["seen"] = True
        return self.__dict__["parent_run_id"]

    @parent_run_id.setter
    def parent_run_id(self, value):
        self.__dict__["parent_run_id"] = value


@pytest.mark.parametrize("registry_cls", [InMemoryWaiterRegistry, ReferenceScans])
def test_resolve_signal_copies_the_payload_after_reading_the_names(registry_cls):
    registry = registry_cls(clock=lambda: 0.0)
    asyncio.run(registry.register_signal_waiter(NoticingWaiter("run", "key", "go", {})))
    NoticingWaiter.payload = payload = {"a": 1}
    try:
        matched = asyncio.run(registry.resolve_signal(signal_name="go", payload=payload))
    finally:
        NoticingWaiter.payload = None
    assert matched == [("run", "key", {"a": 1, "seen": True})]
    assert matched[0][2] is not payload


# --- a function's keyword defaults dict is reachable only once calls read it -------------------------

def test_what_the_collector_reaches_of_a_function_its_calls_read():
    # A host function hands its keyword defaults to the collector, and its calls read them: a
    # change made through gc.get_referents reaches the next call. Ours may hand out only that.
    proc = run_isolated("""
        import gc
        from halvik_runtime.core.runtime.costbook import BudgetLedger

        def host_debit(*, cost_usd=0.0, tokens=0, tool_name=None):
            return tokens

        def reached_by_collector(function):
            found = {id(o): o for o in [*gc.get_referents(function), *gc.get_objects()]
                     if type(o) is dict and o.keys() == {"cost_usd", "tokens", "tool_name"}
                     and o is not host_debit.__kwdefaults__}
            return list(found.values())

        def spent_after_changing(reached):
            for d in reached:
                d["tokens"] = 7
            ledger = BudgetLedger()
            ledger.debit()
            return ledger.spent_tokens

        reached = [o for o in gc.get_referents(host_debit) if o is host_debit.__kwdefaults__]
        for d in reached:
            d["tokens"] = 7
        print(len(reached), host_debit())
        debit = BudgetLedger.debit
        reached = reached_by_collector(debit)
        print(len(reached), spent_after_changing(reached))
        handed_out = debit.__kwdefaults__
        reached = [o for o in gc.get_referents(debit) if o is handed_out]
        print(len(reached), spent_after_changing(reached))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["1 7", "0 0", "1 7"]


# --- a frame coroutine's frame runs its code object --------------------------------------------------

def test_a_coroutine_frame_runs_its_own_code_object_as_the_host_s_do():
    async def collect_results(*, parent_run_id, resume_key):
        return {}

    dispatcher = InMemorySpawnDispatcher()
    for coro in (dispatcher.collect_results(parent_run_id="p", resume_key="k"),
                 collect_results(parent_run_id="p", resume_key="k")):
        assert coro.cr_frame.f_code is coro.cr_code
        assert coro.cr_frame.f_code.co_name == "collect_results"
        coro.close()


def test_a_suspended_frame_coroutine_shows_its_bare_name_in_task_stacks_and_its_dotted_name_in_tracebacks():
    async def main():
        gate = asyncio.Event()

        async def runner(spec):
            await gate.wait()
            raise KeyError("lost")

        dispatcher = InMemorySpawnDispatcher(child_runner=runner)
        suspended = asyncio.ensure_future(dispatcher.enqueue_children(
            parent_run_id="p", parent_resume_key="k", specs=(Spec(),), return_when="all", timeout_seconds=1.0))
        await asyncio.sleep(0)
        stack = [frame.f_code.co_name for frame in suspended.get_stack()]
        gate.set()
        await suspended  # the runner's KeyError became the child's error result
        try:
            await dispatcher.collect_results(parent_run_id=1, resume_key="k")
        except TypeError as e:
            entries = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
        return stack, entries

    stack, entries = asyncio.run(main())
    assert stack == ["enqueue_children"]
    assert entries[-1] == "halvik_runtime.core.runtime.spawn.InMemorySpawnDispatcher.collect_results"
