// The type names match what an Arrow-keyed table of types would give for the
// Arrow type DuckDB exports each logical type as, except the four types
// DuckDB exports lossily, which keep their own names.
#include <duckdb.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/duckdb/internal/arrow_schema.hpp"
#include "engines/duckdb/values.hpp"

namespace cv::duckdb {
namespace {

using ArrowSchema = ArrowSchemaRecord;

// The DuckDB type name the Arrow-keyed table gives for an Arrow format.
std::string name_of_arrow_format(const ArrowSchema& field) {
  // This must come first: for a dictionary-encoded column, Arrow's format string describes the
  // integer index, so an ENUM would otherwise be named after that integer type.
  if (field.dictionary != nullptr) return "ENUM";
  const std::string f = field.format;
  if (f == "b") return "BOOLEAN";
  if (f == "c") return "TINYINT";
  if (f == "s") return "SMALLINT";
  if (f == "i") return "INTEGER";
  if (f == "l") return "BIGINT";
  if (f == "C") return "UTINYINT";
  if (f == "S") return "USMALLINT";
  if (f == "I") return "UINTEGER";
  if (f == "L") return "UBIGINT";
  if (f == "e" || f == "f") return "FLOAT";
  if (f == "g") return "DOUBLE";
  // A timestamp format is "ts", a unit letter, a colon and then the zone. "tsu:" has four
  // characters and no zone; "tsu:UTC" is longer and therefore zoned.
  if (f.starts_with("ts")) return f.size() > 4 ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP";
  if (f == "tdD" || f == "tdm") return "DATE";
  if (f.starts_with("tt")) return "TIME";
  // Case matters here: "tD" starts a duration, while "tdD" above is a date.
  if (f.starts_with("tD") || f.starts_with("ti")) return "INTERVAL";
  if (f == "z" || f == "Z" || f == "vz" || f.starts_with("w:")) return "BLOB";
  if (f == "u" || f == "U" || f == "vu") return "VARCHAR";
  // "+w:3" is a list of fixed size, so INTEGER[3] and INTEGER[] share the name LIST.
  if (f == "+l" || f == "+L" || f.starts_with("+w:")) return "LIST";
  if (f == "+s") return "STRUCT";
  if (f.starts_with("+u")) return "UNION";
  if (f == "+m") return "MAP";
  if (f.starts_with("d:")) {
    int precision = 0;
    int scale = 0;
    // "d:18,3" gives precision 18 and scale 3, hence DECIMAL(18,3).
    std::sscanf(f.c_str(), "d:%d,%d", &precision, &scale);
    return fmt::format("DECIMAL({},{})", precision, scale);
  }
  // The prefix matches no type name, so an unlisted format fails the comparison and shows itself
  // in the message.
  return "other:" + f;
}

TEST(DuckDbTypeNames, MatchTheArrowTypesDuckDbExports) {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  // A null path opens a database in memory.
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &conn), DuckDBSuccess);
  struct Case {
    const char* type;
    const char* own_name;  // set where the name differs from the export's on purpose
  };
  const Case cases[] = {
      {"BOOLEAN", nullptr},        {"TINYINT", nullptr},      {"SMALLINT", nullptr},
      {"INTEGER", nullptr},        {"BIGINT", nullptr},       {"UTINYINT", nullptr},
      {"USMALLINT", nullptr},      {"UINTEGER", nullptr},     {"UBIGINT", nullptr},
      {"HUGEINT", nullptr},        {"FLOAT", nullptr},        {"DOUBLE", nullptr},
      {"DECIMAL(4,1)", nullptr},   {"DECIMAL(18,3)", nullptr}, {"DECIMAL(38,10)", nullptr},
      {"VARCHAR", nullptr},        {"JSON", nullptr},         {"UUID", nullptr},
      {"BLOB", nullptr},           {"BIT", "BIT"},           {"DATE", nullptr},
      {"TIME", nullptr},           {"TIMESTAMP", nullptr},    {"TIMESTAMP_S", nullptr},
      {"TIMESTAMP_MS", nullptr},   {"TIMESTAMP_NS", nullptr}, {"TIMESTAMPTZ", nullptr},
      {"INTERVAL", nullptr},       {"ENUM('a', 'b')", nullptr}, {"INTEGER[]", nullptr},
      {"INTEGER[3]", nullptr},     {"STRUCT(a INTEGER)", nullptr}, {"MAP(VARCHAR, INTEGER)", nullptr},
      {"UNION(a INTEGER, b VARCHAR)", nullptr},
      {"UHUGEINT", "UHUGEINT"},    {"VARINT", "VARINT"},      {"TIMETZ", "TIME WITH TIME ZONE"},
  };
  for (const Case& c : cases) {
    duckdb_result result;
    // Casting NULL yields a column of each type without needing a valid literal for it.
    const std::string sql = fmt::format("SELECT NULL::{} AS v", c.type);
    ASSERT_EQ(duckdb_query(conn, sql.c_str(), &result), DuckDBSuccess) << duckdb_result_error(&result);
    duckdb_logical_type type = duckdb_column_logical_type(&result, 0);
    duckdb_arrow_options options = nullptr;
    duckdb_connection_get_arrow_options(conn, &options);
    ArrowSchema schema{};
    const char* names[] = {"v"};
    // The cast relies on the program's own schema record having the same layout as Arrow's C
    // struct.
    duckdb_error_data error = duckdb_to_arrow_schema(options, &type, names, 1,
                                                     reinterpret_cast<struct ::ArrowSchema*>(&schema));
    // Success may be a null error or an error object that reports none; the latter still has to be
    // destroyed.
    ASSERT_FALSE(error != nullptr && duckdb_error_data_has_error(error)) << c.type;
    if (error != nullptr) duckdb_destroy_error_data(&error);
    // The top-level schema stands for the whole row, and the single column "v" is its first child.
    const std::string exported = name_of_arrow_format(*schema.children[0]);
    const std::string ours = duckdb_type_name(value_type_of(type));
    if (c.own_name != nullptr) {
      EXPECT_EQ(ours, c.own_name) << c.type;
      // Fails once the export carries the type's own name, because the exception in the table is
      // then no longer needed.
      EXPECT_NE(exported, ours) << c.type << " is no longer exported lossily";
    } else {
      EXPECT_EQ(ours, exported) << c.type;
    }
    // Releasing the schema also frees its children, so the name was copied into a string
    // beforehand.
    schema.release(&schema);
    duckdb_destroy_arrow_options(&options);
    duckdb_destroy_logical_type(&type);
    duckdb_destroy_result(&result);
  }
  // The connection is closed before the database it belongs to.
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

}  // namespace
}  // namespace cv::duckdb
