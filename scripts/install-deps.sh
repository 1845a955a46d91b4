#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are not installed yet.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

wanted=$(grep -vE '^\s*(#|$)' "$root_dir/scripts/packages.txt" | awk '{print $1}')
missing=()
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# The interface builds with Node.js and npm. A machine that has a Node.js of
# its own keeps it; Debian 12's (Node.js 18, npm 9) is enough for the pinned
# tools (Vite 6, Vitest 3, TypeScript 5), so no npm upgrade is needed.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test stand-ins of tests/fakes/ that run on Node.js take their npm
# packages from the lock beside them; no install script runs (the in-memory
# store they use needs no native part).
fakes_dir="$root_dir/tests/fakes"
if [ -f "$fakes_dir/package-lock.json" ] &&
   { [ ! -f "$fakes_dir/node_modules/.package-lock.json" ] ||
     [ "$fakes_dir/package-lock.json" -nt "$fakes_dir/node_modules/.package-lock.json" ]; }; then
  echo "install-deps: installing the npm packages of tests/fakes"
  (cd "$fakes_dir" && npm ci --no-audit --no-fund --ignore-scripts)
fi

# DuckDB has no Debian package. Its shared library and C header come from the
# release's npm packages, fetched with `npm pack` (no install script runs) and
# checked against the pinned integrity before anything is extracted. They live
# outside the checkout, once per machine; the build fetches nothing.
duckdb_version=1.4.4
duckdb_dir="${CORVALITH_DUCKDB_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/corvalith/duckdb/$duckdb_version}"
duckdb_lib_pkg="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
duckdb_lib_sha512="jBTL/WvfwxLToFa/pVHfT6elMtltJGnc3wSuxZD9OfMltit9YUdVFS37vBFQzXMT1Z8OWjtSjMh+zPKxOwHLHA=="
duckdb_lib_member="package/libduckdb.so"
duckdb_hdr_pkg="duckdb@1.4.4"
duckdb_hdr_sha512="hEJJ5hyVF0VLj3dmOLpsWrQR0b3d4Ykqtygm6iUXjHJDDnSqg/USKxcb5qvNrOhFYPgktayU6dXCtgPqcmmpog=="
duckdb_hdr_member="package/src/duckdb/src/include/duckdb.h"

sha512_b64() { openssl dgst -sha512 -binary "$1" | base64 -w0; }

# The extracted files are verified against the digests recorded beside them
# when they were taken from a checked tarball.
duckdb_present() {
  local f
  [ -f "$duckdb_dir/SHA512SUMS" ] || return 1
  for f in libduckdb.so duckdb.h; do
    [ -f "$duckdb_dir/$f" ] || return 1
  done
  (cd "$duckdb_dir" && sha512sum --quiet --check SHA512SUMS >/dev/null 2>&1)
}

# fetch_member PACKAGE@VERSION SHA512 MEMBER WORKDIR: leaves MEMBER's file in WORKDIR.
fetch_member() {
  local spec="$1" want="$2" member="$3" work="$4" tarball got
  tarball=$(cd "$work" && npm pack "$spec" --pack-destination "$work" --silent --ignore-scripts | tail -n1)
  got=$(sha512_b64 "$work/$tarball")
  if [ "$got" != "$want" ]; then
    echo "install-deps: $spec does not match its pinned integrity; nothing installed" >&2
    exit 1
  fi
  tar -xzf "$work/$tarball" -C "$work" "$member"
  mv "$work/$member" "$work/$(basename "$member")"
}

if duckdb_present; then
  echo "install-deps: DuckDB $duckdb_version present in $duckdb_dir"
else
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm is needed to fetch DuckDB" >&2
    exit 1
  fi
  echo "install-deps: fetching DuckDB $duckdb_version into $duckdb_dir"
  mkdir -p "$(dirname "$duckdb_dir")"
  work=$(mktemp -d "$(dirname "$duckdb_dir")/.fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  fetch_member "$duckdb_lib_pkg" "$duckdb_lib_sha512" "$duckdb_lib_member" "$work"
  fetch_member "$duckdb_hdr_pkg" "$duckdb_hdr_sha512" "$duckdb_hdr_member" "$work"
  mkdir -p "$work/out"
  mv "$work/libduckdb.so" "$work/duckdb.h" "$work/out/"
  (cd "$work/out" && sha512sum libduckdb.so duckdb.h > SHA512SUMS)
  # Swapped in whole so a build never sees half a folder.
  rm -rf "$duckdb_dir"
  mv "$work/out" "$duckdb_dir"
  echo "install-deps: DuckDB $duckdb_version installed"
fi
