#!/usr/bin/env bash
# Builds the libFuzzer targets of the searches with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer on), replays the saved regression inputs,
# then fuzzes each target for a bounded time from its seed corpus.
#
#   fuzz/run.sh [seconds per target] [target ...]
#
# Targets: fourteen_field twelve_field seven_rules exact (default: all).
# Default time: 45 s per target. Extra libFuzzer flags can be given in
# FUZZ_ARGS (for example FUZZ_ARGS="-fork=2" to use two cores).
#
# A crash, a sanitizer report, a mismatch against the literal reference or a
# hang fails the run; the input is kept in build/fuzz/artifacts/<target>/ and
# the command that reproduces it is printed (each run clears that folder
# first). New inputs the fuzzer finds go to
# build/fuzz/found/<target>/; fuzz/corpus/ is only read.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/fuzz"
CXX="${FUZZ_CXX:-clang++-14}"
ALL_TARGETS=(fourteen_field twelve_field seven_rules exact)

seconds="${1:-45}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh [seconds per target] [target ...]" >&2
  exit 2
fi
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=("${ALL_TARGETS[@]}")
fi

say() { printf '==> %s\n' "$*"; }

# The report of a failed run: from the first finding on, without the
# libFuzzer progress lines and the deeper stack frames.
report() {
  awk '/MISMATCH|runtime error|ERROR: |ALARM|Running: / { on = 1 } on && !/^ +#([2-9][0-9]|1[0-9])/ { print; if (++n >= 60) exit }' "$1" >&2
}

selector() {
  case "$1" in
    fourteen_field) echo 1 ;;
    twelve_field) echo 2 ;;
    seven_rules) echo 3 ;;
    exact) echo 4 ;;
    *) return 1 ;;
  esac
}

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "fuzz: $CXX not found (Debian: clang-14 libclang-rt-14-dev)" >&2
  exit 1
fi

fp_flags=(-ffp-contract=off)
if [ "$(uname -m)" = x86_64 ]; then
  fp_flags+=(-mfpmath=sse)
fi

mkdir -p "$OUT/bin"
say "building fuzz targets with $CXX: ${targets[*]}"
pids=()
for target in "${targets[@]}"; do
  if ! n="$(selector "$target")"; then
    echo "fuzz: unknown target $target (known: ${ALL_TARGETS[*]})" >&2
    exit 2
  fi
  # The same floating-point rules as every other build: the accept decisions
  # at the window edges depend on each rounding.
  "$CXX" -std=c++17 -O2 -g -fno-omit-frame-pointer "${fp_flags[@]}" \
    -Wall -Wextra -Wconversion \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I "$ROOT" -DSUMFORMS_FUZZ_SEARCH="$n" \
    "$ROOT/fuzz/search_fuzzer.cpp" -o "$OUT/bin/$target" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do
  wait "$pid"
done

symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=()
for target in "${targets[@]}"; do
  bin="$OUT/bin/$target"
  artifacts="$OUT/artifacts/$target"
  found="$OUT/found/$target"
  # Artifacts of an earlier run are dropped, so that what is listed below
  # comes from this one.
  rm -rf "$artifacts"
  mkdir -p "$artifacts" "$found"

  # Inputs that once failed, named for the fault; each must pass now.
  regressions="$ROOT/fuzz/regressions/$target"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    say "$target: replaying $(ls "$regressions" | wc -l) regression inputs"
    for input in "$regressions"/*; do
      if ! "$bin" "$input" >"$OUT/$target.replay.log" 2>&1; then
        report "$OUT/$target.replay.log"
        say "$target: regression input fails: $input"
        say "reproduce: SUMFORMS_FUZZ_SHOW=1 $bin $input"
        failed+=("$target (regression $(basename "$input"))")
      fi
    done
  fi

  [ "$seconds" -gt 0 ] || continue
  say "$target: fuzzing for $seconds s"
  log="$OUT/$target.log"
  start=$SECONDS
  status=0
  # -timeout: a single input runs in milliseconds; seconds mean a hang.
  # shellcheck disable=SC2086
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} "$found" "$ROOT/fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ]; then
    report "$log"
    say "$target: FAILED after $((SECONDS - start)) s (exit $status); log: $log"
    for input in "$artifacts"/*; do
      [ -e "$input" ] || continue
      say "input kept: $input"
      say "reproduce: SUMFORMS_FUZZ_SHOW=1 $bin $input"
    done
    failed+=("$target")
  else
    say "$target: ${runs:-?} inputs in $((SECONDS - start)) s, no failure"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  say "fuzz FAILED: ${failed[*]}"
  exit 1
fi
say "fuzz: all targets passed"
