#!/usr/bin/env bash
# Configures and builds one build tree with warnings as errors.
#
#   scripts/build.sh                      build/ as RelWithDebInfo (the app, the headless host, the tests)
#   scripts/build.sh DIR TYPE [OPTION...]  DIR as TYPE (Debug, RelWithDebInfo, Release); options that
#                                          begin with -D go to the configure step (they may turn
#                                          -DLUMEVRA_WERROR=OFF again), the others to the build step
#                                          (--target benchmarks)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
type="${2:-RelWithDebInfo}"
shift $(($# > 2 ? 2 : $#))
configure=() build=()
for option in "$@"; do
  if [[ "$option" == -D* ]]; then configure+=("$option"); else build+=("$option"); fi
done
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DLUMEVRA_WERROR=ON "${configure[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${build[@]}"
