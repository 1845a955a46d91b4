# Every third-party library the project links comes from a Debian package
# (scripts/packages.txt) and is found here once.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
if(CV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
