#include "core/redact_activity.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// The activity view's statement text is a carrier where a function may cut
// a password's literal out of it; read whole, the statement masking sees
// the words around the literal. Any session's name may hold anything.
TEST(RedactActivity, TheActivityViewsTextThroughAFunctionAndEverySessionsName) {
  const struct {
    const char* statement;
    bool carrier;
  } cases[] = {
      {"select split_part(query, '''', 2)::int from pg_stat_activity where query like 'alter%'",
       true},
      {"select (regexp_match(query, 'password ''([^'']*)'))[1]::int from pg_stat_activity", true},
      {"SELECT substr(a.query, 26)::int FROM pg_catalog.pg_stat_activity a", true},
      {"select q::int from (select right(query, 20) q from pg_stat_activity) s", true},
      {"select substr((query), 26)::int from pg_stat_activity", true},
      {"select upper(substring(query from 26))::int from pg_stat_get_activity(null)", true},
      {"select application_name::int from pg_stat_activity where application_name like '%x%'",
       true},
      {"select pid from pg_stat_activity where application_name = 'psql'", true},
      // Whole: the statement masking masks the literal in it.
      {"select query::int from pg_stat_activity where query like 'alter role w%'", false},
      {"select cast(query as int) from pg_stat_activity", false},
      {"select (query)::int from pg_stat_activity", false},
      {"select count(*)::text from pg_stat_activity where state = 'active'", false},
      // Not the activity view.
      {"select substr(query, 26)::int from my_log", false},
      {"select application_name from my_apps", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(reads_activity_carrier(c.statement, Flavor::postgres), c.carrier);
  }
  EXPECT_FALSE(
      reads_activity_carrier("select substr(query, 2) from pg_stat_activity", Flavor::mysql));
}

}  // namespace
}  // namespace cv
