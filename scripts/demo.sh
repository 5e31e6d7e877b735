#!/bin/bash
# Installs the build dependencies, builds, and shows the programs at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
ctest --test-dir build/release -L unit
