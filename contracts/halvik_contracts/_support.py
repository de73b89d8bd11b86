"""What every check shares: the kit's settings, loading implementations by name, driving their
operations, comparing signatures with the protocol's, and failing with the broken property's name."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import importlib
import inspect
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
    shared_state: bool = False
    thread_safe: bool = False
    concurrency: bool = True
    threads: int = 4
    processes: int = 3
    rounds: int = 30
    child_spec: str | None = None
    before_collect: str | None = None

    def unique(self, what: str) -> str:
        """A fresh name for one check's queue, runs or signals, which no other check or earlier run
        can hold state under, since an implementation with shared state is not emptied between checks."""
        return f"{self.prefix}{what}-{uuid.uuid4().hex[:12]}"


class Caller:
    """One worker's way of calling an implementation: coroutines run to completion on the worker's own
    event loop, and when the implementation is not safe for threads, every call holds the kit's lock,
    so calls from several threads interleave but never overlap."""

    def __init__(self, lock: Any = None) -> None:
        self._runner = asyncio.Runner()
        self._lock = lock if lock is not None else contextlib.nullcontext()

    def call(self, function: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            return function(*args, **kwargs)

    def wait(self, function: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
        """Calls an asynchronous operation and awaits what it returns to completion."""
        with self._lock:
            awaitable = function(*args, **kwargs)
            if not inspect.isawaitable(awaitable):
                violated(f"{_name(function)} is asynchronous in the protocol, but calling it returned "
                         f"{type(awaitable).__name__} {awaitable!r}, not an awaitable")
            return self._runner.run(_awaited(awaitable))

    def close(self) -> None:
        self._runner.close()


async def _awaited(awaitable: Any) -> Any:
    # Runner.run wants a coroutine; an implementation may return any awaitable.
    return await awaitable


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
