#!/bin/bash
# programs_controller_kernel.sh CANSEND CANDUMP PEER - both programs on two
# emulated SJA1000 CAN controllers (driver kvaser_pci, QEMU guest) on one
# virtual bus: the listing's driver form, the bit timing and modes that open
# writes (read back with `ip -d -j link show`), opens that must leave a link
# alone (no link event in `ip monitor link`, the same `ip -d -j link` before
# and after), the kernel's and the permission refusals, and frames from one
# controller to the other, checked by an independent peer (PEER) (remote
# frames with a length on the sending controller: see the last check).
# One guest boot for all of it.
set -u
CANSEND=$1 CANDUMP=$2 PEER=$3
PY=${RUVO_PYTHON:-/usr/bin/python3}
# shellcheck source=/dev/null
. "${RUVO_KERNEL_FIXTURES:?the kernel test fixtures}"
W=${RUVO_GUEST_RUN:?}/controller
mkdir -p "$W"
# shellcheck source=tests/tools/guest_checks.sh
. "$(dirname "$0")/guest_checks.sh"

start=$EPOCHREALTIME

# The library's info lines of the last run ("can0: setting bitrate ..."), and the rest of stderr.
info_lines() {
	local line out=
	while IFS= read -r line; do is_log_line "$line" && out+="${line#*\] \[ruvo\] \[*\] }"$'\n'; done <<< "${ERR%$'\n'}"
	printf '%s' "$out"
}
other_err() {
	local line out=
	while IFS= read -r line; do [ -n "$line" ] && ! is_log_line "$line" && out+="$line"$'\n'; done <<< "${ERR%$'\n'}"
	printf '%s' "$out"
}

# What the kernel reports of a link: up, bitrate, sample point, modes, state.
link_state() { # NAME
	ip -d -j link show "$1" | "$PY" -c '
import json, sys
link = json.load(sys.stdin)[0]
data = link.get("linkinfo", {}).get("info_data", {})
timing = data.get("bittiming", {})
print("up=%d bitrate=%s sample_point=%s ctrlmode=%s" % ("UP" in link["flags"], timing.get("bitrate", "-"),
      timing.get("sample_point", "-"), ",".join(data.get("ctrlmode", [])) or "-"))'
}

# Link events while a command runs: `ip monitor link` records them, and the
# link's full `ip -d -j link show` must be the same before and after.
# The route-netlink socket of process PID in /proc/net/netlink: "GROUPS RMEM", or "none".
netlink_of() { # PID
	local data sk eth pid groups rmem _
	slurp data /proc/net/netlink
	while read -r sk eth pid groups rmem _; do
		[ "$eth" = 0 ] && [ "$pid" = "$1" ] && { echo "$groups $rmem"; return; }
	done <<< "$data"
	echo none
}
watch_link() { # LINK CMD...: runs CMD (its results in RC, OUT, ERR); EVENTS, SAME
	local link=$1 before after i
	shift
	ip monitor link > "$W/monitor" 2>&1 &
	local mon=$!
	# subscribed once its socket has joined a group (not a fixed sleep: CI may be slow)
	for ((i = 0; i < 250; i++)); do [[ $(netlink_of "$mon") == 0000000[1-9]* ]] && break; ruvo_sleep 0.02; done
	before=$(ip -d -j link show "$link")
	run watched "$@"
	after=$(ip -d -j link show "$link")
	# every event queued for it has been read (ip flushes each one it prints)
	for ((i = 0; i < 250; i++)); do [[ $(netlink_of "$mon") == *" 0" ]] && break; ruvo_sleep 0.02; done
	ruvo_sleep 0.1
	kill "$mon"
	wait "$mon" 2> /dev/null
	slurp EVENTS "$W/monitor"
	if [ "$before" == "$after" ]; then SAME=yes; else SAME="no: $before -> $after"; fi
}
untouched() { # CHECKNAME LINK CMD...
	local check=$1
	shift
	watch_link "$@"
	expect_eq "$check: no link event, same link" "events=[$EVENTS] same=$SAME" "events=[] same=yes"
}

mapfile -t links < <(kvaser_links)
expect_eq "two emulated controllers" "${#links[@]}" 2
[ "${#links[@]}" = 2 ] || exit 1
A=${links[0]} B=${links[1]}

# --- the listing: kind and driver
run list "$CANDUMP" -l
expect_eq "candump -l lists both controllers with their driver" "rc=$RC err=[$ERR]"$'\n'"$OUT" \
	"rc=0 err=[]"$'\n'"$(printf '%-10s can (kvaser_pci)\n' "$A" "$B")"$'\n'

# --- a down controller without a bitrate: M3
run m3 "$CANSEND" "$A" 123#11
expect_eq "down controller, no bitrate" "rc=$RC err=[$ERR]" \
	"rc=1 err=[error: $A is down and no bitrate is configured: set the bitrate in the settings, or switch it on in a terminal: \`sudo ip link set $A up type can bitrate 500000\`"$'\n'"]"

# --- bitrate and sample point are written, and read back by the kernel
run set1 "$CANSEND" "$A" -b 500000 --sample-point 0.875 123#11
expect_eq "-b 500000 --sample-point 0.875: info line, link configured" \
	"rc=$RC info=[$(info_lines)] other=[$(other_err)] $(link_state "$A")" \
	"rc=0 info=[$A: setting bitrate 500000 bit/s] other=[] up=1 bitrate=500000 sample_point=0.875 ctrlmode=-"

# --- the same again: nothing logged, the link not touched
untouched "same timing again" "$A" "$CANSEND" "$A" -b 500000 --sample-point 0.875 123#11
expect_eq "same timing again: no info line" "rc=$RC err=[$ERR]" "rc=0 err=[]"
untouched "driver's sample point on a link at 500000" "$A" "$CANSEND" "$A" -b 500000 123#11
expect_eq "driver's sample point: no info line" "rc=$RC err=[$ERR]" "rc=0 err=[]"

# --- another sample point reconfigures
watch_link "$A" "$CANSEND" "$A" -b 500000 --sample-point 0.75 123#11
expect_eq "another sample point reconfigures" "rc=$RC info=[$(info_lines)] $(link_state "$A")" \
	"rc=0 info=[$A: setting bitrate 500000 bit/s] up=1 bitrate=500000 sample_point=0.750 ctrlmode=-"
# the watch sees a change when there is one
expect_true "a reconfiguration shows as link events and a changed link" "events=[$EVENTS] same=$SAME" \
	"$([[ $EVENTS == *"$A"* && $SAME == no* ]] && echo 1 || echo 0)"

# --- listen-only while the dump runs, cleared by a later open without it
"$CANDUMP" "$A" -b 500000 --sample-point 0.75 --listen-only > "$W/lo.out" 2> "$W/lo.err" &
dump=$!
wait_receivers "$A" 1
lo_state=$(link_state "$A")
lo_text=$(ip -d link show "$A")
kill -INT "$dump"
wait "$dump"
rc=$?
slurp ERR "$W/lo.err"
expect_eq "candump --listen-only: info line, LISTEN-ONLY while it runs" \
	"rc=$rc info=[$(info_lines)] $lo_state listed=$([[ $lo_text == *LISTEN-ONLY* ]] && echo yes || echo no)" \
	"rc=0 info=[$A: setting bitrate 500000 bit/s] up=1 bitrate=500000 sample_point=0.750 ctrlmode=LISTEN-ONLY listed=yes"
run lo_off "$CANSEND" "$A" -b 500000 --sample-point 0.75 123#11
expect_eq "an open without --listen-only clears it" "rc=$RC info=[$(info_lines)] $(link_state "$A")" \
	"rc=0 info=[$A: setting bitrate 500000 bit/s] up=1 bitrate=500000 sample_point=0.750 ctrlmode=-"

# --- a bitrate the 8 MHz controller cannot reach: the kernel refuses the configure
run unreachable "$CANSEND" "$A" -b 5000000 123#11
kernel_text=$(other_err)
expect_true "-b 5000000: the kernel's refusal with the configure prefix" "rc=$RC err=[$ERR]" \
	"RC == 1 && $([[ $kernel_text =~ ^error:\ configure\ $A:\ netlink\ request:\ [^.$'\n']+$ ]] && echo 1 || echo 0)"
echo "     (kernel $(uname -r) answered: ${kernel_text%$'\n'})"

# back to a working link at 500000 on both (B for the frames below)
run restore "$CANSEND" "$A" -b 500000 --sample-point 0.75 123#11
run restoreB "$CANSEND" "$B" -b 500000 --sample-point 0.75 123#11
expect_eq "both controllers up at 500000" "$(link_state "$A") / $(link_state "$B")" \
	"up=1 bitrate=500000 sample_point=0.750 ctrlmode=- / up=1 bitrate=500000 sample_point=0.750 ctrlmode=-"

# --- without CAP_NET_ADMIN: the permission hint names the program's real path (also
# when it is started through a symbolic link, the usual case for installed programs);
# the link stays up
ln -sf "$CANSEND" "$W/cansend-link"
run noperm run_unprivileged "$W/cansend-link" "$A" -b 250000 123#11
expect_eq "no permission: hint with the real path, link still up" "rc=$RC other=[$(other_err)] $(link_state "$A")" \
	"rc=1 other=[error: set $A down: netlink request: Operation not permitted. Setting the bitrate needs the right CAP_NET_ADMIN; grant it once in a terminal, then start the program again: \`sudo setcap cap_net_admin+ep $(readlink -f "$CANSEND")\`] up=1 bitrate=500000 sample_point=0.750 ctrlmode=-"

# --- CAN FD on the classic controller
untouched "--fd without a bitrate" "$A" "$CANSEND" --fd "$A" 123#11
expect_eq "--fd without a bitrate: not in CAN FD mode" "rc=$RC err=[$ERR]" "rc=1 err=[error: $A is not in CAN FD mode"$'\n'"]"
untouched "--fd -b 250000 without -d" "$A" "$CANSEND" --fd -b 250000 "$A" 123#11
expect_eq "--fd -b 250000 without -d: one line naming the data bitrate, nothing logged" "rc=$RC err=[$ERR]" \
	"rc=1 err=[error: $A: CAN FD mode needs a data bitrate too: give it with -d (e.g. -d 2000000); $A was left as it is"$'\n'"]"

# --- integer options are decimal: a leading zero is no octal, 0x is refused
untouched "-b 0x7A120" "$A" "$CANSEND" "$A" -b 0x7A120 123#11
expect_eq "-b 0x7A120: conversion error" "rc=$RC err=[${ERR%%$'\n'*}]" "rc=104 err=[Could not convert: --bitrate = 0x7A120]"
untouched "--sample-point half" "$A" "$CANSEND" "$A" -b 250000 --sample-point half 123#11
expect_eq "--sample-point half: conversion error" "rc=$RC err=[${ERR%%$'\n'*}]" \
	"rc=104 err=[Could not convert: --sample-point = half]"
run octal "$CANSEND" "$A" -b 0125000 123#11
expect_eq "-b 0125000 is 125000 bit/s" "rc=$RC info=[$(info_lines)] $(link_state "$A")" \
	"rc=0 info=[$A: setting bitrate 125000 bit/s] up=1 bitrate=125000 sample_point=0.875 ctrlmode=-"
run restore2 "$CANSEND" "$A" -b 500000 --sample-point 0.75 123#11

# --- a name too long for an interface: refused before anything is opened
run toolong "$CANSEND" vcan0123456789ab 123#11
expect_eq "a 16-byte name is refused" "rc=$RC err=[$ERR]" \
	"rc=1 err=[error: interface name 'vcan0123456789ab' is too long: interface names have at most 15 bytes"$'\n'"]"

# --- frames from A reach the dump and the peer on B, byte for byte
"$CANDUMP" "$B" > "$W/dump.out" 2> "$W/dump.err" &
dump=$!
wait_receivers "$B" 1
sent=(123#1122 12345678#DEADBEEF 321#R 1ABCDEF0#R 123# 7FF#0011223344556677)
"$PY" "$PEER" "$B" "$W/peer.ready" $((${#sent[@]} + 10)) > "$W/peer.out" 2>&1 &
peer=$!
wait_receivers "$B" 2
run send "$CANSEND" "$A" "${sent[@]}"
expect_eq "cansend on $A" "rc=$RC out=[$OUT] err=[$ERR]" "rc=0 out=[] err=[]"
run passes "$CANSEND" "$A" -n 010 111#01
expect_eq "cansend -n 010 on $A" "rc=$RC err=[$ERR]" "rc=0 err=[]"
wait "$peer"
slurp got "$W/peer.out"
want="\
classic can_id=00000123 len=2 flags=00 data=1122
classic can_id=92345678 len=4 flags=00 data=DEADBEEF
classic can_id=40000321 len=0 flags=00 data=
classic can_id=DABCDEF0 len=0 flags=00 data=
classic can_id=00000123 len=0 flags=00 data=
classic can_id=000007FF len=8 flags=00 data=0011223344556677
"
for i in 1 2 3 4 5 6 7 8 9 10; do want+="classic can_id=00000111 len=1 flags=00 data=01"$'\n'; done
expect_eq "the peer on $B receives every frame byte for byte (-n 010: ten passes)" "$got" "$want"
passes=()
for i in 1 2 3 4 5 6 7 8 9 10; do passes+=("$B  111#01"); done
wait_for_text "$W/dump.out" "$B  7FF#0011223344556677" "${passes[@]}"
kill -INT "$dump"
wait "$dump"
rc=$?
got=$(untimed "$W/dump.out")$'\n'
want=
for f in "${sent[@]}"; do want+="$B  $f"$'\n'; done
for i in 1 2 3 4 5 6 7 8 9 10; do want+="$B  111#01"$'\n'; done
expect_eq "candump on $B prints every frame" "$got" "$want"
slurp err "$W/dump.err"
expect_eq "SIGINT: the statistics line counts them" "rc=$rc err=[$err]" \
	"rc=0 err=["$'\n'"rx 16, dropped 0, error frames 0, bus-off 0"$'\n'"]"

# --- remote frames with a length, last: the receiving emulated SJA1000 (QEMU 7.2)
# puts their length in data bytes into its receive buffer but releases the
# message without them, so the other controller then reports a phantom frame
# 000# and loses later ones (an independent socket sees the same). They are
# checked on the sending controller, where the driver echoes each frame sent.
"$CANDUMP" "$A" > "$W/echo.out" 2> "$W/echo.err" &
dump=$!
wait_receivers "$A" 1
"$PY" "$PEER" "$A" "$W/echo.ready" 3 > "$W/echo.peer" 2>&1 &
peer=$!
wait_receivers "$A" 2
run remote "$CANSEND" "$A" 1ABCDEF0#R3 7FF#R8 321#R1
wait "$peer"
slurp got "$W/echo.peer"
expect_eq "remote frames with a length, as the peer on $A sees them sent" "rc=$RC err=[$ERR]"$'\n'"$got" "rc=0 err=[]
classic can_id=DABCDEF0 len=3 flags=00 data=
classic can_id=400007FF len=8 flags=00 data=
classic can_id=40000321 len=1 flags=00 data=
"
wait_for_text "$W/echo.out" "$A  321#R1"
kill -INT "$dump"
wait "$dump"
rc=$?
got=$(untimed "$W/echo.out")$'\n'
slurp err "$W/echo.err"
expect_eq "candump on $A prints them with their length" "rc=$rc"$'\n'"$got$err" "rc=0
$A  1ABCDEF0#R3
$A  7FF#R8
$A  321#R1

rx 3, dropped 0, error frames 0, bus-off 0
"

echo "$failures failure(s), ${EPOCHREALTIME%.*}-${start%.*} s"
[ "$failures" = 0 ]
