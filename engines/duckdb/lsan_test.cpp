// The leak checker of the sanitizer build skips what the prebuilt DuckDB
// library keeps when a statement is interrupted; our own frames stay checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libduckdb.so\n"; }
