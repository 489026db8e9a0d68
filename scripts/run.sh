#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# The bundled demo backend home, unless another one is named.
export ZELVOR_VIDAD_HOME="${ZELVOR_VIDAD_HOME:-$root/examples/demo-home}"
exec "$root/build/bin/lumevra" "$@"
