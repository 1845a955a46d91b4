# Sourced by services.sh. The DynamoDB stand-in of tests/fakes/dynamo_front.mjs
# (dynalite in memory behind a front that checks signatures and answers
# PartiQL) on 127.0.0.1, over HTTP and over HTTPS with a test CA whose
# server certificate names localhost, with its built-in test keys. Exported:
#   CV_DYNAMODB_HOST, CV_DYNAMODB_PORT   its plain endpoint
#   CV_DYNAMODB_TLS_PORT, CV_DYNAMODB_CA_FILE   its https port and the CA
#   CV_DYNAMODB_KEY_ID, CV_DYNAMODB_SECRET   a test key pair it accepts
cv_dynamodb_start() {
  local fakes="$root_dir/tests/fakes"
  need_programs "the DynamoDB stand-in" node openssl python3 || return 1
  if [ ! -d "$fakes/node_modules/dynalite" ]; then
    echo "services: the DynamoDB stand-in needs node and the npm packages of tests/fakes (run scripts/install-deps.sh)" >&2
    return 1
  fi
  local dir="$CV_SERVICES_DIR/dynamodb"
  mkdir -p "$dir/certs"
  node "$fakes/dynamo_front.mjs" --port 0 --tls-dir "$dir/certs" >"$dir/stdout.log" 2>"$dir/stderr.log" </dev/null &
  local pid=$!
  printf 'kill %d 2>/dev/null\n' "$pid" >"$CV_SERVICES_DIR/dynamodb.stop"
  local tries=0 ports=""
  until ports="$(head -n1 "$dir/stdout.log" 2>/dev/null | python3 -c 'import json,sys; p=json.load(sys.stdin); print(p["port"], p["tls_port"])' 2>/dev/null)"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 150 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "services: the DynamoDB stand-in did not start: $(tail -3 "$dir/stderr.log" 2>/dev/null)" >&2
      return 1
    fi
    sleep 0.1
  done
  export CV_DYNAMODB_HOST=127.0.0.1
  export CV_DYNAMODB_PORT="${ports% *}"
  export CV_DYNAMODB_TLS_PORT="${ports#* }"
  export CV_DYNAMODB_CA_FILE="$dir/certs/ca.crt"
  export CV_DYNAMODB_KEY_ID=AKIDCVTEST
  export CV_DYNAMODB_SECRET=cv-test-secret-key
  echo "services: DynamoDB stand-in on 127.0.0.1:$CV_DYNAMODB_PORT, https on $CV_DYNAMODB_TLS_PORT"
}
cv_dynamodb_start
