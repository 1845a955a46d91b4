/*
 * Runs the masker over a table of server-like messages and compares each whole result with the
 * text expected. The cases come in near pairs: a stored form that must become ***, beside one that
 * differs by a digit, a neighbouring character or its length and must come back unchanged. The
 * table is local to the one test, and a new form needs just a new entry.
 */
#include "core/redact_mariadb_hashes.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// A stored hash of each plugin's form is masked wherever a text quotes it;
// numbers, codes, hexadecimal identifiers of other lengths and longer runs
// of the same characters stay.
TEST(RedactMariaDbHashes, MasksEachPluginsStoredFormAndNothingElse) {
  // The lengths carry the meaning here: 40 hexadecimal digits after the star are masked, 39 and 41
  // are not. In the ed25519 case cut at the limit, 30 characters, a dash and 30 of the key make
  // the 61 that stand before the dots. SomeLongName stays because it has no digit.
  const struct {
    // Shown by the trace when the case fails, so it should tell the cases apart.
    const char* name;
    // Goes in as a string_view measured up to the terminating zero, so a text with a zero byte
    // inside can't be tested this way.
    const char* text;
    // The whole output and not just the mask, so a lost quote or dot beside it fails too. It
    // equals `text` where nothing may be masked.
    const char* expected;
  } cases[] = {
      {"native hash in a refused setting",
       "Variable 'sql_mode' can't be set to the value of "
       "'*49BE915F978FD027AED4B53ACAB8B78FEBB0F869'",
       "Variable 'sql_mode' can't be set to the value of '***'"},
      {"native hash in lower case, a warning",
       "Warning 1292: Truncated incorrect DOUBLE value: "
       "'*49be915f978fd027aed4b53acab8b78febb0f869'",
       "Warning 1292: Truncated incorrect DOUBLE value: '***'"},
      {"native hash inside a key's values",
       "Duplicate entry '7-*49BE915F978FD027AED4B53ACAB8B78FEBB0F869' for key 'PRIMARY'",
       "Duplicate entry '7-***' for key 'PRIMARY'"},
      {"native hash bare in a message",
       "no match for *49BE915F978FD027AED4B53ACAB8B78FEBB0F869 here", "no match for *** here"},
      {"old password hash",
       "Incorrect integer value: '6f8c114b58f2ce9e' for column `t`.`n` at row 1",
       "Incorrect integer value: '***' for column `t`.`n` at row 1"},
      {"ed25519 key", "Duplicate entry 'ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY' for key 'k'",
       "Duplicate entry '***' for key 'k'"},
      {"one hex digit short", "value '*49BE915F978FD027AED4B53ACAB8B78FEBB0F86'",
       "value '*49BE915F978FD027AED4B53ACAB8B78FEBB0F86'"},
      {"one hex digit more", "value '*49BE915F978FD027AED4B53ACAB8B78FEBB0F8690'",
       "value '*49BE915F978FD027AED4B53ACAB8B78FEBB0F8690'"},
      {"a digit-only sixteen", "Duplicate entry '1234567890123456' for key 'PRIMARY'",
       "Duplicate entry '1234567890123456' for key 'PRIMARY'"},
      {"sixteen hex inside a longer word", "trace 6f8c114b58f2ce9e7a not found",
       "trace 6f8c114b58f2ce9e7a not found"},
      {"padded base64 is another value", "value 'ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY='",
       "value 'ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY='"},
      {"codes and words stay",
       "invoice INV-2024-0042 total 199.95 due 2025-03-01 ref ZX9Q7 user bob (code E4411)",
       "invoice INV-2024-0042 total 199.95 due 2025-03-01 ref ZX9Q7 user bob (code E4411)"},
      {"sixteen hex ending a table's name",
       "CONSTRAINT `ud` failed for `db`.`cv_tried_6f8c114b58f2ce9e`",
       "CONSTRAINT `ud` failed for `db`.`cv_tried_6f8c114b58f2ce9e`"},
      {"sixteen hex as a name of its own", "Table 'db.6f8c114b58f2ce9e' doesn't exist",
       "Table 'db.6f8c114b58f2ce9e' doesn't exist"},
      // The server cuts a key's values to 61 characters and dots.
      {"ed25519 key cut after another column",
       "Duplicate entry 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-mSsoyY4x8KO5UopPR0ZAyB2a43N7vr...' for key "
       "'PRIMARY'",
       "Duplicate entry 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-***' for key 'PRIMARY'"},
      {"native hash cut after another column",
       "Duplicate entry 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-*7A5BDE2656B3D7C0F56...' for key "
       "'PRIMARY'",
       "Duplicate entry 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-***' for key 'PRIMARY'"},
      {"a word cut at the limit",
       "Duplicate entry 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-SomeLongName...' for key "
       "'k'",
       "Duplicate entry 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-SomeLongName...' for key "
       "'k'"},
      {"a mixed run before dots short of the limit",
       "Duplicate entry 'x-mSsoyY4x8KO5...' for key 'k'",
       "Duplicate entry 'x-mSsoyY4x8KO5...' for key 'k'"},
      {"a star and hex too short", "value '*7A5...'", "value '*7A5...'"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so a failure names its own case alone.
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT: the remaining cases still run after a failure.
    EXPECT_EQ(mariadb_hash_forms_masked(c.text), c.expected);
  }
}

}  // namespace
}  // namespace cv
