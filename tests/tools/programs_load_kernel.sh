#!/bin/bash
# programs_load_kernel.sh CANSEND CANDUMP - the programs under load in the test
# guest: a flood from ruvo-cansend into ruvo-candump writing to a file, the
# dump stuck on a pipe nobody reads for two seconds, and SIGINT / SIGTERM in the
# middle of a flood. Every frame sent must be printed or counted as dropped.
#   RUVO_SOAK=1            full counts (1 000 000 frames), otherwise reduced ones
#   RUVO_SIGNAL_EXIT_MS    the longest a signal at the start of the dump's 100 ms
#                          wait step may take to end it, beyond the time a bare
#                          process takes to end on one, in the median (150);
#                          RUVO_SIGNAL_OUTLIER_MS the longest for a single one (500)
#   RUVO_SIGNAL_RUNS       rounds of SIGINT and SIGTERM (6)
set -u
CANSEND=$1 CANDUMP=$2
. "${RUVO_KERNEL_FIXTURES:?the kernel test fixtures}"
. "$(dirname "$0")/guest_checks.sh"
W=${TMPDIR:-/tmp}/load
mkdir -p "$W"
start=$(now_us)

if [ "${RUVO_SOAK:-0}" = 1 ]; then
	flood=1000000 stalled=1000000 signal_runs=25
else
	flood=200000 stalled=300000 signal_runs=${RUVO_SIGNAL_RUNS:-6}
fi
frame=1A2#0011223344556677
vcan_add vcan0 || exit 1

# --- a flood into a file: rx + dropped = sent, one line per received frame
"$CANDUMP" vcan0 > "$W/flood.out" 2> "$W/flood.err" &
dump=$!
wait_receivers vcan0 1
t0=$(now_us)
"$CANSEND" vcan0 -n "$flood" "$frame" 2> "$W/flood.send"
rc=$?
t1=$(now_us)
wait_quiet "$W/flood.out"
# The kernel reports drops with the next frame it queues: a last frame after the
# flood brings the count of any dropped at its very end.
"$CANSEND" vcan0 7FF#FF
wait_for_text "$W/flood.out" "vcan0  7FF#FF"
wait_quiet "$W/flood.out"
kill -INT "$dump"
wait "$dump"
dump_rc=$?
read -r rx dropped _ <<< "$(dump_stats "$W/flood.err")"
read -r lines overflows lost other <<< "$(dump_counts "$W/flood.out")"
sent=$((flood + 1))
echo "     flood: sent $sent in $(((t1 - t0) / 1000)) ms, rx $rx, dropped $dropped, $overflows overflow line(s)"
expect_eq "flood: both programs exit 0" "send=$rc dump=$dump_rc" "send=0 dump=0"
expect_true "flood: rx + dropped = sent" "rx=$rx dropped=$dropped sent=$sent" "rx + dropped == sent"
expect_eq "flood: the file holds one line per received frame, and overflow lines for the dropped" \
	"frames=$lines lost=$lost other=$other" "frames=$rx lost=$dropped other=0"

# --- a pipe nobody reads for two seconds: the kernel drops, the dump counts
# every drop, and prints again once the pipe drains
gate=$W/gate
mkfifo "$gate"
"$CANDUMP" vcan0 2> "$W/pipe.err" > >(read -r _ < "$gate"; exec cat > "$W/pipe.out") &
dump=$!
wait_receivers vcan0 1
can_tx_frames
tx0=$TX_FRAMES
"$CANSEND" vcan0 -n "$stalled" "$frame" 2> "$W/pipe.send" &
send=$!
# the stall counts from the moment the flood runs, however long the start took
for ((i = 0; i < 6000; i++)); do can_tx_frames; ((TX_FRAMES >= tx0 + 1000)) && break; ruvo_sleep 0.01; done
ruvo_sleep 2
kill -0 "$send" 2> /dev/null
flooding=$((!$?))
echo go > "$gate"
wait "$send"
rc=$?
wait_quiet "$W/pipe.out"  # drained: a frame now finds room in the queue
"$CANSEND" vcan0 7FF#FF  # must be printed, and last
wait_for_text "$W/pipe.out" "vcan0  7FF#FF"
kill -INT "$dump"
wait "$dump"
dump_rc=$?
wait_quiet "$W/pipe.out"  # the reader ends with the dump
read -r rx dropped _ <<< "$(dump_stats "$W/pipe.err")"
read -r lines overflows lost other <<< "$(dump_counts "$W/pipe.out")"
slurp out "$W/pipe.out"
last=${out%$'\n'}
last=${last##*$'\n'}
sent=$((stalled + 1))
echo "     stalled pipe: sent $sent, rx $rx, dropped $dropped in $overflows overflow line(s)"
expect_eq "stalled pipe: the flood outlasts the stall, both programs exit 0" \
	"flooding=$flooding send=$rc dump=$dump_rc" "flooding=1 send=0 dump=0"
expect_true "stalled pipe: the kernel drops frames" "dropped=$dropped" "dropped > 0"
expect_true "stalled pipe: rx + dropped = sent" "rx=$rx dropped=$dropped sent=$sent" "rx + dropped == sent"
expect_eq "stalled pipe: overflow lines account for every drop, one line per received frame" \
	"frames=$lines lost=$lost other=$other" "frames=$rx lost=$dropped other=0"
expect_eq "stalled pipe: the dump carries on after the drain" "${last#*) }" "vcan0  7FF#FF"

# --- SIGINT and SIGTERM in the middle of a flood: statistics and exit 0 within
# the 100 ms step of the dump's wait plus a little to close; ruvo-cansend -n 0
# ends by SIGTERM's default action. Each signal comes just as the dump's main
# thread has begun a new step (it woke: the count of times it ran on a CPU in
# its schedstat moved), so the dump waits a whole step: the longest a signal
# can take. On a small loaded machine even a bare process takes a
# hundred milliseconds and more to be reaped, so the exits are measured
# against bare `sleep`s ended by SIGTERM in the same flood, one just before
# each signal, and the medians of many samples are compared: a 100 ms step
# ends some 80 ms beyond the bare median, a 200 ms one some 200, a 300 ms one
# some 280 (release build; a sanitizer build adds 70 ms on an idle host, and
# hundreds on a loaded one, so it is given looser bounds).
median_of() { printf '%s\n' "$@" | sort -n | { mapfile -t sorted; echo "${sorted[$((${#sorted[@]} / 2))]}"; }; }
wakes_of() { # PID: WAKES, how often its main thread has run (a builtin read: polled ~1000/s)
	local _
	read -r _ _ WAKES 2> /dev/null < "/proc/$1/task/$1/schedstat" || WAKES=gone
}
exits=() send_exits=() bares=() runs= locked=0
for ((i = 0; i < signal_runs; i++)); do
	for sig in INT TERM; do
		# (a sanitizer's leak check at exit would add its own time; the dumps above had it)
		ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$CANDUMP" vcan0 > "$W/sig.out" 2> "$W/sig.err" &
		dump=$!
		sleep 60 &
		bare=$!
		wait_receivers vcan0 1
		"$CANSEND" vcan0 -n 0 "$frame" 2> "$W/sig.send" &
		send=$!
		wait_for_text "$W/sig.out" "$frame"  # the flood runs, however long the starts took
		kill -TERM "$bare"
		t0=$(now_us)
		wait "$bare"
		t1=$(now_us)
		wakes_of "$dump"
		n0=$WAKES
		for ((k = 0; k < 100000; k++)); do wakes_of "$dump"; [ "$WAKES" != "$n0" ] && break; done
		((k < 100000)) && [ "$n0" != gone ] && locked=$((locked + 1))
		kill -"$sig" "$dump"
		t2=$(now_us)
		wait "$dump"
		rc=$?
		t3=$(now_us)
		kill -TERM "$send"
		wait "$send"
		send_rc=$?
		t4=$(now_us)
		bares+=($(((t1 - t0) / 1000)))
		exits+=($(((t3 - t2) / 1000)))
		send_exits+=($(((t4 - t3) / 1000)))
		runs+=" $sig:${exits[-1]}(bare ${bares[-1]})"
		read -r rx dropped _ <<< "$(dump_stats "$W/sig.err")"
		read -r lines _ lost other <<< "$(dump_counts "$W/sig.out")"
		slurp send_err "$W/sig.send"
		expect_eq "SIG$sig mid-flood: exit 0 with the statistics line, a line per frame" \
			"rc=$rc stats=$([ "$rx" != none ] && echo yes) frames=$lines lost=$lost other=$other" \
			"rc=0 stats=yes frames=$rx lost=$dropped other=0"
		expect_eq "cansend -n 0 ends by SIGTERM, silently" "rc=$send_rc err=[$send_err]" "rc=143 err=[]"
	done
done
expect_eq "each signal came as a step began" "$locked of ${#exits[@]}" "${#exits[@]} of ${#exits[@]}"
max_of() { printf '%s\n' "$@" | sort -n | tail -n 1; }
bare=$(median_of "${bares[@]}")
median=$(($(median_of "${exits[@]}") - bare)) worst=$(($(max_of "${exits[@]}") - bare))
median_send=$(($(median_of "${send_exits[@]}") - bare)) worst_send=$(($(max_of "${send_exits[@]}") - bare))
echo "     signal to exit, ms (bare process):$runs"
echo "     beyond the bare median of ${bare} ms: median ${median} ms, worst ${worst} ms" \
	"(cansend after SIGTERM: median ${median_send} ms, worst ${worst_send} ms)"
limit=${RUVO_SIGNAL_EXIT_MS:-150}
# a single slow one may take much longer: a busy CI host can stall the whole guest
outlier=${RUVO_SIGNAL_OUTLIER_MS:-500}
expect_true "a signal ends the dump within $limit ms beyond a bare process (median of ${#exits[@]})" \
	"median ${median} ms" "median <= limit"
expect_true "no signal takes the dump more than $outlier ms beyond a bare process" "worst ${worst} ms" \
	"worst <= outlier"
expect_true "SIGTERM ends cansend -n 0 like a bare process, within $limit ms (median)" "median ${median_send} ms" \
	"median_send <= limit"
expect_true "no SIGTERM takes cansend -n 0 more than $outlier ms beyond a bare process" \
	"worst ${worst_send} ms" "worst_send <= outlier"

echo "$failures failure(s), $((($(now_us) - start) / 1000)) ms"
[ "$failures" = 0 ]
