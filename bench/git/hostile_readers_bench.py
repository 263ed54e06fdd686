#!/usr/bin/env python3
"""The loads of hostile_readers_bench.sh, each from loopback addresses of its own, bounded in count and time.

  stalled PORT PATH WANT SMALL_URL STALLED [ADDRESSES]
      STALLED connections (spread over ADDRESSES addresses from 127.0.0.2, 4 by default, at most 8) ask for the pack of WANT at PATH and read nothing; once each
      answer has begun, `git clone SMALL_URL` runs: prints its seconds, then how long the server kept the stalled
      connections (the seconds until each one's end could be read).
  flood PORT TOKEN REPO SOURCE TARGET LISTING CALLERS SECONDS
      CALLERS clients (spread over 127.0.0.2..5) call get_diff of REPO over MCP for SECONDS while anonymous GETs
      of LISTING (an info/refs URL path) are timed from 127.0.0.1: prints their seconds and the calls' outcomes.
"""
import json
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCES = ["127.0.0.%d" % i for i in range(2, 10)]


def pkt(s):
    return "%04x" % (len(s) + 4) + s


def connect_from(source, port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def stalled(port, path, want, small_url, count, addresses=4):
    body = pkt("want %s side-band-64k ofs-delta\n" % want) + "0000" + pkt("done\n")
    head = ("POST %s HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-git-upload-pack-request\r\n"
            "content-length: %d\r\n\r\n" % (path, len(body)))
    conns = []
    for i in range(count):
        s = connect_from(SOURCES[i % addresses], port, rcvbuf=16384)
        s.sendall((head + body).encode())
        conns.append(s)
    since = time.monotonic()
    for s in conns:
        if not select.select([s], [], [], 60)[0]:
            print("a stalled client got no answer", file=sys.stderr)
            sys.exit(1)
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.monotonic()
        rc = subprocess.run(["timeout", "90", "git", "clone", "-q", small_url, tmp + "/c"]).returncode
        took = time.monotonic() - t0
    print("clone beside %d stalled readers: %.3f s%s" % (count, took, "" if rc == 0 else " (failed, status %d)" % rc))
    # The server's verdict on each: poll for readability without taking data, then drain to see the end.
    time.sleep(max(0.0, 20 - (time.monotonic() - since)))
    ended = []
    for s in conns:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not select.select([s], [], [], 1)[0]:
                continue
            if not s.recv(1 << 20):
                ended.append(time.monotonic() - since)
                break
        s.close()
    if len(ended) == len(conns):
        print("stalled connections dropped: all %d, read to their end by %.1f s" % (len(ended), max(ended)))
    else:
        print("stalled connections dropped: %d of %d within 80 s" % (len(ended), len(conns)))


def http_exchange(source, port, wire):
    s = connect_from(source, port)
    s.sendall(wire)
    out = bytearray()
    s.settimeout(120)
    while True:
        b = s.recv(1 << 16)
        if not b:
            break
        out += b
    s.close()
    return bytes(out)


def flood(port, token, repo, source_ref, target_ref, listing, callers, seconds):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "get_diff", "arguments": {"repo": repo, "source_ref": source_ref,
                                                                      "target_ref": target_ref}}}).encode()
    wire = (b"POST /api/v1/mcp HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " +
            token.encode() + b"\r\ncontent-type: application/json\r\ncontent-length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)
    end = time.monotonic() + seconds
    counts = {"diff": 0, "busy": 0, "other": 0}
    lock = threading.Lock()

    def caller(source):
        while time.monotonic() < end:
            answer = http_exchange(source, port, wire)
            kind = "other"
            if answer.startswith(b"HTTP/1.1 200"):
                kind = "busy" if b"The server is busy" in answer else "diff"
            with lock:
                counts[kind] += 1
            if kind == "busy":
                time.sleep(0.2)

    threads = [threading.Thread(target=caller, args=(SOURCES[i % 4],)) for i in range(callers)]
    for t in threads:
        t.start()
    time.sleep(1)
    listings = []
    get = ("GET %s HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n" % listing).encode()
    while time.monotonic() < end - 0.3:
        t0 = time.monotonic()
        answer = http_exchange("127.0.0.1", port, get)
        listings.append(time.monotonic() - t0)
        if not answer.startswith(b"HTTP/1.1 200"):
            print("a listing was answered: %r" % answer[:40])
        time.sleep(0.2)
    for t in threads:
        t.join()
    print("info/refs during %d get_diff callers: median %.3f s, max %.3f s over %d" %
          (callers, statistics.median(listings), max(listings), len(listings)))
    print("calls: %d diffs, %d busy, %d other" % (counts["diff"], counts["busy"], counts["other"]))


if __name__ == "__main__":
    if sys.argv[1] == "stalled":
        stalled(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
                int(sys.argv[7]) if len(sys.argv) > 7 else 4)
    elif sys.argv[1] == "flood":
        flood(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7], int(sys.argv[8]),
              float(sys.argv[9]))
