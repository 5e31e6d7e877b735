#!/bin/bash
# Installs the build dependencies, builds, runs the unit tests, and shows the
# programs at work: frames sent by ruvo-cansend, printed by ruvo-candump on a
# virtual CAN bus. On a machine whose kernel has no CAN, the bus part runs
# inside the test guest (a throw-away Linux kernel with SocketCAN).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
ctest --test-dir build/release -L unit --output-on-failure >/dev/null && echo "unit tests passed"

if [ "$(id -u)" = 0 ] && modprobe -q can-raw 2>/dev/null && modprobe -q vcan 2>/dev/null; then
	exec scripts/demo-bus.sh build/release
fi
echo "(this kernel has no CAN: the bus part runs in the test guest)"
tests/kernel/setup.sh uml
# where user-mode Linux does not boot (CPUs with AMX), the guest is QEMU's
case $(tests/kernel/run-in-guest.sh --check 2>&1) in *"using qemu"*) tests/kernel/setup.sh qemu ;; esac
exec tests/kernel/run-in-guest.sh scripts/demo-bus.sh build/release
