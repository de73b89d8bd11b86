"""costbook: the ledger's hot operations against an idiomatic pure-Python @dataclass ledger.

`debit` runs after every metered call of every run in a spawn tree and the four checks before every
spawn, so those are measured on the paths the runtime takes most: a capped ledger that stays under
its caps, and checks that pass.
"""

import sys
from dataclasses import dataclass, field

# Run as a script, the harness is `__main__`; without this alias `from run import` would load a
# second copy whose classes the harness's isinstance tests do not recognise.
if "run" not in sys.modules and hasattr(sys.modules["__main__"], "Speedup"):
    sys.modules["run"] = sys.modules["__main__"]

from halvik_runtime.core.runtime.costbook import BudgetLedger  # noqa: E402
from run import Floor, Speedup  # noqa: E402


class PyBudgetExceeded(Exception):
    def __init__(self, reason: str, *, cap_name: str, cap_value: float, would_be: float):
        self.cap_name = cap_name
        self.cap_value = float(cap_value)
        self.would_be = float(would_be)
        super().__init__(reason)


@dataclass
class PyLedger:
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
    def from_guards(cls, guards: list) -> PyLedger:
        ledger = cls()
        for g in guards:
            if getattr(g, "action", "abort") != "abort":
                continue
            gtype = getattr(g, "type", None)
            if gtype == "cost":
                limit = g.limit_as_usd()
                ledger.cost_cap_usd = limit if ledger.cost_cap_usd == 0 else min(ledger.cost_cap_usd, limit)
            elif gtype == "token_count":
                limit = g.limit_as_count()
                ledger.token_cap = limit if ledger.token_cap == 0 else min(ledger.token_cap, limit)
            elif gtype == "spawn_depth":
                ledger.max_spawn_depth = g.limit_as_count()
            elif gtype == "spawn_fanout":
                ledger.max_spawn_fanout = g.limit_as_count()
            elif gtype == "spawn_concurrent":
                ledger.max_concurrent_spawns = g.limit_as_count()
            elif gtype == "wall_time":
                ledger.wall_time_cap_seconds = g.limit_as_seconds()
        return ledger

    def remaining_usd(self) -> float:
        if self.cost_cap_usd <= 0:
            return 0.0
        return max(0.0, self.cost_cap_usd - self.spent_cost_usd)

    def remaining_tokens(self) -> int:
        if self.token_cap <= 0:
            return 0
        return max(0, self.token_cap - self.spent_tokens)

    def to_trace_data(self) -> dict:
        return {
            "cost_cap_usd": self.cost_cap_usd,
            "token_cap": self.token_cap,
            "max_spawn_depth": self.max_spawn_depth,
            "max_spawn_fanout": self.max_spawn_fanout,
            "spent_cost_usd": round(self.spent_cost_usd, 6),
            "spent_tokens": self.spent_tokens,
            "current_depth": self.current_depth,
            "active_child_count": self.active_child_count,
            "cumulative_child_count": self.cumulative_child_count,
            "remaining_usd": round(self.remaining_usd(), 6),
            "remaining_tokens": self.remaining_tokens(),
        }

    def debit(self, *, cost_usd: float = 0.0, tokens: int = 0, tool_name: str | None = None) -> None:
        self.spent_cost_usd += max(cost_usd, 0.0)
        self.spent_tokens += max(tokens, 0)
        if tool_name:
            self.tool_call_counts[tool_name] = self.tool_call_counts.get(tool_name, 0) + 1
        if self.cost_cap_usd > 0 and self.spent_cost_usd > self.cost_cap_usd:
            raise PyBudgetExceeded(
                f"tree cost cap breached: spent=${self.spent_cost_usd:.4f} > cap=${self.cost_cap_usd:.4f}",
                cap_name="cost_cap_usd", cap_value=self.cost_cap_usd, would_be=self.spent_cost_usd,
            )
        if self.token_cap > 0 and self.spent_tokens > self.token_cap:
            raise PyBudgetExceeded(
                f"tree token cap breached: {self.spent_tokens} > {self.token_cap}",
                cap_name="token_cap", cap_value=self.token_cap, would_be=self.spent_tokens,
            )

    def check_can_afford(self, cost_usd: float) -> None:
        if self.cost_cap_usd <= 0:
            return
        if self.spent_cost_usd + cost_usd > self.cost_cap_usd:
            raise PyBudgetExceeded(
                f"child of ${cost_usd:.4f} wouldn't fit: remaining ${self.remaining_usd():.4f}",
                cap_name="cost_cap_usd", cap_value=self.cost_cap_usd,
                would_be=self.spent_cost_usd + cost_usd,
            )

    def check_fanout(self, count: int) -> None:
        if self.max_spawn_fanout <= 0:
            return
        if count > self.max_spawn_fanout:
            raise PyBudgetExceeded(
                f"max_spawn_fanout breached: requested {count} children (cap {self.max_spawn_fanout})",
                cap_name="max_spawn_fanout", cap_value=float(self.max_spawn_fanout), would_be=float(count),
            )

    def check_depth(self, additional: int = 1) -> None:
        if self.max_spawn_depth <= 0:
            return
        new_depth = self.current_depth + additional
        if new_depth > self.max_spawn_depth:
            raise PyBudgetExceeded(
                f"max_spawn_depth breached: would reach depth {new_depth} (cap {self.max_spawn_depth})",
                cap_name="max_spawn_depth", cap_value=float(self.max_spawn_depth), would_be=float(new_depth),
            )

    def check_concurrent(self, additional: int) -> None:
        if self.max_concurrent_spawns <= 0:
            return
        would_be = self.active_child_count + additional
        if would_be > self.max_concurrent_spawns:
            raise PyBudgetExceeded(
                f"max_concurrent_spawns breached: {self.active_child_count} in flight + {additional} "
                f"requested (cap {self.max_concurrent_spawns})",
                cap_name="max_concurrent_spawns", cap_value=float(self.max_concurrent_spawns),
                would_be=float(would_be),
            )


    def register_child_spawned(self) -> None:
        self.active_child_count += 1
        self.cumulative_child_count += 1

    def register_child_completed(self) -> None:
        self.active_child_count = max(0, self.active_child_count - 1)


class Guard:
    """The SDK's guard records, as far as the ledger reads them."""

    def __init__(self, type: str, limit: float, action: str = "abort"):
        self.type = type
        self.action = action
        self.limit = limit

    def limit_as_usd(self) -> float:
        return float(self.limit)

    def limit_as_count(self) -> int:
        return int(self.limit)

    def limit_as_seconds(self) -> float:
        return float(self.limit)


GUARDS = [
    Guard("cost", 5.0),
    Guard("token_count", 100_000),
    Guard("spawn_depth", 4),
    Guard("spawn_fanout", 8),
    Guard("wall_time", 600.0, action="warn"),
]

# Caps so high that a benchmark run never reaches them: the debit pays for the tests, not a raise.
ours = BudgetLedger(cost_cap_usd=1e12, token_cap=10**15)
py = PyLedger(cost_cap_usd=1e12, token_cap=10**15)
# The same ledgers once the tree has spent past 2**30 tokens, where the totals are two-digit ints. The
# timed run makes some 25 million debits on one ledger, 420 tokens each, so every timed round of the
# first pair is in this state too (from its 2.6 millionth call on); the counted runs are not.
past_ours = BudgetLedger(cost_cap_usd=1e12, token_cap=10**15, spent_tokens=2**31)
past_py = PyLedger(cost_cap_usd=1e12, token_cap=10**15, spent_tokens=2**31)
checked_ours = BudgetLedger(cost_cap_usd=100.0, spent_cost_usd=1.0, current_depth=1, active_child_count=2)
checked_py = PyLedger(cost_cap_usd=100.0, spent_cost_usd=1.0, current_depth=1, active_child_count=2)
EMPTY: dict = {}

PAIRS = [
    Speedup("costbook debit(cost_usd, tokens, tool_name), capped",
            lambda: ours.debit(cost_usd=0.0125, tokens=420, tool_name="web_search"),
            lambda: py.debit(cost_usd=0.0125, tokens=420, tool_name="web_search"), 2.3),
    Speedup("costbook debit(...), capped, past 2**30 tokens",
            lambda: past_ours.debit(cost_usd=0.0125, tokens=420, tool_name="web_search"),
            lambda: past_py.debit(cost_usd=0.0125, tokens=420, tool_name="web_search"), 2.3),
    Speedup("costbook check_can_afford(2.5), passing",
            lambda: checked_ours.check_can_afford(2.5), lambda: checked_py.check_can_afford(2.5), 1.5),
    Floor("costbook check_can_afford(2.5) vs len({})",
          lambda: checked_ours.check_can_afford(2.5), lambda: len({}), 1.5),
    Speedup("costbook check_fanout(5), passing",
            lambda: checked_ours.check_fanout(5), lambda: checked_py.check_fanout(5), 1.5),
    Floor("costbook check_fanout(5) vs len({})", lambda: checked_ours.check_fanout(5), lambda: len({}), 1.5),
    Speedup("costbook check_depth(), passing",
            lambda: checked_ours.check_depth(), lambda: checked_py.check_depth(), 1.5),
    Floor("costbook check_depth() vs len({})", lambda: checked_ours.check_depth(), lambda: len({}), 1.5),
    Speedup("costbook check_concurrent(3), passing",
            lambda: checked_ours.check_concurrent(3), lambda: checked_py.check_concurrent(3), 1.5),
    Floor("costbook check_concurrent(3) vs len({})",
          lambda: checked_ours.check_concurrent(3), lambda: len({}), 1.5),
    Speedup("costbook to_trace_data()", lambda: checked_ours.to_trace_data(), lambda: checked_py.to_trace_data(), 3.0),
    Speedup("costbook from_guards(5 guards)",
            lambda: BudgetLedger.from_guards(GUARDS), lambda: PyLedger.from_guards(GUARDS), 1.25),
]
