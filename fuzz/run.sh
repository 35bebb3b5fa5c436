#!/usr/bin/env bash
# Builds the fuzz targets when needed, replays fuzz/regressions/<target>/
# and fuzz/replay/<target>/, then fuzzes each target for SECONDS (default 60) on a fresh copy of its
# seed corpus under out/fuzz/work/<target>/. Exits non-zero if anything
# crashes, leaks, times out or runs out of memory; artifacts and logs stay in
# out/fuzz/work/<target>/.
#
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "usage: fuzz/run.sh [SECONDS]" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fuzz/build.sh

# Symbolized reports need llvm-symbolizer; Debian also ships it versioned only.
if ! command -v llvm-symbolizer >/dev/null && [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for candidate in /usr/lib/llvm-14/bin/llvm-symbolizer /usr/bin/llvm-symbolizer-14; do
    if [[ -x $candidate ]]; then export ASAN_SYMBOLIZER_PATH=$candidate; break; fi
  done
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# target:binary:max_len:extra flags
targets=(
  "payload:payload_fuzz:65536:"
  "spec:spec_fuzz.bin:8192:-dict=$root/fuzz/spec.dict"
  "launcher:launcher_fuzz:16384:"
  "index:index_fuzz:16384:"
)
common=(-timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1)
# A fixed seed (VORLAN_FUZZ_SEED) makes a run repeat the same mutations, as CI does.
if [[ -n ${VORLAN_FUZZ_SEED:-} ]]; then common+=(-seed="$VORLAN_FUZZ_SEED"); fi

failed=0
summary=()
for entry in "${targets[@]}"; do
  IFS=: read -r name binary max_len extra <<<"$entry"
  exe=$root/out/fuzz/$binary
  work=$root/out/fuzz/work/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/sandbox"
  cp "$root/fuzz/corpus/$name/." "$work/corpus/" -r
  # Relative artifact paths: the payload target writes them while its root
  # is the sandbox, from a working directory outside it.
  cd "$work"
  export VORLAN_FUZZ_SANDBOX_PARENT=$work/sandbox

  # Inputs of fixed bugs, and inputs too slow to fuzz with: each runs once.
  replays=()
  for directory in "$root/fuzz/regressions/$name" "$root/fuzz/replay/$name"; do
    [[ -d $directory ]] || continue
    while IFS= read -r -d '' file; do replays+=("$file"); done \
      < <(find "$directory" -type f ! -name '*.md' -print0 | sort -z)
  done
  if ((${#replays[@]} > 0)); then
    # shellcheck disable=SC2086
    if "$exe" "${common[@]}" -max_len="$max_len" -artifact_prefix=artifacts/ $extra \
        "${replays[@]}" >replay.log 2>&1; then
      echo "$name: ${#replays[@]} replayed inputs pass"
    else
      echo "$name: a replayed input fails; see $work/replay.log" >&2
      grep -a -E 'ERROR|SUMMARY|Running:|_fuzz:' replay.log | tail -8 >&2 || true
      failed=1
    fi
  fi

  start=$EPOCHREALTIME
  status=0
  # shellcheck disable=SC2086
  "$exe" "${common[@]}" -max_len="$max_len" -max_total_time="$seconds" \
    -artifact_prefix=artifacts/ $extra corpus >fuzz.log 2>&1 || status=$?
  end=$EPOCHREALTIME
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz.log | tail -1)
  corpus_size=$(find corpus -type f | wc -l)
  artifacts=$(find artifacts -type f | wc -l)
  line=$(awk -v n="$name" -v e="${executions:-0}" -v a="$start" -v b="$end" \
    -v c="$corpus_size" -v s="$status" -v f="$artifacts" 'BEGIN {
      t = b - a
      printf "%-8s %10d executions in %6.1f s (%d/s), corpus %d files, exit status %d, artifacts %d",
        n, e, t, e / t, c, s, f }')
  summary+=("$line")
  if ((status != 0 || artifacts != 0)); then
    failed=1
    echo "$name: FAILED; log $work/fuzz.log" >&2
    grep -a -E '^==[0-9]+==ERROR|^SUMMARY|_fuzz:|Test unit written' fuzz.log \
      | head -8 >&2 || true
  fi
  cd "$root"
done

printf '%s\n' "${summary[@]}"
exit "$failed"
