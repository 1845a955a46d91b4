#!/usr/bin/env bash
# Runs COMMAND under a private D-Bus session bus that has a Secret Service
# (gnome-keyring) with an unlocked plaintext "login" keyring in a temporary
# folder, then stops the keyring daemon and the bus.
# Usage: with-secret-service.sh COMMAND...
# Exits with COMMAND's status, or 77 when the Secret Service cannot be
# started here (tools missing, or the daemon did not come up).
set -euo pipefail

unavailable=77

if [ "$#" -eq 0 ]; then
  echo "usage: with-secret-service.sh COMMAND..." >&2
  exit 2
fi

if [ "${CV_SECRET_SERVICE_INNER:-}" != "1" ]; then
  for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "with-secret-service: $tool is not installed" >&2
      exit "$unavailable"
    fi
  done
  work="$(mktemp -d /tmp/cv-secret-service.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/data/keyrings" "$work/runtime" "$work/home"
  chmod 700 "$work/runtime" "$work/data/keyrings"
  # A plaintext keyring is never locked, so no prompt can ever be needed.
  cat >"$work/data/keyrings/login.keyring" <<'EOF'
[keyring]
display-name=login
ctime=0
mtime=0
lock-on-idle=false
lock-after=false
EOF
  printf 'login' >"$work/data/keyrings/default"
  status=0
  CV_SECRET_SERVICE_INNER=1 XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" \
    HOME="$work/home" dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private session bus from here on.
keyring_out="$(gnome-keyring-daemon --start --components=secrets 2>&1)" || {
  echo "with-secret-service: gnome-keyring-daemon failed: $keyring_out" >&2
  exit "$unavailable"
}

owner_pid() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '{print $2}'
}

keyring_pid=""
for _ in $(seq 1 100); do
  keyring_pid="$(owner_pid || true)"
  [ -n "$keyring_pid" ] && break
  sleep 0.1
done
if [ -z "$keyring_pid" ]; then
  echo "with-secret-service: the Secret Service did not appear on the session bus" >&2
  exit "$unavailable"
fi

status=0
env -u CV_SECRET_SERVICE_INNER CV_SECRET_SERVICE_READY=1 "$@" || status=$?
kill "$keyring_pid" 2>/dev/null || true
exit "$status"
