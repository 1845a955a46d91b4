# Every third-party library the project links comes from a Debian package
# (scripts/packages.txt) and is found here once.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# core: domain names in URLs (UTS #46)
pkg_check_modules(LIBIDN2 REQUIRED IMPORTED_TARGET libidn2)
# core/http: the HTTP client of the AI assistant and the HTTP engines
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
# app/ai: Unicode letters and numbers of question words
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# store: the local store file and the system secret store
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARGON2 REQUIRED IMPORTED_TARGET libargon2)
# engines/postgres: the PostgreSQL family
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# engines/mysql: the MySQL family over MariaDB Connector/C
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
# engines/sqlserver: showplan documents of query plans
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# ssh: jump hosts, host keys and the local port forward
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
# app: logging, the GTK/WebKit window and the loopback server of browser mode
if(NOT TARGET spdlog::spdlog)
  find_package(spdlog REQUIRED)
endif()
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(CV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# engines/duckdb: DuckDB has no Debian package; scripts/install-deps.sh puts
# the release's shared library and C header in a folder outside the checkout,
# and the build only looks for them there.
if(DEFINED ENV{CORVALITH_DUCKDB_DIR})
  set(cv_duckdb_default "$ENV{CORVALITH_DUCKDB_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cv_duckdb_default "$ENV{XDG_CACHE_HOME}/corvalith/duckdb/1.4.4")
else()
  set(cv_duckdb_default "$ENV{HOME}/.cache/corvalith/duckdb/1.4.4")
endif()
set(CORVALITH_DUCKDB_DIR "${cv_duckdb_default}" CACHE PATH
    "Folder holding libduckdb.so and duckdb.h of DuckDB 1.4.4")
foreach(cv_duckdb_file libduckdb.so duckdb.h)
  if(NOT EXISTS "${CORVALITH_DUCKDB_DIR}/${cv_duckdb_file}")
    message(FATAL_ERROR "DuckDB: ${CORVALITH_DUCKDB_DIR}/${cv_duckdb_file} is missing; run scripts/install-deps.sh")
  endif()
endforeach()
if(NOT TARGET DuckDB::duckdb)
  add_library(DuckDB::duckdb SHARED IMPORTED)
  set_target_properties(DuckDB::duckdb PROPERTIES
    IMPORTED_LOCATION "${CORVALITH_DUCKDB_DIR}/libduckdb.so"
    IMPORTED_SONAME "libduckdb.so"
    INTERFACE_INCLUDE_DIRECTORIES "${CORVALITH_DUCKDB_DIR}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${CORVALITH_DUCKDB_DIR}")
endif()
