#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while over its seed corpus.
# Usage: scripts/fuzz.sh [seconds per target, default 60]. Any crash, leak, hang or report fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
dir=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DRC_FUZZ=ON -DRC_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir"

work=$(mktemp -d /tmp/rc-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for target in "$dir"/fuzz/fuzz_*; do
  name=$(basename "$target")
  seeds=$top/tests/fuzz/corpus/${name#fuzz_}
  mkdir -p "$work/$name"
  # New inputs go to the scratch directory; the seeds (and regression cases) stay as committed.
  (cd "$work" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$name-" "$work/$name" "$seeds" >"$work/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]}: clean ($(grep -o 'Done [0-9]* runs' "$work/${names[$i]}.log" || echo 'no summary'))"
  else
    status=1
    echo "fuzz: ${names[$i]}: FAILED; last lines:" >&2
    tail -30 "$work/${names[$i]}.log" >&2
    for a in "$work/${names[$i]}"-*; do
      [ -e "$a" ] && cp "$a" "$top/tests/fuzz/corpus/${names[$i]#fuzz_}/regression-$(basename "$a")" &&
        echo "fuzz: input kept as a regression case in tests/fuzz/corpus/${names[$i]#fuzz_}/" >&2
    done
  fi
done
exit $status
