#!/bin/bash
# The load and fault tests of the programs and the channel with their full
# counts (1 000 000 frames per flood, ten signal rounds, 10 000 channel
# open/close cycles) in the kernel guest; CI runs them with reduced counts.
#   scripts/soak.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/soak
if [ -x tests/kernel/setup.sh ]; then tests/kernel/setup.sh qemu; fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVO_SOAK=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -V -L reliability "$@"
