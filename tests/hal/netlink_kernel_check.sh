#!/bin/bash
# Inside the guest, as root: the links the check expects, then the check, which runs
# its part without CAP_NET_ADMIN itself. $1: the netlink_kernel_check binary.
set -u
check=$1
ip -batch - <<'LINKS' || exit 1
link add dev vcan0 type vcan
link set dev vcan0 mtu 16
link set dev vcan0 up
link add dev vcan2 type vcan
link set dev vcan2 mtu 72
link add dev vcan10 type vcan
LINKS
exec "$check" privileged
