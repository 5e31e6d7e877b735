#!/usr/bin/python3
"""Runs a program with one of its streams on a pipe that is already full, so
that its first write there blocks, and signals it at known points.

  stalled_pipe.py STREAM STEPS PROGRAM [ARGS...]

STREAM is stdout or stderr; the other streams are this script's own. STEPS is
one word of space-separated steps, done in order:
  any:NAME   wait until a thread of the program sleeps in a kernel function
             whose name begins with NAME (/proc/PID/task/*/wchan)
  main:NAME  the same for the main thread alone
  INT, TERM  send that signal to the program
Then the pipe is drained until the program ends. Prints "ended: exit N" or
"ended: signal N" on a line, then what the program wrote to STREAM (a write
that a fatal signal interrupts may still complete while the pipe drains).
A step that does not happen within 60 s (a start under a sanitizer in the
emulated guest alone takes seconds) ends the run with "timeout: STEP".
"""
import os
import signal
import subprocess
import sys
import time


def fill(fd):
    """Writes into the pipe until it holds no more; returns the byte count."""
    os.set_blocking(fd, False)
    total = 0
    for size in (4096, 1):
        try:
            while True:
                total += os.write(fd, b"\0" * size)
        except BlockingIOError:
            pass
    os.set_blocking(fd, True)  # the program shares this file description
    return total


def functions(task):
    """The kernel functions a task sleeps in: its wchan, and its kernel stack
    where the kernel shows one (the user-mode guest's wchan names no caller)."""
    names = []
    for entry in ("wchan", "stack"):
        try:
            with open(f"{task}/{entry}") as f:
                text = f.read()
        except OSError:
            continue
        names += [line.split("] ", 1)[-1] for line in text.splitlines()] if entry == "stack" else [text]
    return names


def sleeping(task):
    try:
        with open(f"{task}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except OSError:
        return False


def sleeping_in(pid, name, main_only):
    tasks = [str(pid)] if main_only else os.listdir(f"/proc/{pid}/task")
    return any(sleeping(task) and any(f.startswith(name) for f in functions(task))
               for task in (f"/proc/{pid}/task/{tid}" for tid in tasks))


def main():
    stream, steps, command = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
    read_end, write_end = os.pipe()
    filler = fill(write_end)
    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, **{stream: write_end})
    os.close(write_end)
    for step in steps:
        if step in ("INT", "TERM"):
            program.send_signal(getattr(signal, "SIG" + step))
            continue
        where, name = step.split(":", 1)
        deadline = time.monotonic() + 60
        while not sleeping_in(program.pid, name, where == "main"):
            if time.monotonic() > deadline or program.poll() is not None:
                print(f"timeout: {step}")
                program.kill()
                program.wait()
                return 1
            time.sleep(0.005)
    data = b""
    while chunk := os.read(read_end, 65536):
        data += chunk
    code = program.wait()
    print(f"ended: signal {-code}" if code < 0 else f"ended: exit {code}")
    sys.stdout.write(data[filler:].decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
