#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from the seeds built in code, the
# regression inputs and (when present) the shared corpus, with the target's
# dictionary fuzz/TARGET.dict when there is one; fails on any finding.
#   fuzz/smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
maxLen=${FUZZ_MAX_LEN:-131072}
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus="${KORVIX_CORPUS_DIR:-$root/../shared/corpus}"
out="$build/fuzz-smoke"

rm -rf "$out"
mkdir -p "$out"
seedArgs=("$out/seeds")
[ -d "$corpus" ] && seedArgs+=("$corpus")
"$build/fuzz/korvix_fuzz_seeds" "${seedArgs[@]}"

status=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  target=${name#fuzz_}
  work="$out/$target"
  # A target without seeds of its own starts from an empty folder.
  mkdir -p "$work/corpus" "$work/artifacts" "$out/seeds/$target"
  dirs=("$work/corpus" "$out/seeds/$target")
  [ -d "$root/fuzz/regressions/$target" ] && dirs+=("$root/fuzz/regressions/$target")
  dict=()
  # A JSON-path target (json_READER) shares its reader's dictionary.
  for d in "$root/fuzz/$target.dict" "$root/fuzz/${target#json_}.dict"; do
    [ -f "$d" ] && dict=(-dict="$d") && break
  done
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=5 -max_len="$maxLen" \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" "${dirs[@]}" \
      >"$work/log" 2>&1; then
    status=1
  fi
  if [ -n "$(ls -A "$work/artifacts")" ]; then
    status=1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$work/log" || true
  if [ $status -ne 0 ]; then
    echo "FINDING in $name (log: $work/log, inputs: $work/artifacts/)"
    tail -n 40 "$work/log"
    break
  fi
done
exit $status
