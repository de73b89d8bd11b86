"""The budget ledger of a spawn tree and the error it raises when a cap is breached."""

from dataclasses import dataclass, field
from typing import Any, Self

__test__: dict[str, Any]

class BudgetExceeded(Exception):
    cap_name: str
    cap_value: float
    would_be: float
    def __init__(self, reason: str, *, cap_name: str, cap_value: float, would_be: float) -> None: ...

@dataclass
class BudgetLedger:
    cost_cap_usd: float = 0.0
    token_cap: int = 0
    wall_time_cap_seconds: float = 0.0
    max_spawn_depth: int = 3
    max_spawn_fanout: int = 10
    max_concurrent_spawns: int = 20
    spent_cost_usd: float = 0.0
    spent_tokens: int = 0
    started_at_monotonic: float = 0.0
    current_depth: int = 0
    active_child_count: int = 0
    cumulative_child_count: int = 0
    tool_call_counts: dict[str, int] = field(default_factory=dict)
    @classmethod
    def from_guards(cls, guards: list[Any]) -> Self: ...
    def remaining_usd(self) -> float: ...
    def remaining_tokens(self) -> int: ...
    def to_trace_data(self) -> dict[str, Any]: ...
    def debit(self, *, cost_usd: float = 0.0, tokens: int = 0, tool_name: str | None = None) -> None: ...
    def check_can_afford(self, cost_usd: float) -> None: ...
    def check_fanout(self, count: int) -> None: ...
    def check_depth(self, additional: int = 1) -> None: ...
    def check_concurrent(self, additional: int) -> None: ...
    def register_child_spawned(self) -> None: ...
    def register_child_completed(self) -> None: ...
