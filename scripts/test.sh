#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the x86-64
# build with its unit, black-box and browser tests, then the ARMv7 build's tests
# under user-mode emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

bash scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
bash scripts/e2e.sh

# ARMv7: the program and its tests, run by qemu-arm-static.
arm_targets=(core_tests startup_tests acquisition_frame_test alarm_state_test mail_message_test smoke_tests web_api_tests store_rollup_test)
arm_tests='^(core_tests|startup_tests|acquisition_frame_test|alarm_state_test|mail_message_test|smoke_tests|store_rollup_test)\.|^web_api_tests\.HistoryDays\.'
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-armhf -j"$jobs" --target sensor sensor-sim "${arm_targets[@]}"
ctest --test-dir build-armhf --output-on-failure -j"$jobs" -R "$arm_tests"
