"""SpawnDispatcher: the ids of the children started, their results collected once per parent and
resume key, and the stop policies where the contract fixes them.

The dispatcher from the factory must run the kit's child specs to success (a result whose "output"
is not None), as the in-memory dispatcher's default runner does. Left to the implementation and not
looked at: how many children "any" and "first_success" start beyond the first (the in-memory
dispatcher stops there, a distributed one may start them all), the format of the ids, de-duplication
by `group_key` (the in-memory dispatcher de-duplicates nothing), the fields it fills in a child's
inputs, and a child's result beyond its "child_run_id"."""

from __future__ import annotations

import dataclasses
import inspect
from typing import Any

import pytest

from ._support import Caller, Settings, check_protocol, load, violated

RESULT_KEYS = {"child_run_id", "spec", "output", "error", "cost_usd", "tokens", "duration_ms"}


@dataclasses.dataclass
class KitChildSpec:
    """A child spec of the kit's own: what the dispatcher may rely on, `to_dict()` and `agent`."""

    agent: str
    inputs: dict[str, Any] = dataclasses.field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        return {"agent": self.agent, "inputs": dict(self.inputs)}


def return_when(value: str) -> Any:
    """The runtime's own `ReturnWhen` value where it can be made from the text, else the text, which
    compares equal to it."""
    try:
        from halvik_runtime.core.runtime.exceptions import ReturnWhen

        return ReturnWhen(value)
    except Exception:
        return value


class Parent:
    """One suspended parent run of a check, enqueueing and collecting the way the runtime does."""

    def __init__(self, dispatcher: Any, caller: Caller, settings: Settings, name: str) -> None:
        self.dispatcher, self.caller, self.settings = dispatcher, caller, settings
        self.run_id = settings.unique(name)
        self.make_spec = load(settings.child_spec, "--contract-child-spec") if settings.child_spec else KitChildSpec

    def enqueue(self, key: str, count: int, policy: str = "all") -> list[str]:
        specs = tuple(self.make_spec(f"agent-{i}") for i in range(count))
        ids = self.caller.wait(self.dispatcher.enqueue_children, parent_run_id=self.run_id,
                               parent_resume_key=key, specs=specs, return_when=return_when(policy),
                               timeout_seconds=30.0)
        where = f"enqueue_children({count} specs, return_when {policy!r}) for parent {self.run_id}, key {key!r}"
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            violated(f"{where} returned {ids!r}, not a list of child run ids (str)")
        if len(set(ids)) != len(ids):
            violated(f"{where} returned the same child run id twice: {ids}")
        if policy == "all" and len(ids) != count:
            violated(f"{where} returned {len(ids)} child run ids, not one per child started ({count})")
        if policy != "all" and count and not 1 <= len(ids) <= count:
            violated(f"{where} returned {len(ids)} child run ids; at least one child must start, and no "
                     f"more than {count}")
        return ids

    def collect(self, key: str) -> dict[str, Any]:
        if self.settings.before_collect:
            settled = load(self.settings.before_collect, "--contract-before-collect")(
                self.dispatcher, self.run_id, key)
            if inspect.isawaitable(settled):
                self.caller.wait(lambda: settled)
        results = self.caller.wait(self.dispatcher.collect_results, parent_run_id=self.run_id,
                                   resume_key=key)
        if not isinstance(results, dict):
            violated(f"collect_results for parent {self.run_id}, key {key!r} returned {results!r}, not a dict")
        for child, result in results.items():
            if not isinstance(result, dict) or not RESULT_KEYS <= result.keys():
                violated(f"collect_results handed out {result!r} for child {child!r}, not a ChildResult "
                         f"(a dict with the keys {sorted(RESULT_KEYS)})")
            if result["child_run_id"] != child:
                violated(f"collect_results keyed the result of child {result['child_run_id']!r} "
                         f"under {child!r}")
        return results


def test_is_a_spawn_dispatcher_with_the_protocol_signatures(spawn_dispatcher):
    from halvik_runtime.core.runtime.spawn import SpawnDispatcher

    check_protocol(spawn_dispatcher, SpawnDispatcher)


@pytest.mark.parametrize("count", [0, 1, 3])
def test_every_child_started_is_collected_once_under_all(spawn_dispatcher, contract_caller,
                                                         contract_settings: Settings, count):
    parent = Parent(spawn_dispatcher, contract_caller, contract_settings, f"all-{count}")
    ids = parent.enqueue("resume", count)
    results = parent.collect("resume")
    if sorted(results) != sorted(ids):
        violated(f"collect_results for parent {parent.run_id} handed out the results of {sorted(results)}, "
                 f"but the children started under return_when 'all' are {sorted(ids)}")
    again = parent.collect("resume")
    if again:
        violated(f"results handed out twice: a second collect_results for parent {parent.run_id}, key "
                 f"'resume' handed out {sorted(again)} again")


@pytest.mark.parametrize("policy", ["any", "first_success"])
def test_any_and_first_success_collect_at_least_one_result(spawn_dispatcher, contract_caller,
                                                          contract_settings: Settings, policy):
    parent = Parent(spawn_dispatcher, contract_caller, contract_settings, policy)
    ids = parent.enqueue("resume", 3, policy)
    results = parent.collect("resume")
    if not results or not set(results) <= set(ids):
        violated(f"return_when {policy!r} not honoured: collect_results for parent {parent.run_id} handed "
                 f"out {sorted(results)}, which must be some of the children started, {ids}, and not none")
    if policy == "first_success" and all(r["output"] is None for r in results.values()):
        violated(f"return_when 'first_success' not honoured: none of the results collected for parent "
                 f"{parent.run_id} has an output")
    if parent.collect("resume"):
        violated(f"results handed out twice: a second collect_results for parent {parent.run_id} "
                 "handed out results again")


def test_results_are_kept_apart_by_parent_and_resume_key(spawn_dispatcher, contract_caller,
                                                         contract_settings: Settings):
    one = Parent(spawn_dispatcher, contract_caller, contract_settings, "apart-a")
    two = Parent(spawn_dispatcher, contract_caller, contract_settings, "apart-b")
    groups = {(one, "first"): one.enqueue("first", 2), (one, "second"): one.enqueue("second", 1),
              (two, "first"): two.enqueue("first", 2)}
    every_id = [i for ids in groups.values() for i in ids]
    if len(set(every_id)) != len(every_id):
        violated(f"child run ids repeat across parents and resume keys: {every_id}")
    unknown = Parent(spawn_dispatcher, contract_caller, contract_settings, "apart-unknown")
    if unknown.collect("first"):
        violated(f"collect_results for parent {unknown.run_id}, which enqueued nothing, handed out results")
    # Collected in another order than enqueued: each collect hands out its own group only.
    for (parent, key), ids in reversed(groups.items()):
        got = parent.collect(key)
        if sorted(got) != sorted(ids):
            violated(f"results not kept apart: collect_results for parent {parent.run_id}, key {key!r} "
                     f"handed out {sorted(got)}, not its own children {sorted(ids)}")
