#!/usr/bin/env bash
# The report service's figures, with the old report collector as the baseline in the same run:
# reports/s on loopback HTTPS from 1 and from 16 concurrent keep-alive senders (and 64 for the
# memory bound), each posting real enciphered reports (bench/report_load), for the collector,
# the service on SQLite and the service on PostgreSQL (a server of the script's own: initdb
# and pg_ctl in a scratch folder, run as nobody when the script runs as root); the service's
# peak RSS (VmHWM) after all of it; and GET /api/funnel and the dashboard page over 1 million
# stored reports on each store (BENCH_REPORTS), the median of 7. Goals: at least 5,000
# reports/s on SQLite with 16 senders, peak RSS at most 64 MiB, the funnel at most 200 ms.
# Each load lasts BENCH_SECONDS (default 5). Prints one line per figure. The collector is no
# longer in the tree: it is built from the repository's history (BASELINE_COMMIT, default
# b184b3be, the last commit with tools/report-collector), exported with git archive into the
# script's scratch folder and built there; without that history (a shallow clone) the baseline
# is left out with a line saying so.
#   bash scripts/bench-report-service.sh [BUILD_DIR]
set -euo pipefail
case ${1:-} in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSW_BUILD_GUI=OFF -DSW_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 6 --target report-service report_load >/dev/null
bin=$root/$build/bin
seconds=${BENCH_SECONDS:-5}
reports=${BENCH_REPORTS:-1000000}
pgbin=/usr/lib/postgresql/15/bin
baseline_commit=${BASELINE_COMMIT:-b184b3bee2d0e7343864cbe0c4d3e876ffe4cacf}
scratch=$(mktemp -d /tmp/sw-bench-report.XXXXXX)
chmod 755 "$scratch"
pids=()
pg_up=0
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "$pg_up" = 1 ]; then as_pg "$pgbin/pg_ctl" -D "$scratch/pg/data" -m fast -w stop >/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"
echo "k$RANDOM$RANDOM" > key
echo "t$RANDOM$RANDOM" > token

# start NAME PROGRAM ARGS...: starts it, waits for its port; sets $port and $pid.
start() {
  local name=$1; shift
  rm -f "$name.port"
  "$@" --port-file "$name.port" > "$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do [ -s "$name.port" ] && break; sleep 0.1; done
  [ -s "$name.port" ] || { cat "$name.log" >&2; echo "$name did not start" >&2; exit 1; }
  port=$(cat "$name.port")
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; }
rss() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
load() {  # load NAME CA SENDERS
  local out
  out=$("$bin/report_load" post "$port" "$2" key "$3" "$seconds") || true
  echo "$1, $3 senders: $out"
}

echo "== report collector (baseline, built from $baseline_commit)"
if git -C "$root" cat-file -e "$baseline_commit:tools/report-collector/main.cpp" 2>/dev/null; then
  mkdir baseline
  git -C "$root" archive "$baseline_commit" | tar -x -C baseline
  cmake -S baseline -B baseline/build -DCMAKE_BUILD_TYPE=Release -DSW_BUILD_GUI=OFF \
    -DSW_BUILD_TESTS=OFF -DSW_BUILD_BENCH=OFF >/dev/null
  cmake --build baseline/build -j 6 --target report-collector >/dev/null
  start collector baseline/build/bin/report-collector --make-cert collector-cert \
    --key "$(cat key)" --out /dev/null
  load collector collector-cert/ca.pem 1
  load collector collector-cert/ca.pem 16
  stop
  rm -rf baseline
else
  echo "the baseline's commit $baseline_commit is not in this clone's history: left out"
fi

service=("$bin/report-service" --make-cert cert --listen 127.0.0.1:0 --key-file key
         --dashboard-token-file token)

echo "== report service, SQLite"
start sqlite "${service[@]}" --store sqlite:load.sqlite
load "service sqlite" cert/ca.pem 1
load "service sqlite" cert/ca.pem 16
load "service sqlite" cert/ca.pem 64
echo "service sqlite peak RSS: $(rss "$pid")"
stop

have_pg=0
if [ -x "$pgbin/initdb" ]; then
  mkdir pg
  [ "$(id -u)" = 0 ] && chown nobody pg
  as_pg "$pgbin/initdb" -D pg/data -U sw -A trust -E UTF8 --locale=C --no-sync >/dev/null
  as_pg "$pgbin/pg_ctl" -D pg/data -l pg/server.log -w \
    -o "-k $scratch/pg -p 5432 -c listen_addresses= -c shared_buffers=256MB" start >/dev/null
  pg_up=1
  have_pg=1
  psql() { command psql -X -q -v ON_ERROR_STOP=1 -h "$scratch/pg" -p 5432 -U sw "$@"; }
  psql -d postgres -c "CREATE DATABASE load" -c "CREATE DATABASE funnel"
  echo "== report service, PostgreSQL"
  start pg "${service[@]}" --store "postgresql:///load?host=$scratch/pg&port=5432&user=sw"
  load "service postgresql" cert/ca.pem 1
  load "service postgresql" cert/ca.pem 16
  load "service postgresql" cert/ca.pem 64
  echo "service postgresql peak RSS: $(rss "$pid")"
  stop
else
  echo "== PostgreSQL is not installed ($pgbin/initdb): its figures are left out"
fi

# The funnel over $reports reports: the store made by the service, filled, and taken back to
# the first schema, so that the service's migration computes the installations from the
# reports (timed) before the funnel is asked.
funnel() {  # funnel NAME STORE
  start "$1-funnel" "${service[@]}" --store "$2"
  echo "$1: the funnel over $reports reports: $("$bin/report_load" get "$port" cert/ca.pem token 7 /api/funnel | cut -c1-80)"
  echo "$1: the dashboard over $reports reports: $("$bin/report_load" get "$port" cert/ca.pem token 7 / | cut -c1-80)"
  echo "$1: peak RSS with the funnel: $(rss "$pid")"
  stop
}
echo "== the funnel over $reports stored reports"
start make "${service[@]}" --store sqlite:funnel.sqlite; stop
python3 "$root/scripts/lib/fill-reports.py" sqlite funnel.sqlite "$reports"
t0=$EPOCHREALTIME
start migrate "${service[@]}" --store sqlite:funnel.sqlite; stop
echo "sqlite: migration of $reports reports: $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"
funnel sqlite sqlite:funnel.sqlite
if [ "$have_pg" = 1 ]; then
  uri="postgresql:///funnel?host=$scratch/pg&port=5432&user=sw"
  start make "${service[@]}" --store "$uri"; stop
  python3 "$root/scripts/lib/fill-reports.py" copy "$reports" |
    psql -d funnel -c "COPY reports (received_ms, sender, text, guid, machine_id, step, product_build, os_version, pid, vid, lid, oem, package_language, check_update_edition) FROM STDIN"
  psql -d funnel -c "DROP TABLE installations" -c "UPDATE schema_version SET version = 1" -c "ANALYZE reports"
  t0=$EPOCHREALTIME
  start migrate "${service[@]}" --store "$uri"; stop
  echo "postgresql: migration of $reports reports: $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"
  psql -d funnel -c "VACUUM ANALYZE installations"
  funnel postgresql "$uri"
fi
