"""classify_failure against the same classifier written in Python, on typical envelopes."""

import sys

# Run as a script, the harness is `__main__`; without this alias `from run import` would load a
# second copy whose classes the harness's isinstance tests do not recognise.
if "run" not in sys.modules and hasattr(sys.modules["__main__"], "Speedup"):
    sys.modules["run"] = sys.modules["__main__"]

from halvik_runtime.core.runtime.ruinsort import classify_failure  # noqa: E402
from run import Floor, Speedup  # noqa: E402


def py_classify_failure(envelope_data: dict) -> str:
    if not envelope_data:
        return "unknown"
    last_event = envelope_data.get("last_event", "")
    if last_event.startswith("signal_"):
        return "terminated_by_signal"
    try:
        memory_mb = int(envelope_data.get("memory_rss_mb", 0))
        if memory_mb > 0:
            return "suspected_oom"
    except (ValueError, TypeError):
        pass
    return "abnormal_exit"


EMPTY: dict = {}
SIGNAL = {"run_id": "run-7f3a", "last_event": "signal_SIGTERM", "memory_rss_mb": 812}
OOM_INT = {"run_id": "run-7f3b", "last_event": "step_started", "memory_rss_mb": 4096}
OOM_STR = {"run_id": "run-7f3c", "last_event": "step_started", "memory_rss_mb": "2048"}
ABNORMAL = {"run_id": "run-7f3d", "last_event": "step_completed", "memory_rss_mb": 0}

PAIRS = [
    Floor("classify_failure({})", lambda: classify_failure(EMPTY), lambda: len(EMPTY), 1.6),
    Speedup("classify_failure signal", lambda: classify_failure(SIGNAL), lambda: py_classify_failure(SIGNAL), 2.5),
    Speedup("classify_failure oom (int)", lambda: classify_failure(OOM_INT), lambda: py_classify_failure(OOM_INT), 2.5),
    Speedup("classify_failure oom (str '2048')", lambda: classify_failure(OOM_STR),
            lambda: py_classify_failure(OOM_STR), 2.5),
    Speedup("classify_failure abnormal", lambda: classify_failure(ABNORMAL),
            lambda: py_classify_failure(ABNORMAL), 2.5),
]
