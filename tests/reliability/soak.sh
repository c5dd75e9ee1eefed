#!/bin/bash
# The long reliability run (make soak): rel_soak under Wine in the build tree's prefix, its
# figures printed and kept in <build>/soak.log. Sizes: KV_SOAK_CYCLES, KV_SOAK_FILTERS,
# KV_SOAK_THREADS, KV_SOAK_INPUTS, KV_REL_SEED (see rel_soak.cpp).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program="$build/bin/rel_soak.exe"
if [ ! -f "$program" ]; then
    echo "soak: $program is not built (make build BUILD=$build)" >&2
    exit 2
fi
export KV_WINEPREFIX="${KV_WINEPREFIX:-$build/wineprefix}"
echo "soak: $program, prefix $KV_WINEPREFIX"
set +e
bash "$root/cmake/wine-run.sh" "$program" 2>&1 | grep -v ':fixme:' | tee "$build/soak.log"
status=${PIPESTATUS[0]}
set -e
echo "soak: exit $status; figures in $build/soak.log"
exit "$status"
