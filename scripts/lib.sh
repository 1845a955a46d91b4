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
