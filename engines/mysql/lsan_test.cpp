// The leak checker of the sanitizer build skips what the MariaDB client
// library's TLS keeps now and then when a connection ends (seen once in
// thousands of runs, never alone); the fast unwinder stops inside OpenSSL,
// so only its frames name it. This engine's own OpenSSL use is one peer
// certificate check, freed on every path; its other frames stay checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
