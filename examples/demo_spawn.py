"""A parent spawns three children through the in-memory dispatcher and collects their results."""

import asyncio

from halvik_runtime.core.runtime.exceptions import ChildSpec, ReturnWhen
from halvik_runtime.core.runtime.spawn import InMemorySpawnDispatcher


async def research_runner(spec):
    # A runner that really suspends, as one doing network I/O under asyncio would.
    await asyncio.sleep(0)
    if spec.agent == "flaky-searcher":
        raise TimeoutError("search backend timed out")
    await asyncio.sleep(0)
    return {"output": {"summary": f"{spec.agent} finished {spec.inputs['topic']!r}"},
            "error": None, "cost_usd": 0.012, "tokens": 830, "duration_ms": 41.5}


async def spawn_and_collect(return_when):
    dispatcher = InMemorySpawnDispatcher(child_runner=research_runner)
    specs = (
        ChildSpec("flaky-searcher", {"topic": "prior art"}),
        ChildSpec("summariser", {"topic": "market size"}),
        ChildSpec("critic", {"topic": "risks"}),
    )
    ids = await dispatcher.enqueue_children(
        parent_run_id="run-42", parent_resume_key="fanout-1", specs=specs, return_when=return_when,
        timeout_seconds=30.0)
    print(f"  return_when={return_when!s}: started {ids}")
    results = await dispatcher.collect_results(parent_run_id="run-42", resume_key="fanout-1")
    for child_id, result in results.items():
        outcome = result["output"] if result["error"] is None else f"error: {result['error']}"
        print(f"    {child_id}: {outcome}")
    again = await dispatcher.collect_results(parent_run_id="run-42", resume_key="fanout-1")
    print(f"    collected again: {again}")


def main():
    asyncio.run(spawn_and_collect(ReturnWhen.FIRST_SUCCESS))
    asyncio.run(spawn_and_collect(ReturnWhen.ALL))


if __name__ == "__main__":
    main()
