#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs the
# unit and integration tests (CTest, leak detection on) and the browser tests. Exits non-zero on any
# failure. `./test.sh --tsan` instead builds with ThreadSanitizer and runs the concurrency tests.
set -euo pipefail
cd "$(dirname "$0")"

mode=asan
case "${1:-}" in
  "") ;;
  --tsan) mode=tsan ;;
  *) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh test

# Lets ccache reuse objects across clones of the repository in other folders: paths are taken
# relative to the clone, and the folder a debug build runs in is left out of the cache key (it
# only names where the debug information was made).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

if [[ "$mode" == tsan ]]; then
  build=build/tsan
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_TSAN=ON -DZV_TESTS=ON -DZV_WINDOW=OFF >/dev/null
  # Only the executables whose tests carry the "concurrency" label (tests/CMakeLists.txt).
  cmake --build "$build" --parallel --target concurrency_tests
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 -L concurrency
  exit 0
fi

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_TESTS=ON >/dev/null
cmake --build "$build" --parallel

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

# The Windows layer, and whatever else still holds a Windows branch, must at least compile for the
# shop's PC.
windows_branches() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git grep -l -w '_WIN32' -- src; else grep -rlw '_WIN32' src; fi
}
mapfile -t windows_sources < <({ echo src/platform/win32.cpp; windows_branches || true; } | sort -u)
for source in "${windows_sources[@]}"; do
  x86_64-w64-mingw32-g++ -std=c++20 -fsyntax-only -x c++ -Isrc "$source"
done

# Browser tests run the Release-like server binary from the test build.
./scripts/e2e.sh "$build"
