#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers, starts the test
# services and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

"$root_dir/scripts/install-deps.sh"
"$root_dir/scripts/build.sh" test
exec "$root_dir/scripts/services.sh" run -- \
  ctest --test-dir "$root_dir/build/test" --output-on-failure -j "$(jobs_count)" --timeout 600
