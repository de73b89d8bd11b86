"""How many examples a hypothesis test runs.

Under `./dev debug` the collector runs at almost every allocation and the interpreter checks every
reference, so each example costs about a hundred times what it costs in the normal build; there the
property tests run a tenth of their examples (the normal run, in the same CI, runs them all). So they
do under `./dev arm64-ci` (HALVIK_FEW_EXAMPLES=1), CI's arm64 step, where every instruction is
emulated; `./dev installed --arch arm64` runs them all on arm64 too.
"""

import os

_REDUCED = os.environ.get("HALVIK_GC_AGGRESSIVE") == "1" or os.environ.get("HALVIK_FEW_EXAMPLES") == "1"


def examples(n: int) -> int:
    return max(10, n // 10) if _REDUCED else n
