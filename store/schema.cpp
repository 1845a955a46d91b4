// The migration steps of the local store file.
#include "store/schema.hpp"

namespace cv::store {

// Lists the SQL that brings a store file from empty to the current schema, one step per version in
// rising order. A file at version 1 needs only steps 2 and 3. Columns added to existing tables are
// either nullable or NOT NULL with a default, since SQLite refuses a NOT NULL column without one;
// older rows then read as '[]' or 0. Deleting a folder keeps its connections, with folder_id set
// to NULL, while history and scripts hold connection_id without a foreign key, so their rows
// outlive the connection.
const std::array<MigrationStep, 3> kStoreMigrations = {{
    {1,
     "CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "position INTEGER NOT NULL DEFAULT 0); "
     "CREATE TABLE connections (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
     "folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL, environment TEXT NOT NULL, "
     "favorite INTEGER NOT NULL DEFAULT 0, config TEXT NOT NULL, "
     "has_password INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
     "last_used_at INTEGER); "
     "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, connection_id TEXT, "
     "connection_name TEXT NOT NULL, database TEXT NOT NULL, sql TEXT NOT NULL, "
     "executed_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, status TEXT NOT NULL, "
     "rows INTEGER, error TEXT); "
     "CREATE INDEX history_executed_at ON history (executed_at DESC); "
     "CREATE TABLE scripts (id TEXT PRIMARY KEY, name TEXT NOT NULL, sql TEXT NOT NULL, "
     "connection_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL); "
     "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"},
    {2, "ALTER TABLE connections ADD COLUMN ssh_secrets TEXT NOT NULL DEFAULT '[]';"},
    {3,
     "ALTER TABLE scripts ADD COLUMN folder TEXT; "
     "ALTER TABLE scripts ADD COLUMN tags TEXT NOT NULL DEFAULT '[]'; "
     "ALTER TABLE scripts ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0; "
     "CREATE TABLE snippets (id TEXT PRIMARY KEY, name TEXT NOT NULL, prefix TEXT NOT NULL, "
     "body TEXT NOT NULL, updated_at INTEGER NOT NULL); "
     "CREATE INDEX history_connection ON history (connection_id, id DESC);"},
}};

}  // namespace cv::store
