#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the x86-64
# Release build with its unit, black-box and browser tests and the Debian package
# made from it, the unit and black-box tests again in two sanitizer builds, then
# the ARMv7 build's tests under user-mode emulation.
#
# The tests spend most of their time waiting for peers, time-outs and periods, so
# each later build runs meanwhile, at the lowest priority so that the tests keep
# the processors they ask for: the ASan build while the Release build's tests run,
# the TSan build while the ASan tests run, the ARMv7 build while the TSan tests run.
# A build's stage is then the wait for what is left of it.
#
# Each stage's time is printed as it ends, and all of them at the end, also when
# a stage fails: the time it took and the processor time of what it ran, which
# shows how much of a stage is waiting and how much a machine shared with other
# work slowed it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

stage_times=()
current_stage=""
scratch="$(mktemp -d)"
declare -A build_pid build_started
# Sets cpu to the user and system seconds of every child process that has ended so far.
cpu_now() {
  times >"$scratch/times"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, p, "m"); n += p[1] * 60 + p[2] } printf "%d", n }' "$scratch/times")
}
# stage <name> <command>...: runs the command as one timed stage.
stage() {
  local name="$1" started=$SECONDS cpu
  shift
  current_stage="$name"
  echo "==== $name"
  cpu_now
  local cpu_started=$cpu
  "$@"
  cpu_now
  local took
  took="$(printf '%-22s %5d s  (processor %5d s)' "$name" $((SECONDS - started)) $((cpu - cpu_started)))"
  stage_times+=("$took")
  echo "==== $took"
  current_stage=""
}
# start_build <name> <command>...: runs the build in the background at the lowest
# priority, in a process group of its own so that a failed run can end all of it.
start_build() {
  local name="$1"
  shift
  build_started[$name]=$SECONDS
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    "$@"
  ) >"$scratch/$name.log" 2>&1 &
  build_pid[$name]=$!
  set +m
}
# finish_build <name>: waits for the build and prints its output; fails as it failed.
finish_build() {
  local name="$1" status=0
  wait "${build_pid[$name]}" || status=$?
  unset "build_pid[$name]"
  cat "$scratch/$name.log"
  echo "$name: the build ran $((SECONDS - build_started[$name])) s from its start"
  return "$status"
}
summary() {
  # A build still running when a stage failed goes too.
  local pid
  for pid in "${build_pid[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
  echo "==== stage times"
  [ ${#stage_times[@]} -eq 0 ] || printf '  %s\n' "${stage_times[@]}"
  [ -z "$current_stage" ] || echo "  $current_stage failed"
  echo "  total $SECONDS s"
}
trap summary EXIT

stage setup bash scripts/setup.sh test

# The package's build type, with the tests built too, so that what is tested is
# what is packaged; scripts/package.sh makes the package from this directory.
# Release optimises further than the other builds, and GCC's warnings that need
# that analysis show there: any warning fails the build.
release_build() {
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build build-release -j"$jobs"
}
# The sanitizer builds: the test programs and the programs they start, not the benches.
sanitizer_build() {
  local name="$1" mode="$2"
  cmake -S . -B "build-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSENSOR_SANITIZE="$mode"
  cmake --build "build-$name" -j"$jobs" --target test-programs
}
# ARMv7: the program and the tests that run under qemu-arm-static.
arm_targets=(core_tests startup_tests acquisition_frame_test alarm_state_test mail_message_test smoke_tests web_api_tests store_rollup_test web_account_tests uplink_unit_tests)
arm_tests='^(core_tests|startup_tests|acquisition_frame_test|alarm_state_test|mail_message_test|smoke_tests|store_rollup_test|uplink_unit_tests)\.|^web_api_tests\.HistoryDays\.|^web_account_tests\.(AccountProblem|PasswordChecker|ThrottleTest)\.'
armhf_build() {
  cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-armhf -j"$jobs" --target sensor sensor-sim "${arm_targets[@]}"
}

stage "release build" release_build
start_build asan sanitizer_build asan address
stage "unit/black-box tests" ctest --test-dir build-release --output-on-failure -j"$jobs"
# The dashboard's pure helpers, without a browser.
stage "page tests" node --test tests/page/
stage "browser tests" env SENSOR_BIN="$PWD/build-release/sensor/sensor" SENSOR_SIM_BIN="$PWD/build-release/tools/sensor-sim" \
  bash scripts/e2e.sh
stage package bash scripts/package.sh amd64

# The unit and black-box tests built with AddressSanitizer and UBSan, then with
# ThreadSanitizer. The tests start sensor and sensor-sim as children and keep
# their standard error in temporary directories that go with the test, so every
# report is written to a file of a fresh directory instead, and any file there
# fails the stage once all its tests have run.
# ExportStreaming.LargeExportInLittleMemory is left out: it bounds the server's
# resident memory, which under ASan holds up to 256 MB of freed blocks in
# quarantine and under TSan shadow memory, a multiple of the heap; the plain run
# above checks that bound.
sanitized_tests() {
  local name="$1"
  local dir="build-$name"
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (
    # The runtimes of ASan and UBSan are linked into one, whose report file is
    # set by whichever reads its options last: both name the same one. An abort
    # (a failed libstdc++ check, an exception that escapes a thread) leaves a
    # report with its stack too.
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:handle_abort=1"
    export UBSAN_OPTIONS="log_path=$reports/asan:print_stacktrace=1:halt_on_error=1"
    # A race does not stop the process, so that one run shows every race.
    export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -E '^web_export_tests\.ExportStreaming\.LargeExportInLittleMemory$'
  ) || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "==== $report"
      cat "$report"
    done
    echo "$name: sanitizer reports in $reports" >&2
    status=1
  fi
  return "$status"
}
stage "asan build" finish_build asan
start_build tsan sanitizer_build tsan thread
stage "asan tests" sanitized_tests asan
stage "tsan build" finish_build tsan
start_build armhf armhf_build
stage "tsan tests" sanitized_tests tsan
stage "armhf build" finish_build armhf
stage "armhf tests" ctest --test-dir build-armhf --output-on-failure -j"$jobs" -R "$arm_tests"
