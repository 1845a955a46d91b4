#!/usr/bin/env bash
# Installs what is missing, builds Corvalith and starts it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

"$root_dir/scripts/install-deps.sh"
"$root_dir/scripts/build.sh" release
app="$root_dir/build/release/app/corvalith"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "run.sh: build/release/app/corvalith was not built" >&2; exit 1
