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

How long, from a fresh clone (builds included), measured on a machine other
work kept busy (load 5 to 13):
  stage      15 cores   2 cores (taskset -c 0,1)
  tests        124 s      352 s   (its build: 21 s, 178 s)
  asan          68 s       83 s   (each later stage's build runs in the
  tsan          47 s       63 s    background while the earlier stages'
  arm64         43 s      121 s    tests run, and is waited for here
  fuzz          63 s       85 s    when it has not ended yet)
  all       about 6 min  about 12 min
The summary gives each stage's time and its build's, and names every test
that was skipped, with its reason.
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
# Tests at once: most of a test's time is spent waiting (for a service to come
# up, a pulse, a stop, a timeout), so CTest runs four more tests than there
# are cores. Tests that must run alone say so themselves (RUN_SERIAL).
test_jobs=$((jobs + 4))
fuzz_seconds=${FUZZ_SECONDS:-20}
failed=()
stages=0
summary=()
skipped=()

start_time=$SECONDS
stage_start=$SECONDS
stage_note=
stage() { stage_start=$SECONDS; stage_note=; printf '\n=== %s (at %ds) ===\n' "$*" $((SECONDS - start_time)); }
# stage_done NAME ok|FAILED: counts the stage and notes its time for the summary.
stage_done() {
  stages=$((stages + 1))
  [ "$2" = ok ] || failed+=("$1")
  summary+=("$(printf '  %-22s %-7s %4ds%s' "$1" "$2" $((SECONDS - stage_start)) "$stage_note")")
  stage_note=
}

# ---- the builds --------------------------------------------------------------

# 64-bit Arm: GoogleTest built from Debian's sources for it (once, kept in
# the build dir).
arm64_gtest() {
  local prefix=$PWD/build-arm64/googletest/install
  if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B build-arm64/googletest/build -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DBUILD_GMOCK=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" || return 1
    cmake --build build-arm64/googletest/build -j "$jobs" || return 1
    cmake --install build-arm64/googletest/build || return 1
  fi
}

# build_tree STAGE: configure and build what the stage runs, in its directory.
build_tree() {
  local dir
  dir=$(stage_dir "$1")
  case $1 in
    tests) cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 1 ;;
    asan)
      # clang's: its UndefinedBehaviorSanitizer checks more than GCC's (a call
      # through a pointer of another function type, for one), and its reports
      # all reach the report files (GCC's, in a build with ASan, ignore
      # log_path).
      if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-asan/CMakeCache.txt; then
        # configured by an earlier version with another compiler: all but this log goes
        find build-asan -mindepth 1 -maxdepth 1 ! -name test-sh-build.log -exec rm -rf {} +
      fi
      cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTO_SANITIZE=address \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || return 1 ;;
    tsan) cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTO_SANITIZE=thread || return 1 ;;
    arm64)
      arm64_gtest || return 1
      cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
        -DGTest_DIR="$PWD/build-arm64/googletest/install/lib/cmake/GTest" || return 1 ;;
    fuzz)
      cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTO_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || return 1
      local src
      for src in fuzz/*/; do
        cmake --build build-fuzz -j "$jobs" --target "$(basename "$src")_fuzz" || return 1
      done
      return 0 ;;
  esac
  cmake --build "$dir" -j "$jobs" || return 1
}
stage_dir() {
  case $1 in tests) echo build ;; *) echo "build-$1" ;; esac
}
build_end() { echo "$(stage_dir "$1")/test-sh-build.end"; }  # "STATUS SECONDS" once built
build_log() { echo "$(stage_dir "$1")/test-sh-build.log"; }
run_build() {  # run_build STAGE: one build, its log, its end and time noted
  local rc=0 t=$SECONDS
  mkdir -p "$(stage_dir "$1")"
  build_tree "$1" >"$(build_log "$1")" 2>&1 || rc=$?
  echo "$rc $((SECONDS - t))" >"$(build_end "$1")"
}

# The stages of this mode, in order.
planned=()
case $what in
  all) planned=(tests asan tsan arm64 fuzz) ;;
  quick) planned=(tests) ;;
  sanitizers) planned=(asan tsan) ;;
  *) planned=("$what") ;;
esac

# The first stage's build runs in the foreground. The later stages' builds
# run one after the other in the background, in a session of their own at
# nice 19, while the earlier stages' tests run (those mostly wait, so the
# cores are mostly free); a stage that comes to its build before it has ended
# waits for it, and from then on the builds run at the usual priority.
# Where the kernel groups each session's processes for scheduling
# (autogroup), a nice value weighs only within the session: the session's
# own nice (/proc/PID/autogroup) is set too, or a session of builds would
# take half the cores from the tests.
background=
start_builds() {
  local s
  for s in "${planned[@]}"; do rm -f "$(build_end "$s")"; done
  [ ${#planned[@]} -gt 1 ] || return 0
  setsid nice -n 19 bash -c "$(declare -f arm64_gtest build_tree stage_dir build_end build_log run_build)
    { [ ! -w /proc/self/autogroup ] || echo 19 >/proc/self/autogroup; } 2>/dev/null
    jobs=$jobs
    for s in ${planned[*]:1}; do run_build \"\$s\"; done" </dev/null >/dev/null 2>&1 &
  background=$!
}
stop_builds() {
  [ -n "$background" ] || return 0
  kill -TERM -- "-$background" 2>/dev/null || true
  wait "$background" 2>/dev/null || true
  background=
}
trap stop_builds EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# built STAGE: the stage's build has ended (waited for); status 0 when it
# built. The stage's line in the summary gives the build's time.
built() {
  local rc t waited=$SECONDS
  if [ "$1" = "${planned[0]}" ]; then
    run_build "$1"
  elif [ ! -f "$(build_end "$1")" ]; then
    renice -n 0 -g "$background" >/dev/null 2>&1 || true
    { [ ! -w "/proc/$background/autogroup" ] || echo 0 >"/proc/$background/autogroup"; } 2>/dev/null || true
    until [ -f "$(build_end "$1")" ]; do sleep 1; done
  fi
  read -r rc t <"$(build_end "$1")"
  if [ "$1" = "${planned[0]}" ]; then
    stage_note=" (build ${t}s)"
  else
    stage_note=" (build ${t}s, in the background; waited for it $((SECONDS - waited))s)"
  fi
  if [ "$rc" != 0 ]; then
    echo "the build failed; the end of its log, $(build_log "$1"):"
    tail -n 40 "$(build_log "$1")"
    return 1
  fi
  echo "built ($(build_log "$1"))"
}

# ---- the tests ---------------------------------------------------------------

# The tests a run skipped, each with the reason it gave (from CTest's JUnit
# report), added to skipped as "  STAGE  TEST: REASON".
note_skipped() {  # note_skipped STAGE JUNIT
  [ -f "$2" ] || return 0
  local line
  while IFS= read -r line; do skipped+=("  $1  $line"); done < <(python3 - "$2" <<'PY'
import re, sys
import xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is None:
        continue
    out = case.findtext("system-out") or ""
    # GoogleTest: "FILE:LINE: Skipped", then the reason, up to "[  SKIPPED ]";
    # a test of its own: a line "skipped: REASON".
    m = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", out, re.S) or re.search(r"^skipped: (.*)$", out, re.M)
    reason = " ".join(m.group(1).split()) if m else "(it gave no reason)"
    print("%s: %s" % (case.get("name"), reason))
PY
)
}

ctest_env=()  # VAR=VALUE words for the tests' environment
# A test that hangs is ended after 240 s, three times the longest one's time
# on 2 busy cores (the walk-throughs, which build a tree of their own, set
# their own bound), so one hang costs minutes, not the run.
run_ctest() {  # run_ctest STAGE DIR [ctest options...]
  local name=$1 dir=$2 rc=0
  shift 2
  rm -f "$PWD/$dir/test-sh-junit.xml"
  env "${ctest_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 240 \
    --output-junit "$PWD/$dir/test-sh-junit.xml" "$@" || rc=$?
  note_skipped "$name" "$PWD/$dir/test-sh-junit.xml"
  return $rc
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

# sanitizer_stage NAME "ENV..." [ctest options...]
sanitizer_stage() {
  local name=$1 env=$2 dir
  shift 2
  dir=$(stage_dir "$name")
  if ! built "$name"; then stage_done "$name" FAILED; return; fi
  local reports ok=ok w
  reports=$(reports_dir "$dir")
  # The template is split into its assignments first, and the directory put
  # in afterwards, so a checkout path with blanks stays one word.
  local -a words=() assignments=()
  read -ra words <<<"$env"
  for w in "${words[@]}"; do assignments+=("${w//@R@/$reports}"); done
  ctest_env=("${assignments[@]}")
  run_ctest "$name" "$dir" "$@" || ok=FAILED
  ctest_env=()
  no_reports "$reports" || ok=FAILED
  stage_done "$name" "$ok"
}

# (the sanitizers' option parser takes a quoted value whole, blanks included)
asan_env="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:log_path='@R@/report' \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path='@R@/report'"
tsan_env="TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path='@R@/report'"

start_builds

if [ "$what" = all ] || [ "$what" = quick ]; then
  stage "tests"
  if built tests && run_ctest tests build; then stage_done tests ok; else stage_done tests FAILED; fi
fi

if [ "$what" = all ] || [ "$what" = sanitizers ]; then
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
  sanitizer_stage asan "$asan_env"
  stage "concurrency tests under ThreadSanitizer"
  sanitizer_stage tsan "$tsan_env" -L concurrency
fi

# 64-bit Arm: the whole tree cross-built with Debian's aarch64 compiler against
# GoogleTest built from Debian's sources, every test run under qemu user-mode
# emulation. Left out: tests labelled timing (real-time bounds an emulator
# cannot keep) and host_programs (this machine's programs under nto-run,
# which cannot load the Arm nto_preload.so).
arm64_emulator="qemu-aarch64 -L /usr/aarch64-linux-gnu"
if [ "$what" = all ] || [ "$what" = arm64 ]; then
  stage "tests on 64-bit Arm (cross build under $arm64_emulator)"
  if ! built arm64; then
    stage_done arm64 FAILED
  else
    left_out=$(ctest --test-dir build-arm64 -N -L '^(timing|host_programs)$' | sed -n 's/^Total Tests: //p')
    [ "${left_out:-0}" = 0 ] || skipped+=("  arm64  $left_out tests labelled timing or host_programs: not run under the emulator (real-time bounds it cannot keep; this machine's programs cannot load the Arm preload library)")
    # A test that fails here runs once more, and is named, so a rare stall of
    # the emulator (seen: a signal taken late under heavy load) does not fail
    # the stage, while a failure on Arm code fails it both times.
    arm_ctest() {
      ctest_env=("NTO_TEST_EMULATOR=$arm64_emulator")
      run_ctest arm64 build-arm64 -LE '^(timing|host_programs)$' "$@" || { ctest_env=(); return 1; }
      ctest_env=()
    }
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
  fuzz_built=ok
  built fuzz || fuzz_built=FAILED
  summary+=("$(printf '  %-22s %-7s %4ds%s' "fuzzers' build" "$fuzz_built" $((SECONDS - stage_start)) "$stage_note")")
  [ "$fuzz_built" = ok ] || failed+=("fuzzers' build")
  stage_note=
  for src in fuzz/*/; do
    name=$(basename "$src")
    target="${name}_fuzz"
    stage_start=$SECONDS
    echo "--- $target"
    if [ "$fuzz_built" != ok ] || [ ! -x "build-fuzz/bin/$target" ]; then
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
if [ ${#skipped[@]} -gt 0 ]; then
  echo "skipped:"
  printf '%s\n' "${skipped[@]}"
fi
echo "stages: $((stages - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed in $((SECONDS - start_time))s"
