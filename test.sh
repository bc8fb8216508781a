#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs the
# unit and integration tests (CTest) and the browser tests. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh test

build=build/test
# Lets ccache reuse objects across clones of the repository in other folders.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_TESTS=ON >/dev/null
cmake --build "$build" --parallel

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure --parallel 2 --timeout 600

# The Windows layer must at least compile for the shop's PC.
if [[ -f src/platform/win32.cpp ]]; then
  x86_64-w64-mingw32-g++ -std=c++20 -fsyntax-only -Isrc src/platform/win32.cpp
fi

# Browser tests run the Release-like server binary from the test build.
./scripts/e2e.sh "$build"
