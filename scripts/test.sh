#!/bin/bash
# Installs what the tests need and runs every test: the unit tests of a
# warnings-as-errors build and the kernel tests inside a throw-away guest
# (those once more on kernel 6.12), the
# unit tests under AddressSanitizer + UndefinedBehaviorSanitizer and the kernel
# tests once more with that build inside the QEMU guest (the user-mode one
# cannot run sanitizer binaries), the threaded ones under ThreadSanitizer, and
# each fuzz target for a bounded time. The load tests run with reduced counts;
# scripts/soak.sh runs them with their full counts.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh
if [ -x tests/kernel/setup.sh ]; then
	tests/kernel/setup.sh uml
	tests/kernel/setup.sh qemu
	tests/kernel/setup.sh qemu-6.12
fi

build() { # build DIR [cmake args...]
	local dir=$1; shift
	cmake -S . -B "$dir" -G Ninja -DRUVO_WERROR=ON "$@" >/dev/null
	cmake --build "$dir" -j "$jobs"
}

echo "== release build: unit and kernel tests, benchmark smoke runs"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVO_BUILD_BENCH=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== release build: kernel tests on kernel 6.12 (QEMU guest)"
# (the harness test picks its kernels itself and ran above)
RUVO_GUEST_KERNEL=6.12 ctest --test-dir build/release --output-on-failure -j "$jobs" -L kernel -E '^kernel\.harness$'

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: unit tests, then kernel tests in the QEMU guest"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DRUVO_SANITIZE=address,undefined -DRUVO_KERNEL_TEST_BACKEND=qemu
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit
ctest --test-dir build/asan --output-on-failure -j "$jobs" -L kernel
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== ThreadSanitizer: unit tests"
build build/tsan -DCMAKE_BUILD_TYPE=Debug -DRUVO_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L unit

echo "== fuzzing: ${RUVO_FUZZ_SECONDS:-60}s per target"
scripts/fuzz.sh "${RUVO_FUZZ_SECONDS:-60}"

echo "== all tests passed"
