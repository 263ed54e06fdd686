#!/usr/bin/env bash
# Push benchmark: the whole generated history (every branch) pushed by the same git client into an empty
# repository on voskarn-server and on git http-backend behind lighttpd. Prints wall time, server CPU and peak
# server memory of each, and the ratios; then checks the pushed repositories with `git fsck`. The client
# buffers each push body whole (http.postBuffer) so that both servers get a declared length.
# Server CPU counts the processes each server starts (voskarn's git children through a wrapper on its PATH;
# http-backend's CGI trees through /usr/bin/time); peak memory is the server's own high-water mark plus the
# largest child's.
#
#   bash bench/git/push_bench.sh
# By default the history is 12000 commits over 3000 files with a 256 KiB binary file rewritten every 150th
# commit: a 92 MB pack of 216,000 objects (generated once, about two minutes). The earlier, smaller history
# (19 MB pack) is `COMMITS=3000 FILES=2000 BIG_BLOBS=0 bash bench/git/push_bench.sh`. RUNS=3 by default.
COMMITS=${COMMITS:-12000} FILES=${FILES:-3000} RUNS=${RUNS:-3}
export BIG_BLOBS=${BIG_BLOBS:-150}
[ "$BIG_BLOBS" = 0 ] || src=${src:-${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}/src-$COMMITS-$FILES-big$BIG_BLOBS.git}
source "$(dirname "$0")/lib.sh"

# Every git the server starts runs under /usr/bin/time, appending "peak-KiB user-s system-s".
mkdir -p "$tmp/gitwrap"
cat >"$tmp/gitwrap/git" <<WRAP
#!/bin/sh
exec /usr/bin/time -f "%M %U %S" -a -o "$tmp/voskarn-child-usage" $(command -v git) "\$@"
WRAP
chmod +x "$tmp/gitwrap/git"
# CPU seconds of a process and of the children it has waited for.
cpu_all() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / t}' "/proc/$1/stat"; }

v_times=() b_times=() v_cpus=() b_cpus=() v_mems=() b_mems=() v_own=() v_child=()
for run in $(seq "$RUNS"); do
  # voskarn: a fresh server per run, so its peak memory is this push's
  dir=$(bench_repo "push$run")
  git init -q --bare "$dir"
  git -C "$dir" symbolic-ref HEAD refs/heads/main
  PATH="$tmp/gitwrap:$PATH" start_voskarn
  [ -e "/proc/$vpid/stat" ] || { echo "voskarn-server did not start" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
  : >"$tmp/voskarn-child-usage"
  c0=$(cpu_all "$vpid"); t0=$(now)
  git -C "$src" -c http.postBuffer=2000000000 push -q "http://bench:$token@127.0.0.1:$vport/bench/push$run.git" 'refs/heads/*:refs/heads/*' \
    || { echo "voskarn push failed" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
  [ -e "/proc/$vpid/stat" ] || { echo "voskarn-server is gone after the push" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
  v_times+=("$(echo "$(now) - $t0" | bc)"); v_cpus+=("$(echo "$(cpu_all "$vpid") - $c0" | bc)")
  v_own+=("$(hwm "$vpid")"); v_child+=("$( (echo 0; cut -d' ' -f1 "$tmp/voskarn-child-usage") | sort -n | tail -1)")
  v_mems+=("$(( ${v_own[-1]} + ${v_child[-1]} ))")
  kill_own_children "$vpid"; wait "$vpid" 2>/dev/null || true
  git -C "$dir" fsck --strict --no-progress >/dev/null 2>&1 || { echo "voskarn's pushed repository is not fsck-clean" >&2; exit 1; }

  # http-backend
  git init -q --bare "$tmp/push$run.git"
  git -C "$tmp/push$run.git" config http.receivepack true
  [ -n "${lpid:-}" ] || start_backend
  : >"$tmp/backend-usage"
  t0=$(now)
  git -C "$src" -c http.postBuffer=2000000000 push -q "http://127.0.0.1:$lport/git/push$run.git" 'refs/heads/*:refs/heads/*' \
    || { echo "http-backend push failed" >&2; cat "$tmp/lighttpd.err" >&2; exit 1; }
  b_times+=("$(echo "$(now) - $t0" | bc)")
  b_cpus+=("$(awk '{s += $2 + $3} END {print s}' "$tmp/backend-usage")")
  b_mems+=("$(( $(sort -n "$tmp/backend-usage" | tail -1 | cut -d' ' -f1) + $(hwm "$lpid") ))")
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
# Pair by pair (each voskarn run and the anchor run right after it), then the medians.
for i in "${!v_times[@]}"; do
  printf 'run %d: wall %.3f / %.3f s = %.2f, CPU %.3f / %.3f s, peak %d (server %d + child %d) / %d KiB\n' "$((i + 1))" \
    "${v_times[$i]}" "${b_times[$i]}" "$(echo "${v_times[$i]} / ${b_times[$i]}" | bc -l)" "${v_cpus[$i]}" "${b_cpus[$i]}" "${v_mems[$i]}" \
    "${v_own[$i]}" "${v_child[$i]}" "${b_mems[$i]}"
done
vt=$(median "${v_times[@]}"); bt=$(median "${b_times[@]}")
vc=$(median "${v_cpus[@]}"); bc_=$(median "${b_cpus[@]}")
vm=$(median "${v_mems[@]}"); bm=$(median "${b_mems[@]}")
echo "repository: $COMMITS commits, $FILES files, pack $(du -sh "$src/objects/pack" | cut -f1); median of $RUNS runs"
printf '%-22s %12s %12s %8s\n' "" voskarn http-backend ratio
printf '%-22s %12.3f %12.3f %8.2f\n' "push wall time (s)" "$vt" "$bt" "$(echo "$vt / $bt" | bc -l)"
printf '%-22s %12.3f %12.3f %8.2f\n' "server CPU (s)" "$vc" "$bc_" "$(echo "$vc / $bc_" | bc -l)"
printf '%-22s %12d %12d %8.2f\n' "peak server RSS (KiB)" "$vm" "$bm" "$(echo "$vm / $bm" | bc -l)"
