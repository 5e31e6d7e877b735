#!/usr/bin/python3
"""An independent CAN peer for the programs' kernel tests, on Python's own socket
module and the kernel's frame layout (struct can_frame / struct canfd_frame).

  can_peer.py IFACE READY_FILE COUNT [SEND...]

Binds a raw socket with CAN FD frames enabled, creates READY_FILE, then prints
the next COUNT frames received (60 s time-out each: a sender started under a
sanitizer in the emulated guest takes seconds) as raw fields, one per line:
"classic|fd can_id=%08X len=%d flags=%02X data=<hex>" (can_id with the kernel's
EFF/RTR/ERR bits, flags of canfd_frame without FDF). Then sends each SEND, given as
"classic|fd:CANID_HEX:FLAGS_HEX:DATA_HEX[:LEN]" and packed here byte by byte.
"""
import os
import socket
import struct
import sys

CAN_RAW_FD_FRAMES = 5
CANFD_FDF = 0x04


def main():
    iface, ready, count, sends = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    s.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1)
    s.bind((iface,))
    s.settimeout(60.0)
    open(ready, "w").close()
    for _ in range(count):
        try:
            raw = s.recv(72)
        except socket.timeout:
            print("timeout")
            break
        can_id, length, flags = struct.unpack_from("<IBB", raw)
        kind = "fd" if len(raw) == 72 else "classic"
        if kind == "classic":
            flags = 0  # __pad
        data = raw[8:8 + length] if not (can_id & socket.CAN_RTR_FLAG) else b""
        print(f"{kind} can_id={can_id:08X} len={length} flags={flags & ~CANFD_FDF:02X} data={data.hex().upper()}")
    sys.stdout.flush()
    for entry in sends:
        fields = entry.split(":")
        kind, can_id, flags, data = fields[0], int(fields[1], 16), int(fields[2], 16), bytes.fromhex(fields[3])
        length = int(fields[4]) if len(fields) > 4 else len(data)
        if kind == "fd":
            frame = struct.pack("<IBBBB64s", can_id, length, flags, 0, 0, data)
        else:
            frame = struct.pack("<IBBBB8s", can_id, length, 0, 0, 0, data)
        s.send(frame)


if __name__ == "__main__":
    main()
