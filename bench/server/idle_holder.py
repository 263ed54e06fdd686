"""Keeps COUNT connections to 127.0.0.1:PORT open that never ask anything, opening a new one whenever the server
ends one (a shed at its cap, a header time-out), until SECONDS have passed or the file STOP exists. Keeps how
many it had to open again so far in the file STOP.count (five times a second) and prints it at the end. Used by
cap_churn_bench.sh."""
import os
import resource
import selectors
import socket
import sys
import time

port, count, seconds, stop = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))

sel = selectors.DefaultSelector()


def open_one():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    sel.register(s, selectors.EVENT_READ)


for _ in range(count):
    open_one()
reopened = 0
until = time.monotonic() + seconds
told = time.monotonic()
while time.monotonic() < until and not os.path.exists(stop):
    if time.monotonic() - told >= 0.2:
        with open(stop + ".count.tmp", "w") as f:
            f.write(str(reopened))
        os.replace(stop + ".count.tmp", stop + ".count")
        told = time.monotonic()
    for key, _ in sel.select(timeout=0.05):
        s = key.fileobj
        try:
            if s.recv(4096):
                continue  # a refusal's text: its end follows
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            pass
        sel.unregister(s)
        s.close()
        open_one()
        reopened += 1
print(reopened)
