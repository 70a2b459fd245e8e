#!/bin/sh
# ctest fixture: start | stop the PostgreSQL cluster shared by the server tests of one run.
# $2 is the file that holds the cluster's folder.
set -eu
BIN=/usr/lib/postgresql/15/bin
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- sh -c "$1"; else sh -c "$1"; fi; }
case "$1" in
  start)
    [ -f "$2" ] && "$0" stop "$2"
    dir=$(mktemp -d /tmp/tavix-pg-XXXXXX)
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir"; fi
    as_owner "$BIN/initdb -D $dir/data -A trust -U tavix -E UTF8 --no-sync >$dir/initdb.log 2>&1 && \
      $BIN/pg_ctl -D $dir/data -l $dir/server.log -w -o \"-k $dir -c listen_addresses= -c fsync=off -c max_connections=300\" start >/dev/null"
    mkdir -p "$(dirname "$2")"
    echo "$dir" > "$2"
    ;;
  stop)
    [ -f "$2" ] || exit 0
    dir=$(cat "$2")
    as_owner "$BIN/pg_ctl -D $dir/data -m immediate -w stop >/dev/null 2>&1" || true
    rm -rf "$dir" "$2"
    ;;
esac
