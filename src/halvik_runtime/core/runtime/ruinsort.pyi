"""Pure failure classification for a dead workflow run."""

from typing import Any, Literal

__test__: dict[str, Any]

# Exactly a dict at run time: a subclass (OrderedDict, defaultdict) is refused with TypeError.
def classify_failure(
    envelope_data: dict[str, Any],
) -> Literal["terminated_by_signal", "suspected_oom", "abnormal_exit", "unknown"]: ...
