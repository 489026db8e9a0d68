#!/usr/bin/env bash
# Installs everything the build, the run and the tests need on a fresh Debian
# machine. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev libsecret-1-dev libsodium-dev
  libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing: clang with libFuzzer and its sanitizer runtimes; the symbolizer
  # names the functions in a report
  clang libclang-rt-14-dev llvm
  # run
  ffmpeg lsof xdg-utils
  # page tests
  chromium
  fonts-noto-cjk fonts-noto-color-emoji
  # tests: a display, window tools, a session bus and a secret service
  xvfb xauth x11-utils xdotool imagemagick
  dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin
  # tests: network namespaces with their own links
  iproute2
  # tests: the updater's free space on file systems that count it late or early
  btrfs-progs xfsprogs
  minisign
  # benchmarks: the updater's download is compared with curl
  curl
  # tests: real SQLite databases for the snapshots, made, killed and read back
  sqlite3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm may come from another source than Debian's packages; only a
# machine without them takes Debian's.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all Debian packages present"
fi

# The demo backend home that the run command starts: its script runner from
# npm, and its runtime folder pointing at this machine's node and ffmpeg.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo="$root/examples/demo-home"
if [[ ! -f "$demo/backend/node_modules/tsx/dist/cli.mjs" ]]; then
  echo "setup: installing the demo backend's packages"
  (cd "$demo/backend" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The page tests drive Chromium with playwright-core.
if [[ ! -f "$root/tests/page/node_modules/playwright-core/package.json" ]]; then
  echo "setup: installing the page tests' packages"
  (cd "$root/tests/page" && npm ci --no-audit --no-fund --loglevel=error)
fi
mkdir -p "$demo/backend/.runtime"
ln -sfn "$(readlink -f "$(command -v node)")" "$demo/backend/.runtime/node"
ln -sfn "$(readlink -f "$(command -v ffmpeg)")" "$demo/backend/.runtime/ffmpeg"
