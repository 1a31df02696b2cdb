#!/usr/bin/env bash
# Build and run every test: the plain build, the whole suite again under
# clang's AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, the 64-bit Arm cross build under qemu, and each fuzzer
# for a short fixed time.
usage() {
  cat <<'USAGE'
usage: bash scripts/test.sh [MODE]
  (none) or all   everything (what CI runs)
  quick           the plain build's tests only
  sanitizers      the two sanitizer stages only (ASan+UBSan, TSan)
  arm64           the 64-bit Arm cross build's tests only
  fuzz            the fuzzers only (FUZZ_SECONDS=600 for longer runs)
USAGE
}
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
case "$what" in
  all | quick | sanitizers | arm64 | fuzz) ;;
  -h | --help | help) usage; exit 0 ;;
  *) echo "test.sh: unknown mode '$what'" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }
bash scripts/deps.sh "$what"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
failed=()
stages=0
summary=()

start_time=$SECONDS
stage_start=$SECONDS
stage() { stage_start=$SECONDS; printf '\n=== %s (at %ds) ===\n' "$*" $((SECONDS - start_time)); }
# stage_done NAME ok|FAILED: counts the stage and notes its time for the summary.
stage_done() {
  stages=$((stages + 1))
  [ "$2" = ok ] || failed+=("$1")
  summary+=("$(printf '  %-22s %-7s %4ds' "$1" "$2" $((SECONDS - stage_start)))")
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
}

# Sanitizer reports are written to files, one per process, so that a report
# from a program a test started (whose exit status the test may not look at)
# fails the stage as surely as one from the test itself.
reports_dir() {  # reports_dir BUILD_DIR: an empty directory for the reports
  local d=$PWD/$1/sanitizer-reports
  rm -rf "$d"
  mkdir -p "$d"
  echo "$d"
}
no_reports() {  # no_reports DIR: true when no process wrote a report
  local f found=0
  for f in "$1"/*; do
    [ -e "$f" ] || continue
    [ $found -eq 1 ] || echo "sanitizer reports (in $1):"
    found=1
    echo "--- $(basename "$f")"
    head -n 40 "$f"
  done
  [ $found -eq 0 ]
}

run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@"
}

# sanitizer_stage NAME DIR "ENV..." [cmake options...] -- [ctest options...]
sanitizer_stage() {
  local name=$1 dir=$2 env=$3; shift 3
  local cmake_opts=() ctest_opts=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_opts+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  ctest_opts=("$@")
  if ! build "$dir" "${cmake_opts[@]}"; then stage_done "$name" FAILED; return; fi
  local reports ok=ok w
  reports=$(reports_dir "$dir")
  # The template is split into its assignments first, and the directory put
  # in afterwards, so a checkout path with blanks stays one word.
  local -a words=() assignments=()
  read -ra words <<<"$env"
  for w in "${words[@]}"; do assignments+=("${w//@R@/$reports}"); done
  env "${assignments[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 \
    "${ctest_opts[@]}" || ok=FAILED
  no_reports "$reports" || ok=FAILED
  stage_done "$name" "$ok"
}

# (the sanitizers' option parser takes a quoted value whole, blanks included)
asan_env="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:log_path='@R@/report' \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path='@R@/report'"
tsan_env="TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path='@R@/report'"

if [ "$what" = all ] || [ "$what" = quick ]; then
  stage "tests"
  if build build && run_ctest build; then stage_done tests ok; else stage_done tests FAILED; fi
fi

if [ "$what" = all ] || [ "$what" = sanitizers ]; then
  # clang's: its UndefinedBehaviorSanitizer checks more than GCC's (a call
  # through a pointer of another function type, for one), and its reports all
  # reach the report files (GCC's, in a build with ASan, ignore log_path).
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
  if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-asan/CMakeCache.txt; then
    rm -rf build-asan  # configured by an earlier version with another compiler
  fi
  sanitizer_stage asan build-asan "$asan_env" -DNTO_SANITIZE=address \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

  stage "concurrency tests under ThreadSanitizer"
  sanitizer_stage tsan build-tsan "$tsan_env" -DNTO_SANITIZE=thread -- -L concurrency
fi

# 64-bit Arm: the whole tree cross-built with Debian's aarch64 compiler against
# GoogleTest built from Debian's sources (once, kept in the build dir), every
# test run under qemu user-mode emulation. Left out: tests labelled timing
# (real-time bounds an emulator cannot keep) and host_programs (this machine's
# programs under nto-run, which cannot load the Arm nto_preload.so).
arm64_emulator="qemu-aarch64 -L /usr/aarch64-linux-gnu"
arm64_gtest() {
  local prefix=$PWD/build-arm64/googletest/install
  if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B build-arm64/googletest/build -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DBUILD_GMOCK=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null || return 1
    cmake --build build-arm64/googletest/build -j "$jobs" >/dev/null || return 1
    cmake --install build-arm64/googletest/build >/dev/null || return 1
  fi
}

if [ "$what" = all ] || [ "$what" = arm64 ]; then
  stage "tests on 64-bit Arm (cross build under $arm64_emulator)"
  if ! arm64_gtest || ! build build-arm64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
      -DGTest_DIR="$PWD/build-arm64/googletest/install/lib/cmake/GTest"; then
    stage_done arm64 FAILED
  else
    # A test that fails here runs once more, and is named, so a rare stall of
    # the emulator (seen: a signal taken late under heavy load) does not fail
    # the stage, while a failure on Arm code fails it both times.
    arm_ctest() { NTO_TEST_EMULATOR="$arm64_emulator" ctest --test-dir build-arm64 --output-on-failure \
                    -j "$jobs" --timeout 600 -LE '^(timing|host_programs)$' "$@"; }
    if arm_ctest; then
      stage_done arm64 ok
    else
      echo "arm64: retrying the failed tests once: $(cut -d: -f2 build-arm64/Testing/Temporary/LastTestsFailed.log | paste -sd' ' -)"
      if arm_ctest --rerun-failed; then stage_done arm64 ok; else stage_done arm64 FAILED; fi
    fi
  fi
fi

# A fuzzer stops at its first finding, undefined behaviour included (the fuzz
# build does not recover from it); its log is also searched for a report, so
# that one printed without stopping it fails the run too.
sanitizer_report='(ERROR: [A-Za-z]*Sanitizer|WARNING: [A-Za-z]*Sanitizer|SUMMARY: [A-Za-z]*Sanitizer|runtime error: )'
if [ "$what" = all ] || [ "$what" = fuzz ]; then
  stage "fuzzers, ${fuzz_seconds}s each"
  fuzz_configured=1
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTO_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || fuzz_configured=0
  for src in fuzz/*/; do
    name=$(basename "$src")
    target="${name}_fuzz"
    stage_start=$SECONDS
    echo "--- $target"
    if [ $fuzz_configured -eq 0 ] || ! cmake --build build-fuzz -j "$jobs" --target "$target" >/dev/null; then
      echo "$target: build failed"
      stage_done "$target" FAILED
      continue
    fi
    work=$(mktemp -d)
    cp "$src"corpus/* "$work"/ 2>/dev/null || true
    rc=0
    (cd "$work" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$OLDPWD/build-fuzz/bin/$target" \
        -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$work/" \
        "$work" >"$work/log" 2>&1) || rc=$?
    grep -E "^(Done [0-9]+ runs|stat::number_of_executed_units)" "$work/log" || true
    if [ "$rc" -ne 0 ] || grep -qE "$sanitizer_report" "$work/log"; then
      stage_done "$target" FAILED
      tail -n 60 "$work/log"
      mkdir -p build-fuzz/findings
      cp "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-* build-fuzz/findings/ 2>/dev/null || true
    else
      stage_done "$target" ok
    fi
    rm -rf "$work"
  done
fi

echo
printf '%s\n' "${summary[@]}"
echo "stages: $((stages - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed in $((SECONDS - start_time))s"
