#!/usr/bin/env bash
# A PostgreSQL 15 server of one test's own, for tests that stop or restart
# their server under a live session without disturbing the shared one.
# Runs as the postgres OS user, like the shared server (services.d/postgres.sh).
#   postgres.sh start         makes and starts a cluster in a new folder under
#                             /tmp, prints "DIR PORT"; superuser postgres, trust
#   postgres.sh restart DIR   a fast restart on the same port (sessions end)
#   postgres.sh stop DIR      stops it and removes DIR
# Under services.sh a stop file is left in $CV_SERVICES_DIR, so a test that
# dies leaves no server behind.
set -euo pipefail
bin=/usr/lib/postgresql/15/bin
command="${1:-}"
dir="${2:-}"
[ -n "$command" ] && { [ "$command" = start ] || [ -n "$dir" ]; } ||
  { echo "usage: postgres.sh start | restart DIR | stop DIR" >&2; exit 2; }
as_postgres() { runuser -u postgres -- "$@"; }
stop_file() { echo "${CV_SERVICES_DIR:-/nonexistent}/spare-postgres-$(basename "$dir").stop"; }

case "$command" in
  start)
    dir="$(mktemp -d /tmp/cv-spare-postgres.XXXXXX)"
    chown postgres:postgres "$dir"
    chmod 755 "$dir"
    as_postgres "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
      --no-sync >"$dir/initdb.log" 2>&1 || { tail -5 "$dir/initdb.log" >&2; exit 1; }
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
CONF
    if [ -n "${CV_SERVICES_DIR:-}" ]; then
      printf 'bash %q stop %q\n' "$(readlink -f "$0")" "$dir" >"$(stop_file)"
    fi
    as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w start >/dev/null 2>&1 ||
      { tail -5 "$dir/server.log" >&2; exit 1; }
    echo "$dir $port"
    ;;
  restart)
    as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w restart >/dev/null 2>&1 ||
      { tail -5 "$dir/server.log" >&2; exit 1; }
    ;;
  stop)
    [ -d "$dir/data" ] && as_postgres "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    rm -f "$(stop_file)"
    ;;
  *) echo "postgres.sh: unknown command $command" >&2; exit 2 ;;
esac
