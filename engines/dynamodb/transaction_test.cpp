// The client-side transaction: its words, bodies and the queue's limits.
#include "engines/dynamodb/transaction.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/dynamodb/test_util.hpp"

namespace cv::dynamodb {
namespace {

TEST(DynamoTransaction, TheControlWordIsTheFirstWordUpperCased) {
  // A no-break space ahead of the word is skipped like an ASCII blank, and é keeps its case
  // because only a to z are changed.
  const std::pair<std::string, std::string> cases[] = {
      {"begin", "BEGIN"},
      {"  start transaction", "START"},
      {"\u00a0Commit work", "COMMIT"},
      {"rollback\n", "ROLLBACK"},
      {"savepoint\ta", "SAVEPOINT"},
      {"bégin", "BéGIN"},
      {"", ""},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(transaction_word(text), word) << text;
}

TEST(DynamoTransaction, BodiesListTheQueuedWritesWithTheToken) {
  const std::vector<json::Value> writes = {
      queued_write(R"(INSERT INTO "t" VALUE {'k': ?})", {parsed(R"({"S":"a"})")}),
      queued_write(R"(DELETE FROM "t" WHERE "k" = 'b')", {}),
  };
  // The delete has no parameters, so its entry lacks the Parameters member instead of carrying an
  // empty list.
  EXPECT_EQ(execute_transaction_body(writes, "6f1c2a4e-0000-4000-8000-000000000001"),
            R"({"TransactStatements":[{"Statement":"INSERT INTO \"t\" VALUE {'k': ?}",)"
            R"("Parameters":[{"S":"a"}]},{"Statement":"DELETE FROM \"t\" WHERE \"k\" = 'b'"}],)"
            R"("ClientRequestToken":"6f1c2a4e-0000-4000-8000-000000000001"})");
}

TEST(DynamoTransaction, TheQueueOpensOnceHoldsAHundredAndEndsOnTake) {
  TransactionQueue q;
  EXPECT_FALSE(q.open());
  // Before begin, take yields nothing and queue refuses the write; neither opens a transaction by
  // itself.
  EXPECT_FALSE(q.take());
  EXPECT_FALSE(q.queue(queued_write("x", {})));

  ASSERT_TRUE(q.begin());
  // The second begin fails and leaves the first transaction open.
  const auto again = q.begin();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(again.error().message, "A transaction is already open.");
  EXPECT_TRUE(q.open());

  for (std::size_t i = 0; i < kMaxTransactionStatements; ++i) {
    ASSERT_TRUE(q.queue(queued_write(std::to_string(i), {})));
  }
  const auto full = q.queue(queued_write("101st", {}));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(full.error().message, "DynamoDB transactions hold at most 100 statements.");
  // Reaching the limit does not end the transaction: the hundred writes stay queued and can still
  // be taken.
  EXPECT_TRUE(q.open());

  const auto writes = q.take();
  ASSERT_TRUE(writes);
  ASSERT_EQ(writes->size(), kMaxTransactionStatements);
  // The writes are numbered 0 to 99, so a last entry of 99 shows that order is kept and the
  // refused one was not added.
  EXPECT_EQ(json::to_json(writes->back()), R"({"Statement":"99"})");
  EXPECT_FALSE(q.open());
  EXPECT_FALSE(q.take());
  // After take the same queue can open a new transaction.
  EXPECT_TRUE(q.begin());
}

}  // namespace
}  // namespace cv::dynamodb
