#!/bin/bash
# bench.sh [--smoke] [--no-guest] [--backend uml|qemu|all] [--frames N] - builds
# the benchmarks and runs them: the host microbenchmarks, then guest_bench.sh
# in the QEMU guest (2 CPUs) and in the UML guest, each reported on its own;
# prints one table (ruvo beside the bare baselines, ratios, targets).
#   --smoke      tiny counts: checks that everything builds and runs, nothing more
#   --no-guest   host microbenchmarks only
#   --backend B  the guests to use (default all)
#   --frames N   frames of the guest receive and send runs (default 200000)
# Raw results stay in build/bench/results/. Figures, not tests: nothing is
# asserted about timings; the exit status is non-zero only when a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0 guest=1 backends="qemu uml" frames=200000
while [ $# -gt 0 ]; do
	case $1 in
	--smoke) smoke=1; shift ;;
	--no-guest) guest=0; shift ;;
	--backend) [ "$2" = all ] && backends="qemu uml" || backends=$2; shift 2 ;;
	--frames) frames=$2; shift 2 ;;
	*) echo "usage: $0 [--smoke] [--no-guest] [--backend uml|qemu|all] [--frames N]" >&2; exit 2 ;;
	esac
done

B=build/bench
out=$B/results
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVO_BUILD_BENCH=ON -DRUVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$B" -j "$(nproc)" --target ruvo_bench ruvo-cansend ruvo-candump \
	ruvo-bare-send ruvo-bare-recv ruvo-bench-measure ruvo-bench-settle >/dev/null
mkdir -p "$out"
rm -f "$out"/*

if [ "$smoke" = 1 ]; then
	min_time=0.001 guest_args=(--frames 2000 --paced 20 --runs 2 --repeat 1)
else
	min_time=0.5 guest_args=(--frames "$frames")
fi

echo "== host microbenchmarks" >&2
"$B/bench/ruvo_bench" --benchmark_min_time="$min_time" --benchmark_format=json --benchmark_out="$out/host.json" \
	--benchmark_out_format=json >/dev/null

status=0
logs=()
if [ "$guest" = 1 ]; then
	[ -x /usr/bin/time ] || { echo "bench.sh: /usr/bin/time missing: apt-get install time" >&2; exit 1; }
	for backend in $backends; do
		echo "== guest benchmark: $backend" >&2
		smp=() cpus=1
		[ "$backend" = qemu ] && smp=(--smp 2) cpus=2
		log=$out/guest-$backend.log
		rc=0
		tests/kernel/run-in-guest.sh -b "$backend" "${smp[@]}" --vcan vcan0 -t 900 \
			bench/guest_bench.sh "${guest_args[@]}" "$B/tools/cansend/ruvo-cansend" \
			"$B/tools/candump/ruvo-candump" "$B/bench" > "$log" 2> "$log.err" || rc=$?
		[ "$rc" = 77 ] || cat "$log.err" >&2
		if [ "$rc" = 77 ]; then
			# the table says why this guest has no figures (e.g. UML does not boot here)
			why=$(sed -n 's/^run-in-guest: SKIP: //p' "$log.err")
			echo "bench.sh: $backend guest not available here: $why" >&2
			printf 'info guest=%s cpus=%s\nunavailable %s\n' "$backend" "$cpus" "${why:-not available}" > "$log"
			logs+=("$log")
			continue
		fi
		[ "$rc" = 0 ] || { echo "bench.sh: guest benchmark on $backend failed ($rc)" >&2; status=1; }
		logs+=("$log")
	done
fi

echo "$(date -u +%Y-%m-%d), $(nproc) x $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), host kernel $(uname -r)"
/usr/bin/python3 bench/summarize.py "$out/host.json" "${logs[@]}"
exit $status
