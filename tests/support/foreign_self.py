"""Every function a class of the five modules holds, and every method, getter and setter of the
frame's own types, called through its class with a first argument that is not an instance of it.

A function held by a class is a plain function: `Cls.method(x)` hands `x` to its body as `self`,
and so does a pickle that names `Cls.method`. Each call must end in a clean Python exception or do
what a `def` would do with `x`; a crash is the fault this table looks for, so it runs in a process
of its own: `python foreign_self.py START` runs the rows from START on and prints one JSON line per
row as it finishes it (the test restarts it past a row that crashed).
"""

import asyncio
import json
import sys

from halvik_runtime.core.runtime import costbook, ruinsort, spawn, tokens, waiters  # noqa: F401

MODULES = {"costbook": costbook, "spawn": spawn, "waiters": waiters, "tokens": tokens, "ruinsort": ruinsort}


def is_frame_function(f):
    """Each module links a frame of its own, with function and coroutine types of its own."""
    return type(f).__module__ == "halvik_runtime" and type(f).__name__ == "function"


class Spec:
    agent = "agent"

    def to_dict(self):
        return {"agent": self.agent}


async def runner(spec):
    return {"output": {}}


# The arguments after the first of each function, as a call of the protocol would pass them.
ARGUMENTS = {
    "BudgetExceeded.__init__": (("over",), dict(cap_name="cost_cap_usd", cap_value=1.0, would_be=2.0)),
    "BudgetLedger.debit": ((), dict(cost_usd=1.0, tokens=3, tool_name="search")),
    "BudgetLedger.check_can_afford": ((1.0,), {}),
    "BudgetLedger.check_fanout": ((2,), {}),
    "BudgetLedger.check_depth": ((1,), {}),
    "BudgetLedger.check_concurrent": ((1,), {}),
    "BudgetLedger.from_guards": (([],), {}),
    "enqueue_children": ((), dict(parent_run_id="p", parent_resume_key="k", specs=(Spec(),), return_when="all",
                                  timeout_seconds=1.0)),
    "collect_results": ((), dict(parent_run_id="p", resume_key="k")),
    "InMemorySpawnDispatcher.__init__": ((), dict(child_runner=runner)),
    "SignalWaiter.matches": (("sig", {"a": 1}), {}),
    "register_signal_waiter": ((waiters.SignalWaiter("p", "k", "sig", {}),), {}),
    "register_timer": ((waiters.TimerWaiter("p", "t", 0.0),), {}),
    "register_user_input_waiter": ((waiters.UserInputWaiter("p", "u", "why?"),), {}),
    "resolve_signal": ((), dict(signal_name="sig", payload={"a": 1})),
    "resolve_user_input": ((), dict(parent_run_id="p", resume_key="u", response="yes")),
    "InMemoryWaiterRegistry.__init__": ((), dict(clock=lambda: 0.0)),
    "try_acquire": (("q",), {}),
    "release": (("q",), {}),
    "set_capacity": (("q", 2), {}),
    # the frame's own types
    "send": ((None,), {}),
    "throw": ((ValueError,), {}),
    "__reduce_ex__": ((4,), {}),
    "__get__": ((None,), {}),
}


def arguments(owner, name):
    for key in (f"{owner}.{name}", name):
        if key in ARGUMENTS:
            return ARGUMENTS[key]
    return (), {}


def subclass_instance(cls):
    """An instance of a plain subclass of `cls`, made as its users make one."""
    sub = type("Sub" + cls.__name__, (cls,), {})
    if cls is costbook.BudgetExceeded:
        return sub("over", cap_name="cost_cap_usd", cap_value=1.0, would_be=2.0)
    if cls is waiters.SignalWaiter:
        return sub("p", "k", "sig", {"a": 1})
    return sub()


def foreign_selves(cls):
    """The first arguments that are not instances of `cls`, and one of a subclass of it."""
    other_record = costbook.BudgetLedger() if cls is not costbook.BudgetLedger else waiters.SignalWaiter("p", "k", "s")
    selves = [("object()", object()), ("int", 10**40), ("str", "text"), ("record", other_record)]
    if cls is not None:
        selves.append(("subclass", subclass_instance(cls)))
    return selves


def drive(result):
    """A coroutine's outcome, as an event loop would run it to its end."""
    if not hasattr(result, "cr_code"):
        return result
    return asyncio.run(_await(result))


async def _await(coro):
    return await coro


def frame_types():
    """Each module's function type (one per module: each links a frame of its own), and the
    coroutine and await-iterator types of the modules that make coroutines."""
    types = []
    for name, module in MODULES.items():
        held = [v for cls in vars(module).values() if isinstance(cls, type) for v in vars(cls).values()]
        function = next(f for f in [*vars(module).values(), *held] if is_frame_function(f))
        types.append((f"{name}.function", type(function)))
    for name, coro in [("spawn", spawn.InMemorySpawnDispatcher().collect_results(parent_run_id="p", resume_key="k")),
                       ("waiters", waiters.InMemoryWaiterRegistry().sweep_expired_timers())]:
        types += [(f"{name}.coroutine", type(coro)), (f"{name}.coroutine_wrapper", type(coro.__await__()))]
        coro.close()
    return types


def rows():
    """(row id, call) for every function a class of the modules holds, then for every method and
    attribute descriptor of the frame's types; `call(first)` makes the call with `first`."""
    found = []
    for module_name, module in MODULES.items():
        for cls_name, cls in vars(module).items():
            if not isinstance(cls, type) or cls.__module__ != module.__name__:
                continue
            for name, held in vars(cls).items():
                function = held.__func__ if isinstance(held, (classmethod, staticmethod)) else held
                if not is_frame_function(function):
                    continue
                args, kwargs = arguments(cls_name, name)
                found.append((f"{module_name}.{cls_name}.{name}", cls,
                              lambda first, f=function, a=args, k=kwargs: drive(f(first, *a, **k))))
    for type_name, frame_type in frame_types():
        for name, descriptor in vars(frame_type).items():
            kind = type(descriptor).__name__
            args, kwargs = arguments(type_name.split(".")[1], name)
            if kind in ("getset_descriptor", "member_descriptor"):
                found.append((f"frame.{type_name}.{name}.__get__", None,
                              lambda first, d=descriptor: d.__get__(first, type(first))))
                found.append((f"frame.{type_name}.{name}.__set__", None,
                              lambda first, d=descriptor: d.__set__(first, None)))
            elif kind in ("method_descriptor", "wrapper_descriptor"):
                found.append((f"frame.{type_name}.{name}", None,
                              lambda first, d=descriptor, a=args, k=kwargs: d(first, *a, **k)))
    return found


def outcome(call, first):
    try:
        result = call(first)
    except BaseException as e:  # noqa: BLE001 - every ending is reported
        return f"{type(e).__name__}: {e}"
    return f"ok: {type(result).__name__}"


def main(start):
    for i, (row_id, cls, call) in enumerate(rows()):
        if i < start:
            continue
        outcomes = {label: outcome(call, first) for label, first in foreign_selves(cls)}
        print(json.dumps({"row": row_id, "outcomes": outcomes}), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]))
