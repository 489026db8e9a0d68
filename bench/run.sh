#!/usr/bin/env bash
# Builds the benchmarks and runs them under a virtual display, printing their
# figures; copy them into bench/README.md with the date and the machine.
#
#   bench/run.sh           every benchmark at its full size
#   bench/run.sh --tiny    every benchmark once on a tiny size (CI: a benchmark
#                          that no longer runs fails the run); the fuzz targets
#                          are left to fuzz/run.sh
#   RUNS=5 bench/run.sh    a size set by hand wins over both
#
# Adding a benchmark: add its executable to bench/CMakeLists.txt (and to the
# `benchmarks` target), then one line below:
#
#   bench "title" SIZE_VARIABLE FULL TINY command args... {size}
#
# `{size}` in the command stands for the size: the variable's value when it is
# set, else TINY with --tiny, else FULL. `{scale}` stands for "small" with
# --tiny and "full" otherwise, for benchmarks with a small mode. A benchmark
# that fails (non-zero exit) fails the whole run, after the others have run.
#
# The benchmarks that start the program or a server use ports 5679 and 4000:
# run this script under the same lock as the test suites.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tiny=0
[[ "${1:-}" == "--tiny" ]] && tiny=1

# One virtual display for the whole run.
if [[ -z "${LUMEVRA_BENCH_DISPLAY:-}" ]]; then
  "$root/scripts/setup.sh" >/dev/null
  "$root/scripts/build.sh" "$root/build" RelWithDebInfo --target benchmarks >/dev/null
  export LUMEVRA_BENCH_DISPLAY=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

bin="$root/build/bin"
# Second sizes of the benchmarks that take two.
if ((tiny)); then
  : "${UPDATE_ROUNDS:=3}" "${JSON_KEYED_MAX:=7500}"
fi
failed=()
bench() {
  local title=$1 var=$2 full=$3 small=$4
  shift 4
  local size=${!var:-}
  [[ -n "$size" ]] || { ((tiny)) && size=$small || size=$full; }
  local scale=full
  ((tiny)) && scale=small
  local args=("${@//\{size\}/$size}")
  args=("${args[@]//\{scale\}/$scale}")
  echo "# $title ($var=$size)"
  local start=$SECONDS
  if ! "${args[@]}"; then
    echo "!! ${args[0]##*/} failed"
    failed+=("${args[0]##*/}")
  fi
  ((tiny)) && echo "  (${args[0]##*/}: $((SECONDS - start)) s)"
  return 0
}

bench "start-up: process start to load-finished (ms)" RUNS 15 1 \
  "$bin/bench_startup" "$bin/lumevra" "$bin/bench_bare_window" "$root/ui" {size}
bench "bridge round trip of get_user_config (ms)" CALLS 2000 20 \
  "$bin/bench_bridge_roundtrip" {size}
bench "bridge message far over the size limit (MiB)" OVERSIZED_MIB 256 4 \
  "$bin/bench_bridge_oversized" {size}
bench "launcher page to the backend page" LAUNCHES 20 1 \
  "$bin/bench_launcher_to_backend" "$bin/lumevra" {size}
bench "supervisor" SUPERVISOR_RUNS 20 1 \
  "$bin/bench_supervisor" "$bin/lumevra-headless" {size} {scale}
bench "updater: verification against minisign -V, download through the page against curl -o" UPDATE_MB 100 1 \
  "$bin/bench_updater" {size} "${UPDATE_ROUNDS:-21}"
bench "provider command and device fingerprint" PROVIDER_CALLS 200 2 \
  "$bin/bench_provider" "$bin/lumevra-headless" {size}
bench "media engines against ffmpeg run directly" MEDIA_ROUNDS 5 1 \
  "$bin/bench_media_engines" {size} {scale}
bench "JSON parse of one wide object" JSON_ROUNDS 5 1 \
  "$bin/bench_json_parse" {size} "${JSON_KEYED_MAX:-30000}"
bench "deciding one wide bridge message" DECODE_ROUNDS 9 1 \
  "$bin/bench_bridge_decode" {size}
# The long fuzz run: inputs per target (libFuzzer with ASan and UBSan, clang).
# Not with --tiny: the test command's fuzz stage runs every target already, at
# the same time, on the same corpus.
if ((!tiny)); then
  bench "fuzz targets: inputs tried, crashes, peak memory" FUZZ_RUNS 10000000 2000 \
    env FUZZ_RUNS={size} "$root/fuzz/run.sh"
fi

if ((${#failed[@]})); then
  echo "benchmarks that failed: ${failed[*]}"
  exit 1
fi
