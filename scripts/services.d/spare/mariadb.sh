#!/usr/bin/env bash
# A MariaDB 10.11 server of one test's own, for tests that stop or restart
# their server under a live session without disturbing the shared one.
#   mariadb.sh start         makes and starts a server in a new folder under
#                            /tmp, prints "DIR PORT"; account cv_spare on
#                            127.0.0.1 without password, every privilege
#   mariadb.sh restart DIR   a clean shutdown and start on the same port
#   mariadb.sh stop DIR      stops it and removes DIR
# Under services.sh a stop file is left in $CV_SERVICES_DIR, so a test that
# dies leaves no server behind.
set -euo pipefail
command="${1:-}"
dir="${2:-}"
[ -n "$command" ] && { [ "$command" = start ] || [ -n "$dir" ]; } ||
  { echo "usage: mariadb.sh start | restart DIR | stop DIR" >&2; exit 2; }
stop_file() { echo "${CV_SERVICES_DIR:-/nonexistent}/spare-mariadb-$(basename "$dir").stop"; }
ping() { mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -u root ping >/dev/null 2>&1; }
wait_up() {
  local i
  for i in $(seq 300); do ping && return 0; sleep 0.1; done
  tail -5 "$dir/error.log" >&2
  return 1
}
wait_down() {
  local i
  for i in $(seq 300); do [ -e "$dir/mysqld.pid" ] || return 0; sleep 0.1; done
  return 1
}

case "$command" in
  start)
    dir="$(mktemp -d /tmp/cv-spare-mariadb.XXXXXX)"
    # Temporary files apart from every other server's: a starting server
    # removes the temporary tables it finds in its folder.
    mkdir "$dir/tmp"
    chown mysql:mysql "$dir" "$dir/tmp"
    chmod 755 "$dir"
    mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user=mysql \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
      { tail -5 "$dir/install.log" >&2; exit 1; }
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    # The launch line is kept, so a restart comes back on the same port.
    printf 'mariadbd --no-defaults --datadir=%q --tmpdir=%q --user=mysql --bind-address=127.0.0.1 --port=%q --socket=%q --pid-file=%q --log-error=%q --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --innodb-flush-log-at-trx-commit=0 --skip-name-resolve >/dev/null 2>&1 &\n' \
      "$dir/data" "$dir/tmp" "$port" "$dir/mysqld.sock" "$dir/mysqld.pid" "$dir/error.log" >"$dir/launch"
    if [ -n "${CV_SERVICES_DIR:-}" ]; then
      printf 'bash %q stop %q\n' "$(readlink -f "$0")" "$dir" >"$(stop_file)"
    fi
    bash "$dir/launch"
    wait_up
    mariadb --no-defaults --socket="$dir/mysqld.sock" -u root \
      -e "CREATE USER 'cv_spare'@'127.0.0.1'; GRANT ALL PRIVILEGES ON *.* TO 'cv_spare'@'127.0.0.1';"
    echo "$dir $port"
    ;;
  restart)
    mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -u root shutdown >/dev/null 2>&1
    wait_down
    bash "$dir/launch"
    wait_up
    ;;
  stop)
    if [ -e "$dir/mysqld.pid" ]; then
      kill "$(cat "$dir/mysqld.pid")" 2>/dev/null || true
      wait_down || true
    fi
    rm -rf "$dir"
    rm -f "$(stop_file)"
    ;;
  *) echo "mariadb.sh: unknown command $command" >&2; exit 2 ;;
esac
