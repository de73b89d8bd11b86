import pathlib
import sys

# The runtime's sibling module `exceptions` is not part of this package; tests use a small stand-in.
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
if str(SUPPORT) not in sys.path:
    sys.path.append(str(SUPPORT))
