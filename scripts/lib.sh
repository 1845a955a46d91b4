# Shared helpers of the project scripts; sourced, never run.
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

jobs_count() {
  nproc 2>/dev/null || echo 4
}
