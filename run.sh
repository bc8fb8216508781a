#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the Release version and starts the program.
# Extra arguments are ignored; ZELTO_DATA_DIR chooses another data directory.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF >/dev/null
cmake --build build/release --parallel

# ZELTO_SERVER_ONLY=1 starts the window-less server entry instead of the desktop program.
if [[ "${ZELTO_SERVER_ONLY:-}" != 1 && -x build/release/src/desktop_launcher/zelto-vozero ]]; then
  exec build/release/src/desktop_launcher/zelto-vozero
fi
exec build/release/src/app/zelto-vozero-server
