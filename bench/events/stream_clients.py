#!/usr/bin/env python3
"""Holds STREAMS event streams open on a voskarn-server and measures them: idle server CPU, resident size,
and the delivery latency of one ping to every stream. Usage: stream_clients.py PORT TOKEN STREAMS IDLE ROUNDS PID"""
import asyncio
import json
import os
import statistics
import sys
import time

port, token = int(sys.argv[1]), sys.argv[2]
streams, idle, rounds, pid = int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


class Stream:
    def __init__(self):
        self.arrivals = []  # monotonic time of each event received
        self.ready = asyncio.Event()

    async def run(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write((f"GET /api/v1/tail-events?scope=self HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Authorization: Bearer {token}\r\nAccept: text/event-stream\r\n\r\n").encode())
        await writer.drain()
        while True:
            line = await reader.readline()
            if not line:
                return
            if line.startswith(b":ok") or line.startswith(b": ok"):
                self.ready.set()
            elif line.startswith(b"event:") or line.startswith(b"id:"):
                if not self.arrivals or time.monotonic() - self.arrivals[-1] > 0.5:
                    self.arrivals.append(time.monotonic())


async def ping():
    body = json.dumps({"body": "bench"}).encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write((f"POST /api/v1/users/bench/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
                 + body)
    await writer.drain()
    status = (await reader.readline()).decode().strip()
    writer.close()
    return status


def ms(xs, q):
    xs = sorted(xs)
    return 1000 * xs[min(len(xs) - 1, int(q * len(xs)))]


async def main():
    clients = [Stream() for _ in range(streams)]
    tasks = []
    t0 = time.monotonic()
    for i in range(0, streams, 100):
        for c in clients[i:i + 100]:
            tasks.append(asyncio.create_task(c.run()))
        await asyncio.gather(*(c.ready.wait() for c in clients[i:i + 100]))
    print(f"{streams} streams open in {time.monotonic() - t0:.2f} s; server RSS {rss_kib()} KiB")
    c0 = cpu_seconds()
    await asyncio.sleep(idle)
    print(f"idle {idle:.0f} s with {streams} streams: server CPU {100 * (cpu_seconds() - c0) / idle:.1f}% of a core")
    for r in range(rounds):
        sent = time.monotonic()
        status = await ping()
        if " 201 " not in status + " ":
            print(f"ping refused: {status}")
            return
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and sum(len(c.arrivals) > r for c in clients) < streams:
            await asyncio.sleep(0.01)
        got = [c.arrivals[r] - sent for c in clients if len(c.arrivals) > r]
        print(f"round {r + 1}: {len(got)}/{streams} delivered; p50 {ms(got, 0.5):.1f} ms, p99 {ms(got, 0.99):.1f} ms, "
              f"max {ms(got, 1.0):.1f} ms, spread {1000 * (max(got) - min(got)):.1f} ms; server RSS {rss_kib()} KiB")
        await asyncio.sleep(1)
    for t in tasks:
        t.cancel()


asyncio.run(main())
