"""What every check shares: the kit's settings, loading implementations by name, driving their
operations, comparing signatures with the protocol's, and failing with the broken property's name."""

from __future__ import annotations

import asyncio
import dataclasses
import importlib
import inspect
import time
import uuid
from collections.abc import Callable
from typing import Any

import pytest


def violated(message: str) -> None:
    # The message is the finding; a traceback into the kit would only hide it.
    pytest.fail(message, pytrace=False)


def load(spec: str, option: str = "") -> Callable[..., Any]:
    """The object named by "MODULE:ATTRIBUTE" (the attribute may be dotted, such as Class.make)."""
    module_name, sep, attribute = spec.partition(":")
    if not sep or not module_name or not attribute:
        raise ValueError(f"{option or 'a factory'} must be given as MODULE:ATTRIBUTE, not {spec!r}")
    obj: Any = importlib.import_module(module_name)
    for part in attribute.split("."):
        obj = getattr(obj, part)
    if not callable(obj):
        raise TypeError(f"{option or spec}: {spec} is not callable")
    return obj


@dataclasses.dataclass(frozen=True)
class Settings:
    """The kit's options, as plain values, so that worker processes can be handed them."""

    token_semaphore: str | None = None
    waiter_registry: str | None = None
    spawn_dispatcher: str | None = None
    prefix: str = "halvik-contracts-"
    clock: str = "time:time"
    clock_skew: float = 2.0
    strict: bool = False
    shared_state: bool = False
    thread_safe: bool = False
    concurrency: bool = True
    tasks: int = 8
    threads: int = 4
    processes: int = 3
    rounds: int = 30
    contention: int = 500
    contention_seconds: float = 10.0
    timeout: float = 60.0
    seed: int = 0
    child_spec: str | None = None
    before_collect: str | None = None

    def unique(self, what: str) -> str:
        """A fresh name for one check's queue, runs or signals, which no other check or earlier run
        can hold state under, since an implementation with shared state is not emptied between checks."""
        return f"{self.prefix}{what}-{uuid.uuid4().hex[:12]}"

    def replay(self, mode: str = "") -> str:
        """How to run a check again with the same choices of the kit (hold times, orders)."""
        return f"replay with --contract-seed {self.seed}" + (f" ({mode} mode)" if mode else "")


class Caller:
    """Calls an implementation from one thread: coroutines run on one event loop, the same for every
    call of a check (an implementation may bind itself to the loop it first runs on), each within
    --contract-timeout. Every call is noted in `log`, for the message of a check that fails."""

    def __init__(self, timeout: float = 60.0) -> None:
        self._runner = asyncio.Runner()
        self.timeout = timeout
        self.log: list[Any] = []

    def call(self, function: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
        start = time.monotonic()
        result = function(*args, **kwargs)
        self._note(function, args, kwargs, result, start)
        return result

    def wait(self, function: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
        """Calls an asynchronous operation and awaits what it returns to completion."""
        start = time.monotonic()
        result = self._runner.run(awaited(self.timeout, function, *args, **kwargs))
        self._note(function, args, kwargs, result, start)
        return result

    def _note(self, function: Any, args: tuple, kwargs: dict, result: Any, start: float) -> None:
        from ._history import Op

        shown = ", ".join([repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()])
        name = getattr(function, "__name__", repr(function))
        self.log.append(Op("kit", f"{name}({shown})", name, args, result, start, time.monotonic()))

    def calls(self) -> str:
        """The calls made so far, for a failure message: the whole history of a one-thread check."""
        from ._history import show

        return show(self.log)

    def run(self, coroutine: Any) -> Any:
        """Runs a coroutine of the kit on the same loop as the calls."""
        return self._runner.run(coroutine)

    def close(self) -> None:
        self._runner.close()


async def awaited(timeout: float, function: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
    awaitable = function(*args, **kwargs)
    if not inspect.isawaitable(awaitable):
        violated(f"{_name(function)} is asynchronous in the protocol, but calling it returned "
                 f"{type(awaitable).__name__} {awaitable!r}, not an awaitable")
    limit = asyncio.timeout(timeout)
    try:
        async with limit:
            return await awaitable
    except TimeoutError:
        if limit.expired():
            violated(f"{_name(function)} had not completed after --contract-timeout {timeout:g} s")
        raise


# What asyncio and the clients built on it say when an object made on one event loop is used from
# another; an implementation bound to its loop cannot be shared by threads that each run their own.
_LOOP_BOUND = ("attached to a different loop", "different event loop", "bound to a different",
               "Event loop is closed", "is bound to the event loop")


def bound_to_another_loop(exc: BaseException) -> bool:
    return isinstance(exc, RuntimeError) and any(text in str(exc) for text in _LOOP_BOUND)


def _name(function: Any) -> str:
    owner = getattr(function, "__self__", None)
    name = getattr(function, "__name__", repr(function))
    return f"{type(owner).__name__}.{name}" if owner is not None else name


def protocol_methods(protocol: type) -> list[str]:
    return sorted(protocol.__protocol_attrs__)  # type: ignore[attr-defined]


def check_protocol(impl: Any, protocol: type) -> None:
    """isinstance against the runtime-checkable protocol, then every operation's signature."""
    names = protocol_methods(protocol)
    if not isinstance(impl, protocol):
        missing = [n for n in names if not callable(getattr(impl, n, None))]
        violated(f"not a {protocol.__name__}: isinstance() of a {type(impl).__name__} against it is "
                 f"false (missing operations: {', '.join(missing) or 'none'})")
    problems = []
    for name in names:
        problems += signature_problems(protocol, name, getattr(impl, name))
    if problems:
        violated("signature mismatch: " + "; ".join(problems))


_KINDS = {
    inspect.Parameter.POSITIONAL_ONLY: "positional-only",
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional-or-keyword",
    inspect.Parameter.VAR_POSITIONAL: "*args",
    inspect.Parameter.KEYWORD_ONLY: "keyword-only",
    inspect.Parameter.VAR_KEYWORD: "**kwargs",
}


def signature_problems(protocol: type, name: str, bound: Any) -> list[str]:
    """What keeps a caller that follows the protocol's signature from calling `bound` the same way.

    Every parameter of the protocol must be there under its name, of the same kind, at the same place
    among the positional ones and with the same default where the protocol has one (a default the
    protocol lacks only widens what a caller may do). A parameter the protocol lacks needs a default.
    Annotations are documentation only and are not compared. A synchronous operation of the protocol
    must not be a coroutine function."""
    where = f"{type(bound.__self__).__name__}.{name}" if hasattr(bound, "__self__") else name
    want_fn = getattr(protocol, name)
    want = list(inspect.signature(want_fn).parameters.values())[1:]
    try:
        have = list(inspect.signature(bound).parameters.values())
    except (TypeError, ValueError) as exc:
        return [f"{where}: its signature cannot be read ({exc})"]
    problems = []
    if not inspect.iscoroutinefunction(want_fn) and inspect.iscoroutinefunction(bound):
        problems.append(f"{where} is a coroutine function; {protocol.__name__}.{name} is synchronous")
    by_name = {p.name: p for p in have}
    for p in want:
        q = by_name.get(p.name)
        if q is None:
            problems.append(f"{where} has no parameter '{p.name}'")
        elif q.kind != p.kind:
            problems.append(f"{where}: parameter '{p.name}' is {_KINDS[q.kind]}, "
                            f"{protocol.__name__}.{name} has it {_KINDS[p.kind]}")
        elif p.default is not p.empty and (q.default is q.empty or q.default != p.default):
            shown = "none" if q.default is q.empty else repr(q.default)
            problems.append(f"{where}: parameter '{p.name}' has default {shown}, "
                            f"{protocol.__name__}.{name} has {p.default!r}")
    positional = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    want_order = [p.name for p in want if p.kind in positional]
    have_order = [q.name for q in have if q.kind in positional and q.name in set(want_order)]
    if not problems and have_order != want_order:
        problems.append(f"{where}: positional parameters in the order {have_order}, "
                        f"{protocol.__name__}.{name} has {want_order}")
    known = {p.name for p in want}
    for q in have:
        if q.name not in known and q.default is q.empty and q.kind not in (
                inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            problems.append(f"{where}: parameter '{q.name}' is required, "
                            f"{protocol.__name__}.{name} has no such parameter")
    return problems
