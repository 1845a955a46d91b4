# Shared helpers of the project scripts; sourced, never run.
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# CV_JOBS caps build and test parallelism on a shared machine.
jobs_count() {
  if [ -n "${CV_JOBS:-}" ]; then echo "$CV_JOBS"; return; fi
  nproc 2>/dev/null || echo 4
}

# A test service's starter checks the programs it calls before it starts:
# a missing one is named, not left to fail later as "did not start".
# Usage: need_programs SERVICE PROGRAM...
need_programs() {
  local service="$1" program
  shift
  for program in "$@"; do
    if ! command -v "$program" >/dev/null 2>&1; then
      echo "services: $service needs $program, which is not installed (scripts/install-deps.sh installs it)" >&2
      return 1
    fi
  done
}

# Prints COUNT distinct free ports of 127.0.0.1, one a line. All sockets stay
# bound until every port is chosen, so no two of them are the same.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print("\n".join(str(s.getsockname()[1]) for s in held))
PY
}
