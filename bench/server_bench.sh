#!/usr/bin/env bash
# Server benchmark on loopback (wrk over HTTPS), beside PostgreSQL's own pgbench -S in the same run:
#  1. The server's own overhead: a signed-in select of one's own row at 64 connections on SQLite and on
#     PostgreSQL, against the ceiling of a minimal HTTPS handler with the same Beast, TLS settings and
#     thread count answering a fixed 200-byte JSON (server_bench_tool ceiling). Target: >= 50 %. Short
#     rounds of the ceiling and the selects take turns, and the ratio of each round's pair is kept
#     (their median is the figure), so that a machine whose load changes during the run moves both.
#  2. Writes: single-row upserts, multi-row upserts of 300 rows (as the app's sync sends them), and two
#     instances on one PostgreSQL.
#  3. One user's reads (16 connections) alone and while (a) 256 connections insert, (b) one client sends
#     sign-ins with random addresses at full speed (with the default budgets, and with them lifted),
#     (c) one client sends writes with a token no session has, (d) 32 "ai" calls wait on a model that
#     answers after 7.5 s, (e) 1,200 idle connections from 12 addresses, opened again as they close, on a
#     server limited to 1,100 descriptors (with the time a fresh signed-in request takes meanwhile and
#     the server's memory per held connection), plain TCP and TLS whose handshake is done, and (f) 800
#     TLS handshakes left after the client's hello, 8 from each of 100 networks (/24), opened again as
#     they close, on a server of 16 threads limited to 1,100 descriptors (room for 796). Target: under
#     each load the reads keep >= 50 % of their alone throughput and p99 < 50 ms. Beside them, the sign-in
#     pace: the time a known account's right password takes (10 in turn) while 40 connections from the
#     same address send wrong passwords for random addresses. Target: < 5 s, never refused.
#  4. Sizing --db-connections: inserts per second on PostgreSQL (256 connections) by the number of
#     database connections per set.
#   bench/server_bench.sh [build dir]   (default build/release; ./tavix.sh bench runs it)
# Settings: TAVIX_BENCH_SECONDS (10), TAVIX_BENCH_THREADS (wrk threads, 4), TAVIX_BENCH_SERVER_THREADS (8),
# TAVIX_BENCH_ROUNDS (rounds of part 1, 5), TAVIX_BENCH_ROUND_SECONDS (3), TAVIX_BENCH_PARTS (the parts to
# run, "1 2 3 4"), TAVIX_BENCH_PIN (1: with 16 CPUs or more, the measured
# wrk and pgbench run on CPUs of their own, one per wrk thread, and the servers and PostgreSQL on the
# others; 0: anywhere).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
SERVER=$BUILD/bin/tavix_server
TOOL=$BUILD/bench/server_bench_tool
SECONDS_EACH=${TAVIX_BENCH_SECONDS:-10}
WRK_THREADS=${TAVIX_BENCH_THREADS:-4}
SERVER_THREADS=${TAVIX_BENCH_SERVER_THREADS:-8}
PARTS=${TAVIX_BENCH_PARTS:-1 2 3 4}
ROUNDS=${TAVIX_BENCH_ROUNDS:-5}
ROUND_SECONDS=${TAVIX_BENCH_ROUND_SECONDS:-3}
part() { [[ " $PARTS " == *" $1 "* ]]; }
CONNS=64        # the overhead figures
READERS=16      # the one user whose reads are watched
PGBIN=/usr/lib/postgresql/15/bin
ROWS=1000
# A load generator on the servers' CPUs takes time from them and slows the replies it waits for.
CLIENT_CPUS="" SERVER_CPUS="" ON_CLIENTS=() ON_SERVERS=()
if [ "${TAVIX_BENCH_PIN:-1}" = 1 ] && [ "$(nproc)" -ge 16 ] && command -v taskset >/dev/null; then
  CLIENT_CPUS="0-$((WRK_THREADS - 1))" SERVER_CPUS="$WRK_THREADS-$(($(nproc) - 1))"
  ON_CLIENTS=(taskset -c "$CLIENT_CPUS") ON_SERVERS=(taskset -c "$SERVER_CPUS")
fi
for tool in "$SERVER" "$TOOL" "$PGBIN/pgbench" "$(command -v wrk || true)" "$(command -v curl || true)"; do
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
echo "== machine load at the start: $(uptime)"
[ -n "$CLIENT_CPUS" ] && echo "== measured load on CPUs $CLIENT_CPUS, servers and PostgreSQL on CPUs $SERVER_CPUS"

# A private PostgreSQL cluster on a Unix socket, with the default durability (fsync on).
mkdir -p "$WORK/pg"
[ "$(id -u)" -eq 0 ] && chown postgres "$WORK/pg"
as_pg "$PGBIN/initdb -D $WORK/pg/data -A trust -U tavix -E UTF8 >$WORK/pg/initdb.log 2>&1 && \
  ${SERVER_CPUS:+taskset -c $SERVER_CPUS} $PGBIN/pg_ctl -D $WORK/pg/data -l $WORK/pg/server.log -w -o \"-k $WORK/pg -c listen_addresses= -c max_connections=300 -c shared_buffers=256MB\" start >/dev/null"
PGHOST=$WORK/pg
psql() { "$PGBIN/psql" -h "$PGHOST" -U tavix -d postgres -qAt -c "$1"; }
psql "CREATE DATABASE pgbench" && psql "CREATE DATABASE tavix"
PGURL="postgresql:///tavix?host=$PGHOST&user=tavix"

echo "== pgbench -S (select-only, scale 10, $CONNS clients, ${SECONDS_EACH}s): the database's own ceiling"
"$PGBIN/pgbench" -h "$PGHOST" -U tavix -i -s 10 -q pgbench >/dev/null 2>&1
"${ON_CLIENTS[@]}" "$PGBIN/pgbench" -h "$PGHOST" -U tavix -S -c "$CONNS" -j "$WRK_THREADS" -T "$SECONDS_EACH" -M prepared pgbench >"$WORK/pgbench.txt" 2>&1
PGBENCH_TPS=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$WORK/pgbench.txt" | head -1)
PGBENCH_LAT=$(sed -n 's/^latency average = \([0-9.]* ms\).*/\1/p' "$WORK/pgbench.txt")
echo "pgbench -S: $PGBENCH_TPS tps, latency average $PGBENCH_LAT"

start_server() { # name, database ("" = SQLite), extra options... -> sets URL and DIR
  local name=$1 database=$2; shift 2
  DIR=$WORK/$name; mkdir -p "$DIR"
  local db=(); [ -n "$database" ] && db=(--database "$database")
  # FILE_LIMIT: the server's limit of open files (soft and hard), else the shell's.
  "${ON_SERVERS[@]}" bash -c '[ -n "$0" ] && ulimit -n "$0"; exec "$@"' "${FILE_LIMIT:-}" \
    "$SERVER" --data "$DIR" --port 0 --threads "$SERVER_THREADS" --ready-file "$DIR/ready" "${db[@]}" "$@" 2>"$DIR/log" &
  PIDS+=($!)
  for _ in $(seq 1 200); do [ -s "$DIR/ready" ] && break; sleep 0.05; done
  [ -s "$DIR/ready" ] || { echo "server_bench: tavix_server did not start:" >&2; cat "$DIR/log" >&2; exit 1; }
  URL=$(head -1 "$DIR/ready")
}
stop_last() { local p=${PIDS[-1]}; kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; unset 'PIDS[-1]'; }
stop_pid() {
  kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true
  local keep=() p; for p in "${PIDS[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done; PIDS=("${keep[@]}")
}

account() { # url, data dir, e-mail, seed rows (1/0) -> sets TOKEN and USER_ID
  local url=$1 dir=$2 email=$3 seed=${4:-1} ca=$2/tls/ca.pem
  curl -sf --cacert "$ca" "$url/api/auth/sign-up/email" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"bench password 1\",\"name\":\"Bench\"}" >/dev/null
  local code; code=$(grep -h -o 'code is [0-9]\{8\}' $(grep -il "To: $email" "$dir"/outbox/*.eml) | tail -1 | cut -d' ' -f3)
  local reply; reply=$(curl -sf -D "$WORK/headers" --cacert "$ca" "$url/api/auth/email-otp/verify-email" \
    -H 'Content-Type: application/json' -d "{\"email\":\"$email\",\"otp\":\"$code\"}")
  TOKEN=$(sed -n 's/^set-auth-token: *\([^\r]*\).*/\1/ip' "$WORK/headers" | tr -d '\r')
  USER_ID=$(printf '%s' "$reply" | sed 's/.*"user":{"id":"\([^"]*\)".*/\1/')
  [ "$seed" = 1 ] || return 0
  # The rows the selects read; ids are global, so the readers of a shared PostgreSQL each take a prefix.
  local values="" n prefix=${TAVIX_ROW_PREFIX:-s}
  for n in $(seq 0 $((ROWS - 1))); do
    values+="${values:+,}{\"id\":\"$prefix$n\",\"user_id\":\"$USER_ID\",\"phase\":\"focus\",\"duration_minutes\":25,\"started_at\":\"2025-06-01T09:00:00.000\"}"
  done
  printf '{"table":"focus_sessions","action":"upsert","values":[%s]}' "$values" >"$WORK/seed.json"
  curl -sf --cacert "$ca" "$url/api/v1/db/query" -H 'Content-Type: application/json' -H "Authorization: Bearer $TOKEN" \
    --data-binary @"$WORK/seed.json" >/dev/null
}

# Summary of wrk outputs: "requests/s p50 p99 [errors]" (sum of rates, the worst p50 and p99).
summary() {
  awk '
    /Requests\/sec:/ { rps += $2 }
    /^ +50%/ { v = $2; p50 = (tomicros(v) > p50) ? tomicros(v) : p50 }
    /^ +99%/ { v = $2; p99 = (tomicros(v) > p99) ? tomicros(v) : p99 }
    /Non-2xx|Socket errors/ { errors = errors " " $0 }
    function tomicros(s,   n) { n = s + 0; if (s ~ /us$/) return n; if (s ~ /ms$/) return n * 1000; return n * 1000000 }
    END { printf "%.0f %.2f %.2f%s\n", rps, p50 / 1000, p99 / 1000, errors }' "$@"
}

# wrk against one or more URLs at once (the connections split between them).
load() { # script ("" = plain GET), connections, url...
  local script=$1 conns=$2; shift 2
  local n=$# i=0 outs=() pids=() s=()
  [ -n "$script" ] && s=(-s "$ROOT/bench/server/$script")
  for url in "$@"; do
    i=$((i + 1))
    TAVIX_ROWS=$ROWS "${ON_CLIENTS[@]}" wrk -t "$WRK_THREADS" -c $((conns / n)) -d "${LOAD_SECONDS:-$SECONDS_EACH}s" --latency "${s[@]}" "$url" \
      >"$WORK/wrk$i.txt" 2>&1 &
    outs+=("$WORK/wrk$i.txt"); pids+=($!)
  done
  wait "${pids[@]}" || true
  summary "${outs[@]}"
}

# A load in the background for the reader's whole run: script, connections, wrk threads, url, timeout.
background() {
  local script=$1 conns=$2 threads=$3 url=$4 timeout=${5:-2s}
  wrk -t "$threads" -c "$conns" -d "$((SECONDS_EACH + 4))s" --timeout "$timeout" --latency \
    -s "$ROOT/bench/server/$script" "$url" >"$WORK/background.txt" 2>&1 &
  BG=$!
  PIDS+=($BG)
  sleep 2
}
# The background load ends by itself 2 s after the reader's run, and then prints its figures.
end_background() { wait "$BG" 2>/dev/null || true; unset 'PIDS[-1]'; }

row() { # label, "rps p50 p99 rest", reference rps, reference name
  read -r rps p50 p99 rest <<<"$2"
  local ratio; ratio=$(awk -v a="$rps" -v b="$3" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-58s %9s req/s  p50 %7s ms  p99 %7s ms  %5s x %s %s\n' "$1" "$rps" "$p50" "$p99" "$ratio" "$4" "${rest:-}"
}

# --- 1. The server's own overhead -----------------------------------------------------------------
echo
echo "== 1. Own overhead: $CONNS connections, $ROUNDS rounds of ${ROUND_SECONDS}s each in turn, $SERVER_THREADS server threads, wrk $WRK_THREADS threads"
start_server sqlite ""
SQLITE_URL=$URL SQLITE_DIR=$DIR
account "$SQLITE_URL" "$SQLITE_DIR" bench-sqlite@example.org
SQLITE_TOKEN=$TOKEN SQLITE_USER=$USER_ID
start_server pg1 "$PGURL"
PG_URL=$URL PG_DIR=$DIR
account "$PG_URL" "$PG_DIR" bench-pg@example.org
PG_TOKEN=$TOKEN PG_USER=$USER_ID
"${ON_SERVERS[@]}" "$TOOL" ceiling --cert "$SQLITE_DIR/tls/server.pem" --key "$SQLITE_DIR/tls/server.key" --threads "$SERVER_THREADS" \
  --ready-file "$WORK/ceiling.ready" 2>/dev/null &
CEILING_PID=$!
PIDS+=($CEILING_PID)
for _ in $(seq 1 100); do [ -s "$WORK/ceiling.ready" ] && break; sleep 0.05; done
CEILING_URL="$(head -1 "$WORK/ceiling.ready")/"
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$WORK/rounds.txt"
for r in $(seq 1 "$ROUNDS"); do
  c1=$(LOAD_SECONDS=$ROUND_SECONDS load "" "$CONNS" "$CEILING_URL"); c1=${c1%% *}
  sq=$(TAVIX_TOKEN=$SQLITE_TOKEN TAVIX_USER=$SQLITE_USER LOAD_SECONDS=$ROUND_SECONDS load select.lua "$CONNS" "$SQLITE_URL/api/v1/db/query")
  c2=$(LOAD_SECONDS=$ROUND_SECONDS load "" "$CONNS" "$CEILING_URL"); c2=${c2%% *}
  pg=$(TAVIX_TOKEN=$PG_TOKEN TAVIX_USER=$PG_USER LOAD_SECONDS=$ROUND_SECONDS load select.lua "$CONNS" "$PG_URL/api/v1/db/query")
  read -r sq_rps sq_p50 sq_p99 _ <<<"$sq"
  read -r pg_rps pg_p50 pg_p99 _ <<<"$pg"
  echo "$r $c1 $sq_rps $sq_p99 $c2 $pg_rps $pg_p99" >>"$WORK/rounds.txt"
  printf '  round %d: ceiling %7s  SQLite select %7s (p99 %s ms)  ceiling %7s  PostgreSQL select %7s (p99 %s ms)\n' \
    "$r" "$c1" "$sq_rps" "$sq_p99" "$c2" "$pg_rps" "$pg_p99"
done
stop_pid "$CEILING_PID"
column_median() { awk -v c="$1" '{ print $c }' "$WORK/rounds.txt" | median; }
ratio_median() { awk -v a="$1" -v b="$2" '{ printf "%.3f\n", ($b > 0 ? $a / $b : 0) }' "$WORK/rounds.txt" | median; }
printf '%-58s %9s req/s (median of %d rounds; both ceilings)\n' "HTTPS ceiling: fixed 200-byte JSON" \
  "$( (awk '{ print $2; print $5 }' "$WORK/rounds.txt") | median)" "$ROUNDS"
printf '%-58s %9s req/s  p99 %7s ms  %5s x ceiling (median of the round ratios)\n' "SQLite: own-row select" \
  "$(column_median 3)" "$(column_median 4)" "$(ratio_median 3 2)"
printf '%-58s %9s req/s  p99 %7s ms  %5s x ceiling (median of the round ratios)\n' "PostgreSQL: own-row select" \
  "$(column_median 6)" "$(column_median 7)" "$(ratio_median 6 5)"
printf '%-58s %9s tps\n' "pgbench -S (the database's ceiling)" "$PGBENCH_TPS"

# --- 2. Writes ------------------------------------------------------------------------------------
if part 2; then
echo
echo "== 2. Writes: $CONNS connections (batches: 8), ${SECONDS_EACH}s each"
export TAVIX_TOKEN=$SQLITE_TOKEN TAVIX_USER=$SQLITE_USER
row "SQLite: single-row upserts" "$(load upsert.lua "$CONNS" "$SQLITE_URL/api/v1/db/query")" "$PGBENCH_TPS" "pgbench -S"
BATCH=$(TAVIX_BATCH=300 load upsert_batch.lua 8 "$SQLITE_URL/api/v1/db/query")
row "SQLite: 300-row upserts (requests)" "$BATCH" "$PGBENCH_TPS" "pgbench -S"
echo "    = $(awk -v r="${BATCH%% *}" 'BEGIN { printf "%.0f", r * 300 }') rows/s"
export TAVIX_TOKEN=$PG_TOKEN TAVIX_USER=$PG_USER
row "PostgreSQL: single-row upserts" "$(load upsert.lua "$CONNS" "$PG_URL/api/v1/db/query")" "$PGBENCH_TPS" "pgbench -S"
BATCH=$(TAVIX_BATCH=300 load upsert_batch.lua 8 "$PG_URL/api/v1/db/query")
row "PostgreSQL: 300-row upserts (requests)" "$BATCH" "$PGBENCH_TPS" "pgbench -S"
echo "    = $(awk -v r="${BATCH%% *}" 'BEGIN { printf "%.0f", r * 300 }') rows/s"
start_server pg2 "$PGURL"
PG2_URL=$URL
row "2 instances, one PostgreSQL: selects" "$(load select.lua "$CONNS" "$PG_URL/api/v1/db/query" "$PG2_URL/api/v1/db/query")" "$PGBENCH_TPS" "pgbench -S"
row "2 instances, one PostgreSQL: upserts" "$(load upsert.lua "$CONNS" "$PG_URL/api/v1/db/query" "$PG2_URL/api/v1/db/query")" "$PGBENCH_TPS" "pgbench -S"
stop_last
fi
stop_last
stop_last

# --- 3. One user's reads under others' load -------------------------------------------------------
"$TOOL" slow-model --delay-ms 7500 --threads 2 --ready-file "$WORK/model.ready" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/model.ready" ] && break; sleep 0.05; done
MODEL_URL="$(head -1 "$WORK/model.ready")/v1/chat/completions"

# Reads beside idle connections, each opened again as the server closes it: 1,200 from 12 addresses
# (plain TCP, or TLS whose handshake is done, then silent), or 800 from 100 networks (half a TLS
# handshake); the server is the last one started.
idle_flood() { # label, mode (tcp, tls, half), kind, connections, addresses, own networks (0/1)
  local label=$1 mode=$2 kind=$3 conns=${4:-1200} addresses=${5:-12} networks=${6:-0}
  local url=$URL q="$URL/api/v1/db/query" idle_pid=${PIDS[-1]}
  # Memory is measured against the server before its first flood (a freed heap is not given back).
  local rss_before=$IDLE_RSS
  rm -f "$WORK/flood.done"
  "$TOOL" idle-flood --port "${url##*:}" --connections "$conns" --addresses "$addresses" --mode "$mode" \
    --own-networks "$networks" --ready-file "$WORK/flood.done" &
  local flood=$!
  PIDS+=($flood)
  sleep 2
  local fds rss_during; fds=$(ls "/proc/$idle_pid/fd" | wc -l); rss_during=$(ps -o rss= -p "$idle_pid" | tr -d ' ')
  local shown=$conns; [ "$conns" -lt 1000 ] || shown="$((conns / 1000)),$(printf %03d $((conns % 1000)))"
  row "$label, 1,100 descriptors: reads beside $shown idle ($kind)" "$(load select.lua "$READERS" "$q")" "$alone_rps" "alone"
  local times=() failed=0 k t
  for k in $(seq 1 20); do
    t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 --cacert "$IDLE_DIR/tls/ca.pem" \
      -H "Authorization: Bearer $TOKEN" "$url/api/auth/get-session")
    [ "${t%% *}" = 200 ] || failed=$((failed + 1))
    times+=("${t##* }")
  done
  stop_pid "$flood"
  echo "    a fresh signed-in request meanwhile (20 in turn): $failed not answered 200, slowest $(printf '%s\n' "${times[@]}" | sort -g | tail -1) s, median $(printf '%s\n' "${times[@]}" | median) s"
  echo "    the server held $fds descriptors; memory $rss_before KB alone, $rss_during KB with the flood" \
    "($(awk -v a="$rss_before" -v b="$rss_during" -v n="$fds" 'BEGIN { printf "%.1f", (n > 0 ? (b - a) / n : 0) }') KB per descriptor);" \
    "connections opened again: $(cat "$WORK/flood.done" 2>/dev/null || echo "?")"
}

# A server of its own for some of the loads (FILE_LIMIT: its limit of descriptors), its reader's
# account and the reads alone; the caller's url, q, alone and alone_rps are set.
reader_server() { # label, name, row prefix, reader's e-mail, what the row says, server options...
  local label=$1 name=$2 prefix=$3 reader=$4 what=$5
  shift 5
  start_server "iso-$label-$name" "$database" "$@"
  export TAVIX_ROW_PREFIX=$prefix
  url=$URL
  IDLE_DIR=$DIR
  account "$url" "$IDLE_DIR" "$reader"
  export TAVIX_TOKEN=$TOKEN TAVIX_USER=$USER_ID
  q="$url/api/v1/db/query"
  alone=$(load select.lua "$READERS" "$q")
  alone_rps=${alone%% *}
  row "$label, $what: reads alone" "$alone" "$alone_rps" "alone"
  IDLE_RSS=$(ps -o rss= -p "${PIDS[-1]}" | tr -d ' ')
}

# The sign-in pace: an account that signed in from this address before types its right password
# while 40 connections from the same address send wrong passwords for random addresses without end.
signin_pace() { # label, url, data dir, e-mail
  local label=$1 url=$2 ca=$3/tls/ca.pem email=$4 body
  body="{\"email\":\"$email\",\"password\":\"bench password 1\"}"
  curl -s -o /dev/null --cacert "$ca" "$url/api/auth/sign-in/email" -H 'Content-Type: application/json' -d "$body"
  "${ON_CLIENTS[@]}" wrk -t 2 -c 40 -d 300s --timeout 10s -s "$ROOT/bench/server/signin.lua" "$url/api/auth/sign-in/email" \
    >"$WORK/pace.txt" 2>&1 &
  local flood=$!
  PIDS+=($flood)
  sleep 3
  local times=() statuses=() k t
  for k in $(seq 1 10); do
    t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 --cacert "$ca" "$url/api/auth/sign-in/email" \
      -H 'Content-Type: application/json' -d "$body")
    statuses+=("${t%% *}") times+=("${t##* }")
  done
  stop_pid "$flood"
  printf '%-58s slowest %6s s  median %6s s  (goal < 5 s)  statuses: %s\n' \
    "$label: the known account's right password, 40 flooding" "$(printf '%s\n' "${times[@]}" | sort -g | tail -1)" \
    "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${statuses[@]}" | sort | uniq -c | awk '{ printf "%s x%s ", $2, $1 }')"
}

isolation() { # label, database ("" = SQLite)
  local label=$1 database=$2
  export TAVIX_ROW_PREFIX="r$label-"
  # The model answers in 7.5 s, inside the 8 s limit; the asker's "ai" budget is lifted for the run.
  start_server "iso-$label" "$database" --ai-url "$MODEL_URL" --ai-model slow --limit ai=0/3600
  local url=$URL dir=$DIR
  account "$url" "$dir" "reader-$label@example.org"
  export TAVIX_TOKEN=$TOKEN TAVIX_USER=$USER_ID
  account "$url" "$dir" "writer-$label@example.org" 0
  export TAVIX_WRITER_TOKEN=$TOKEN TAVIX_WRITER=$USER_ID
  account "$url" "$dir" "asker-$label@example.org" 0
  export TAVIX_ASKER_TOKEN=$TOKEN
  local q="$url/api/v1/db/query"
  local alone; alone=$(load select.lua "$READERS" "$q")
  local alone_rps=${alone%% *}
  echo
  echo "== 3. $label: one user's reads ($READERS connections) alone and under load (target: >= 0.50 x alone, p99 < 50 ms)"
  row "$label: reads alone" "$alone" "$alone_rps" "alone"
  background insert.lua 256 4 "$q"
  row "$label: reads while 256 connections insert" "$(load select.lua "$READERS" "$q")" "$alone_rps" "alone"
  end_background
  echo "    inserts meanwhile: $(summary "$WORK/background.txt")"
  background signin.lua 16 2 "$url/api/auth/sign-in/email"
  row "$label: reads while one client floods sign-ins" "$(load select.lua "$READERS" "$q")" "$alone_rps" "alone"
  end_background
  echo "    sign-ins meanwhile (401 and 429 expected): $(summary "$WORK/background.txt")"
  signin_pace "$label" "$url" "$dir" "reader-$label@example.org"
  background badtoken.lua 16 2 "$q"
  row "$label: reads while one client floods writes with a bad token" "$(load select.lua "$READERS" "$q")" "$alone_rps" "alone"
  end_background
  echo "    writes meanwhile (401 expected): $(summary "$WORK/background.txt")"
  background ai.lua 32 1 "$url/api/v1/functions/ai" 20s
  row "$label: reads while 32 \"ai\" calls wait on a slow model" "$(load select.lua "$READERS" "$q")" "$alone_rps" "alone"
  end_background
  echo "    ai calls meanwhile: $(summary "$WORK/background.txt")"
  stop_last
  # Idle connections: a server limited to 1,100 descriptors and 1,200 idle connections from 12
  # addresses, opened again as soon as the server closes them.
  FILE_LIMIT=1100 reader_server "$label" idle "i$label-" "reader3-$label@example.org" "1,100 descriptors"
  idle_flood "$label" tcp "plain TCP"
  idle_flood "$label" tls "TLS, handshake done"
  stop_last
  # Half handshakes from 100 networks, 8 each: on 16 threads 1,100 descriptors leave room for 796.
  FILE_LIMIT=1100 reader_server "$label" half "h$label-" "reader4-$label@example.org" \
    "1,100 descriptors, 16 threads" --threads 16
  idle_flood "$label" half "half handshakes, 100 networks x 8" 800 100 1
  stop_last
  # The sign-in flood again with the budgets lifted: only the bounded password hashing holds it.
  reader_server "$label" nobudget "q$label-" "reader2-$label@example.org" "sign-in budgets lifted" \
    --limit sign-in-address=0/900 --limit sign-in-account=0/900
  background signin.lua 16 2 "$url/api/auth/sign-in/email"
  row "$label, sign-in budgets lifted: reads while sign-ins flood" "$(load select.lua "$READERS" "$q")" "$alone_rps" "alone"
  end_background
  echo "    sign-ins meanwhile (each hashed): $(summary "$WORK/background.txt")"
  stop_last
  unset TAVIX_ROW_PREFIX
}
if part 3; then
  isolation SQLite ""
  isolation PostgreSQL "$PGURL"
fi

# --- 4. Sizing --db-connections ----------------------------------------------------------------------
if part 4; then
  echo
  echo "== 4. PostgreSQL inserts by --db-connections (256 connections, ${SECONDS_EACH}s each; $(nproc) cores, $SERVER_THREADS server threads)"
  for n in 8 16 32 64; do
    export TAVIX_ROW_PREFIX="z$n-"
    start_server "size-$n" "$PGURL" --db-connections "$n"
    account "$URL" "$DIR" "writer-size-$n@example.org" 0
    export TAVIX_WRITER_TOKEN=$TOKEN TAVIX_WRITER=$USER_ID
    row "PostgreSQL inserts, --db-connections $n" "$(load insert.lua 256 "$URL/api/v1/db/query")" "$PGBENCH_TPS" "pgbench -S"
    stop_last
  done
  unset TAVIX_ROW_PREFIX
fi

echo
echo "== machine load at the end: $(uptime)"
