#!/usr/bin/env bash
# Start-up to the first answer: each build's voskarn-server started ROUNDS times over on one private PostgreSQL
# cluster (a database each, migrated by the build's own voskarn-adm), the builds taking turns start by start, and
# timed from the moment the process is made to the first answer of GET /healthz (polled every 0.2 ms over a
# fresh connection). Prints each start with the machine's load, then per build the median and the range, and
# each build's ratio to the first one (the median of its starts' times over the first build's starts of the
# same rounds).
#
#   bash bench/server/startup_bench.sh <build dir> [<build dir> ...]     (ROUNDS=15; each holds bin/voskarn-server)
#
# TRACE=<dir> also writes a trace of one more start of each build there (strace -f -r -T, to the first answer).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export VOSKARN_BENCH_NO_BUILD=1
[ $# -ge 1 ] || { echo "usage: $0 <build dir> [<build dir> ...]" >&2; exit 2; }
source "$root/bench/lib/server.sh"
dbs=()
i=0
for dir in "$@"; do
  i=$(( i + 1 ))
  psql -qAt "postgresql://postgres@127.0.0.1:$pgport/postgres" -c "create database voskarn_b$i" >/dev/null
  bash "$root/scripts/migrate-db.sh" "$dir/bin/voskarn-adm" "postgresql://postgres@127.0.0.1:$pgport/voskarn_b$i" >/dev/null
  dbs+=("postgresql://postgres@127.0.0.1:$pgport/voskarn_b$i")
  mkdir -p "$tmp/b$i/repos" "$tmp/b$i/uploads"
done
python3 - "$tmp" "${ROUNDS:-15}" "${TRACE:-}" "$@" -- "${dbs[@]}" <<'PY'
import os, socket, statistics as st, subprocess, sys, time
tmp, rounds, trace = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rest = sys.argv[4:]
cut = rest.index("--")
builds, dbs = rest[:cut], rest[cut + 1:]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def answered(port):
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=0.05)
    except OSError:
        return False
    try:
        c.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")
        c.settimeout(5)
        return c.recv(16).startswith(b"HTTP/1.1 ")
    except OSError:
        return False
    finally:
        c.close()

def start(i, wrap=()):
    port = free_port()
    env = dict(os.environ, SESSION_KEY="k" * 88, BASE_URL=f"http://127.0.0.1:{port}/")
    cmd = [*wrap, f"{builds[i]}/bin/voskarn-server", "--listen", f"127.0.0.1:{port}", "--database-url", dbs[i],
           "--repos-dir", f"{tmp}/b{i + 1}/repos", "--uploads-dir", f"{tmp}/b{i + 1}/uploads"]
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    while not answered(port):
        if p.poll() is not None: sys.exit(f"the server of {builds[i]} ended before it answered")
        time.sleep(0.0002)
    took = (time.monotonic() - t0) * 1000
    # Under strace the server is strace's child, and strace outlives a signal of its own.
    for child in subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True).stdout.split() if wrap else []:
        os.kill(int(child), 15)
    p.terminate(); p.wait()
    return took

def load(): return open("/proc/loadavg").read().split()[0]
times = [[] for _ in builds]
for r in range(rounds):
    order = list(range(len(builds)))
    if r % 2: order.reverse()
    for i in order:
        times[i].append(start(i))
        print(f"round {r + 1} {builds[i]}: first answer after {times[i][-1]:.1f} ms, load {load()}", flush=True)
for i, b in enumerate(builds):
    ratios = [t / a for t, a in zip(times[i], times[0])]
    print(f"{b}: median {st.median(times[i]):.1f} ms (range {min(times[i]):.1f}-{max(times[i]):.1f}); "
          f"its time over the first build's {st.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f}); load {load()}")
if trace:
    os.makedirs(trace, exist_ok=True)
    for i, b in enumerate(builds):
        out = f"{trace}/start-{i + 1}.strace"
        took = start(i, ("strace", "-f", "-r", "-T", "-o", out))
        print(f"trace of {b}: {out} ({took:.1f} ms under strace)")
PY
