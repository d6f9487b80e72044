#!/usr/bin/env bash
# Runs every stall scenario of a Release tree offscreen: bench/stall/run.sh build/bench
set -euo pipefail
tree=${1:?usage: bench/stall/run.sh <release build tree>}
export QT_QPA_PLATFORM=offscreen
status=0
for program in "$tree"/bench/tallyport-*stall; do
  [[ -x $program ]] || continue
  "$program" || status=1
done
exit $status
