#!/bin/bash
# The kernel fixtures, inside the guest: vcan links as asked for, an slcan
# link of kind "can" whose terminal side the test drives, and running
# without CAP_NET_ADMIN.
set -u
. "${RUVO_KERNEL_FIXTURES:?}" || exit 1
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
sysval() { IFS= read -r REPLY < "/sys/class/net/$1/$2" 2> /dev/null || REPLY=missing; }

# ---- vcan: MTU and state as asked -------------------------------------------------
vcan_add vcan0 vcan1:16 vcan2:72:down vcan3:16:down || fail "vcan_add"
for link in vcan0:72:up vcan1:16:up vcan2:72:down vcan3:16:down; do
	IFS=: read -r name mtu state <<< "$link"
	sysval "$name" mtu
	[ "$REPLY" = "$mtu" ] || fail "$name: mtu $REPLY, want $mtu"
	sysval "$name" flags
	up=0
	[ "$state" = up ] && up=1
	[ "$REPLY" != missing ] && (((REPLY & 1) == up)) || fail "$name: flags $REPLY, want $state"
done
for bad in vcanx:17 vcanx:72:sideways; do
	vcan_add "$bad" 2> /dev/null && fail "vcan_add $bad accepted"
done
[ -e /sys/class/net/vcanx ] && fail "vcan_add made a link from a bad description"

# ---- slcan: a link of kind "can" -----------------------------------------------------
slcan_add can0 || { echo "FAIL: slcan_add" >&2; exit 1; }
sysval can0 type
[ "$REPLY" = 280 ] || fail "can0: link type $REPLY, want 280 (ARPHRD_CAN)"
info=$(ip -d link show can0)
echo "$info"
case "$info" in *"can state STOPPED"*) ;; *) fail "can0 is not of kind can, or not stopped" ;; esac

# bit-timing: slcan's fixed rates are taken, others refused
ip -batch - <<- EOF || fail "a rate of slcan's list was refused"
	link set can0 type can bitrate 10000
	link set can0 type can bitrate 1000000
	link set can0 type can bitrate 500000
EOF
# (the errno is EINVAL on both kernels; 6.12 adds a text of its own, "Error:
# bitrate 0 bps not supported.", where 6.1 leaves ip to print "RTNETLINK
# answers: Invalid argument")
for rate in 123456 500001; do
	if why=$(ip link set can0 type can bitrate "$rate" 2>&1); then
		fail "bitrate $rate accepted"
	else
		echo "kernel ${RUVO_GUEST_KERNEL:-?} refuses bitrate $rate: $why"
	fi
done
case "$(ip -d link show can0)" in *"bitrate 500000"*) ;; *) fail "bitrate not 500000 after the refused changes" ;; esac

# without CAP_NET_ADMIN: link changes fail, reading works
run_unprivileged ip link set can0 type can bitrate 250000 2> /dev/null && fail "unprivileged bitrate change accepted"
run_unprivileged ip link show can0 > /dev/null || fail "unprivileged ip link show failed"

# bringing it up opens the adapter at 500 kbit/s ("S6")
ip link set can0 up || fail "can0 up"
slcan_wait can0 'O\r' || fail "no open command on the terminal"
[ "$(slcan_output can0)" = $'C\rS6\rO\r' ] || fail "terminal got '$(slcan_output can0 | tr '\r' '|')'"

# frames both ways and injected errors, through one raw socket
/usr/bin/python3 - "$(slcan_dir can0)" <<- 'EOF' || fail "slcan frames and errors (see above)"
	import os, select, socket, struct, sys, time
	d = sys.argv[1]
	s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
	s.setsockopt(socket.SOL_CAN_RAW, 2, struct.pack("=I", 0x1FFFFFFF))  # CAN_RAW_ERR_FILTER: all
	s.bind(("can0",))
	s.send(struct.pack("=IB3x8s", 0x123, 2, b"\xaa\xbb"))
	deadline = time.monotonic() + 3
	while b"t1232AABB\r" not in open(d + "/out", "rb").read():
	    if time.monotonic() > deadline:
	        sys.exit("frame 123#AABB not written to the terminal")
	    time.sleep(0.02)
	with open(d + "/in", "wb") as f:
	    f.write(b"t4563112233\rsw100090\re1a\r")
	got = []
	while len(got) < 3 and select.select([s], [], [], 3)[0]:
	    can_id, n, data = struct.unpack("=IB3x8s", s.recv(16))
	    got.append((can_id, data[:n]))
	ERR = 0x20000000
	ids = [i for i, _ in got]
	print("frames from the terminal side:", [(hex(i), d.hex()) for i, d in got])
	ok = (len(got) == 3 and got[0] == (0x456, b"\x11\x22\x33")
	      and ids[1] & ERR and ids[1] & 0x04          # CAN_ERR_CRTL: state change
	      and ids[2] & ERR and ids[2] & 0x20)         # CAN_ERR_ACK
	sys.exit(0 if ok else "want 456#112233, a controller error frame and an ACK error frame")
EOF
case "$(ip -d link show can0)" in *"state ERROR-WARNING"*) ;; *) fail "can0 not in error-warning after 'sw100090'" ;; esac

# removing it
slcan_del can0 || fail "slcan_del"
[ -e /sys/class/net/can0 ] && fail "can0 still there after slcan_del"

[ "$fails" = 0 ] || { echo "$fails fixture check(s) failed" >&2; exit 1; }
echo "fixtures: all checks passed"
