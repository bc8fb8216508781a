#!/usr/bin/env bash
# Screenshots of every page at 1050 x 680 and 1920 x 1080 and the A4 first page of every printable
# page, written to tests/e2e/screenshots/pages/ (see tests/e2e/screens.mjs). Uses the server of the
# given build folder; ZV_SHOP_DB names a shop's database file to copy.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/test}"
filter="${2:-}"
cd tests/e2e
[[ -d node_modules/playwright-core ]] || npm ci --no-audit --no-fund --loglevel=error
export ZV_SERVER_BIN="$(cd ../.. && pwd)/$build/src/app/zelto-vozero-server"
export ASAN_OPTIONS="detect_leaks=0"
node screens.mjs "$filter"
