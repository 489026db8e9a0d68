#!/usr/bin/env bash
# Builds and runs the benchmarks under a virtual display and prints their
# figures; copy them into bench/README.md with the date and the machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >/dev/null
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target benchmarks >/dev/null
bin="$root/build/bin"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c "
  echo '# start-up: process start to load-finished (ms)'
  '$bin/bench_startup' '$bin/lumevra' '$bin/bench_bare_window' '$root/ui' ${RUNS:-15}
  echo '# bridge round trip of get_user_config (ms)'
  '$bin/bench_bridge_roundtrip' ${CALLS:-2000}
  echo '# launcher page to the backend page'
  '$bin/bench_launcher_to_backend' '$bin/lumevra' ${LAUNCHES:-20}
  echo '# supervisor'
  '$bin/bench_supervisor' '$bin/lumevra-headless' ${RUNS:-20}
  echo '# updater: verification against minisign -V, download through the page against curl -o'
  '$bin/bench_updater' ${UPDATE_MB:-100} ${UPDATE_ROUNDS:-21}
  echo '# provider command and device fingerprint'
  '$bin/bench_provider' '$bin/lumevra-headless' ${PROVIDER_CALLS:-200}
"
echo '# media engines against ffmpeg run directly'
"$bin/bench_media_engines" "${MEDIA_ROUNDS:-5}"
echo '# JSON parse of one wide object'
"$bin/bench_json_parse" "${JSON_ROUNDS:-5}" "${JSON_KEYED_MAX:-30000}"
echo '# deciding one wide bridge message'
"$bin/bench_bridge_decode" "${DECODE_ROUNDS:-9}"
