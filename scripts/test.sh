#!/usr/bin/env bash
# Installs what is missing, builds, and checks everything CI checks:
#
#   suite   the main build (build/, RelWithDebInfo, warnings as errors, with the
#           benchmarks) and the whole suite headless; the window tests get a
#           virtual display of their own
#   asan    the suite once more built with AddressSanitizer and
#           UndefinedBehaviorSanitizer (build-asan/); every report ends the
#           process that made it, so the test fails
#   builds  Debug (warnings as errors) and Release as a packager builds it
#           (default options)
#   fuzz    each fuzz target for FUZZ_TIME seconds (default 60), fuzz/run.sh
#   bench   each benchmark once on a tiny size, bench/run.sh --tiny
#
#   scripts/test.sh               every stage; the builds that later stages need
#                                 run at low priority beside the suites, and the
#                                 fuzz targets (which hold no port) beside the
#                                 benchmarks
#   scripts/test.sh asan fuzz     only the stages named
#   scripts/test.sh -R Window     only the suite, with these arguments for ctest
#
# The suites and most benchmarks start servers on ports 5679 and 4000; they run
# one after the other here, and never beside another run of this script.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
logs="$root/build-logs"
mkdir -p "$logs"

stages=() ctest_args=()
if (($# == 0)); then
  stages=(suite asan builds fuzz bench)
elif [[ "$1" == -* ]]; then
  stages=(suite)
  ctest_args=("$@")
else
  stages=("$@")
fi
for s in "${stages[@]}"; do
  [[ " suite asan builds fuzz bench " == *" $s "* ]] || { echo "test.sh: no stage $s" >&2; exit 2; }
done
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

failures=()
started=$SECONDS
stage() { printf '\n== %s (%d s)\n' "$*" $((SECONDS - started)); }
fail() {
  echo "!! $1"
  failures+=("$1")
}
# The tests a ctest run failed, for the summary at the end (the output above
# it can be long enough to be cut).
failed_tests() {
  local list=$1/Testing/Temporary/LastTestsFailed.log
  [[ -s $list ]] && printf ' (%s)' "$(cut -d: -f2- "$list" | paste -sd, | sed 's/,/, /g')"
  return 0
}
# A build whose output goes to a log; on failure the log's end is printed.
logged() {
  local name=$1
  shift
  if "$@" >"$logs/$name.log" 2>&1; then return 0; fi
  tail -n 60 "$logs/$name.log"
  return 1
}
# Waits for a background job started with `background NAME`.
declare -A jobs=()
background() {
  local name=$1
  shift
  (logged "$name" "$@") &
  jobs[$name]=$!
}
finish() {
  local name=$1
  [[ -n "${jobs[$name]:-}" ]] || return 1
  wait "${jobs[$name]}"
}

export WEBKIT_DISABLE_DMABUF_RENDERER=1
display() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }

build_asan() {
  nice -n 10 "$root/scripts/build.sh" "$root/build-asan" RelWithDebInfo -DLUMEVRA_SANITIZE=address,undefined \
    -DLUMEVRA_WERROR=OFF  # the sanitizers' instrumentation makes the compiler warn falsely
}
build_others() {
  nice -n 10 "$root/scripts/build.sh" "$root/build-debug" Debug || return 1
  # A packager's build: nothing but the build type.
  cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    nice -n 10 cmake --build "$root/build-release" -j"$(nproc)" || return 1
  echo "Release: $(grep -c 'warning:' "$logs/builds.log" || true) compiler warnings (errors only in development builds)"
  # The fuzz targets too, so that their stage only runs them.
  if wants fuzz; then nice -n 10 "$root/fuzz/run.sh" --build-only || return 1; fi
}

"$root/scripts/setup.sh"

# The sanitizer build needs nothing of the main build: it starts at once, at
# low priority, and takes the processors the main build and the suite leave.
wants asan && background asan-build build_asan

if wants suite; then
  stage "main build (RelWithDebInfo, warnings as errors)"
  if logged main-build "$root/scripts/build.sh" "$root/build" RelWithDebInfo &&
     logged main-build-bench "$root/scripts/build.sh" "$root/build" RelWithDebInfo --target benchmarks; then
    stage "suite"
    rm -f "$root/build/Testing/Temporary/LastTestsFailed.log"
    (cd "$root/build" && display ctest --output-on-failure --timeout 300 -j"$(nproc)" "${ctest_args[@]}") ||
      fail "suite$(failed_tests "$root/build")"
  else
    fail "main build (build-logs/main-build*.log)"
  fi
fi

if wants asan; then
  stage "sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
  if finish asan-build; then
    wants builds && background builds build_others
    stage "suite under the sanitizers"
    rm -f "$root/build-asan/Testing/Temporary/LastTestsFailed.log"
    # The page tests run no program code (Node and Chromium only): they ran above.
    (cd "$root/build-asan" &&
      NO_AT_BRIDGE=1 \
      ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
      LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      display ctest --output-on-failure --timeout 600 -j"$(nproc)" -E '^page_tests$') ||
      fail "suite under the sanitizers$(failed_tests "$root/build-asan")"
  else
    fail "sanitizer build (build-logs/asan-build.log)"
  fi
fi

if wants builds; then
  [[ -n "${jobs[builds]:-}" ]] || background builds build_others
  stage "Debug and Release builds"
  if finish builds; then grep '^Release:' "$logs/builds.log"; else fail "Debug, Release or fuzz build (build-logs/builds.log)"; fi
fi

# The fuzz targets run in network namespaces of their own and hold no port,
# so they go beside the benchmarks (at low priority, so the benchmarks that
# time something keep the processors they ask for).
if wants fuzz; then
  stage "fuzz targets, ${FUZZ_TIME:-60} s each"
  FUZZ_TIME="${FUZZ_TIME:-60}" nice -n 10 "$root/fuzz/run.sh" >"$logs/fuzz.log" 2>&1 &
  jobs[fuzz]=$!
fi

if wants bench; then
  stage "benchmarks, once each on a tiny size"
  "$root/bench/run.sh" --tiny || fail "benchmarks"
fi

if wants fuzz; then
  finish fuzz || fail "fuzz targets (build-logs/fuzz.log)"
  cat "$logs/fuzz.log"
fi

stage "done"
if ((${#failures[@]})); then
  printf 'failed: %s\n' "${failures[@]}"
  exit 1
fi
echo "all passed"
