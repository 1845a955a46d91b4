# Sourced by services.sh. Redis 7.0 servers on 127.0.0.1 with their data in
# $CV_SERVICES_DIR/redis, for the tests of the Redis engine. Exported:
#   CV_REDIS_HOST, CV_REDIS_PORT   a plain instance, no password
#   CV_REDIS_TLS_PORT              a TLS-only instance (no plain port)
#   CV_REDIS_CA_FILE               the CA of its certificate (DNS localhost)
#   CV_REDIS_CLIENT_CERT/_KEY      a client certificate that CA issued
#   CV_REDIS_AUTH_PORT             a plain instance whose default user needs
#                                  CV_REDIS_PASSWORD; the ACL user cv_user
#                                  (CV_REDIS_USER_PASSWORD) may not run CONFIG
#   CV_REDIS_CLUSTER_PORT          a cluster-enabled single node (one database)
#   CV_REDIS_REPLICA_PORT          a replica of the plain instance
#   CV_REDIS_SERVER                the redis-server binary, for a test's own
# The five servers of cv_redis_start, on the ports it chose.
cv_redis_launch() {
  "$bin" "${common[@]}" --port "$port" --dir "$dir/plain" \
    --pidfile "$dir/plain/redis.pid" --logfile "$dir/plain/redis.log" >/dev/null 2>&1 || {
    echo "services: Redis did not start: $(tail -3 "$dir/plain/redis.log" 2>/dev/null)" >&2
    return 1
  }
  "$bin" "${common[@]}" --port 0 --tls-port "$tls_port" --dir "$dir/tls" \
    --tls-cert-file "$certs/server.crt" --tls-key-file "$certs/server.key" \
    --tls-ca-cert-file "$certs/ca.crt" --tls-auth-clients optional \
    --pidfile "$dir/tls/redis.pid" --logfile "$dir/tls/redis.log" >/dev/null 2>&1 || {
    echo "services: the TLS Redis did not start: $(tail -3 "$dir/tls/redis.log" 2>/dev/null)" >&2
    return 1
  }
  "$bin" "${common[@]}" --port "$auth_port" --dir "$dir/auth" --requirepass "$password" \
    --pidfile "$dir/auth/redis.pid" --logfile "$dir/auth/redis.log" >/dev/null 2>&1 || {
    echo "services: the password Redis did not start: $(tail -3 "$dir/auth/redis.log" 2>/dev/null)" >&2
    return 1
  }
  "$bin" "${common[@]}" --port "$cluster_port" --dir "$dir/cluster" --cluster-enabled yes \
    --cluster-port "$bus_port" --cluster-config-file "$dir/cluster/nodes.conf" \
    --pidfile "$dir/cluster/redis.pid" --logfile "$dir/cluster/redis.log" >/dev/null 2>&1 || {
    echo "services: the cluster Redis did not start: $(tail -3 "$dir/cluster/redis.log" 2>/dev/null)" >&2
    return 1
  }
  "$bin" "${common[@]}" --port "$replica_port" --dir "$dir/replica" --replicaof 127.0.0.1 "$port" \
    --pidfile "$dir/replica/redis.pid" --logfile "$dir/replica/redis.log" >/dev/null 2>&1 || {
    echo "services: the replica Redis did not start: $(tail -3 "$dir/replica/redis.log" 2>/dev/null)" >&2
    return 1
  }
}

# Waits until every server answers; a loaded machine may take some seconds.
# A server whose port was taken exits; its log says so at once.
cv_redis_wait() {
  local tries=0
  until cv_redis_ping "$port" && cv_redis_ping "$cluster_port" && cv_redis_ping "$replica_port" &&
      REDISCLI_AUTH="$password" cv_redis_ping "$auth_port"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
      echo "services: Redis did not answer within 30 s" >&2
      return 1
    fi
    if grep -qs "Address already in use" "$dir"/*/redis.log; then return 1; fi
    sleep 0.1
  done
}

# A ping bounded in time: a port another process holds may accept and never answer.
cv_redis_ping() {
  timeout 2 redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null | grep -q PONG
}

cv_redis_start() {
  local bin
  bin="$(command -v redis-server || true)"
  if [ -z "$bin" ]; then
    echo "services: redis-server is not installed" >&2
    return 1
  fi
  need_programs Redis redis-cli openssl python3 || return 1
  local dir="$CV_SERVICES_DIR/redis" certs="$CV_SERVICES_DIR/redis/certs"
  mkdir -p "$dir/plain" "$dir/tls" "$dir/auth" "$dir/cluster" "$dir/replica" "$certs"

  (
    cd "$certs"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 \
      -subj "/CN=Corvalith test CA" -keyout ca.key -out ca.crt >/dev/null 2>&1
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=localhost" -keyout server.key -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 \
      -extfile server.ext -out server.crt >/dev/null 2>&1
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=cv_client" -keyout client.key -out client.csr >/dev/null 2>&1
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 \
      -extfile client.ext -out client.crt >/dev/null 2>&1
  ) || { echo "services: cannot make the Redis test certificates" >&2; return 1; }
  [ -s "$certs/server.crt" ] && [ -s "$certs/client.crt" ] || {
    echo "services: cannot make the Redis test certificates" >&2
    return 1
  }

  local port tls_port auth_port cluster_port replica_port bus_port
  local password="cv-redis-$RANDOM$RANDOM" user_password="cv-user-$RANDOM$RANDOM"
  local common=(--bind 127.0.0.1 --save '' --appendonly no --daemonize yes
    --enable-debug-command local)
  local attempt name
  : >"$CV_SERVICES_DIR/redis.stop"
  for name in plain tls auth cluster replica; do
    printf 'kill "$(cat %q)" 2>/dev/null\n' "$dir/$name/redis.pid" >>"$CV_SERVICES_DIR/redis.stop"
  done
  # A port chosen free can be taken by another process before the server binds
  # it; a daemonized server then exits after its parent returned success, so
  # only its log tells. Such a start is tried again on fresh ports.
  for attempt in 1 2 3; do
    # The cluster bus listens on a port of its own: by default the node's port
    # + 10000, which does not exist above 55535.
    read -r port cluster_port bus_port replica_port tls_port auth_port < <(free_ports 6 | tr '\n' ' ')
    # A server of the last try removes its pid file as it exits: it must be
    # gone before the next one writes the same file.
    local pid waited
    for name in plain tls auth cluster replica; do
      pid="$(cat "$dir/$name/redis.pid" 2>/dev/null || true)"
      if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
        waited=0
        while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 50 ]; do sleep 0.1; waited=$((waited + 1)); done
      fi
      rm -f "$dir/$name/redis.pid" "$dir/$name/redis.log" "$dir/$name/nodes.conf"
    done
    if cv_redis_launch && cv_redis_wait; then break; fi
    if [ "$attempt" -eq 3 ] || ! grep -qs "Address already in use" "$dir"/*/redis.log; then
      for name in plain tls auth cluster replica; do
        [ -s "$dir/$name/redis.log" ] && echo "services: Redis $name log: $(tail -3 "$dir/$name/redis.log")" >&2
      done
      return 1
    fi
    echo "services: a Redis port was taken meanwhile; starting again on other ports" >&2
  done
  if ! REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "$auth_port" \
      ACL SETUSER cv_user on ">$user_password" '~*' '&*' +@all -config >/dev/null 2>&1; then
    echo "services: the Redis ACL user could not be made" >&2
    return 1
  fi

  export CV_REDIS_HOST=127.0.0.1
  export CV_REDIS_PORT="$port"
  export CV_REDIS_TLS_PORT="$tls_port"
  export CV_REDIS_AUTH_PORT="$auth_port"
  export CV_REDIS_PASSWORD="$password"
  export CV_REDIS_USER=cv_user
  export CV_REDIS_USER_PASSWORD="$user_password"
  export CV_REDIS_CA_FILE="$certs/ca.crt"
  export CV_REDIS_CLIENT_CERT="$certs/client.crt"
  export CV_REDIS_CLIENT_KEY="$certs/client.key"
  export CV_REDIS_CLUSTER_PORT="$cluster_port"
  export CV_REDIS_REPLICA_PORT="$replica_port"
  export CV_REDIS_SERVER="$bin"
  echo "services: Redis on 127.0.0.1:$port, TLS on $tls_port, password on $auth_port," \
    "cluster node on $cluster_port, replica on $replica_port"
}
cv_redis_start
