#!/usr/bin/env bash
# Prints a TCP port on 127.0.0.1 that nothing listens on.
set -euo pipefail
# Below the kernel's range of ephemeral ports: a port from that range can be taken at any moment by a
# connection's local end (the tests and benchmarks open thousands) between this check and the listener's bind.
low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[ "$low" -gt 11024 ] 2>/dev/null || low=32768
for _ in $(seq 1 200); do
  p=$(( 10000 + RANDOM % (low - 10000) ))
  if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; exit 0; fi
done
echo "no free port found" >&2; exit 1
