"""Stand-in for the runtime's sibling module `halvik_runtime.core.runtime.exceptions`.

The real module belongs to the runtime, not to this package; `spawn` imports `ChildSpec` and
`ReturnWhen` from it. This stand-in gives tests and the demo just what `spawn` relies on: a spec with
`to_dict()` and `agent`, and return policies that compare equal to their strings.
"""

from __future__ import annotations

import dataclasses
import enum
from typing import Any


class ReturnWhen(enum.StrEnum):
    ALL = "all"
    ANY = "any"
    FIRST_SUCCESS = "first_success"


@dataclasses.dataclass
class ChildSpec:
    agent: str
    inputs: dict[str, Any] = dataclasses.field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        return {"agent": self.agent, "inputs": dict(self.inputs)}
