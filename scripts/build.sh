#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh [release|test]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

flavor="${1:-release}"
build_dir="$root_dir/build/$flavor"
export CCACHE_BASEDIR="$root_dir"
export CCACHE_NOHASHDIR=1
case "$flavor" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_SANITIZE=OFF -DCV_BUILD_TESTS=OFF) ;;
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON -DCV_BUILD_BENCH=OFF) ;;
  bench) opts=(-DCMAKE_BUILD_TYPE=Release -DCV_SANITIZE=OFF -DCV_BUILD_BENCH=ON -DCV_BUILD_TESTS=OFF) ;;
  *) echo "build.sh: unknown build '$flavor' (release, test or bench)" >&2; exit 2 ;;
esac
# The interface's build output becomes the packaged pages. It is rebuilt when
# a file under ui/ is newer than the last output; without npm the program
# keeps the minimal page.
ui_dir="$root_dir/ui"
pages_dir="$root_dir/app/shell/minimal_page"
if [ -f "$ui_dir/package.json" ]; then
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
cmake --build "$build_dir" -j "$(jobs_count)"
