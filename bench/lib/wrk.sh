# wrk_table WIDTH SECONDS [WRK OPTIONS...] -- "NAME|URL"...: asks for each page with wrk at 1 and 8 concurrent
# clients for SECONDS each and prints one row per page and client count: requests/s, p50 and p99 latency in ms.
# Sourced by the page benchmarks.
wrk_ms() {  # wrk prints "us", "ms" or "s"
  awk -v k="$1" '$1 == k {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else {sub(/s/, "", v); v *= 1000}; print v}' <<<"$2"
}

wrk_table() {
  local width=$1 secs=$2 options=() entry name url c out
  shift 2
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  printf "%-${width}s %8s %10s %10s %10s\n" page clients "req/s" "p50 ms" "p99 ms"
  for entry in "$@"; do
    IFS='|' read -r name url <<<"$entry"
    for c in 1 8; do
      out=$(wrk -t "$c" -c "$c" -d "${secs}s" --timeout 30s --latency "${options[@]}" "$url")
      printf "%-${width}s %8s %10s %10s %10s\n" "$name" "$c" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
        "$(wrk_ms 50% "$out")" "$(wrk_ms 99% "$out")"
    done
  done
}
