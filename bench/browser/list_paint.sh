#!/usr/bin/env bash
# Times the long list pages in Chromium on a generated shop (see list_paint.mjs), with the Release
# server of build/bench (configure with -DZV_BENCH=ON and build pages_bench, which also makes the
# shops in /tmp/zv-bench-shops).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ -d tests/e2e/node_modules/playwright-core ]] || (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
export ZV_SERVER_BIN="$PWD/build/bench/src/app/zelto-vozero-server"
node bench/browser/list_paint.mjs "$@"
