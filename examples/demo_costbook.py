"""costbook: one spawn tree's budget, from the agent's guards to the breach that halts the tree."""

from halvik_runtime.core.runtime.costbook import BudgetExceeded, BudgetLedger


class Guard:
    """An SDK guard as the ledger sees it: a type, an action and limit methods."""

    def __init__(self, type, limit, action="abort"):
        self.type, self.limit, self.action = type, limit, action

    def limit_as_usd(self):
        return float(self.limit)

    def limit_as_count(self):
        return int(self.limit)

    def limit_as_seconds(self):
        return float(self.limit)


def main():
    ledger = BudgetLedger.from_guards([
        Guard("cost", 0.50),
        Guard("cost", 0.25),  # the tighter cost cap wins
        Guard("token_count", 20_000),
        Guard("spawn_fanout", 4),
        Guard("wall_time", 300, action="warn"),  # left to the policy handlers
    ])
    print("ledger:", ledger)
    ledger.check_fanout(3)
    ledger.check_depth()
    ledger.check_concurrent(3)
    for _ in range(3):
        ledger.register_child_spawned()
    calls = [(0.04, 3_100, "llm"), (0.002, 0, "web_search"), (0.07, 5_400, "llm"), (0.09, 6_800, "llm"),
             (0.06, 4_200, "llm")]
    try:
        for cost, tokens, tool in calls:
            ledger.debit(cost_usd=cost, tokens=tokens, tool_name=tool)
            print(f"debit ${cost:.3f} {tokens:>5} tokens via {tool:<10} -> ${ledger.remaining_usd():.4f} left")
    except BudgetExceeded as error:
        print("trace:", ledger.to_trace_data())
        print("tool calls:", ledger.tool_call_counts)
        print(f"halted: {error} (cap_name={error.cap_name}, cap_value={error.cap_value}, would_be={error.would_be})")


if __name__ == "__main__":
    main()
