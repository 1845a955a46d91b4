/*
 * Runs transaction_effect over one table of statements, each with a flavor and the effect expected
 * of it. Many statements come back under several flavors because the same words differ in meaning:
 * a bare BEGIN opens a transaction for mysql but not for sqlserver, and CREATE TABLE ends one for
 * mysql but not for postgres. The single test walks the table and checks row by row. The rows
 * share no state, so their order carries no meaning and a new one can go beside its flavor.
 */
#include "core/sql/tx_effect.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// One row of the table. The statement is a C string, so it would end at an embedded zero byte when
// converted to a string_view.
struct Case {
  Flavor flavor;
  const char* statement;
  TxEffect effect;
};

// Short aliases that keep each row on one line; the unnamed namespace keeps them local to this
// test.
constexpr TxEffect B = TxEffect::begin;
constexpr TxEffect E = TxEffect::end;
constexpr TxEffect R = TxEffect::rollback_to_savepoint;
constexpr TxEffect N = TxEffect::none;

// Near misses matter as much as matches here. COMMIT AND CHAIN expects begin, since a new
// transaction opens as the old one ends, while COMMIT AND NO CHAIN expects end.
TEST(TransactionEffect, ReadsTheLeadingWordsPerLanguage) {
  // The rows also separate a transaction's BEGIN from a block's: for snowflake, BEGIN and BEGIN
  // NAME t1 open a transaction, but BEGIN LET x := 1; END is a block and gives none.
  const Case cases[] = {
      {Flavor::postgres, "", N},
      {Flavor::postgres, "-- only a comment\n/* and another */", N},
      {Flavor::postgres, "begin", B},
      {Flavor::postgres, "BEGIN ISOLATION LEVEL SERIALIZABLE", B},
      {Flavor::postgres, "/* c */ START TRANSACTION", B},
      {Flavor::postgres, "COMMIT", E},
      {Flavor::postgres, "END", E},
      {Flavor::postgres, "COMMIT AND CHAIN", B},
      {Flavor::postgres, "COMMIT AND NO CHAIN", E},
      {Flavor::postgres, "COMMIT WORK AND CHAIN", B},
      {Flavor::postgres, "ROLLBACK AND CHAIN", B},
      {Flavor::postgres, "ROLLBACK TRANSACTION AND CHAIN", B},
      {Flavor::postgres, "ROLLBACK TO SAVEPOINT a", R},
      {Flavor::postgres, "ROLLBACK TRANSACTION TO a", R},
      {Flavor::postgres, "ROLLBACK WORK TO a", R},
      {Flavor::postgres, "ROLLBACK WORK", E},
      {Flavor::postgres, "ABORT", E},
      {Flavor::postgres, "PREPARE TRANSACTION 'x'", E},
      {Flavor::postgres, "PREPARE stmt AS SELECT 1", N},
      {Flavor::postgres, "CREATE TABLE t (a int)", N},
      {Flavor::postgres, "'BEGIN'", N},
      {Flavor::postgres, "SAVEPOINT a", N},
      {Flavor::mysql, "CREATE TABLE t (a int)", E},
      {Flavor::mysql, "LOCK TABLES t WRITE", E},
      {Flavor::mysql, "TRUNCATE t", E},
      {Flavor::mysql, "START TRANSACTION READ ONLY", B},
      {Flavor::mysql, "BEGIN", B},
      {Flavor::mysql, "BEGIN WORK", B},
      {Flavor::mysql, "BEGIN NOT ATOMIC DELETE FROM t; END", N},
      {Flavor::mysql, "INSERT INTO t VALUES (1)", N},
      {Flavor::sqlite, "BEGIN IMMEDIATE", B},
      {Flavor::duckdb, "BEGIN TRANSACTION", B},

      // START is a transaction only as START TRANSACTION.
      {Flavor::mysql, "START REPLICA", N},
      {Flavor::mysql, "START SLAVE", N},
      {Flavor::mysql, "START GROUP_REPLICATION", N},
      {Flavor::postgres, "START", N},
      {Flavor::vertica, "START TRANSACTION", B},
      {Flavor::vertica, "START x", N},

      {Flavor::sqlserver, "BEGIN", N},
      {Flavor::sqlserver, "BEGIN TRAN", B},
      {Flavor::sqlserver, "begin transaction t1", B},
      {Flavor::sqlserver, "BEGIN DISTRIBUTED TRANSACTION", B},
      {Flavor::sqlserver, "BEGIN TRY", N},
      {Flavor::sqlserver, "COMMIT TRAN", E},
      {Flavor::sqlserver, "ROLLBACK TRANSACTION sp1", E},
      {Flavor::sqlserver, "CREATE TABLE t (a int)", N},

      {Flavor::oracle, "SET TRANSACTION READ ONLY", B},
      {Flavor::oracle, "COMMIT", E},
      {Flavor::oracle, "ROLLBACK WORK TO SAVEPOINT a", R},
      {Flavor::oracle, "ROLLBACK TO a", R},
      {Flavor::oracle, "ROLLBACK", E},
      {Flavor::oracle, "GRANT SELECT ON t TO u", E},
      {Flavor::oracle, "FLASHBACK TABLE t TO BEFORE DROP", E},
      {Flavor::oracle, "BEGIN NULL; END;", N},

      {Flavor::snowflake, "BEGIN;", B},
      {Flavor::snowflake, "BEGIN", B},
      {Flavor::snowflake, "BEGIN WORK", B},
      {Flavor::snowflake, "BEGIN NAME t1", B},
      {Flavor::snowflake, "BEGIN LET x := 1; END", N},
      {Flavor::snowflake, "START TRANSACTION", B},
      {Flavor::snowflake, "UNDROP TABLE t", E},
      {Flavor::snowflake, "ROLLBACK", E},

      {Flavor::vertica, "BEGIN", B},
      {Flavor::vertica, "ABORT", E},
      {Flavor::vertica, "ROLLBACK TO SAVEPOINT s", R},
      {Flavor::vertica, "COMMENT ON TABLE t IS 'x'", E},

      {Flavor::mongodb, "begin", B},
      {Flavor::partiql, "COMMIT", E},
      {Flavor::partiql, "start transaction", B},
      {Flavor::partiql, "START", B},
      {Flavor::mongodb, "START TRANSACTION", N},
      {Flavor::cypher, "ROLLBACK", E},
      {Flavor::cypher, "MATCH (n) RETURN n", N},
      {Flavor::redis, "multi", B},
      {Flavor::redis, "EXEC", E},
      {Flavor::redis, "DISCARD", E},
      {Flavor::redis, "SET a 1", N},

      {Flavor::clickhouse, "BEGIN TRANSACTION", N},
      {Flavor::bigquery, "BEGIN TRANSACTION", N},
      {Flavor::cql, "BEGIN BATCH", N},
      {Flavor::query_dsl, "POST /_bulk", N},
  };
  for (const Case& c : cases) {
    // A statement can appear under several flavors, so the trace needs both to identify a failing
    // row; the flavor shows as its enum number.
    SCOPED_TRACE(testing::Message() << "flavor " << static_cast<int>(c.flavor) << ": " << c.statement);
    // EXPECT lets the loop go on after a mismatch, so one run reports all the failing rows. The
    // call takes the statement first, the reverse of the row's field order.
    EXPECT_EQ(transaction_effect(c.statement, c.flavor), c.effect);
  }
}

}  // namespace
}  // namespace cv
