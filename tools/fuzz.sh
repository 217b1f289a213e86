#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (the OSTREL_FUZZ build: clang, every library instrumented, ASan+UBSan)
# and runs each for FUZZ_SECONDS seconds. Exits non-zero when a target fails to build or a fuzzer finds a
# crash, leak, sanitizer report or time-out. Without clang's libFuzzer it says so and runs nothing.
#
#   FUZZ_SECONDS   run time per target (default 30)
#   FUZZ_WORK_DIR  build and corpus directory (default <repo>/build-fuzz)
#   FUZZ_TARGETS   space-separated target names to run (default: every fuzz/*_fuzz.cpp)
#   CC_FUZZ, CXX_FUZZ  compilers (default clang, clang++)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
targets=${FUZZ_TARGETS:-}
if [[ -z "$targets" ]]; then
  for src in "$root"/fuzz/*_fuzz.cpp; do targets+=" $(basename "$src" .cpp)"; done
fi

if ! command -v "${CXX_FUZZ:-clang++}" >/dev/null; then
  echo "fuzz: ${CXX_FUZZ:-clang++} not found; fuzz targets skipped" >&2
  exit 0
fi
cmake -S "$root" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="${CC_FUZZ:-clang}" \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF >/dev/null ||
  exit 1
if ! grep -q '^OSTREL_HAVE_LIBFUZZER:INTERNAL=1$' "$work/CMakeCache.txt"; then
  echo "fuzz: the compiler has no libFuzzer; fuzz targets skipped" >&2
  exit 0
fi
# shellcheck disable=SC2086  # one word per target
if ! cmake --build "$work" -j"$(nproc)" --target $targets; then
  echo "fuzz: a target failed to build" >&2
  exit 1
fi

status=0
for name in $targets; do
  corpus="$work/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzz: running $name for ${seconds}s" >&2
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$work/$name-" "$corpus" "${seeds[@]}" 2>"$work/$name.log"); then
    echo "fuzz: $name found a problem; last lines of $work/$name.log:" >&2
    tail -n 40 "$work/$name.log" >&2
    status=1
  else
    grep -a -E "stat::number_of_executed_units|DONE" "$work/$name.log" | tail -n 2 >&2
  fi
done
exit $status
