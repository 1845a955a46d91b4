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
