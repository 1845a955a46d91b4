#!/usr/bin/env bash
# Starts the test services on loopback, each on its own port with its data in
# one temporary folder, runs the given command with their addresses in the
# environment, and stops them all at the end.
# Usage: services.sh run -- COMMAND...
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ "${1:-}" = "run" ] || { echo "usage: services.sh run -- COMMAND..." >&2; exit 2; }
shift
[ "${1:-}" = "--" ] && shift

CV_SERVICES_DIR="$(mktemp -d /tmp/cv-services.XXXXXX)"
export CV_SERVICES_DIR
chmod 755 "$CV_SERVICES_DIR"
stop_all() {
  local rc=$?
  for stop in "$CV_SERVICES_DIR"/*.stop; do
    [ -e "$stop" ] && bash "$stop" >/dev/null 2>&1 || true
  done
  # A server still writing as it stops can refill a folder being removed;
  # its leftovers must not turn the command's outcome into a failure.
  rm -rf "$CV_SERVICES_DIR" 2>/dev/null || { sleep 1; rm -rf "$CV_SERVICES_DIR" 2>/dev/null; } || true
  exit "$rc"
}
trap stop_all EXIT

fail_or_skip() {
  echo "services: $1" >&2
  if [ "${CI:-}" = "true" ]; then exit 1; fi
}

for starter in "$root_dir"/scripts/services.d/*.sh; do
  [ -e "$starter" ] || continue
  # shellcheck disable=SC1090
  source "$starter" || fail_or_skip "$(basename "$starter") failed to start"
done

"$@"
