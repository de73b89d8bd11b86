"""ruinsort: why did a run die? Classifies a few envelopes as the recovery path would see them."""

from halvik_runtime.core.runtime.ruinsort import classify_failure

ENVELOPES = [
    ("no envelope data recorded", {}),
    ("worker drained during deploy", {"run_id": "run-1a", "last_event": "signal_SIGTERM", "memory_rss_mb": 512}),
    ("killed with memory high (int)", {"run_id": "run-1b", "last_event": "tool_call_started", "memory_rss_mb": 7900}),
    ("killed with memory high (str)", {"run_id": "run-1c", "last_event": "llm_call_started", "memory_rss_mb": "2048"}),
    ("crashed, no memory reading", {"run_id": "run-1d", "last_event": "step_completed"}),
    ("crashed, unreadable reading", {"run_id": "run-1e", "last_event": "step_completed", "memory_rss_mb": "n/a"}),
]


def main() -> None:
    for what, envelope in ENVELOPES:
        print(f"{what:32} -> {classify_failure(envelope)}")
    try:
        classify_failure(None)
    except TypeError as e:
        print(f"{'no dict at all':32} -> TypeError: {e}")


if __name__ == "__main__":
    main()
