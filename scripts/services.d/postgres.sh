# Sourced by services.sh. A PostgreSQL 15 server on 127.0.0.1 with its data,
# socket and test certificates in $CV_SERVICES_DIR/postgres, for the tests of
# the PostgreSQL engine. It runs as the postgres OS user (initdb refuses
# root). Exported for the tests:
#   CV_PG_HOST, CV_PG_PORT     the server (superuser postgres, trust)
#   CV_PG_SOCKET_DIR           the folder of its Unix-domain socket
#   CV_PG_CA_FILE              the CA that issued the server certificate
#                              (valid for DNS localhost only)
#   CV_PG_CLIENT_CERT/_KEY     a client certificate for the role cv_cert,
#                              which may sign in only with it
#   CV_PG_PW_USER/_PASSWORD    a role that must sign in with its password
#   CV_PG_SPARE                spare/postgres.sh, which starts a server of a
#                              test's own that the test may restart or stop
cv_postgres_start() {
  local bin=/usr/lib/postgresql/15/bin
  if [ ! -x "$bin/initdb" ]; then
    echo "services: PostgreSQL 15 is not installed ($bin/initdb)" >&2
    return 1
  fi
  need_programs PostgreSQL runuser psql openssl python3 || return 1
  id postgres >/dev/null 2>&1 || { echo "services: no postgres OS user" >&2; return 1; }

  local dir="$CV_SERVICES_DIR/postgres"
  local data="$dir/data" certs="$dir/certs"
  mkdir -p "$dir" "$certs"
  chown postgres:postgres "$dir"
  chmod 755 "$dir"

  if ! runuser -u postgres -- "$bin/initdb" -D "$data" -U postgres --auth=trust -E UTF8 \
      --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1; then
    echo "services: initdb failed: $(tail -5 "$dir/initdb.log")" >&2
    return 1
  fi

  # Test PKI: a CA, a server certificate for DNS localhost (so that
  # verify-full against 127.0.0.1 fails), a client certificate for cv_cert.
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
      -subj "/CN=cv_cert" -keyout client.key -out client.csr >/dev/null 2>&1
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 \
      -extfile client.ext -out client.crt >/dev/null 2>&1
  ) || { echo "services: cannot make the PostgreSQL test certificates" >&2; return 1; }
  [ -s "$certs/server.crt" ] && [ -s "$certs/client.crt" ] || {
    echo "services: cannot make the PostgreSQL test certificates" >&2
    return 1
  }
  cp "$certs/server.crt" "$certs/server.key" "$certs/ca.crt" "$data/"
  chown postgres:postgres "$data/server.crt" "$data/server.key" "$data/ca.crt"
  chmod 600 "$data/server.key"
  chmod 600 "$certs/client.key"
  chmod 644 "$certs/ca.crt" "$certs/client.crt"

  local port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

  cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
ssl_ca_file = 'ca.crt'
EOF
  cat >"$data/pg_hba.conf" <<EOF
local   all  all                    trust
hostssl all  cv_cert  127.0.0.1/32  cert
host    all  cv_cert  127.0.0.1/32  reject
host    all  cv_pw    127.0.0.1/32  scram-sha-256
host    all  all      127.0.0.1/32  trust
EOF
  chown postgres:postgres "$data/pg_hba.conf"

  if ! runuser -u postgres -- "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w start >/dev/null 2>&1; then
    echo "services: PostgreSQL did not start: $(tail -5 "$dir/server.log" 2>/dev/null)" >&2
    return 1
  fi
  printf 'runuser -u postgres -- %q -D %q -m immediate -w stop\n' "$bin/pg_ctl" "$data" \
    >"$CV_SERVICES_DIR/postgres.stop"

  local password="cv-pw-$RANDOM$RANDOM"
  if ! runuser -u postgres -- psql -h "$dir" -p "$port" -U postgres -d postgres -qAt \
      -v ON_ERROR_STOP=1 >/dev/null 2>"$dir/setup.log" <<EOF
CREATE ROLE cv_pw LOGIN PASSWORD '$password';
CREATE ROLE cv_cert LOGIN;
CREATE EXTENSION citext;
EOF
  then
    echo "services: PostgreSQL roles could not be made: $(cat "$dir/setup.log")" >&2
    return 1
  fi

  export CV_PG_HOST=127.0.0.1
  export CV_PG_PORT="$port"
  export CV_PG_SOCKET_DIR="$dir"
  export CV_PG_CA_FILE="$certs/ca.crt"
  export CV_PG_CLIENT_CERT="$certs/client.crt"
  export CV_PG_CLIENT_KEY="$certs/client.key"
  export CV_PG_PW_USER=cv_pw
  export CV_PG_PW_PASSWORD="$password"
  CV_PG_SPARE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/spare/postgres.sh"
  export CV_PG_SPARE
  echo "services: PostgreSQL 15 on 127.0.0.1:$port"
}
cv_postgres_start
