# Sourced by services.sh. Debian's clickhouse-server 18.16 on 127.0.0.1 with
# its data in $CV_SERVICES_DIR/clickhouse. It is too old for the engine's
# main road (it refuses the result format and the fixed settings), so it
# serves only the real-server checks of connect: a wrong password and an
# unknown setting. Exported:
#   CV_CLICKHOUSE_HOST, CV_CLICKHOUSE_PORT   its HTTP interface
#   CV_CLICKHOUSE_USER, CV_CLICKHOUSE_PASSWORD   a user with a password
cv_clickhouse_start() {
  local bin
  bin="$(command -v clickhouse-server || true)"
  [ -n "$bin" ] || bin="$(command -v clickhouse || true)"
  if [ -z "$bin" ]; then
    echo "services: clickhouse-server is not installed" >&2
    return 1
  fi
  need_programs ClickHouse curl python3 || return 1
  local dir="$CV_SERVICES_DIR/clickhouse"
  mkdir -p "$dir/data" "$dir/tmp" "$dir/user_files" "$dir/format_schemas"
  local free_port='import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  local http_port tcp_port password="cv-ch-$RANDOM$RANDOM"
  http_port="$(python3 -c "$free_port")"
  tcp_port="$(python3 -c "$free_port")"
  cat >"$dir/users.xml" <<XML
<yandex>
  <profiles><default></default></profiles>
  <quotas><default></default></quotas>
  <users>
    <cv_user>
      <password>$password</password>
      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </cv_user>
  </users>
</yandex>
XML
  cat >"$dir/config.xml" <<XML
<yandex>
  <logger><level>warning</level><log>$dir/server.log</log><errorlog>$dir/error.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>$http_port</http_port>
  <tcp_port>$tcp_port</tcp_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>5368709120</mark_cache_size>
</yandex>
XML
  case "$bin" in
    */clickhouse) "$bin" server --config-file="$dir/config.xml" >"$dir/stdout.log" 2>&1 & ;;
    *) "$bin" --config-file="$dir/config.xml" >"$dir/stdout.log" 2>&1 & ;;
  esac
  local pid=$!
  printf 'kill %d 2>/dev/null\n' "$pid" >"$CV_SERVICES_DIR/clickhouse.stop"
  local tries=0
  until curl -s "http://127.0.0.1:$http_port/ping" 2>/dev/null | grep -q Ok; do
    tries=$((tries + 1))
    if [ "$tries" -ge 150 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "services: ClickHouse did not start: $(tail -3 "$dir/error.log" "$dir/stdout.log" 2>/dev/null)" >&2
      return 1
    fi
    sleep 0.1
  done
  export CV_CLICKHOUSE_HOST=127.0.0.1
  export CV_CLICKHOUSE_PORT="$http_port"
  export CV_CLICKHOUSE_USER=cv_user
  export CV_CLICKHOUSE_PASSWORD="$password"
  echo "services: ClickHouse 18.16 on 127.0.0.1:$http_port"
}
cv_clickhouse_start
