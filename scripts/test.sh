#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the x86-64
# build with its unit, black-box and browser tests, the unit and black-box tests
# again in two sanitizer builds, then the ARMv7 build's tests under user-mode
# emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

bash scripts/setup.sh test

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# The dashboard's pure helpers, without a browser.
node --test tests/page/
bash scripts/e2e.sh

# The unit and black-box tests built with AddressSanitizer and UBSan, then with
# ThreadSanitizer. The tests start sensor and sensor-sim as children and keep
# their standard error in temporary directories that go with the test, so every
# report is written to a file of a fresh directory instead, and any file there
# fails the stage once all its tests have run.
# On 2 cores the ASan stage takes 6 to 8 minutes (1.5 of them testing) and the
# TSan stage 4 (1.5 testing), so both run every slow black-box test well within
# CI's time. ExportStreaming.LargeExportInLittleMemory is left out: it
# bounds the server's resident memory, which under ASan holds up to 256 MB of
# freed blocks in quarantine and under TSan shadow memory, a multiple of the heap;
# the plain run above checks that bound.
sanitized_tests() {
  local name="$1" mode="$2" started=$SECONDS
  local dir="build-$name"
  local reports="$PWD/$dir/sanitizer-reports"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSENSOR_SANITIZE="$mode"
  cmake --build "$dir" -j"$jobs"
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
  echo "$name: build and tests took $((SECONDS - started)) s"
  return "$status"
}
sanitized_tests asan address
sanitized_tests tsan thread

# ARMv7: the program and its tests, run by qemu-arm-static.
arm_targets=(core_tests startup_tests acquisition_frame_test alarm_state_test mail_message_test smoke_tests web_api_tests store_rollup_test web_account_tests uplink_unit_tests)
arm_tests='^(core_tests|startup_tests|acquisition_frame_test|alarm_state_test|mail_message_test|smoke_tests|store_rollup_test|uplink_unit_tests)\.|^web_api_tests\.HistoryDays\.|^web_account_tests\.(AccountProblem|PasswordChecker|ThrottleTest)\.'
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-armhf -j"$jobs" --target sensor sensor-sim "${arm_targets[@]}"
ctest --test-dir build-armhf --output-on-failure -j"$jobs" -R "$arm_tests"
