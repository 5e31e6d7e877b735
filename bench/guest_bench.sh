#!/bin/bash
# guest_bench.sh [options] CANSEND CANDUMP BENCH_BIN_DIR - the programs beside
# bare baselines of our own, inside the test guest (run through
# tests/kernel/run-in-guest.sh --vcan vcan0). BENCH_BIN_DIR holds
# ruvo-bare-send, ruvo-bare-recv, ruvo-bench-measure and ruvo-bench-settle.
#
#   --frames N    frames of the receive and send runs (default 200000)
#   --paced N     frames of the pacing run at -i 1 (default 1000)
#   --runs N      interleaved start-up runs of each program (default 20)
#   --repeat N    receive and send runs of each program (default 3); the median counts
#
# Prints one "result KIND KEY=VALUE ..." line per measurement, raw figures that
# scripts/bench.sh turns into its table. Asserts nothing about timings; exits
# non-zero only when a run itself failed.
set -u
FRAMES=200000 PACED=1000 RUNS=20 REPEAT=3
while [ $# -gt 0 ]; do
	case $1 in
	--frames) FRAMES=$2; shift 2 ;;
	--paced) PACED=$2; shift 2 ;;
	--runs) RUNS=$2; shift 2 ;;
	--repeat) REPEAT=$2; shift 2 ;;
	--) shift; break ;;
	-*) echo "guest_bench.sh: unknown option $1" >&2; exit 2 ;;
	*) break ;;
	esac
done
[ $# -eq 3 ] || { echo "usage: guest_bench.sh [options] CANSEND CANDUMP BENCH_BIN_DIR" >&2; exit 2; }
CANSEND=$1 CANDUMP=$2 BIN=$3
SEND=$BIN/ruvo-bare-send RECV=$BIN/ruvo-bare-recv MEASURE=$BIN/ruvo-bench-measure SETTLE=$BIN/ruvo-bench-settle
PY=${RUVO_PYTHON:-/usr/bin/python3}
IF=vcan0
FRAME=123#1122334455667788
# Dumps go to the guest's tmpfs: QEMU's 9p share would make the file the bottleneck.
T=${TMPDIR:-/tmp}/ruvo-bench
rm -rf "$T"
mkdir -p "$T"
failed=0

die() { echo "guest_bench.sh: $*" >&2; exit 1; }
check() { # NAME FILE: the measured command must have ended well
	local status
	status=$(field status "$2")
	[ "$status" = 0 ] || { echo "guest_bench.sh: $1 ended with status ${status:-?}" >&2; failed=1; }
}
slurp() { # VAR FILE, without starting a process
	local -n _into=$1
	_into=
	IFS= read -r -d '' _into < "$2" || :
}
field() { # KEY FILE: the value of KEY=VALUE in FILE
	local data word
	slurp data "$2"
	for word in $data; do [[ $word == "$1="* ]] && { echo "${word#*=}"; return; }; done
}
if [ -n "${RUVO_KERNEL_FIXTURES:-}" ]; then
	# shellcheck source=/dev/null
	. "$RUVO_KERNEL_FIXTURES"  # ruvo_sleep: sleeps without starting a process
else
	ruvo_sleep() { sleep "$1"; }
fi

# Waits until IF has N bound raw sockets (each shows once in rcvlist_all).
wait_receivers() { # N
	local i data line n
	for ((i = 0; i < 500; i++)); do
		slurp data /proc/net/can/rcvlist_all
		n=0
		while IFS= read -r line; do [[ $line == *" $IF "* ]] && n=$((n + 1)); done <<< "$data"
		[ "$n" -ge "$1" ] && return 0
		ruvo_sleep 0.01
	done
	die "$IF has $n receivers, not $1"
}
# The pid of the only child of PID (the program under /usr/bin/time).
child_of() {
	local kids i
	for ((i = 0; i < 500; i++)); do
		slurp kids "/proc/$1/task/$1/children"
		kids=${kids%% *}
		[ -n "$kids" ] && { echo "$kids"; return; }
		ruvo_sleep 0.01
	done
}
# The four counters of the dump's statistics line "rx N, dropped D, ...".
dump_stats() { # ERRFILE -> "rx dropped"
	local data line
	slurp data "$1"
	while IFS= read -r line; do
		[[ $line =~ ^rx\ ([0-9]+),\ dropped\ ([0-9]+), ]] && { echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"; return; }
	done <<< "$data"
	echo "? ?"
}

echo "info guest=${RUVO_GUEST:-?} cpus=${RUVO_GUEST_CPUS:-$(nproc)} kernel=$(uname -r) frames=$FRAMES"

# --- receive: an independent bare sender, back to back; the receiver under test
recv_ruvo() { # RUN
	local m=$T/recv.ruvo.$1 dump=$T/dump.txt pid rx drops last
	"$MEASURE" "$m.m" "$CANDUMP" "$IF" > "$dump" 2> "$m.err" &
	pid=$!
	wait_receivers 1
	"$MEASURE" "$m.s" "$SEND" "$IF" "$FRAMES" || die "sender failed"
	last=$("$SETTLE" "$dump" 300)
	kill -INT "$pid"
	wait "$pid"
	check "ruvo-candump" "$m.m"
	read -r rx drops <<< "$(dump_stats "$m.err")"
	local lines
	lines=$(wc -l < "$dump")
	rm -f "$dump"
	echo "result recv prog=ruvo-candump run=$1 frames=$rx lines=$lines drops=$drops" \
		"send_start_ns=$(field start_ns "$m.s") send_wall_ns=$(field wall_ns "$m.s") last_ns=$(field last_ns <(echo "$last"))" \
		"user_us=$(field user_us "$m.m") sys_us=$(field sys_us "$m.m") maxrss_kb=$(field maxrss_kb "$m.m")"
}
recv_bare() { # RUN
	local m=$T/recv.bare.$1 pid
	"$MEASURE" "$m.m" "$RECV" "$IF" "$FRAMES" 300 > "$m.out" 2> "$m.err" &
	pid=$!
	wait_receivers 1
	"$MEASURE" "$m.s" "$SEND" "$IF" "$FRAMES" || die "sender failed"
	wait "$pid"
	check "ruvo-bare-recv" "$m.m"
	echo "result recv prog=bare-recv run=$1 frames=$(field frames "$m.out") drops=$(field drops "$m.out")" \
		"send_start_ns=$(field start_ns "$m.s") send_wall_ns=$(field wall_ns "$m.s") last_ns=$(field last_ns "$m.out")" \
		"user_us=$(field user_us "$m.m") sys_us=$(field sys_us "$m.m") maxrss_kb=$(field maxrss_kb "$m.m")"
}
for ((r = 1; r <= REPEAT; r++)); do
	recv_bare "$r"
	recv_ruvo "$r"
done

# --- send: N frames back to back, nobody listening
for ((r = 1; r <= REPEAT; r++)); do
	for prog in bare-send ruvo-cansend; do
		m=$T/send.$prog.$r
		if [ $prog = bare-send ]; then
			"$MEASURE" "$m" "$SEND" "$IF" "$FRAMES"
		else
			"$MEASURE" "$m" "$CANSEND" -n "$FRAMES" "$IF" "$FRAME"
		fi
		check "$prog -n $FRAMES" "$m"
		echo "result send prog=$prog run=$r frames=$FRAMES wall_ns=$(field wall_ns "$m")" \
			"user_us=$(field user_us "$m") sys_us=$(field sys_us "$m") maxrss_kb=$(field maxrss_kb "$m")"
	done
done

# --- start-up: one frame, interleaved, after one warm-up run of each
"$MEASURE" "$T/warm" "$SEND" "$IF" 1
"$MEASURE" "$T/warm" "$CANSEND" "$IF" 123#11
for ((r = 1; r <= RUNS; r++)); do
	"$MEASURE" "$T/s.bare" "$SEND" "$IF" 1
	check "bare-send one frame" "$T/s.bare"
	"$MEASURE" "$T/s.ruvo" "$CANSEND" "$IF" 123#11
	check "ruvo-cansend one frame" "$T/s.ruvo"
	echo "result start prog=bare-send run=$r wall_ns=$(field wall_ns "$T/s.bare") maxrss_kb=$(field maxrss_kb "$T/s.bare")"
	echo "result start prog=ruvo-cansend run=$r wall_ns=$(field wall_ns "$T/s.ruvo") maxrss_kb=$(field maxrss_kb "$T/s.ruvo")"
done

# --- pacing: -i 1 -n PACED, printed by ruvo-candump; the bare receiver beside
# it notes when the first frame came, the start of the schedule
pace=$T/pace.txt
"$CANDUMP" "$IF" > "$pace" 2> "$T/pace.err" &
pid=$!
"$RECV" "$IF" "$PACED" 300 > "$T/pace.recv" 2> /dev/null &
rpid=$!
wait_receivers 2
"$MEASURE" "$T/pace.m" "$CANSEND" -i 1 -n "$PACED" "$IF" 123#11
check "ruvo-cansend -i 1" "$T/pace.m"
wait "$rpid"
"$SETTLE" "$pace" 300 > /dev/null
kill -INT "$pid"
wait "$pid"
echo "result pace frames=$PACED wall_ns=$(field wall_ns "$T/pace.m")" \
	"end_after_first_ns=$(($(field end_ns "$T/pace.m") - $(field first_ns "$T/pace.recv")))"
"$PY" - "$pace" "$PACED" <<'EOF'
import sys
times = [float(line.split(")")[0].strip("( ")) for line in open(sys.argv[1]) if line.startswith("(")]
n = int(sys.argv[2])
# Frame k leaves at the start instant + k ms; the first frame is the origin.
dev = sorted(abs(t - k * 1e-3) * 1e6 for k, t in enumerate(times))
signed = [(t - k * 1e-3) * 1e6 for k, t in enumerate(times)]
def pct(p): return dev[min(len(dev) - 1, int(p * len(dev)))] if dev else 0
tenth = max(1, len(signed) // 10)
drift = (sum(signed[-tenth:]) - sum(signed[:tenth])) / tenth if signed else 0
print(f"result pacegrid frames={len(times)} expected={n} median_us={pct(0.5):.1f} p99_us={pct(0.99):.1f}"
      f" max_us={dev[-1] if dev else 0:.1f} drift_us={drift:.1f} last_s={times[-1] if times else 0:.6f}")
EOF

# --- memory: peak resident set, as /usr/bin/time -v reports it
if [ -x /usr/bin/time ]; then
	/usr/bin/time -v -o "$T/mem.send" "$CANSEND" -n "$FRAMES" "$IF" "$FRAME" || failed=1
	/usr/bin/time -v -o "$T/mem.dump" "$CANDUMP" "$IF" > "$T/mem.txt" 2> /dev/null &
	tpid=$!
	wait_receivers 1
	"$SEND" "$IF" "$FRAMES" || die "sender failed"
	"$SETTLE" "$T/mem.txt" 300 > /dev/null
	dpid=$(child_of "$tpid")
	[ -n "$dpid" ] && kill -INT "$dpid"
	wait "$tpid" || failed=1
	rss() { local line; while IFS= read -r line; do [[ $line == *"Maximum resident set size"* ]] && echo "${line##*: }"; done < "$1"; }
	echo "result mem prog=ruvo-cansend maxrss_kb=$(rss "$T/mem.send")"
	echo "result mem prog=ruvo-candump maxrss_kb=$(rss "$T/mem.dump")"
else
	echo "guest_bench.sh: /usr/bin/time missing (apt-get install time)" >&2
	failed=1
fi

rm -rf "$T"
exit $failed
