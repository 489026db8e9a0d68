#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs them side by side.
#
#   fuzz/run.sh                  each target for FUZZ_TIME seconds (default 60)
#   FUZZ_RUNS=10000000 fuzz/run.sh   each target for that many inputs instead
#   fuzz/run.sh json_reader env_file only the targets named
#   fuzz/run.sh --build-only         only configure and build
#
# Each target works on build-fuzz/corpus/<target>, seeded from fuzz/corpus/<target>
# and kept between runs; its log goes to build-fuzz/logs/<run>/<target>.log.
# A crash, a failed expectation, a leak or a hang fails the run; the input that
# caused it is left in build-fuzz/artifacts/ and the end of the target's log
# is printed. Per target it prints the inputs tried, the crashes, the peak
# resident memory, and what the target itself reports.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"

all_targets=(bridge_message json_reader user_config thumb_requests env_file log_lines)
declare -A dict=(
  [bridge_message]=bridge.dict [json_reader]=json.dict [user_config]=json.dict
  [thumb_requests]=json.dict [env_file]=env.dict [log_lines]=log.dict)
# Longer inputs where length matters: a stream that crosses the reader's
# 8192-byte reads and holds more lines than the ring keeps.
declare -A max_len=([log_lines]=16384 [user_config]=8192)

build_only=0
[[ "${1:-}" == "--build-only" ]] && { build_only=1; shift; }
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

# One build at a time: the test command's fuzz stage and the benchmarks' fuzz
# line may start side by side.
mkdir -p "$out"
exec 9>"$out/.build-lock"
flock 9
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug -DLUMEVRA_FUZZ=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j"$(nproc)" --target fuzzers >/dev/null
flock -u 9
exec 9>&-
((build_only)) && exit 0

if [[ -n "${FUZZ_RUNS:-}" ]]; then
  limit=(-runs="$FUZZ_RUNS")
  what="$FUZZ_RUNS inputs"
else
  limit=(-max_total_time="${FUZZ_TIME:-60}")
  what="${FUZZ_TIME:-60} s"
fi
echo "fuzz: ${targets[*]}, $what each"

# Logs of this run apart from those of any other run going on beside it.
logs="$out/logs/$(date +%Y%m%d-%H%M%S)-$$"
mkdir -p "$out/artifacts" "$logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Each target in a network namespace of its own (loopback down): a command
# that makes a request, such as the provider commands, reaches no server of
# this machine, and the run holds no port, so it may go beside the suites.
isolate=()
if unshare -n true 2>/dev/null; then
  isolate=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  isolate=(unshare -rn)
else
  echo "fuzz: no network namespace here; requests of the targets may reach ports 5679 and 4000" >&2
fi
pids=()
for t in "${targets[@]}"; do
  [[ -n "${dict[$t]:-}" ]] || { echo "fuzz: no target $t" >&2; exit 2; }
  corpus="$out/corpus/$t"
  mkdir -p "$corpus"
  cp -n "$root/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  args=("${limit[@]}" -dict="$root/fuzz/dict/${dict[$t]}" -timeout=25 -rss_limit_mb=4096
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-")
  [[ -n "${max_len[$t]:-}" ]] && args+=(-max_len="${max_len[$t]}")
  start=$SECONDS
  ("${isolate[@]}" "$out/fuzz/fuzz_$t" "$corpus" "${args[@]}" >"$logs/$t.log" 2>&1; echo "$? $((SECONDS - start))" >"$logs/$t.rc") &
  pids+=($!)
done
wait "${pids[@]}" || true

failed=0
for t in "${targets[@]}"; do
  log="$logs/$t.log"
  read -r rc secs <"$logs/$t.rc"
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  own=$(sed -n 's/^==fuzz report== //p' "$log" | tail -1)
  crashes=0
  ((rc == 0)) || crashes=1
  echo "fuzz_$t: ${inputs:-?} inputs in $secs s, $crashes crashes, peak RSS ${rss:-?} MB${own:+; $own}"
  if ((rc != 0)); then
    failed=1
    echo "---- fuzz_$t failed (exit $rc); end of $log:"
    tail -n 40 "$log"
    ls -1 "$out/artifacts/$t-"* 2>/dev/null | sed 's/^/input: /'
  fi
done
exit $failed
