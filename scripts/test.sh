#!/usr/bin/env bash
# Build and run every test: the plain build, the whole suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and each fuzzer for a short fixed time.
#   bash scripts/test.sh            everything (what CI runs)
#   bash scripts/test.sh quick      the plain build's tests only
#   bash scripts/test.sh arm64      the 64-bit Arm cross build's tests only
#   FUZZ_SECONDS=600 bash scripts/test.sh fuzz   the fuzzers only, longer
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
what=${1:-all}
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
failed=()
stages=0

start_time=$SECONDS
stage() { printf '\n=== %s (at %ds) ===\n' "$*" $((SECONDS - start_time)); }

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # run_ctest NAME DIR [ctest options...]
  local name=$1 dir=$2; shift 2
  stages=$((stages + 1))
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@"; then
    failed+=("$name")
  fi
}

if [ "$what" = all ] || [ "$what" = quick ]; then
  stage "tests"
  build build
  run_ctest tests build
fi

if [ "$what" = all ]; then
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  build build-asan -DNTO_SANITIZE=address
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest asan build-asan

  stage "concurrency tests under ThreadSanitizer"
  build build-tsan -DNTO_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan build-tsan -L concurrency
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
      -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build build-arm64/googletest/build -j "$jobs" >/dev/null
    cmake --install build-arm64/googletest/build >/dev/null
  fi
}

if [ "$what" = all ] || [ "$what" = arm64 ]; then
  stage "tests on 64-bit Arm (cross build under $arm64_emulator)"
  arm64_gtest
  build build-arm64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DGTest_DIR="$PWD/build-arm64/googletest/install/lib/cmake/GTest"
  # A test that fails here runs once more, and is named, so a rare stall of
  # the emulator (seen: a signal taken late under heavy load) does not fail
  # the stage, while a failure on Arm code fails it both times.
  stages=$((stages + 1))
  arm_ctest() { NTO_TEST_EMULATOR="$arm64_emulator" ctest --test-dir build-arm64 --output-on-failure \
                  -j "$jobs" --timeout 600 -LE '^(timing|host_programs)$' "$@"; }
  if ! arm_ctest; then
    echo "arm64: retrying the failed tests once: $(cut -d: -f2 build-arm64/Testing/Temporary/LastTestsFailed.log | paste -sd' ' -)"
    arm_ctest --rerun-failed || failed+=(arm64)
  fi
fi

if [ "$what" = all ] || [ "$what" = fuzz ]; then
  stage "fuzzers, ${fuzz_seconds}s each"
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTO_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  for src in fuzz/*/; do
    name=$(basename "$src")
    target="${name}_fuzz"
    cmake --build build-fuzz -j "$jobs" --target "$target" >/dev/null
    work=$(mktemp -d)
    cp "$src"corpus/* "$work"/ 2>/dev/null || true
    echo "--- $target"
    stages=$((stages + 1))
    rc=0
    (cd "$work" && "$OLDPWD/build-fuzz/bin/$target" -max_total_time="$fuzz_seconds" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$work/" "$work" >"$work/log" 2>&1) || rc=$?
    grep -E "^(Done [0-9]+ runs|stat::number_of_executed_units)" "$work/log" || true
    if [ "$rc" -ne 0 ]; then
      failed+=("$target")
      tail -n 60 "$work/log"
      mkdir -p build-fuzz/findings
      cp "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-* build-fuzz/findings/ 2>/dev/null || true
    fi
    rm -rf "$work"
  done
fi

echo
echo "stages: $((stages - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed in $((SECONDS - start_time))s"
