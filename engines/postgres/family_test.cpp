/*
 * Checks the two pure functions that read a server's version text, without needing a server. Each
 * test walks a table of literal inputs and compares the whole result, so a new rule is covered by
 * adding a row. The first table fixes the family and the legacy flag together, including the
 * precedence between names and the limits of the major number. The second passes the family in
 * directly, so the display text is tested independently of detection.
 */
#include "engines/postgres/family.hpp"

#include <gtest/gtest.h>

namespace cv::postgres {
namespace {

TEST(DetectServerFamily, ReadsFamilyAndLegacyFlagFromVersionText) {
  struct Case {
    const char* text;
    ServerFamily family;
    bool legacy;
  };
  // The legacy flag is judged apart from the family: the Redshift row begins "PostgreSQL 8.0.2",
  // so it is legacy as well as redshift, while the CockroachDB rows lack that prefix and are not
  // legacy. "PostgreSQL .9" has nothing before its dot, and "PostgreSQL9.1" lacks the space the
  // prefix ends in, so neither is legacy.
  const Case cases[] = {
      {"PostgreSQL 9.6.24 on x86_64-pc-linux-gnu", ServerFamily::postgres, true},
      {"PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64-pc-linux-gnu", ServerFamily::postgres,
       false},
      {"PostgreSQL 10.23 on x86_64", ServerFamily::postgres, false},
      {"PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat "
       "3.4.2-6.fc3), "
       "Redshift 1.0.77467",
       ServerFamily::redshift, true},
      {"CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu, built 2023/09/27 01:53:43, go1.19.10)",
       ServerFamily::cockroachdb, false},
      {"PostgreSQL 12.12 (Greenplum Database 7.1.0 build commit:1234) on x86_64",
       ServerFamily::greenplum, false},
      {"PostgreSQL 14.4 (Apache Cloudberry 1.6.0 build 1) on x86_64", ServerFamily::greenplum,
       false},
      // The order of the tests decides between two names.
      {"PostgreSQL 8.0.2 Redshift on Greenplum", ServerFamily::redshift, true},
      {"CockroachDB on Redshift", ServerFamily::cockroachdb, false},
      // The major number: one leading plus sign, digits only, 32 bits.
      {"PostgreSQL +9.1", ServerFamily::postgres, true},
      {"PostgreSQL beta", ServerFamily::postgres, false},
      {"PostgreSQL -9.1", ServerFamily::postgres, false},
      {"PostgreSQL +", ServerFamily::postgres, false},
      {"PostgreSQL .9", ServerFamily::postgres, false},
      {"PostgreSQL 9", ServerFamily::postgres, true},
      {"PostgreSQL 4294967296.1", ServerFamily::postgres, false},
      {"PostgreSQL 00009.1", ServerFamily::postgres, true},
      {"PostgreSQL9.1", ServerFamily::postgres, false},
      {"postgresql 9.1", ServerFamily::postgres, false},
      {"", ServerFamily::postgres, false},
      // Case matters in the family names.
      {"PostgreSQL 15 cockroachdb", ServerFamily::postgres, false},
  };
  for (const Case& c : cases) {
    // Expectations do not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.text);
    // The braces follow the member order of FamilyDetection, legacy flag first, which is the
    // reverse of the order in Case. The defaulted equality compares both members.
    EXPECT_EQ(detect_server_family(c.text), (FamilyDetection{c.legacy, c.family}));
  }
}

TEST(ServerVersionText, BuildsTheDisplayVersionOfEachFamily) {
  struct Case {
    const char* name;
    ServerFamily family;
    const char* text;
    // Optional, so that a setting that was not read (nullopt) and one that is blank can be
    // separate rows.
    std::optional<std::string_view> setting;
    const char* expected;
  };
  // Rows without a usable version keep the trailing space after the product name, as in
  // "PostgreSQL ", because the format string ends in an empty argument. The greenplum rows show
  // both shapes: with the setting "12.12" the text gains "(PostgreSQL 12.12)", without it the name
  // stands alone.
  const Case cases[] = {
      {"postgres takes the first word of the setting", ServerFamily::postgres,
       "PostgreSQL 16.2 (Debian)", "16.2 (Debian 16.2-1.pgdg120+2)", "PostgreSQL 16.2"},
      {"postgres without a setting", ServerFamily::postgres, "PostgreSQL 16.2", std::nullopt,
       "PostgreSQL "},
      {"postgres with a blank setting", ServerFamily::postgres, "PostgreSQL 16.2", "  ",
       "PostgreSQL "},
      {"cockroachdb drops the v", ServerFamily::cockroachdb,
       "CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu)", std::nullopt, "CockroachDB 23.1.11"},
      {"cockroachdb drops every leading v", ServerFamily::cockroachdb, "CockroachDB vv1.2",
       std::nullopt, "CockroachDB 1.2"},
      {"cockroachdb without a v word", ServerFamily::cockroachdb, "CockroachDB CCL", std::nullopt,
       "CockroachDB "},
      {"redshift takes the text after the last Redshift", ServerFamily::redshift,
       "PostgreSQL 8.0.2 on i686-pc-linux-gnu, Redshift 1.0.77467", std::nullopt,
       "Amazon Redshift 1.0.77467"},
      {"redshift without the word", ServerFamily::redshift, "  something else ", std::nullopt,
       "Amazon Redshift something else"},
      {"greenplum with the setting", ServerFamily::greenplum,
       "PostgreSQL 12.12 (Greenplum Database 7.1.0 build commit:1234) on x86_64", "12.12",
       "Greenplum 7.1.0 (PostgreSQL 12.12)"},
      {"greenplum without the setting", ServerFamily::greenplum,
       "PostgreSQL 12.12 (Greenplum Database 7.1.0 build commit:1234) on x86_64", std::nullopt,
       "Greenplum 7.1.0"},
      {"cloudberry", ServerFamily::greenplum,
       "PostgreSQL 14.4 (Apache Cloudberry 1.6.0 build 1) on x86_64", "14.4",
       "Apache Cloudberry 1.6.0 (PostgreSQL 14.4)"},
      {"greenplum without parenthesis or build", ServerFamily::greenplum, "Greenplum Database 6",
       std::nullopt, "Greenplum 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is a C string, but the left side is a std::string, so the contents are
    // compared, not pointers.
    EXPECT_EQ(server_version_text(c.family, c.text, c.setting), c.expected);
  }
}

}  // namespace
}  // namespace cv::postgres
