#!/bin/bash
# programs_kernel.sh CANSEND CANDUMP PEER - ruvo-cansend and ruvo-candump end to
# end, inside the test guest: what one sends the other prints, in the same
# notation; an independent peer (PEER, on Python's socket module) checks the
# bytes on the wire in both directions; pacing, passes, signals, statistics,
# error frames and bus states, the listing, and every refusal with its guidance;
# intervals that pace nothing; signals before open and during shutdown, a
# failing listing, and a send failing in a later pass.
# One guest boot for all of it: process starts cost ~45 ms each here.
set -u
CANSEND=$1 CANDUMP=$2 PEER=$3
STALL=$(dirname "$0")/stalled_pipe.py
PY=${RUVO_PYTHON:-/usr/bin/python3}
# shellcheck source=/dev/null
. "${RUVO_KERNEL_FIXTURES:?the kernel test fixtures}"
W=${RUVO_GUEST_RUN:?}/programs
mkdir -p "$W"
# shellcheck source=tests/tools/guest_checks.sh
. "$(dirname "$0")/guest_checks.sh"

start=$EPOCHREALTIME

# Exit 1, nothing on stdout, and on stderr the one error line (after the
# library's log lines, when a link change was tried).
expect_refusal() { # NAME WANT_ERR_LINE CMD...
	local name=$1 want=$2 line err=
	shift 2
	run "$name" "$@"
	while IFS= read -r line; do
		[[ $line =~ ^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\ .*\]\ \[ruvo\]\ \[ ]] || err+="$line"$'\n'
	done <<< "${ERR%$'\n'}"
	expect_eq "$name" "rc=$RC out=[$OUT] err=[$err]" "rc=1 out=[] err=[error: $want"$'\n'"]"
}

vcan_add vcan0 vcan1:16 vcan2:72:down || exit 1
slcan_add slcan0 || exit 1

# --- the listing: every CAN link, sorted, with its kind; -l wins over the rest
run list "$CANDUMP" -l vcan0 -b 500000 --hw
expect_eq "candump -l lists the CAN links sorted, with kinds" "rc=$RC err=[$ERR]"$'\n'"$OUT" \
	"rc=0 err=[]"$'\n'"slcan0     can"$'\n'"vcan0      vcan"$'\n'"vcan1      vcan"$'\n'"vcan2      vcan"$'\n'

# --- frames from ruvo-cansend: on the wire (peer) and in the dump, same notation
"$CANDUMP" --fd vcan0 > "$W/dump1.out" 2> "$W/dump1.err" &
dump1=$!
wait_receivers vcan0 1
send_from_one_cpu  # the dump's order is checked
sent=(123#1122 12345678#DEADBEEF 321#R 1ABCDEF0#R3 7FF##1AABB 00000001##3010203040506070809 123# 7FF#0011223344556677)
"$PY" "$PEER" vcan0 "$W/peer1.ready" ${#sent[@]} \
	classic:9F334455:0:C0FFEE classic:000005A5:0:0102030405060708 classic:400000AB:0:0000:2 \
	fd:00000100:01:00112233445566778899AABBCCDDEEFF fd:00000123:02:AA > "$W/peer1.out" 2>&1 &
peer1=$!
wait_receivers vcan0 2
run send1 "$CANSEND" --fd vcan0 "${sent[@]}"
expect_eq "cansend sends classic, extended, remote and FD frames" "rc=$RC out=[$OUT] err=[$ERR]" "rc=0 out=[] err=[]"
wait "$peer1"
slurp got "$W/peer1.out"
expect_eq "the peer receives cansend's frames byte for byte" "$got" "\
classic can_id=00000123 len=2 flags=00 data=1122
classic can_id=92345678 len=4 flags=00 data=DEADBEEF
classic can_id=40000321 len=0 flags=00 data=
classic can_id=DABCDEF0 len=3 flags=00 data=
fd can_id=000007FF len=2 flags=01 data=AABB
fd can_id=80000001 len=12 flags=03 data=010203040506070809000000
classic can_id=00000123 len=0 flags=00 data=
classic can_id=000007FF len=8 flags=00 data=0011223344556677
"

# --- passes: -n 3 with two frames is A B A B A B
run send2 "$CANSEND" vcan0 -n 3 111#01 222#02
expect_eq "cansend -n 3 exits 0 silently" "rc=$RC out=[$OUT] err=[$ERR]" "rc=0 out=[] err=[]"

# --- pacing: -i 10 over 50 passes of 2 frames lies on one absolute grid
run send3 "$CANSEND" vcan0 -i 10 -n 50 301#01 302#02
grid_run_ms=$MS
expect_eq "cansend -i 10 exits 0 silently" "rc=$RC out=[$OUT] err=[$ERR]" "rc=0 out=[] err=[]"

# --- the last frame is followed by its wait too: one frame at -i 300 lasts 300 ms
run send5 "$CANSEND" vcan0 -i 300 126#33
expect_eq "cansend waits after the last frame" "rc=$RC err=[$ERR] long enough=$((MS >= 300))" \
	"rc=0 err=[] long enough=1"

# --- intervals that pace nothing (negative, not a number, below a nanosecond):
# three passes back to back. Each run is measured against the same run without
# -i, before and after them: a wait of 2 s for the negative adds 6 s to three
# frames, while a process start alone takes seconds under a sanitizer here.
three_passes() { # NAME ARGS...: ruvo-cansend -n 3 ARGS under a time-out; RC, OUT, ERR, MS
	run "$1" timeout 20 "$CANSEND" vcan0 -n 3 "${@:2}"
}
three_passes base1 3A0#01
base_ms=$MS base_runs="rc=$RC err=[$ERR]"
declare -A paced_ms paced
for pace in -2000:3A1 nan:3A2 0.0000001:3A3; do
	three_passes "pace${pace#*:}" -i "${pace%:*}" "${pace#*:}#01"
	paced_ms[${pace%:*}]=$MS paced[${pace%:*}]="rc=$RC out=[$OUT] err=[$ERR]"
done
three_passes base2 3A0#01
((MS > base_ms)) && base_ms=$MS
base_runs+=" rc=$RC err=[$ERR]"
expect_eq "cansend -n 3 without -i, the baseline: exit 0 twice" "$base_runs" "rc=0 err=[] rc=0 err=[]"
margin_ms=2500
for pace in -2000 nan 0.0000001; do
	ms=${paced_ms[$pace]} result=${paced[$pace]}
	expect_eq "cansend -i $pace -n 3: back to back, exit 0" \
		"$result within ${margin_ms} ms of the baseline=$((ms <= base_ms + margin_ms)) (${ms} ms, baseline ${base_ms} ms)" \
		"rc=0 out=[] err=[] within ${margin_ms} ms of the baseline=1 (${ms} ms, baseline ${base_ms} ms)"
done

# --- an FD frame on a classic channel: the frames before it go out, then exit 1
expect_refusal "cansend stops at an FD frame on a classic channel, after the frames before it" \
	"CAN FD frame on a classic CAN channel" "$CANSEND" vcan0 124#11 7FF##1AA 125#22

send_from_any_cpu
wait_for_text "$W/dump1.out" "vcan0  124#11"  # the last frame sent
kill -INT "$dump1"
wait "$dump1"
rc=$?
want=
for f in "${sent[@]}"; do want+="vcan0  $f"$'\n'; done
want=${want/00000001##3010203040506070809/00000001##3010203040506070809000000}  # padded to 12 bytes
want+="vcan0  1F334455#C0FFEE
vcan0  5A5#0102030405060708
vcan0  0AB#R2
vcan0  100##100112233445566778899AABBCCDDEEFF
vcan0  123##2AA
"
for i in 1 2 3; do want+="vcan0  111#01"$'\n'"vcan0  222#02"$'\n'; done
for ((i = 0; i < 50; i++)); do want+="vcan0  301#01"$'\n'"vcan0  302#02"$'\n'; done
want+="vcan0  126#33"$'\n'
for id in 3A0 3A1 3A2 3A3 3A0; do want+="vcan0  $id#01"$'\n'"vcan0  $id#01"$'\n'"vcan0  $id#01"$'\n'; done
want+="vcan0  124#11"$'\n'
expect_eq "candump prints every frame of cansend and the peer" "$(untimed "$W/dump1.out")"$'\n' "$want"
slurp err "$W/dump1.err"
expect_eq "SIGINT: statistics line, exit 0" "rc=$rc err=[$err]" \
	"rc=0 err=["$'\n'"rx 136, dropped 0, error frames 0, bus-off 0"$'\n'"]"

# The paced frames' receive times against a 10 ms grid. Its origin (the start
# instant, unknown here) is taken as the earliest of t[k] - 10k, since no frame
# goes out before its grid point. A loaded CI machine stalls the guest now and
# then for 100 ms and more, which makes the frames due meanwhile late; on an
# absolute grid the ones after catch up, while a sender that sleeps an interval
# after each frame falls behind by its overshoot with every frame and never
# catches up. So medians are judged, not single frames: most frames lie on
# their grid points, the last quarter as late as the first at most (no drift
# over the 100 frames), and the run lasts 100 steps.
awk -v run_ms="$grid_run_ms" '
	function median(from, to,   m, i, j, v, s) {
		m = 0
		for (i = from; i < to; i++) s[m++] = late[i]
		for (i = 1; i < m; i++) { v = s[i]; for (j = i - 1; j >= 0 && s[j] > v; j--) s[j + 1] = s[j]; s[j + 1] = v }
		return s[int(m / 2)]
	}
	/ 30[12]#/ { t[n++] = substr($0, 2, 14) * 1000 }
	END {
		origin = 1e18
		for (k = 0; k < n; k++) if (t[k] - 10 * k < origin) origin = t[k] - 10 * k
		for (k = 0; k < n; k++) late[k] = t[k] - 10 * k - origin
		bad = ""
		if (n != 100) bad = bad " " n " frames"
		else {
			all = median(0, n); first = median(0, 25); last = median(75, 100)
			if (all > 10) bad = bad sprintf(" frames %.1f ms late in the median", all)
			if (last - first > 10)
				bad = bad sprintf(" drift: the last quarter %.1f ms late in the median, the first %.1f ms", last, first)
		}
		if (run_ms < 1000) bad = bad sprintf(" run took %d ms < 1000", run_ms)
		print bad == "" ? "on grid" : bad
	}' "$W/dump1.out" > "$W/grid"
slurp grid "$W/grid"
expect_eq "cansend -i 10 paces on the absolute grid" "$grid" "on grid"$'\n'

# --- error frames and bus states from the peer; SIGTERM
"$CANDUMP" vcan0 > "$W/dump2.out" 2> "$W/dump2.err" &
dump2=$!
wait_receivers vcan0 1
"$PY" "$PEER" vcan0 "$W/peer2.ready" 0 \
	classic:20000004:0:0004000000000000 classic:20000004:0:0011000000000000 \
	classic:20000040:0:0000000000000000 classic:20000100:0:0000000000000000 classic:00000042:0:42
wait_for_text "$W/dump2.out" "vcan0  042#42"
kill -TERM "$dump2"
wait "$dump2"
rc=$?
expect_eq "candump prints error frames, bus states and overflows" "$(untimed "$W/dump2.out")"$'\n' "\
vcan0  ** bus state: error-warning
vcan0  ** error frame, class 0x4
vcan0  ** bus state: error-passive
vcan0  ** RX overflow: 1 frame(s) lost
vcan0  ** error frame, class 0x4
vcan0  ** bus state: bus-off
vcan0  ** error frame, class 0x40
vcan0  ** bus state: error-active
vcan0  ** error frame, class 0x100
vcan0  042#42
"
slurp err "$W/dump2.err"
expect_eq "SIGTERM: statistics line, exit 0" "rc=$rc err=[$err]" \
	"rc=0 err=["$'\n'"rx 1, dropped 1, error frames 4, bus-off 1"$'\n'"]"

# --- refusals: one line with the guidance, exit 1
vcan_missing='virtual CAN interface '\''vcan9'\'' does not exist. Create it in a terminal: `sudo modprobe vcan && sudo ip link add dev vcan9 type vcan && sudo ip link set vcan9 mtu 72 up`'
expect_refusal "cansend: missing vcan" "$vcan_missing" "$CANSEND" vcan9 123#11
expect_refusal "candump: missing vcan" "$vcan_missing" "$CANDUMP" vcan9
expect_refusal "candump: missing adapter" \
	"CAN interface 'can7' not found: is the adapter connected? \`ip -br link\` lists the interfaces" "$CANDUMP" can7
expect_refusal "cansend: link down" 'vcan2 is down. Switch it on in a terminal: `sudo ip link set vcan2 up`' \
	"$CANSEND" vcan2 123#11
expect_refusal "candump: no CAN FD" \
	'vcan1 is not CAN FD capable. Change it in a terminal: `sudo ip link set vcan1 down && sudo ip link set vcan1 mtu 72 up`' \
	"$CANDUMP" --fd vcan1
expect_refusal "cansend: data bitrate without --fd" "data bitrate requires CAN FD" "$CANSEND" vcan0 -d 2000000 123#11
expect_refusal "candump: data bitrate without --fd" "data bitrate requires CAN FD" "$CANDUMP" vcan0 -d 2000000
expect_refusal "cansend: CAN controller down, no bitrate" \
	'slcan0 is down and no bitrate is configured: set the bitrate in the settings, or switch it on in a terminal: `sudo ip link set slcan0 up type can bitrate 500000`' \
	"$CANSEND" slcan0 123#11
expect_refusal "cansend: no permission to set the bitrate" \
	"configure slcan0: netlink request: Operation not permitted. Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in a terminal, then start the program again: \`sudo setcap cap_net_admin+ep $(readlink -f "$CANSEND")\`" \
	run_unprivileged "$CANSEND" slcan0 -b 250000 123#11
expect_refusal "candump: empty interface" \
	"interface required (see --help)" "$CANDUMP" ""

# --- a CAN controller: the bitrate is set, then a state change reaches the dump
"$CANDUMP" slcan0 -b 500000 > "$W/dump3.out" 2> "$W/dump3.err" &
dump3=$!
wait_receivers slcan0 1
slcan_inject slcan0 'sw100090\r'
wait_for_text "$W/dump3.out" "error frame, class 0x204"
kill -INT "$dump3"
wait "$dump3"
rc=$?
slurp err "$W/dump3.err"
expect_eq "candump on slcan0 with -b 500000 prints its state change" \
	"rc=$rc"$'\n'"$(untimed "$W/dump3.out")"$'\n'"${err##*$'\n'rx}" \
	"rc=0"$'\n'"slcan0  ** bus state: error-warning"$'\n'"slcan0  ** error frame, class 0x204"$'\n'" 0, dropped 0, error frames 1, bus-off 0"$'\n'

# --- a signal before open has finished ends the dump by the signal's default
# action, without statistics. Its standard error is a full pipe, so open blocks
# in the library's log line on setting the bitrate; the signal comes there.
"$PY" "$STALL" stderr "main:pipe_write INT" "$CANDUMP" slcan0 -b 250000 > "$W/stall1.out" 2>&1
slurp out "$W/stall1.out"
stats=none
[[ $out == *$'\n'"rx "* ]] && stats=printed
expect_eq "candump: a signal during open ends it at once, no statistics" "${out%%$'\n'*} statistics=$stats" \
	"ended: signal 2 statistics=none"

# --- a second signal while the dump shuts down changes nothing. Its standard
# output is a full pipe, so the receive thread blocks printing a frame and close
# waits for it; SIGTERM and SIGINT come during that wait.
"$PY" "$STALL" stdout "any:pipe_write INT main:futex TERM INT" "$CANDUMP" vcan0 > "$W/stall2.out" 2> "$W/stall2.err" &
stall=$!
wait_receivers vcan0 1
"$CANSEND" vcan0 150#01
wait "$stall"
slurp out "$W/stall2.out"
slurp err "$W/stall2.err"
expect_eq "candump: signals during shutdown: one statistics line, exit 0" "$out[$err]" \
	"ended: exit 0"$'\n'"(      0.000000) vcan0  150#01"$'\n'"["$'\n'"rx 1, dropped 0, error frames 0, bus-off 0"$'\n'"]"

# --- a listing that fails: its error line, exit 1 (a mount namespace of its own
# without /sys/class/net)
run listfail unshare -m bash -c 'mount -t tmpfs none /sys && exec "$0" -l' "$CANDUMP"
expect_eq "candump -l: a failed listing gives its error line, exit 1" "rc=$RC out=[$OUT] err=[$ERR]" \
	"rc=1 out=[] err=[error: cannot list /sys/class/net: No such file or directory"$'\n'"]"

# --- ruvo-cansend: a send that fails in a later pass ends the run there: the
# frames before it went out, then its error line, exit 1
vcan_add vcan3 || exit 1  # only now: the listing above knows four links
"$PY" "$PEER" vcan3 "$W/peer3.ready" 1 > "$W/peer3.out" 2>&1 &
peer3=$!
wait_receivers vcan3 1
("$CANSEND" vcan3 -n 3 -i 2000 130#01 > "$W/later.out" 2> "$W/later.err"; echo $? > "$W/later.rc") &
sender=$!
wait "$peer3"  # the first pass is on the wire; the second is due 2 s after the start
ip link set vcan3 down
wait "$sender"
slurp rc "$W/later.rc"
slurp out "$W/later.out"
slurp got "$W/peer3.out"
expect_eq "cansend: a send failing in the second of three passes: its error line, exit 1" \
	"rc=${rc%$'\n'} out=[$out] err=[$(without_log "$W/later.err")] sent=[$got]" \
	"rc=1 out=[] err=[error: send on vcan3: Network is down] sent=[classic can_id=00000130 len=1 flags=00 data=01"$'\n'"]"

slcan_del slcan0
echo "$failures failure(s), ${EPOCHREALTIME%.*}-${start%.*} s"
[ "$failures" = 0 ]
