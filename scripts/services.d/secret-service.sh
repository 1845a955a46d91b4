# Sourced by services.sh. The Secret Service tests start their own private
# session bus and keyring through scripts/with-secret-service.sh, one per
# test, so parallel tests never share secrets. Here we only check once that
# such a keyring starts on this machine, so a broken setup is reported at the
# start of the run (and fails it under CI) instead of test by test.
cv_secret_service_check() {
  local wrapper="$root_dir/scripts/with-secret-service.sh"
  local out status=0
  out="$(bash "$wrapper" true 2>&1)" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "services: Secret Service cannot start (status $status): $out" >&2
    return 1
  fi
  export CV_SECRET_SERVICE_WRAPPER="$wrapper"
  echo "services: Secret Service available through $(basename "$wrapper")"
}
cv_secret_service_check
