#!/bin/bash
# demo-bus.sh BUILD_DIR - ruvo-candump prints what ruvo-cansend sends on vcan0.
# Needs a kernel with SocketCAN and root (to create vcan0); scripts/demo.sh
# runs it in the test guest when the machine's kernel has no CAN.
set -euo pipefail
bin=${1:?usage: demo-bus.sh BUILD_DIR}/tools
cansend=$bin/cansend/ruvo-cansend
candump=$bin/candump/ruvo-candump
show() { echo "\$ $*" | sed "s|$bin/[a-z]*/||g"; }

[ -e /sys/class/net/vcan0 ] || ip link add dev vcan0 mtu 72 up type vcan

show "$candump" -l
"$candump" -l

show "$candump" --fd vcan0 "&"
"$candump" --fd vcan0 &
dump=$!
# until it has bound its socket (it shows as a receiver on vcan0)
for _ in $(seq 100); do grep -q ' vcan0 ' /proc/net/can/rcvlist_all && break; sleep 0.05; done

frames=(123#1122 12345678#DEADBEEF 321#R 7FF##1AABBCCDDEEFF0011)
show "$cansend" vcan0 --fd -n 2 -i 100 "${frames[@]}"
"$cansend" vcan0 --fd -n 2 -i 100 "${frames[@]}"
sleep 0.3

show kill -INT '$!'
kill -INT "$dump"
wait "$dump"
