#!/bin/bash
# programs_faults_kernel.sh CANSEND CANDUMP - the programs when the link fails
# under them, inside the test guest: a link set down and up and then deleted
# under ruvo-candump; ruvo-cansend on a link that goes down, on queues that stay
# full, and command lines only the kernel can judge. Nothing may hang: every
# ruvo-cansend run has a time-out.
set -u
CANSEND=$1 CANDUMP=$2
. "${RUVO_KERNEL_FIXTURES:?the kernel test fixtures}"
. "$(dirname "$0")/guest_checks.sh"
W=${TMPDIR:-/tmp}/faults
mkdir -p "$W"
start=$(now_us)

# Runs ruvo-cansend under a time-out; RC, ERR (without log lines), MS.
send_run() { # NAME ARGS...
	run "$1" timeout 10 "$CANSEND" "${@:2}"
	ERR=$(without_log "$W/$1.err")
}

vcan_add vcanlink vcandown vcanq vcanbuf vcan0 0123456789abcde || exit 1
# How long one frame takes to send here, process start included: the time
# bounds below are relative to it (a start under a sanitizer takes seconds).
send_run baseline vcan0 123#11
base_ms=$MS
expect_eq "cansend: one frame, the baseline run" "rc=$RC err=[$ERR]" "rc=0 err=[]"

# --- the link set down, up, down and up, then deleted under a running dump:
# one "link error" line per run of failures, frames again after each up, and
# a quiet process meanwhile
"$CANDUMP" vcanlink > "$W/link.out" 2> "$W/link.err" &
dump=$!
wait_receivers vcanlink 1
"$CANSEND" vcanlink 100#01
ip link set vcanlink down
wait_for_text "$W/link.out" "100#01" "link error"  # reported; from now on it should idle
c0=$(cpu_ticks "$dump")
ruvo_sleep 1
c1=$(cpu_ticks "$dump")
ip link set vcanlink up
"$CANSEND" vcanlink 100#02
ip link set vcanlink down
ip link set vcanlink up
"$CANSEND" vcanlink 100#03
ip link del vcanlink
wait_for_text "$W/link.out" "100#03" "link error"
c2=$(cpu_ticks "$dump")
ruvo_sleep 1
c3=$(cpu_ticks "$dump")
kill -INT "$dump"
wait "$dump"
rc=$?
# Deleting a link takes it down first: ENETDOWN, then ENODEV, in one run of
# failures, so one line with either text.
got=$(awk '{ sub(/^\([ 0-9.-]+\) /, ""); print }' "$W/link.out")
expect_eq "link down, up and deleted: one link error line per run of failures" \
	"${got/%link error: Network is down/link error: No such device}" \
"vcanlink  100#01
vcanlink  ** link error: Network is down
vcanlink  100#02
vcanlink  ** link error: Network is down
vcanlink  100#03
vcanlink  ** link error: No such device"
echo "     CPU while down: $((c1 - c0)) ticks of 10 ms in 1 s; after deletion: $((c3 - c2))"
# A busy loop takes a whole CPU (100 ticks); a guest on a busy host is charged
# a few ticks even when idle.
expect_true "link down: no busy loop" "$((c1 - c0)) ticks in 1 s" "c1 - c0 <= 25"
expect_true "link deleted: no busy loop" "$((c3 - c2)) ticks in 1 s" "c3 - c2 <= 25"
expect_eq "link deleted: SIGINT still ends the dump with the statistics line" "rc=$rc $(dump_stats "$W/link.err")" "rc=0 3 0 0 0"

# --- ruvo-cansend on a link set down after open: the send fails at once
("$CANSEND" vcandown -n 0 -i 1 123#11 > "$W/down.out" 2> "$W/down.err"; echo $? > "$W/down.rc") &
wait_receivers vcandown 1  # its own socket: open has succeeded
ruvo_sleep 0.1
ip link set vcandown down
t0=$(now_us)
wait $!
ms=$((($(now_us) - t0) / 1000))
slurp rc "$W/down.rc"
expect_eq "cansend: link set down after open gives the send error, exit 1" "rc=${rc%$'\n'} $(without_log "$W/down.err")" \
	"rc=1 error: send on vcandown: Network is down"
echo "     cansend ended ${ms} ms after the link went down"

# --- queues that stay full: a queue that holds nothing more (frames dropped at
# the queue: ENOBUFS), and one so long that the socket's send buffer fills
# first (EAGAIN); both after the 20 ms send time-out, never a hang
tc qdisc add dev vcanq root tbf rate 8bit burst 100 limit 2000 || fail "tc on vcanq"
tc qdisc add dev vcanbuf root tbf rate 8bit burst 100 limit 100000000 || fail "tc on vcanbuf"
send_run fullq vcanq -n 0 123#11
expect_eq "cansend: queue full: send error after the time-out, exit 1" "rc=$RC $ERR" \
	"rc=1 error: send on vcanq: No buffer space available"
expect_true "cansend: queue full: ends after the time-out, not before" "${MS} ms, baseline ${base_ms} ms" \
	"MS >= 20 && MS < base_ms + 2000"
echo "     full queue: ended after ${MS} ms"
send_run fullbuf vcanbuf -n 0 123#11
expect_eq "cansend: send buffer full behind a stalled queue: send error, no hang, exit 1" "rc=$RC $ERR" \
	"rc=1 error: send on vcanbuf: Resource temporarily unavailable"
expect_true "cansend: send buffer full: ends after the time-out, not before" "${MS} ms, baseline ${base_ms} ms" \
	"MS >= 20 && MS < base_ms + 2000"
echo "     full send buffer: ended after ${MS} ms"

# --- command lines that need the kernel
# A 16-byte name is not cut to the 15-byte interface that exists: it is refused as too long.
send_run longname 0123456789abcdef 123#11
expect_eq "cansend: a 16-byte interface name is refused" "rc=$RC $ERR" \
	"rc=1 error: interface name '0123456789abcdef' is too long: interface names have at most 15 bytes"
timeout 10 "$CANDUMP" 0123456789abcdef > "$W/dlong.out" 2> "$W/dlong.err"
expect_eq "candump: a 16-byte interface name is refused" "rc=$? $(without_log "$W/dlong.err")" \
	"rc=1 error: interface name '0123456789abcdef' is too long: interface names have at most 15 bytes"
send_run name15 0123456789abcde 123#11
expect_eq "cansend: a 15-byte interface name works" "rc=$RC err=[$ERR]" "rc=0 err=[]"

# 10 000 frame texts in one command line all go out, in order.
"$CANDUMP" vcan0 > "$W/many.out" 2> "$W/many.err" &
dump=$!
wait_receivers vcan0 1
send_from_one_cpu  # the dump's order is checked
texts=()
for ((i = 0; i < 10000; i++)); do printf -v t '%03X#%04X' $((i % 0x800)) "$i"; texts+=("$t"); done
send_run many vcan0 "${texts[@]}"
expect_eq "cansend: 10 000 frame texts are sent" "rc=$RC err=[$ERR]" "rc=0 err=[]"
# An endless interval sends the first frame, then waits until a signal ends
# it: SIGTERM once the dump has printed that frame; the second never comes.
"$CANSEND" vcan0 -i inf 7FF#01 7FF#02 2> "$W/inf.err" &
inf=$!
wait_for_text "$W/many.out" $'vcan0  7FF#01\n'
first=$?
kill -TERM "$inf"
wait "$inf"
rc=$?
wait_quiet "$W/many.out"
kill -INT "$dump"
wait "$dump"
expect_eq "cansend -i inf: the first frame, then a wait that SIGTERM ends" \
	"first frame printed=$((!first)) rc=$rc err=[$(without_log "$W/inf.err")]" "first frame printed=1 rc=143 err=[]"
want=
for t in "${texts[@]}"; do want+="vcan0  $t"$'\n'; done
want+="vcan0  7FF#01"$'\n'
got=$(awk '{ sub(/^\([ 0-9.-]+\) /, ""); print }' "$W/many.out")
if [ "$got"$'\n' == "$want" ]; then
	pass "candump printed the 10 000 frames in order, then the first of -i inf"
else
	read -r rx dropped _ <<< "$(dump_stats "$W/many.err")"
	same_frames=no
	[ "$(sort <<< "$got")" == "$(sort <<< "${want%$'\n'}")" ] && same_frames=yes
	fail "candump printed the 10 000 frames in order, then the first of -i inf" \
		"$(diff <(printf '%s\n' "$got") <(printf '%s' "$want") | head -n 5)" \
		"dump: rx $rx, dropped $dropped; the same lines in another order: $same_frames"
fi

echo "$failures failure(s), $((($(now_us) - start) / 1000)) ms"
[ "$failures" = 0 ]
