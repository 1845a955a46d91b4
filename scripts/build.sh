#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh [release|test|bench|tsan] [target...]
# Targets given build only those (a tree of a few test binaries needs far less disk).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

flavor="${1:-release}"
build_dir="$root_dir/build/$flavor"
export CCACHE_BASEDIR="$root_dir"
export CCACHE_NOHASHDIR=1
targets=()
case "$flavor" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_SANITIZE=OFF -DCV_BUILD_TESTS=OFF) ;;
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON -DCV_BUILD_BENCH=OFF) ;;
  bench) opts=(-DCMAKE_BUILD_TYPE=Release -DCV_SANITIZE=OFF -DCV_BUILD_BENCH=ON -DCV_BUILD_TESTS=OFF) ;;
  # ThreadSanitizer, only for the test binaries of the code that runs threads
  # (scripts/test.sh picks their tests). -O1 keeps the instrumented tests
  # fast enough; asserts stay on as in the test build.
  tsan)
    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1
          -DCV_SANITIZE=OFF -DCV_TSAN=ON -DCV_BUILD_BENCH=OFF)
    targets=(cv_app_test cv_mongodb_test cv_postgres_test cv_sqlite_test cv_duckdb_test cv_oracle_test
             cv_snowflake_test cv_store_test cv_mysql_test cv_core_test cv_redis_test cv_neo4j_test
             cv_elasticsearch_test)
    ;;
  *) echo "build.sh: unknown build '$flavor' (release, test, bench or tsan)" >&2; exit 2 ;;
esac
if [ "$#" -gt 1 ]; then targets=("${@:2}"); fi
# The interface's build output becomes the packaged pages. It is rebuilt when
# a file under ui/ is newer than the last output; without npm the program
# keeps the minimal page, as the TSan build always does.
ui_dir="$root_dir/ui"
pages_dir="$root_dir/app/shell/minimal_page"
if [ "$flavor" != tsan ] && [ -f "$ui_dir/package.json" ]; then
  if command -v npm >/dev/null 2>&1; then
    stamp="$ui_dir/dist/index.html"
    if [ ! -f "$ui_dir/node_modules/.package-lock.json" ] ||
       [ "$ui_dir/package-lock.json" -nt "$ui_dir/node_modules/.package-lock.json" ]; then
      (cd "$ui_dir" && npm ci --no-audit --no-fund)
    fi
    if [ ! -f "$stamp" ] || [ -n "$(find "$ui_dir" \( -path "$ui_dir/node_modules" -o -path "$ui_dir/dist" \) -prune \
         -o -type f -newer "$stamp" -print -quit)" ]; then
      (cd "$ui_dir" && npm run build)
    fi
    pages_dir="$ui_dir/dist"
  else
    echo "build.sh: npm not found; packaging the minimal page (run scripts/install-deps.sh)" >&2
  fi
fi
opts+=(-DCV_UI_PAGES_DIR="$pages_dir")
cmake -S "$root_dir" -B "$build_dir" -G Ninja "${opts[@]}" >/dev/null
if [ "${#targets[@]}" -gt 0 ]; then
  cmake --build "$build_dir" -j "$(jobs_count)" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j "$(jobs_count)"
fi
