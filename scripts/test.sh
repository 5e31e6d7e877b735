#!/bin/bash
# Installs what the tests need and runs every test: the unit tests of a
# warnings-as-errors build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the kernel tests inside a throw-away guest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh
if [ -x tests/kernel/setup.sh ]; then tests/kernel/setup.sh uml; fi

build() { # build DIR [cmake args...]
	local dir=$1; shift
	cmake -S . -B "$dir" -G Ninja -DRUVO_WERROR=ON "$@" >/dev/null
	cmake --build "$dir" -j "$jobs"
}

echo "== release build: unit and kernel tests"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: unit tests"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DRUVO_SANITIZE=address,undefined
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit

echo "== all tests passed"
