/*
 * Runs a table of command lines through the masking function and compares the whole returned
 * string, so a change in spacing or quoting fails a case just as a leaked or wrongly masked word
 * does. Lines that must come back untouched sit beside those that must be masked.
 */
#include "core/sql/redis_secrets.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(RedisSecrets, MasksPasswordsInAnyCase) {
  const struct {
    const char* name;
    std::string line;
    std::string kept;
  } cases[] = {
      {"auth password", "AUTH s3cret", "AUTH ***"},
      {"auth lower case with user", "auth alice s3cret", "auth alice ***"},
      {"auth quoted", "Auth \"my secret\"", "Auth ***"},
      {"hello with auth", "hello 3 AUTH alice pw SETNAME me", "hello 3 AUTH alice *** SETNAME me"},
      {"hello without auth", "HELLO 3", "HELLO 3"},
      {"migrate auth", "MIGRATE h 6379 k 0 5000 COPY auth pw", "MIGRATE h 6379 k 0 5000 COPY auth ***"},
      {"migrate auth2", "migrate h 6379 \"\" 0 5000 AUTH2 bob pw KEYS a b",
       "migrate h 6379 \"\" 0 5000 AUTH2 bob *** KEYS a b"},
      {"migrate keys named auth", "MIGRATE h 6379 \"\" 0 5000 KEYS auth x", "MIGRATE h 6379 \"\" 0 5000 KEYS auth x"},
      {"config set requirepass", "config set requirepass pw", "config set requirepass ***"},
      {"config set several", "CONFIG SET maxmemory 1gb MasterAuth pw", "CONFIG SET maxmemory 1gb MasterAuth ***"},
      {"config get untouched", "CONFIG GET requirepass", "CONFIG GET requirepass"},
      {"acl rules", "ACL SETUSER bob on >pw1 <old ~* +@all", "ACL SETUSER bob on >*** <*** ~* +@all"},
      {"acl user named like a rule", "acl setuser >odd on", "acl setuser >odd on"},
      {"other commands untouched", "SET auth   'x y'", "SET auth   'x y'"},
      {"secret with a quote is rewritten safely", "AUTH 'it\"s'", "AUTH ***"},
      {"unreadable quoting keeps only the command", "AUTH \"open", "AUTH ***"},
      {"unreadable quoting elsewhere kept", "SET \"open", "SET \"open"},
      {"blank", "   ", "   "},
  };
  // To cover another command form, add a row to the table; the loop needs no change. The trace
  // puts the row's name in the failure message, since every row fails at the same EXPECT_EQ. That
  // check does not stop the loop, so one run reports all the failing rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_redis_secrets(c.line), c.kept);
  }
}

}  // namespace
}  // namespace cv
