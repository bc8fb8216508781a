#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz, then runs each for the given number of inputs.
#
#   scripts/fuzz.sh [runs] [harness...]    runs defaults to 1000000; harnesses default to all of
#                                          numbers urlencoded multipart template session_cookie
#
# Each harness keeps its growing corpus in build/fuzz/corpus/<name> and writes any input that finds
# a fault to build/fuzz/crashes/<name>/; such an input belongs in the unit tests as a regression
# case. Not part of ./test.sh. Prints, per harness, the inputs run, the seconds taken and the faults.
set -uo pipefail
cd "$(dirname "$0")/.."

runs="${1:-1000000}"
shift || true
harnesses=("$@")
[[ ${#harnesses[@]} -gt 0 ]] || harnesses=(numbers urlencoded multipart template session_cookie)

out=build/fuzz
mkdir -p "$out/obj" "$out/bin"
cxx="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -Isrc)

# The program's sources each harness needs.
declare -A sources=(
  [numbers]="src/app/core/text.cpp src/app/core/money.cpp src/app/core/errors.cpp src/app/web/form.cpp src/app/web/http.cpp src/app/web/parsers.cpp"
  [urlencoded]="src/app/core/text.cpp src/app/core/money.cpp src/app/web/http.cpp src/app/web/parsers.cpp"
  [template]="src/app/web/template/builtins.cpp src/app/web/template/environment.cpp src/app/web/template/parse.cpp src/app/web/template/render.cpp src/app/web/template/values.cpp"
  [session_cookie]="src/app/web/session_cookie.cpp"
  [multipart]="src/app/web/multipart.cpp src/app/core/text.cpp"
)
declare -A libraries=([session_cookie]="-lcrypto")
declare -A seeds=([template]="tests/unit/template/corpus")

# Compiles a source into build/fuzz/obj unless the object is newer than the source and its headers
# have not changed since (a coarse check: any header under src newer than the object rebuilds it).
object_of() {
  local source="$1" object="$out/obj/$(echo "$1" | tr / _).o"
  if [[ ! -f "$object" || "$source" -nt "$object" || -n "$(find src -name '*.h' -newer "$object" -print -quit)" ]]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object" >&2 || return 1
  fi
  echo "$object"
}

for name in "${harnesses[@]}"; do
  [[ -n "${sources[$name]:-}" ]] || { echo "unknown harness: $name" >&2; exit 2; }
  objects=()
  for source in ${sources[$name]}; do objects+=("$(object_of "$source")") || exit 1; done
  echo "building $name" >&2
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/${name}_fuzz.cpp" "${objects[@]}" ${libraries[$name]:-} \
    -o "$out/bin/$name" || exit 1
done

summary=()
status=0
for name in "${harnesses[@]}"; do
  mkdir -p "$out/corpus/$name" "$out/crashes/$name"
  log="$out/$name.log"
  start=$(date +%s)
  "$out/bin/$name" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$name/" "$out/corpus/$name" ${seeds[$name]:-} >"$log" 2>&1
  code=$?
  seconds=$(( $(date +%s) - start ))
  done_runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  faults=$(find "$out/crashes/$name" -type f | wc -l)
  [[ $code -eq 0 && $faults -eq 0 ]] || status=1
  summary+=("$name: ${done_runs:-?} runs in ${seconds} s, exit $code, fault inputs kept: $faults (log $log)")
done
printf '%s\n' "${summary[@]}"
exit $status
