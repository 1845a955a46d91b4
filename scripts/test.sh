#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers, starts the test
# services and runs every test. The last line counts the tests that passed,
# failed and were skipped (only tests that cannot run on this machine skip:
# under CI=true a missing service fails its test).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

"$root_dir/scripts/install-deps.sh"
"$root_dir/scripts/build.sh" test
junit="$root_dir/build/test/ctest-results.xml"
rm -f "$junit"
status=0
"$root_dir/scripts/services.sh" run -- \
  ctest --test-dir "$root_dir/build/test" --output-on-failure -j "$(jobs_count)" --timeout 600 \
    --output-junit "$junit" || status=$?
python3 "$root_dir/scripts/test_summary.py" "$junit" || true
exit "$status"
