#!/usr/bin/env python3
"""Holds STREAMS event streams open on a voskarn-server and measures them: idle server CPU, resident size,
and the delivery latency of one ping fanned out to every stream.

Usage: stream_clients.py PORT TOKEN STREAMS IDLE ROUNDS PID [WORKERS]

The streams are spread over WORKERS processes (default: one per 1,000 streams, at least 2), each reading its
sockets through epoll and stamping every read the moment it returns, before any parsing, so the client's own
work adds as little as it can to what is measured. A delivery is timed from the event's `created_at` (the
start of the transaction that stored it, a little before it is published: the figures err on the slow side)
to that stamp, and also to the kernel's receive stamp of the same read (SO_TIMESTAMPNS: when the bytes reached
the client's socket, before the client process got round to reading them); both clocks are this machine's."""
import datetime
import multiprocessing as mp
import os
import re
import resource
import select
import socket
import struct
import sys
import time

port, token = int(sys.argv[1]), sys.argv[2]
streams, idle, rounds, pid = int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
workers = int(sys.argv[7]) if len(sys.argv) > 7 else max(2, (streams + 999) // 1000)
tick = os.sysconf("SC_CLK_TCK")
# Linux: the kernel's receive time of what a read returns, as ancillary data (struct timespec, wall clock).
SO_TIMESTAMPNS = 35
STAMP_SPACE = socket.CMSG_SPACE(16)
CREATED = re.compile(rb'"created_at":"([^"]+)"')


def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def rss_kib(field="VmRSS"):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def worker(index, count, ready, refused, delivered, stop, results):
    raise_fd_limit(count + 256)
    request = (f"GET /api/v1/tail-events?scope=self HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {token}\r\nAccept: text/event-stream\r\n\r\n").encode()
    poll = select.epoll()
    socks, raw = {}, {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        # Closed with a reset when the run ends: no TIME-WAIT left on 10,000 local ports, where the next run's
        # servers pick theirs.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.sendall(request)
        s.setblocking(False)
        poll.register(s.fileno(), select.EPOLLIN)
        socks[s.fileno()] = s
        raw[s.fileno()] = []  # (stamp, bytes) of every read
    opened, lost = set(), set()
    arrivals = 0

    def refuse(fd, why):
        # A stream the server would not open (a cap, an error answer) or closed before its opening is counted,
        # so the run stops with the reason instead of waiting for it.
        lost.add(fd)
        with refused.get_lock():
            refused.value += 1
            if refused.value == 1:
                print(f"a stream was refused: {why}", file=sys.stderr, flush=True)

    while not stop.is_set():
        for fd, _ in poll.poll(0.05):
            try:
                data, ancillary, _, _ = socks[fd].recvmsg(65536, STAMP_SPACE)
            except ConnectionError as e:
                data, ancillary = b"", []
                if fd not in opened and fd not in lost:
                    refuse(fd, f"connection error {e}")
            stamp = time.time()
            arrived = stamp
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    sec, nsec = struct.unpack("qq", value[:16])
                    arrived = sec + nsec / 1e9
            if not data:
                poll.unregister(fd)
                if fd not in opened and fd not in lost:
                    refuse(fd, "closed before it opened")
                continue
            raw[fd].append((stamp, arrived, data))
            if fd not in opened and fd not in lost:
                head = b"".join(d for _, _, d in raw[fd])
                if b"\r\n" in head and not head.startswith(b"HTTP/1.1 200"):
                    refuse(fd, head.split(b"\r\n", 1)[0].decode(errors="replace") + " " +
                           head.split(b"\r\n\r\n", 1)[-1][:200].decode(errors="replace"))
                elif b": ok" in head:
                    opened.add(fd)
                    with ready.get_lock():
                        ready.value += 1
            n = data.count(b"\nevent: ") + data.startswith(b"event: ")
            if n:
                arrivals += n
                delivered[index] = arrivals
    # Latencies after the run: each event message's stamp is the read that completed it.
    latencies = {}
    for fd, reads in raw.items():
        buf, stamp_of = b"", []
        for stamp, arrived, data in reads:
            buf += data
            while b"\n\n" in buf:
                message, buf = buf.split(b"\n\n", 1)
                m = CREATED.search(message)
                if m and b"event: " in message:
                    created = datetime.datetime.fromisoformat(m.group(1).decode()).timestamp()
                    eid = int(re.search(rb"(?:^|\n)id: (\d+)", message).group(1))
                    latencies.setdefault(eid, []).append((stamp - created, arrived - created))
    results.put(latencies)


def ping():
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/api/v1/users/bench/ping", body=b'{"body":"bench"}',
              headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def ms(xs, q):
    xs = sorted(xs)
    return 1000 * xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    raise_fd_limit(1024)
    ready = mp.Value("q", 0)
    refused = mp.Value("q", 0)
    delivered = mp.Array("q", workers)
    stop = mp.Event()
    results = mp.Queue()
    shares = [streams // workers + (1 if i < streams % workers else 0) for i in range(workers)]
    t0 = time.monotonic()
    procs = [mp.Process(target=worker, args=(i, shares[i], ready, refused, delivered, stop, results)) for i in range(workers)]
    for p in procs:
        p.start()
    # A server that did not start (its port taken) or a client process that failed ends the run at once: the
    # benchmark lock is held meanwhile.
    while ready.value < streams and time.monotonic() - t0 < 600:
        gone = not os.path.exists(f"/proc/{pid}") or any(p.exitcode not in (None, 0) for p in procs)
        if gone or refused.value:
            print(f"{refused.value} streams refused; stopping" if not gone else
                  "the server or a client process is gone; stopping", flush=True)
            stop.set()
            for p in procs:
                p.kill()
            sys.exit(1)
        time.sleep(0.05)
    print(f"{ready.value}/{streams} streams open over {workers} client processes in {time.monotonic() - t0:.1f} s; "
          f"server RSS {rss_kib() // 1024} MiB", flush=True)
    c0 = cpu_seconds()
    time.sleep(idle)
    print(f"idle {idle:.0f} s with {streams} streams: server CPU {100 * (cpu_seconds() - c0) / idle:.1f}% of a core",
          flush=True)
    # PROFILE=<file>: the server's CPU profile over the fan-outs only (perf record -e cpu-clock -g).
    profiler = None
    if os.environ.get("PROFILE"):
        import subprocess
        profiler = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-p", str(pid), "-o",
                                     os.environ["PROFILE"]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    for r in range(rounds):
        c0 = cpu_seconds()
        status = ping()
        if status != 201:
            print(f"ping refused: {status}")
            break
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and sum(delivered) < streams * (r + 1):
            time.sleep(0.01)
        print(f"round {r + 1}: {sum(delivered) - streams * r}/{streams} delivered; server CPU {1000 * (cpu_seconds() - c0):.0f} ms; "
              f"server RSS {rss_kib() // 1024} MiB", flush=True)
        time.sleep(0.5)
    if profiler:
        profiler.send_signal(2)
        profiler.wait()
    stop.set()
    merged = {}
    for _ in procs:
        for eid, xs in results.get().items():
            merged.setdefault(eid, []).extend(xs)
    for p in procs:
        p.join()
    # Two stamps per delivery: when the client's read returned (what a client sees, its own scheduling
    # included), and when the kernel took the bytes in on the client's socket (the delivery itself).
    p99s, p99s_arrived = [], []
    for n, eid in enumerate(sorted(merged)):
        xs = [read for read, _ in merged[eid]]
        ys = [arrived for _, arrived in merged[eid]]
        p99s.append(ms(xs, 0.99))
        p99s_arrived.append(ms(ys, 0.99))
        print(f"event {n + 1}: {len(xs)} deliveries from publish: p50 {ms(xs, 0.5):.1f} ms, p99 {ms(xs, 0.99):.1f} ms, "
              f"max {ms(xs, 1.0):.1f} ms, spread {1000 * (max(xs) - min(xs)):.1f} ms")
        print(f"event {n + 1}: {len(ys)} arrivals at the client sockets: p50 {ms(ys, 0.5):.1f} ms, "
              f"p99 {ms(ys, 0.99):.1f} ms, max {ms(ys, 1.0):.1f} ms")
    # The targets: one event's p99 delivery under 50 ms, the server's resident size under 300 MB.
    if p99s:
        p99, p99_arrived = sorted(p99s)[len(p99s) // 2], sorted(p99s_arrived)[len(p99s_arrived) // 2]
        print(f"target p99 < 50 ms: median p99 {p99:.1f} ms over {len(p99s)} events, {p99 / 50:.2f} of the target "
              f"(read by the clients); {p99_arrived:.1f} ms, {p99_arrived / 50:.2f} (arrived at their sockets)")
    peak = rss_kib("VmHWM") * 1024 / 1e6
    print(f"target RSS < 300 MB: peak {peak:.0f} MB with {streams} streams, {peak / 300:.2f} of the target; "
          f"load {open('/proc/loadavg').read().split()[0]}")


if __name__ == "__main__":
    main()
