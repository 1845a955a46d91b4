# Sourced by services.sh. Two MariaDB 10.11 servers on 127.0.0.1 with their
# data, sockets and test certificates in $CV_SERVICES_DIR/mariadb, for the
# tests of the MySQL engine: the main one with TLS on, and a second one that
# offers no TLS at all (for the prefer and require cases). Exported for the
# tests:
#   CV_MARIADB_HOST, CV_MARIADB_PORT    the TLS server
#   CV_MARIADB_USER, CV_MARIADB_PASSWORD
#                                       an account with every privilege and
#                                       the grant option, for TCP logins
#   CV_MARIADB_SOCKET                   the TLS server's Unix-domain socket
#                                       (root signs in there without password)
#   CV_MARIADB_CA_FILE                  the CA that issued the server
#                                       certificate (valid for DNS localhost only)
#   CV_MARIADB_OTHER_CA_FILE            a CA that issued nothing the servers use
#   CV_MARIADB_CLIENT_CERT/_KEY         a client certificate for the account
#                                       cv_cert, which must sign in with it
#   CV_MARIADB_CERT_USER                that account's name (no password)
#   CV_MARIADB_PLAIN_PORT               the server without TLS (same account)
#   CV_MARIADB_SPARE                    spare/mariadb.sh, which starts a server
#                                       of a test's own that it may restart or stop
cv_mariadb_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# cv_mariadb_launch NAME PORT EXTRA-OPTIONS...: initialises and starts one
# server in $dir/NAME and waits until it answers.
cv_mariadb_launch() {
  local name="$1" port="$2"
  shift 2
  local base="$dir/$name"
  # Each server keeps its temporary files apart: a starting server removes the
  # temporary tables it finds in its folder, another server's included.
  mkdir -p "$base/tmp"
  chown mysql:mysql "$base" "$base/tmp"
  if ! mariadb-install-db --no-defaults --datadir="$base/data" --tmpdir="$base/tmp" --user=mysql \
      --auth-root-authentication-method=normal --skip-test-db >"$base/install.log" 2>&1; then
    echo "services: mariadb-install-db failed: $(tail -5 "$base/install.log")" >&2
    return 1
  fi
  mariadbd --no-defaults --datadir="$base/data" --tmpdir="$base/tmp" --user=mysql --bind-address=127.0.0.1 \
    --port="$port" --socket="$base/mysqld.sock" --pid-file="$base/mysqld.pid" \
    --log-error="$base/error.log" --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=0 --sync-binlog=0 --max-connections=300 \
    --skip-name-resolve "$@" >/dev/null 2>&1 &
  printf 'kill "$(cat %q 2>/dev/null)" 2>/dev/null; for i in $(seq 100); do [ -e %q ] || break; sleep 0.1; done\n' \
    "$base/mysqld.pid" "$base/mysqld.pid" >"$CV_SERVICES_DIR/mariadb-$name.stop"
  local i
  for i in $(seq 300); do
    if mariadb-admin --no-defaults --socket="$base/mysqld.sock" -u root ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "services: MariaDB ($name) did not start: $(tail -5 "$base/error.log" 2>/dev/null)" >&2
  return 1
}

cv_mariadb_start() {
  need_programs MariaDB mariadbd mariadb-install-db mariadb-admin mariadb openssl python3 || return 1
  id mysql >/dev/null 2>&1 || { echo "services: no mysql OS user" >&2; return 1; }

  local dir="$CV_SERVICES_DIR/mariadb"
  local certs="$dir/certs"
  mkdir -p "$dir" "$certs"
  chmod 755 "$dir"

  # Test PKI: a CA, a server certificate for DNS localhost (so that
  # verify-full against 127.0.0.1 fails), a client certificate for cv_cert,
  # and a second CA that signed nothing.
  (
    cd "$certs"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 \
      -subj "/CN=Corvalith MariaDB test CA" -keyout ca.key -out ca.crt >/dev/null 2>&1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 \
      -subj "/CN=Corvalith unrelated CA" -keyout other-ca.key -out other-ca.crt >/dev/null 2>&1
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
  ) || { echo "services: cannot make the MariaDB test certificates" >&2; return 1; }
  [ -s "$certs/server.crt" ] && [ -s "$certs/client.crt" ] && [ -s "$certs/other-ca.crt" ] || {
    echo "services: cannot make the MariaDB test certificates" >&2
    return 1
  }
  chown mysql:mysql "$certs/server.key"
  chmod 600 "$certs/server.key" "$certs/client.key"
  chmod 644 "$certs/ca.crt" "$certs/other-ca.crt" "$certs/client.crt" "$certs/server.crt"
  chmod 755 "$certs"

  local port plain_port
  port="$(cv_mariadb_free_port)"
  plain_port="$(cv_mariadb_free_port)"
  cv_mariadb_launch tls "$port" --ssl-ca="$certs/ca.crt" --ssl-cert="$certs/server.crt" \
    --ssl-key="$certs/server.key" || return 1
  cv_mariadb_launch plain "$plain_port" --skip-ssl || return 1

  local password="cv-pw-$RANDOM$RANDOM"
  local setup="CREATE USER 'cv_test'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'cv_test'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER 'cv_cert'@'127.0.0.1' REQUIRE SUBJECT '/CN=cv_cert';
GRANT SELECT ON *.* TO 'cv_cert'@'127.0.0.1';"
  local name
  for name in tls plain; do
    if ! mariadb --no-defaults --socket="$dir/$name/mysqld.sock" -u root \
        -e "$setup" >"$dir/$name/setup.log" 2>&1; then
      echo "services: MariaDB accounts could not be made: $(cat "$dir/$name/setup.log")" >&2
      return 1
    fi
  done

  export CV_MARIADB_HOST=127.0.0.1
  export CV_MARIADB_PORT="$port"
  export CV_MARIADB_USER=cv_test
  export CV_MARIADB_PASSWORD="$password"
  export CV_MARIADB_SOCKET="$dir/tls/mysqld.sock"
  export CV_MARIADB_CA_FILE="$certs/ca.crt"
  export CV_MARIADB_OTHER_CA_FILE="$certs/other-ca.crt"
  export CV_MARIADB_CLIENT_CERT="$certs/client.crt"
  export CV_MARIADB_CLIENT_KEY="$certs/client.key"
  export CV_MARIADB_CERT_USER=cv_cert
  export CV_MARIADB_PLAIN_PORT="$plain_port"
  CV_MARIADB_SPARE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/spare/mariadb.sh"
  export CV_MARIADB_SPARE
  echo "services: MariaDB 10.11 on 127.0.0.1:$port (TLS) and 127.0.0.1:$plain_port (no TLS)"
}
cv_mariadb_start
