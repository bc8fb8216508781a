#!/usr/bin/env bash
# Runs the browser tests (node --test + playwright-core driving Debian's Chromium) against the
# server binary of the given build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/test}"

cd tests/e2e
# Installs the pinned playwright-core when it is missing or another version is left from an older pin.
pinned=$(node -p "require('./package.json').devDependencies['playwright-core']")
installed=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch { '' }")
if [[ "$installed" != "$pinned" ]]; then npm ci --no-audit --no-fund --loglevel=error; fi
export ZV_SERVER_BIN="$(cd ../.. && pwd)/$build/src/app/zelto-vozero-server"
export ZV_LAUNCHER_BIN="$(cd ../.. && pwd)/$build/src/desktop_launcher/zelto-vozero"
export ASAN_OPTIONS="detect_leaks=0"
node --test --test-concurrency=1 ./*.test.mjs
