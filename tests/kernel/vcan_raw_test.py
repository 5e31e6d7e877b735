#!/usr/bin/python3
"""Raw CAN sockets on a vcan link in the test guest: the ground the library's
channel code stands on. Frames written by one socket arrive on the others
unchanged and with a software receive timestamp; CAN FD frames reach only
sockets that asked for them; error frames only sockets with an error filter.

Usage: vcan_raw_test.py [IFNAME]   (default vcan0: up, MTU 72)
"""
import os
import select
import socket
import struct
import sys
import time

IFNAME = sys.argv[1] if len(sys.argv) > 1 else "vcan0"

# not in Python's socket module
SO_TIMESTAMPING = 37
SCM_TIMESTAMPING = SO_TIMESTAMPING
SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3
SOF_TIMESTAMPING_SOFTWARE = 1 << 4
CAN_RAW_ERR_FILTER = 2  # linux/can/raw.h

CAN_EFF_FLAG = socket.CAN_EFF_FLAG
CAN_ERR_FLAG = socket.CAN_ERR_FLAG
CAN_ERR_MASK = 0x1FFFFFFF
CAN_ERR_CRTL = 0x00000004
CAN_ERR_CRTL_RX_WARNING = 0x04
CANFD_BRS = 0x01
CANFD_ESI = 0x02
CAN_MTU, CANFD_MTU = 16, 72
FRAME = struct.Struct("=IBBBB64s")  # struct canfd_frame; struct can_frame is its first 16 bytes

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def pack(can_id, data, fd=False, flags=0):
    raw = FRAME.pack(can_id, len(data), flags, 0, 0, data.ljust(64, b"\0"))
    return raw if fd else raw[:CAN_MTU]


def unpack(raw):
    can_id, length, flags, _, _, data = FRAME.unpack(raw.ljust(CANFD_MTU, b"\0"))
    return can_id, data[:length], flags, len(raw)


def open_raw(fd_frames=False, err_mask=0, timestamps=False):
    s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    if fd_frames:
        s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    if err_mask:
        s.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_ERR_FILTER, struct.pack("=I", err_mask))
    if timestamps:
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING,
                     SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE)
    s.bind((IFNAME,))
    return s


def receive(s, timeout=2.0):
    """(frame, software timestamp in ns or None), or None when nothing came."""
    r, _, _ = select.select([s], [], [], timeout)
    if not r:
        return None
    raw, anc, _, _ = s.recvmsg(CANFD_MTU, socket.CMSG_SPACE(48))
    ts = None
    for level, ctype, cdata in anc:
        if level == socket.SOL_SOCKET and ctype == SCM_TIMESTAMPING and len(cdata) >= 16:
            sec, nsec = struct.unpack_from("=qq", cdata)  # ts[0]: software
            ts = sec * 1_000_000_000 + nsec
    return unpack(raw), ts


def drain(s):
    """Frames already queued on s, without waiting."""
    got = []
    while True:
        try:
            got.append(unpack(s.recv(CANFD_MTU, socket.MSG_DONTWAIT)))
        except BlockingIOError:
            return got


tx = open_raw(fd_frames=True)
rx_fd = open_raw(fd_frames=True, timestamps=True)
rx_classic = open_raw()
rx_err = open_raw(fd_frames=True, err_mask=CAN_ERR_MASK)

# (what, can_id, data, is_fd, fd flags)
CASES = [
    ("classic, standard id", 0x123, bytes([0xDE, 0xAD, 0xBE, 0xEF]), False, 0),
    ("classic, extended id, 8 bytes", CAN_EFF_FLAG | 0x12345678, bytes(range(8)), False, 0),
    ("classic, no data, highest standard id", 0x7FF, b"", False, 0),
    ("FD, 64 bytes, bit-rate switch", 0x321, bytes((0xA0 + i) & 0xFF for i in range(64)), True, CANFD_BRS),
    ("FD, extended id, 12 bytes, ESI", CAN_EFF_FLAG | 0x1ABCDEF0, bytes(range(12, 24)), True, CANFD_ESI),
]

t_start = time.clock_gettime_ns(time.CLOCK_REALTIME)
last_ts = 0
for what, can_id, data, is_fd, flags in CASES:
    mtu = CANFD_MTU if is_fd else CAN_MTU
    check(tx.send(pack(can_id, data, is_fd, flags)) == mtu, f"{what}: write of {mtu} bytes")
    got = receive(rx_fd)
    check(got is not None, f"{what}: arrives on the FD socket")
    if got is None:
        continue
    (r_id, r_data, r_flags, r_mtu), ts = got
    check((r_id, r_data, r_mtu) == (can_id, data, mtu),
          f"{what}: arrives unchanged (got id {r_id:#x}, {len(r_data)} bytes, mtu {r_mtu})")
    if is_fd:
        # the kernel adds CANFD_FDF to FD frames it passes up
        check(r_flags & (CANFD_BRS | CANFD_ESI) == flags, f"{what}: flags {r_flags:#x}")
    t_now = time.clock_gettime_ns(time.CLOCK_REALTIME)
    check(ts is not None, f"{what}: software timestamp present")
    if ts is not None:
        check(t_start - 1_000_000 <= ts <= t_now and ts >= last_ts,
              f"{what}: timestamp {ts} within [{t_start}, {t_now}] and not before the previous one")
        last_ts = ts
    g = receive(rx_err)
    check(g is not None and g[0][0] == can_id, f"{what}: also arrives on the error-filter socket")

# A classic-only socket sees the classic frames in order and no FD frame.
classic_ids = [c[1] for c in CASES if not c[3]]
got_classic = [f[0] for f in drain(rx_classic)]
check(got_classic == classic_ids,
      f"classic socket gets exactly the classic frames: {[hex(i) for i in got_classic]}")
check(drain(tx) == [], "the sending socket does not get its own frames back")

# An error frame written on vcan reaches only sockets with an error filter.
# A data frame behind it marks the point by which it would have arrived.
err = pack(CAN_ERR_FLAG | CAN_ERR_CRTL, bytes([0, CAN_ERR_CRTL_RX_WARNING, 0, 0, 0, 0, 0, 0]))
check(tx.send(err) == CAN_MTU, "write of an error frame")
check(tx.send(pack(0x42, b"\x01")) == CAN_MTU, "write of the marker frame")
got = receive(rx_err)
check(got is not None and got[0][0] == CAN_ERR_FLAG | CAN_ERR_CRTL and got[0][1][1] == CAN_ERR_CRTL_RX_WARNING,
      f"error frame arrives on the error-filter socket: {got}")
got = receive(rx_fd)
check(got is not None and got[0][0] == 0x42,
      f"a socket without error filter skips the error frame, gets the marker: {got}")
got = receive(rx_classic)
check(got is not None and got[0][0] == 0x42, f"same on the classic socket: {got}")

# A filter mask of only the bus-off class keeps controller errors out.
rx_busoff = open_raw(err_mask=0x40)  # CAN_ERR_BUSOFF
tx.send(err)
tx.send(pack(0x43, b""))
got = receive(rx_busoff)
check(got is not None and got[0][0] == 0x43, f"error filter for bus-off only drops a controller error: {got}")

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print(f"vcan raw sockets on {IFNAME}: all checks passed ({len(CASES)} frame kinds, error frames)")
