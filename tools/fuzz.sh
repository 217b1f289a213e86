#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp as a libFuzzer target (clang++ -fsanitize=fuzzer,address,undefined) against
# the project sources it names in its "// fuzz-sources:" lines (extra link flags in "// fuzz-libs:" lines),
# then runs each for FUZZ_SECONDS seconds (default 30). Exits non-zero when a target fails to build or the
# fuzzer finds a crash, leak, sanitizer report or time-out.
#
#   FUZZ_SECONDS   run time per target (default 30)
#   FUZZ_WORK_DIR  build and corpus directory (default <repo>/build-fuzz)
#   FUZZ_TARGETS   space-separated target names to run (default: all)
#   CXX_FUZZ       compiler (default clang++)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$work"

status=0
shopt -s nullglob
for src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if [[ -n "${FUZZ_TARGETS:-}" && " $FUZZ_TARGETS " != *" $name "* ]]; then
    continue
  fi
  # Collect the named sources (globs relative to the repository root) and link flags.
  sources=()
  missing=0
  while read -r pattern; do
    [[ -z "$pattern" ]] && continue
    matches=("$root"/$pattern)
    if [[ ${#matches[@]} -eq 0 ]]; then
      echo "fuzz: $name: no file matches '$pattern'" >&2
      missing=1
    fi
    sources+=("${matches[@]}")
  done < <(sed -n 's|^// fuzz-sources:||p' "$src" | tr ' ' '\n')
  read -r -a libs <<<"$(sed -n 's|^// fuzz-libs:||p' "$src" | tr '\n' ' ')"
  if [[ $missing -ne 0 ]]; then
    status=1
    continue
  fi

  echo "fuzz: building $name" >&2
  if ! "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$root/src" "$src" "${sources[@]}" "${libs[@]}" -o "$work/$name"; then
    echo "fuzz: $name failed to build" >&2
    status=1
    continue
  fi

  corpus="$work/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzz: running $name for ${seconds}s" >&2
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "./$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$work/$name-" "$corpus" "${seeds[@]}" 2>"$work/$name.log"); then
    echo "fuzz: $name found a problem; last lines of $work/$name.log:" >&2
    tail -n 40 "$work/$name.log" >&2
    status=1
  else
    grep -a -E "stat::number_of_executed_units|DONE" "$work/$name.log" | tail -n 2 >&2
  fi
done
exit $status
