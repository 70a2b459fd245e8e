#!/usr/bin/env bash
# Server benchmark on loopback: authenticated point selects and upserts per second with p50/p99
# latency (wrk over HTTPS), for tavix_server on SQLite, on PostgreSQL, and two instances on one
# PostgreSQL, beside PostgreSQL's own pgbench -S in the same run.
#   bench/server_bench.sh [build dir]   (default build/release; ./tavix.sh bench runs it)
# Settings: TAVIX_BENCH_SECONDS (10), TAVIX_BENCH_CONNECTIONS (32), TAVIX_BENCH_THREADS (4),
#           TAVIX_BENCH_SERVER_THREADS (8).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
SERVER=$BUILD/bin/tavix_server
SECONDS_EACH=${TAVIX_BENCH_SECONDS:-10}
CONNS=${TAVIX_BENCH_CONNECTIONS:-32}
WRK_THREADS=${TAVIX_BENCH_THREADS:-4}
SERVER_THREADS=${TAVIX_BENCH_SERVER_THREADS:-8}
PGBIN=/usr/lib/postgresql/15/bin
ROWS=1000
for tool in "$SERVER" "$PGBIN/pgbench" "$(command -v wrk || true)" "$(command -v curl || true)"; do
  [ -n "$tool" ] && [ -x "$tool" ] || { echo "server_bench: missing $tool (wrk, curl, postgresql, a release build)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/tavix-bench-XXXXXX)
chmod 755 "$WORK"
PIDS=()
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- sh -c "$1"; else sh -c "$1"; fi; }
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -d "$WORK/pg/data" ] && as_pg "$PGBIN/pg_ctl -D $WORK/pg/data -m fast -w stop >/dev/null 2>&1" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A private PostgreSQL cluster on a Unix socket, with the default durability (fsync on).
mkdir -p "$WORK/pg"
[ "$(id -u)" -eq 0 ] && chown postgres "$WORK/pg"
as_pg "$PGBIN/initdb -D $WORK/pg/data -A trust -U tavix -E UTF8 >$WORK/pg/initdb.log 2>&1 && \
  $PGBIN/pg_ctl -D $WORK/pg/data -l $WORK/pg/server.log -w -o \"-k $WORK/pg -c listen_addresses= -c max_connections=200 -c shared_buffers=256MB\" start >/dev/null"
PGHOST=$WORK/pg
psql() { "$PGBIN/psql" -h "$PGHOST" -U tavix -d postgres -qAt -c "$1"; }
psql "CREATE DATABASE pgbench" && psql "CREATE DATABASE tavix"

echo "== pgbench -S (select-only, scale 10, $CONNS clients, ${SECONDS_EACH}s)"
"$PGBIN/pgbench" -h "$PGHOST" -U tavix -i -s 10 -q pgbench >/dev/null 2>&1
"$PGBIN/pgbench" -h "$PGHOST" -U tavix -S -c "$CONNS" -j "$WRK_THREADS" -T "$SECONDS_EACH" -M prepared pgbench >"$WORK/pgbench.txt" 2>&1
PGBENCH_TPS=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$WORK/pgbench.txt" | head -1)
PGBENCH_LAT=$(sed -n 's/^latency average = \([0-9.]* ms\).*/\1/p' "$WORK/pgbench.txt")
echo "pgbench -S: $PGBENCH_TPS tps, latency average $PGBENCH_LAT"

start_server() { # name, database ("" = SQLite) -> sets URL
  local dir=$WORK/$1; mkdir -p "$dir"
  local db=(); [ -n "$2" ] && db=(--database "$2")
  "$SERVER" --data "$dir" --port 0 --threads "$SERVER_THREADS" --ready-file "$dir/ready" "${db[@]}" 2>"$dir/log" &
  PIDS+=($!)
  for _ in $(seq 1 200); do [ -s "$dir/ready" ] && break; sleep 0.05; done
  [ -s "$dir/ready" ] || { echo "server_bench: tavix_server did not start:" >&2; cat "$dir/log" >&2; exit 1; }
  URL=$(head -1 "$dir/ready")
}

account() { # url, data dir, e-mail -> sets TOKEN and USER_ID
  local url=$1 dir=$2 email=$3 ca=$2/tls/ca.pem
  curl -sf --cacert "$ca" "$url/api/auth/sign-up/email" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"bench password 1\",\"name\":\"Bench\"}" >/dev/null
  local code; code=$(grep -h -o 'code is [0-9]\{8\}' "$dir"/outbox/*.eml | tail -1 | cut -d' ' -f3)
  local reply; reply=$(curl -sf -D "$WORK/headers" --cacert "$ca" "$url/api/auth/email-otp/verify-email" \
    -H 'Content-Type: application/json' -d "{\"email\":\"$email\",\"otp\":\"$code\"}")
  TOKEN=$(sed -n 's/^set-auth-token: *\([^\r]*\).*/\1/ip' "$WORK/headers" | tr -d '\r')
  USER_ID=$(printf '%s' "$reply" | sed 's/.*"user":{"id":"\([^"]*\)".*/\1/')
  # Seed the rows the selects read.
  local values="" n
  for n in $(seq 0 $((ROWS - 1))); do
    values+="${values:+,}{\"id\":\"s$n\",\"user_id\":\"$USER_ID\",\"phase\":\"focus\",\"duration_minutes\":25,\"started_at\":\"2025-06-01T09:00:00.000\"}"
  done
  printf '{"table":"focus_sessions","action":"upsert","values":[%s]}' "$values" >"$WORK/seed.json"
  curl -sf --cacert "$ca" "$url/api/v1/db/query" -H 'Content-Type: application/json' -H "Authorization: Bearer $TOKEN" \
    --data-binary @"$WORK/seed.json" >/dev/null
}

# wrk against one or more URLs at once (the connections split between them); prints
# "requests/s p50 p99" (sum of rates, the worst p50 and p99).
load() { # script, url...
  local script=$1; shift
  local n=$# i=0 outs=()
  for url in "$@"; do
    i=$((i + 1))
    TAVIX_ROWS=$ROWS wrk -t "$WRK_THREADS" -c $((CONNS / n)) -d "${SECONDS_EACH}s" --latency -s "$ROOT/bench/server/$script" \
      "$url/api/v1/db/query" >"$WORK/wrk$i.txt" 2>&1 &
    outs+=("$WORK/wrk$i.txt"); PIDS+=($!)
  done
  wait "${PIDS[@]: -$n}" || true
  awk '
    /Requests\/sec:/ { rps += $2 }
    /^ +50%/ { v = $2; p50 = (tomicros(v) > p50) ? tomicros(v) : p50 }
    /^ +99%/ { v = $2; p99 = (tomicros(v) > p99) ? tomicros(v) : p99 }
    /Non-2xx|Socket errors/ { errors = errors " " $0 }
    function tomicros(s,   n) { n = s + 0; if (s ~ /us$/) return n; if (s ~ /ms$/) return n * 1000; return n * 1000000 }
    END { printf "%.0f %.2f %.2f%s\n", rps, p50 / 1000, p99 / 1000, errors }' "${outs[@]}"
}

report() { # label, "rps p50 p99"
  read -r rps p50 p99 rest <<<"$2"
  local ratio; ratio=$(awk -v a="$rps" -v b="$PGBENCH_TPS" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-40s %10s req/s   p50 %7s ms   p99 %7s ms   %s x pgbench -S %s\n' "$1" "$rps" "$p50" "$p99" "$ratio" "${rest:-}"
}

echo "== tavix_server over HTTPS (wrk: $WRK_THREADS threads, $CONNS connections, ${SECONDS_EACH}s each; server: $SERVER_THREADS threads)"
start_server sqlite ""
account "$URL" "$WORK/sqlite" bench-sqlite@example.org
export TAVIX_TOKEN=$TOKEN TAVIX_USER=$USER_ID
report "SQLite: selects" "$(load select.lua "$URL")"
report "SQLite: upserts" "$(load upsert.lua "$URL")"

PGURL="postgresql:///tavix?host=$PGHOST&user=tavix"
start_server pg1 "$PGURL"
account "$URL" "$WORK/pg1" bench-pg@example.org
export TAVIX_TOKEN=$TOKEN TAVIX_USER=$USER_ID
report "PostgreSQL: selects" "$(load select.lua "$URL")"
report "PostgreSQL: upserts" "$(load upsert.lua "$URL")"

URL1=$URL
start_server pg2 "$PGURL"
URL2=$URL
URL=$URL1
report "2 instances, one PostgreSQL: selects" "$(load select.lua "$URL" "$URL2")"
report "2 instances, one PostgreSQL: upserts" "$(load upsert.lua "$URL" "$URL2")"
