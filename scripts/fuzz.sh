#!/bin/bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time against its seed corpus; any finding fails the run.
#   scripts/fuzz.sh [seconds-per-target]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DRUVO_FUZZ=ON -DRUVO_SANITIZE=address,undefined -DRUVO_BUILD_TESTS=ON >/dev/null
targets=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
cmake --build "$dir" -j "$(nproc)" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)
for t in $targets; do
	work=$(mktemp -d)
	cp -r "tests/fuzz/corpus/$t/." "$work/" 2>/dev/null || true
	log=$dir/fuzz_$t.log
	echo "== fuzz_$t for ${seconds}s"
	if ! "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
		-artifact_prefix="$dir/fuzz_$t-" -print_final_stats=1 "$work" >"$log" 2>&1; then
		tail -n 40 "$log"
		echo "fuzz_$t: FINDING (artifact in $dir)" >&2
		rm -rf "$work"
		exit 1
	fi
	grep -E '^stat::number_of_executed_units|^Done' "$log" | tail -n 2
	rm -rf "$work"
done
