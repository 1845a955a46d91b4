#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh [release|test]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

flavor="${1:-release}"
build_dir="$root_dir/build/$flavor"
export CCACHE_BASEDIR="$root_dir"
export CCACHE_NOHASHDIR=1
case "$flavor" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_SANITIZE=OFF) ;;
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON -DCV_BUILD_BENCH=OFF) ;;
  bench) opts=(-DCMAKE_BUILD_TYPE=Release -DCV_SANITIZE=OFF -DCV_BUILD_BENCH=ON) ;;
  *) echo "build.sh: unknown build '$flavor' (release, test or bench)" >&2; exit 2 ;;
esac
cmake -S "$root_dir" -B "$build_dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$build_dir" -j "$(jobs_count)"
