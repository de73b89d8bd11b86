"""spawn: the in-memory dispatcher and the cost of awaiting the frame's coroutine methods."""

from __future__ import annotations

import pathlib
import sys
from typing import Any

sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from reference_dispatcher import ReferenceDispatcher  # noqa: E402
from run import Speedup  # noqa: E402

from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher, SpawnDispatcher  # noqa: E402


class CheapSpec:
    """A spec whose to_dict costs next to nothing, so the figures show the dispatcher's own cost."""

    __slots__ = ("agent",)

    def __init__(self, agent: str) -> None:
        self.agent = agent

    def to_dict(self) -> dict[str, Any]:
        return {"agent": self.agent}


class ChildResult(dict):
    pass


async def _py_noop_runner(spec):
    return ChildResult(child_run_id="", spec=spec.to_dict(), output={"_noop": True, "agent": spec.agent},
                       error=None, cost_usd=0.0, tokens=0, duration_ms=0.0)


class PyDispatcher(ReferenceDispatcher):
    """The same dispatcher as an idiomatic pure-Python class (the tests' reference, with the
    benchmarks' own ChildResult)."""

    result_class = ChildResult

    def __init__(self, *, child_runner=None):
        super().__init__(child_runner=child_runner or _py_noop_runner)


def drive(coro):
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("suspended")


SPECS = tuple(CheapSpec(f"agent-{i}") for i in range(100))
ours, theirs = InMemorySpawnDispatcher(), PyDispatcher()


def enqueue_and_collect(d, specs=SPECS):
    def run():
        drive(d.enqueue_children(parent_run_id="r", parent_resume_key="k", specs=specs, return_when="all",
                                 timeout_seconds=30.0))
        return drive(d.collect_results(parent_run_id="r", resume_key="k"))
    return run


class PyProtocol:
    async def collect_results(self, *, parent_run_id, resume_key):
        return None


class OurProtocol(SpawnDispatcher):
    pass


def await_loop(d):
    async def loop():
        for _ in range(100):
            await d.collect_results(parent_run_id="r", resume_key="k")
    return lambda: drive(loop())


assert enqueue_and_collect(ours)() == enqueue_and_collect(theirs)()

# The enqueue pairs' targets are floors: what the frame's facilities must keep, not a figure to chase
# (the end-to-end program in e2e.py is what decides whether a piece of machinery earns its place).
PAIRS = [
    Speedup("spawn: enqueue_children(100 specs, 'all') + collect", enqueue_and_collect(ours),
            enqueue_and_collect(theirs), 1.45),
    # A real fan-out has a handful of children.
    Speedup("spawn: enqueue_children(4 specs, 'all') + collect", enqueue_and_collect(ours, SPECS[:4]),
            enqueue_and_collect(theirs, SPECS[:4]), 1.45),
    Speedup("spawn: 100 awaits of a coroutine method", await_loop(OurProtocol()), await_loop(PyProtocol()), 1.1),
]
