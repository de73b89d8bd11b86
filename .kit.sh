#!/bin/sh
# usage: kit.sh ARGS... — runs the kit from an empty folder with the checkout's paths
mkdir -p /tmp/kitrun && cd /tmp/kitrun
PYTHONPATH=/work/wt19/build:/work/wt19/contracts:/work/wt19/tests/support:/work/wt19/examples/redis exec python3.14 -m pytest -p no:cacheprovider -p halvik_contracts.plugin --pyargs halvik_contracts "$@"
