#!/usr/bin/env bash
# The stretch in which a repository update holds its row, measured in the database alone (no server), on the
# schema of each build: CLIENTS pgbench clients update one repository row and store its "repo-updated" event,
# as every writer of the write benchmarks' repository cases does. Two forms of the stretch, each build in turn,
# ROUNDS times over (each round starting with another build):
#   two-rounds  the UPDATE in a round of its own, then the event (behind a savepoint) and COMMIT in one round:
#               what the server sends today, less the server's own turn between the two rounds
#   one-round   the UPDATE, the event and COMMIT in one round
# Prints a line per run, then per form the median transactions a second of each build and its ratio to the
# anchor (the build labelled "anchor", else the first), with the range over the rounds.
#
#   bash bench/api/repo_stretch.sh
#   BUILDS="anchor=/work/base-ceee2d4/build current=$PWD/build" CLIENTS=8 ROUNDS=3 SECONDS_PER_RUN=4
#   VOSKARN_PG_FAST=1 ...   (a cluster without fsync, as the write benchmarks run on)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
builds=${BUILDS:-"anchor=/work/base-ceee2d4/build current=$root/build"}
clients=${CLIENTS:-8}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_RUN:-4}
events=${EVENTS:-25000}
source "$root/bench/lib/packages.sh"
need_packages pgbench:postgresql-client

tmp=$(mktemp -d /tmp/voskarn-stretch.XXXXXX)
chmod 755 "$tmp"
cleanup() {
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
cluster="postgresql://postgres@127.0.0.1:$pgport"

labels=()
for pair in $builds; do
  label=${pair%%=*} dir=${pair#*=}
  [ -x "$dir/bin/voskarn-adm" ] || { echo "no voskarn-adm in $dir" >&2; exit 1; }
  labels+=("$label")
  psql -qAt "$cluster/postgres" -c "create database stretch_$label" >/dev/null
  bash scripts/migrate-db.sh "$dir/bin/voskarn-adm" "$cluster/stretch_$label" >/dev/null
  psql -qAt -v ON_ERROR_STOP=1 "$cluster/stretch_$label" >/dev/null <<SQL
insert into user_ (username, email, name, is_staff) values ('bench', 'bench@example.org', 'Bench', true);
insert into repo (created_by_id, name, slug) select u.id, 'N' || g, 'notes' || g from user_ u, generate_series(1, 4) g;
insert into event (kind, actor_user_id, scopes, summary)
  select 'repo-updated', u.id, array['repo:' || r.id, 'user:' || u.id], '{"repo_slug": "notes1"}'
  from user_ u, repo r, generate_series(1, $events) g where r.slug = 'notes1';
analyze;
SQL
done
user=$(psql -qAt "$cluster/stretch_${labels[0]}" -c "select id from user_ where username = 'bench'")
repo=$(psql -qAt "$cluster/stretch_${labels[0]}" -c "select id from repo where slug = 'notes1'")

update="UPDATE repo SET about = coalesce('Notes', about) WHERE id = $repo RETURNING *;"
event="INSERT INTO event (kind, actor_user_id, scopes, summary) VALUES ('repo-updated', $user, '{repo:$repo,user:$user}', \
'{\"repo_slug\": \"notes1\", \"team_slug\": null, \"actor_username\": \"bench\", \"owner_username\": \"bench\"}') RETURNING id, created_at;"
printf 'BEGIN;\n%s\n\\startpipeline\nSAVEPOINT sp;\n%s\nCOMMIT;\n\\endpipeline\n' "$update" "$event" >"$tmp/two-rounds.sql"
printf 'BEGIN;\n\\startpipeline\n%s\nSAVEPOINT sp;\n%s\nCOMMIT;\n\\endpipeline\n' "$update" "$event" >"$tmp/one-round.sql"
forms="two-rounds one-round"

anchor=${labels[0]}
for l in "${labels[@]}"; do [ "$l" = anchor ] && anchor=anchor; done
echo "clients: $clients; ${secs}s a run; $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg); anchor: $anchor"
declare -A tps
nl=${#labels[@]}
for r in $(seq "$rounds"); do
  for j in $(seq 0 $((nl - 1))); do
    label=${labels[$(((j + r - 1) % nl))]}
    for form in $forms; do
      t=$(pgbench -n -M prepared -c "$clients" -j "$clients" -T "$secs" -f "$tmp/$form.sql" "$cluster/stretch_$label" 2>&1 |
        awk '/^tps/ {printf "%.0f", $3}')
      [ -n "$t" ] || { echo "pgbench failed on $label $form" >&2; exit 1; }
      tps[$form|$label|$r]=$t
      printf '%-11s %-5s %-10s %8s tps\n' "$form" "$r" "$label" "$t"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo
echo "| form | build | tps (median) | build/anchor median (min-max) |"
echo "|---|---|---:|---|"
for form in $forms; do
  for label in "${labels[@]}"; do
    m=$(for r in $(seq "$rounds"); do echo "${tps[$form|$label|$r]}"; done | median)
    ratios=$(for r in $(seq "$rounds"); do awk -v a="${tps[$form|$anchor|$r]}" -v b="${tps[$form|$label|$r]}" 'BEGIN {printf "%.2f\n", b / a}'; done)
    printf '| %s | %s | %s | %s (%s-%s) |\n' "$form" "$label" "$m" "$(median <<<"$ratios")" "$(sort -n <<<"$ratios" | head -1)" \
      "$(sort -n <<<"$ratios" | tail -1)"
  done
done
