// The MySQL family's comparison over CREATE TABLE texts as the server
// writes them: the parts read from a text, and by cases the script and the
// warnings two tables give.
#include "core/schema/mysql_table_diff.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

// The text packs what could mislead a splitter into one table: a comma and parentheses inside
// quoted strings, a doubled backtick in a name, a doubled quote in a comment, a key prefix length,
// and a line that is neither column, key, check nor foreign key. Each expectation below takes one
// group of parts and holds it to the exact characters written.
TEST(MysqlCreateText, PartsOptionsAndPartitioningAsWritten) {
  // The layout matters as much as the words: one part a line, a comma and newline between parts,
  // the closing parenthesis at the start of its own line, and the options after it. The
  // partitioning spans two lines and ends in a semicolon, which belongs to the statement and not
  // to the clause.
  const auto text = parse_mysql_create_table(
      "CREATE TABLE `t` (\n"
      "  `id` int(11) NOT NULL AUTO_INCREMENT,\n"
      "  `a``b` varchar(10) DEFAULT 'x, y' COMMENT 'it''s (odd)',\n"
      "  PRIMARY KEY (`id`,`a``b`),\n"
      "  UNIQUE KEY `u` (`a``b`(4)),\n"
      "  FULLTEXT KEY `f` (`a``b`),\n"
      "  KEY `k` (`id`) COMMENT 'by id' IGNORED,\n"
      "  CONSTRAINT `fk` FOREIGN KEY (`id`) REFERENCES `p` (`id`) ON DELETE CASCADE,\n"
      "  CONSTRAINT `c` CHECK (`id` > 0),\n"
      "  PERIOD FOR `p` (`s`, `e`)\n"
      ") ENGINE=InnoDB AUTO_INCREMENT=7 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin COMMENT='a ''b'' c'\n"
      " PARTITION BY HASH (`id`)\n"
      "PARTITIONS 2;\n");
  // Asserted rather than expected, because everything after it dereferences the optional and would
  // be undefined on an empty one.
  ASSERT_TRUE(text.has_value());
  std::vector<std::string> names;
  // Pointers, so that the loop copies none of the four lists. Their order here sets the order of
  // the joined names below: foreign keys come before checks, as in the text, although the struct
  // declares checks first. The unclassified lines are plain strings without a name, so they are
  // looked at on their own.
  for (const auto* parts : {&text->columns, &text->keys, &text->foreign_keys, &text->checks}) {
    for (const auto& p : *parts) names.push_back(p.name);
  }
  // A part's name is the identifier itself, with quoting removed and doubled backticks made
  // single: `a``b` in the text becomes a`b here. The primary key, which has no name in the text,
  // answers to PRIMARY, so it can be looked up like the named keys. Eight names for eight parts
  // also show that no quoted comma made an extra one.
  EXPECT_EQ(fmt::format("{}", fmt::join(names, "|")), "id|a`b|PRIMARY|u|f|k|fk|c");
  // Unlike the name, the line keeps its quoting untouched, since it is what a statement restates.
  // Only the indentation and the separating comma are gone; the comma in 'x, y' and the
  // parentheses in the comment stay inside the part.
  EXPECT_EQ(text->columns[1].line, "`a``b` varchar(10) DEFAULT 'x, y' COMMENT 'it''s (odd)'");
  // Index 3 is the fourth key as written, after PRIMARY, u and f. What follows the column list,
  // here a comment and IGNORED, must stay in the line, or a key differing only there would compare
  // as equal.
  EXPECT_EQ(text->keys[3].line, "KEY `k` (`id`) COMMENT 'by id' IGNORED");
  // A period is no column, key or constraint, so its line is kept here word for word instead of
  // being lost or making the whole text unreadable.
  EXPECT_EQ(fmt::format("{}", fmt::join(text->other, "|")), "PERIOD FOR `p` (`s`, `e`)");
  // The space before the clause and the final semicolon are trimmed, while the line break inside
  // the clause stays. The result can therefore be put after ALTER TABLE as it is.
  EXPECT_EQ(text->partitioning, "PARTITION BY HASH (`id`)\nPARTITIONS 2");
  std::vector<std::string> options;
  // Five options are written and four pairs come back: AUTO_INCREMENT=7 is left out, and DEFAULT
  // CHARSET is given under the name CHARSET. A quoted value keeps its quotes and its doubled ones,
  // so COMMENT gives 'a ''b'' c' and not the bare words.
  for (const auto& [key, value] : mysql_table_options(text->options)) options.push_back(key + "=" + value);
  EXPECT_EQ(fmt::format("{}", fmt::join(options, "|")), "ENGINE=InnoDB|CHARSET=utf8mb4|COLLATE=utf8mb4_bin|COMMENT='a ''b'' c'");

  // Three ways of not being a table's text: nothing at all, another kind of object, and a table
  // cut off before its closing parenthesis. The last one matters because its column line is well
  // formed: a parser that accepted it would hand back a table with parts silently absent.
  for (const char* refused : {"", "CREATE VIEW `v` AS select 1", "CREATE TABLE `t` (\n  `id` int(11)\n"}) {
    EXPECT_FALSE(parse_mysql_create_table(refused).has_value()) << refused;
  }
}

// Builds a table of either side from the body lines and the options. The columns and keys exist
// only in the definition text; of the structure just the object's kind, database and name are set.
// `lines` goes between the parentheses as given, so it needs its own indentation and commas
// between lines but no comma at the end, and `name` is quoted without escaping, so it must hold no
// backtick.
DiffTable mysql_table(const std::string& database, const std::string& name, const std::string& lines,
                      const std::string& options = "ENGINE=InnoDB DEFAULT CHARSET=latin1") {
  DiffTable t;
  t.structure.object.kind = ObjectKind::table;
  t.structure.object.database = database;
  t.structure.object.name = name;
  // The options follow the closing parenthesis directly and the semicolon comes after them, so an
  // options string may run on into a partitioning clause. With name t, lines "  `a` int(11)" and
  // options "ENGINE=InnoDB", the text is CREATE TABLE `t` (, the column line, then )
  // ENGINE=InnoDB; each on its own line.
  t.definition = fmt::format("CREATE TABLE `{}` (\n{}\n) {};\n", name, lines, options);
  return t;
}

// One comparison and all that it must give. The cases are filled in by position, so one that sets
// options has to write its warnings first, even when they are empty. The defaults at the end give
// both sides the same options, so a case that leaves them out tests differences in the body alone.
struct Case {
  const char* name;
  std::string source;  // the lines of table t
  std::string target;  // none: the target lacks t
  // Compared as a whole and in order, so a statement too many or one out of place fails the case
  // as surely as a wrong one. Empty means that the two tables need no statement. Where rows are
  // looked at first, those statements stand ahead of every change.
  std::string script;  // statements, one a line
  // One warning a line, each ended by a newline. Left empty, it requires that no warning is given,
  // so a warning that begins to appear fails the cases that do not name it.
  std::string warnings = "";
  // The counter written here reaches the script only where a column begins numbering: with
  // AUTO_INCREMENT=100 on the source, the script ends by setting 100. In the case with 5 on the
  // source and 9 on the target, where nothing numbers, the difference yields no statement.
  std::string source_options = "ENGINE=InnoDB DEFAULT CHARSET=latin1";
  // Stays at its default when a case gives only the source's options, and that alone makes the two
  // sides differ. A case with ENGINE=MyISAM on the source and nothing here expects the table to
  // change from InnoDB to MyISAM.
  std::string target_options = "ENGINE=InnoDB DEFAULT CHARSET=latin1";
};

// The statements that stop a script before its first change where
// `offending` finds a row of the target.
std::string refusal(const std::string& offending, const std::string& message) {
  // The expected guard is made by the same function the script's builder can call, so a case fixes
  // the query, the message and the guard's place in the script, not the SQL that wraps them. A
  // change to that wrapping moves both sides of the comparison together. Each statement gets the
  // newline that script_lines also gives it.
  std::string out;
  for (const std::string& s : mysql_refusal_guard(offending, message)) out += s + "\n";
  return out;
}

// A script's statements, one a line.
std::string script_lines(std::string_view sql) {
  // Turns "A;\n\nB;\n" into "A\nB\n", so the expected scripts can be written without semicolons
  // and blank lines. An empty script gives an empty string, which is what the cases with warnings
  // alone expect.
  std::string out;
  for (std::string_view rest = sql; !rest.empty();) {
    // A semicolon ends a statement only when a newline follows. Inside the compound statements run
    // by EXECUTE IMMEDIATE the semicolons are followed by a space, so such a block stays in one
    // piece.
    const std::size_t end = rest.find(";\n");
    // Line breaks within a statement are kept, so CREATE TABLE and PARTITION BY still take several
    // lines of the result, and the expected texts have to hold the same breaks.
    out += std::string(rest.substr(0, end)) + "\n";
    rest.remove_prefix(std::min(rest.size(), end + 2));
    while (rest.starts_with("\n")) rest.remove_prefix(1);
  }
  return out;
}

// Puts each case through the whole comparison rather than through single functions, so the order
// among phases, the looks at the rows and the warnings are checked together. Statements are
// compared as text and none is run: a case tells what the script says, and the reason for its
// order lies in the server's rules given in the case names and the comments between them.
TEST(MysqlTableDiff, ScriptsAndWarningsByCase) {
  // The bounds in a guard follow from the new type. For decimal(4,1), 4 - 1 = 3 digits stand
  // before the point, so a value must be below POW(10, 3) = 1000 both as it is and once rounded to
  // one decimal: 999.96 passes the first test but becomes 1000.0 and fails the second. A key over
  // a column that is new to every row has one value throughout, so its guard groups all rows as
  // one and stops the script from two rows on.
  const Case cases[] = {
      {"keys of every kind without prefix where the server writes none",
       "  `id` int(11) NOT NULL,\n  `b` text,\n  `pt` point NOT NULL,\n  PRIMARY KEY (`id`),\n"
       "  FULLTEXT KEY `t_b` (`b`),\n  SPATIAL KEY `t_pt` (`pt`),\n  KEY `t_x` (`b`(10),`id` DESC)",
       "  `id` int(11) NOT NULL,\n  `b` text,\n  `pt` point NOT NULL,\n  PRIMARY KEY (`id`),\n  KEY `t_x` (`b`(10))",
       "ALTER TABLE `dst`.`t` ADD FULLTEXT KEY `t_b` (`b`)\n"
       "ALTER TABLE `dst`.`t` ADD SPATIAL KEY `t_pt` (`pt`)\n"
       "ALTER TABLE `dst`.`t` DROP INDEX `t_x`, ADD KEY `t_x` (`b`(10),`id` DESC)\n"},
      // The server refuses to drop a table's last column: where none of the
      // target's stays, the first goes once the source's are there.
      {"every column replaced",
       "  `nid` int(11) NOT NULL,\n  `w` text DEFAULT NULL,\n  PRIMARY KEY (`nid`)",
       "  `id` int(11) NOT NULL,\n  `v` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`)",
       refusal("SELECT 1 FROM `dst`.`t` WHERE TRUE GROUP BY 1 HAVING COUNT(*) > 1",
               "t: rows of the target repeat values of key PRIMARY, so adding it fails; change those rows first.") +
       "ALTER TABLE `dst`.`t` ADD COLUMN `nid` int(11) NOT NULL FIRST\n"
       "ALTER TABLE `dst`.`t` ADD COLUMN `w` text DEFAULT NULL AFTER `nid`\n"
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY, ADD PRIMARY KEY (`nid`)\n"
       "ALTER TABLE `dst`.`t` DROP COLUMN `id`\n"
       "ALTER TABLE `dst`.`t` DROP COLUMN `v`\n",
       "t: column nid of the source stands where the target has id, of the same type; it may be a rename, but the "
       "script drops id with its values and adds nid without them.\n"},
      {"one column out of place moves alone; a changed one is restated whole",
       "  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n  `b` int(11) DEFAULT NULL,\n"
       "  `c` varchar(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin INVISIBLE DEFAULT 'x' COMMENT 'the c'",
       "  `id` int(11) NOT NULL,\n  `b` int(11) DEFAULT NULL,\n  `a` int(11) DEFAULT NULL,\n  `c` varchar(5) DEFAULT NULL",
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `a` int(11) DEFAULT NULL AFTER `id`\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `c` varchar(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin INVISIBLE "
       "DEFAULT 'x' COMMENT 'the c' AFTER `b`\n"},
      {"a computed column computed otherwise is made anew; one plain on the target is named",
       "  `a` int(11) DEFAULT NULL,\n  `g` int(11) GENERATED ALWAYS AS (`a` + 1) VIRTUAL,\n"
       "  `h` int(11) GENERATED ALWAYS AS (`a` * 2) STORED",
       "  `a` int(11) DEFAULT NULL,\n  `g` int(11) GENERATED ALWAYS AS (`a` + 2) STORED,\n  `h` int(11) DEFAULT NULL",
       "ALTER TABLE `dst`.`t` DROP COLUMN `g`\n"
       "ALTER TABLE `dst`.`t` ADD COLUMN `g` int(11) GENERATED ALWAYS AS (`a` + 1) VIRTUAL AFTER `a`\n",
       "t: column h is computed differently on the two sides; change it manually.\n"},
      {"numbering is given once the key exists, from the source's counter",
       "  `id` int(11) NOT NULL AUTO_INCREMENT,\n  PRIMARY KEY (`id`)",
       "  `id` int(11) NOT NULL",
       refusal("SELECT 1 FROM `dst`.`t` WHERE `id` IS NOT NULL GROUP BY `id` HAVING COUNT(*) > 1",
               "t: rows of the target repeat values of key PRIMARY, so adding it fails; change those rows first.") +
       "ALTER TABLE `dst`.`t` ADD PRIMARY KEY (`id`)\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `id` int(11) NOT NULL AUTO_INCREMENT\n"
       "ALTER TABLE `dst`.`t` AUTO_INCREMENT=100\n",
       "", "ENGINE=InnoDB AUTO_INCREMENT=100 DEFAULT CHARSET=latin1"},
      {"a column that goes on numbering keeps a key at every step",
       "  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `b` int(11) NOT NULL,\n  PRIMARY KEY (`id`,`b`)",
       "  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `b` int(11) NOT NULL,\n  PRIMARY KEY (`id`)",
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY, ADD PRIMARY KEY (`id`,`b`)\n"},
      {"a column that stops numbering does so before its key goes",
       "  `id` int(11) NOT NULL", "  `id` int(11) NOT NULL AUTO_INCREMENT,\n  PRIMARY KEY (`id`)",
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `id` int(11) NOT NULL FIRST\n"
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY\n"},
      {"a column that goes stops numbering in the statement that drops its key",
       "  `a` int(11) DEFAULT NULL", "  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `a` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`)",
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `id` int(11) NOT NULL, DROP PRIMARY KEY\n"
       "ALTER TABLE `dst`.`t` DROP COLUMN `id`\n"},
      {"a column that becomes an enum holds one of its labels, or a number of one",
       "  `e` enum('a','B') DEFAULT NULL,\n  `f` enum('x','y','z') DEFAULT NULL",
       "  `e` varchar(5) DEFAULT NULL,\n  `f` int(11) DEFAULT NULL",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (`dst`.`t`.`e` IN ('a', 'B'))",
               "t: column e holds values in rows of the target that enum('a','B') cannot hold as they are: MariaDB "
               "would refuse them under a strict sql_mode (cut or empty them without one), so the script stops "
               "before changing anything; change those rows first.") +
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (`dst`.`t`.`f` BETWEEN 1 AND 3)",
               "t: column f holds values in rows of the target that enum('x','y','z') cannot hold as they are: "
               "MariaDB would refuse them under a strict sql_mode (cut or empty them without one), so the script "
               "stops before changing anything; change those rows first.") +
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `e` enum('a','B') DEFAULT NULL FIRST\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `f` enum('x','y','z') DEFAULT NULL AFTER `e`\n"},
      {"the rows a column's own check refuses are looked for first",
       "  `v` int(11) DEFAULT NULL CHECK (`v` > 0),\n  `w` int(11) DEFAULT NULL COMMENT 'n'",
       "  `v` int(11) DEFAULT NULL,\n  `w` int(11) DEFAULT NULL",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT ((`v` > 0))",
               "t: rows of the target do not meet check v, so adding it fails; change those rows first.") +
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `v` int(11) DEFAULT NULL CHECK (`v` > 0) FIRST\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `w` int(11) DEFAULT NULL COMMENT 'n' AFTER `v`\n"},
      {"a column only one side has, of the same type in the same place, may be a rename",
       "  `id` int(11) NOT NULL,\n  `c2` varchar(10) DEFAULT NULL,\n  `n` int(11) DEFAULT NULL",
       "  `id` int(11) NOT NULL,\n  `c1` varchar(10) DEFAULT NULL,\n  `m` bigint(20) DEFAULT NULL",
       "ALTER TABLE `dst`.`t` ADD COLUMN `c2` varchar(10) DEFAULT NULL AFTER `id`\n"
       "ALTER TABLE `dst`.`t` ADD COLUMN `n` int(11) DEFAULT NULL AFTER `c2`\n"
       "ALTER TABLE `dst`.`t` DROP COLUMN `c1`\n"
       "ALTER TABLE `dst`.`t` DROP COLUMN `m`\n",
       "t: column c2 of the source stands where the target has c1, of the same type; it may be a rename, but the "
       "script drops c1 with its values and adds c2 without them.\n"},
      {"a primary key changes in one statement with a column of it that turns NULL-able",
       "  `a` int(11) DEFAULT NULL,\n  `b` int(11) NOT NULL,\n  PRIMARY KEY (`b`)",
       "  `a` int(11) NOT NULL,\n  `b` int(11) NOT NULL,\n  PRIMARY KEY (`a`)",
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY, MODIFY COLUMN `a` int(11) DEFAULT NULL FIRST, ADD PRIMARY KEY (`b`)\n"},
      {"unique keys and checks the rows may refuse come before the other keys change",
       "  `a` int(11) DEFAULT NULL,\n  UNIQUE KEY `u` (`a`),\n  KEY `i` (`a`),\n  CONSTRAINT `c` CHECK (`a` > 0)",
       "  `a` int(11) DEFAULT NULL,\n  KEY `i` (`a`) COMMENT 'old'",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT ((`a` > 0))",
               "t: rows of the target do not meet check c, so adding it fails; change those rows first.") +
       refusal("SELECT 1 FROM `dst`.`t` WHERE `a` IS NOT NULL GROUP BY `a` HAVING COUNT(*) > 1",
               "t: rows of the target repeat values of key u, so adding it fails; change those rows first.") +
       "ALTER TABLE `dst`.`t` ADD UNIQUE KEY `u` (`a`)\n"
       "ALTER TABLE `dst`.`t` ADD CONSTRAINT `c` CHECK (`a` > 0)\n"
       "ALTER TABLE `dst`.`t` DROP INDEX `i`, ADD KEY `i` (`a`)\n"},
      {"options the source lacks go back to their defaults; the counter is not compared",
       "  `id` int(11) NOT NULL", "  `id` int(11) NOT NULL",
       "ALTER TABLE `dst`.`t` ENGINE=MyISAM ROW_FORMAT=DEFAULT\nALTER TABLE `dst`.`t` COMMENT=''\n",
       "", "ENGINE=MyISAM AUTO_INCREMENT=5 DEFAULT CHARSET=latin1",
       "ENGINE=InnoDB AUTO_INCREMENT=9 DEFAULT CHARSET=latin1 ROW_FORMAT=COMPACT COMMENT='old'"},
      {"another default character set comes first and its text columns are restated",
       "  `id` int(11) NOT NULL,\n  `s` varchar(5) DEFAULT NULL", "  `id` int(11) NOT NULL,\n  `s` varchar(5) DEFAULT NULL",
       "ALTER TABLE `dst`.`t` DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `s` varchar(5) DEFAULT NULL AFTER `id`\n",
       "", "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
       "ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci"},
      {"reference rules and checks are remade, a check in one statement with its drop; the key's own index is left "
       "to it",
       "  `id` int(11) NOT NULL,\n  `p` int(11) DEFAULT NULL,\n  KEY `c_p` (`p`),\n"
       "  CONSTRAINT `c_p` FOREIGN KEY (`p`) REFERENCES `p` (`id`) ON DELETE SET NULL ON UPDATE CASCADE,\n"
       "  CONSTRAINT `q` CHECK (`p` < 100)",
       "  `id` int(11) NOT NULL,\n  `p` int(11) DEFAULT NULL,\n  CONSTRAINT `q` CHECK (`p` < 10)",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT ((`p` < 100))",
               "t: rows of the target do not meet check q, so adding it fails; change those rows first.") +
       "ALTER TABLE `dst`.`t` DROP CONSTRAINT `q`, ADD CONSTRAINT `q` CHECK (`p` < 100)\n"
       "ALTER TABLE `dst`.`t` ADD CONSTRAINT `c_p` FOREIGN KEY (`p`) REFERENCES `dst`.`p` (`id`) ON DELETE SET NULL "
       "ON UPDATE CASCADE\n"},
      {"keys and checks only the target has go after the changes the rows may refuse, one over an integer column "
       "that grows too",
       "  `a` int(11) NOT NULL,\n  `b` bigint(20) DEFAULT NULL",
       "  `a` int(11) DEFAULT NULL,\n  `b` int(11) DEFAULT NULL,\n  KEY `ia` (`a`),\n  KEY `ib` (`b`),\n"
       "  CONSTRAINT `ca` CHECK (`a` > 0)",
       refusal("SELECT 1 FROM `dst`.`t` WHERE `a` IS NULL",
               "t: column a holds NULL in rows of the target, so making it NOT NULL fails; fill those rows first.") +
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `a` int(11) NOT NULL FIRST\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `b` bigint(20) DEFAULT NULL AFTER `a`\n"
       "ALTER TABLE `dst`.`t` DROP INDEX `ia`\n"
       "ALTER TABLE `dst`.`t` DROP INDEX `ib`\n"
       "ALTER TABLE `dst`.`t` DROP CONSTRAINT `ca`\n"},
      {"a key only the target has over a column retyped otherwise goes in the statement that retypes it",
       "  `a` int(11) DEFAULT NULL,\n  `b` varchar(10) DEFAULT NULL",
       "  `a` int(11) DEFAULT NULL,\n  `b` int(11) DEFAULT NULL,\n  UNIQUE KEY `ub` (`b`)",
       "ALTER TABLE `dst`.`t` DROP INDEX `ub`, MODIFY COLUMN `b` varchar(10) DEFAULT NULL AFTER `a`\n"},
      {"a column retyped under a key that changes, and moved, changes with the key once moved",
       "  `id` int(11) NOT NULL,\n  `s` varchar(3) DEFAULT NULL,\n  `n` int(11) DEFAULT NULL,\n"
       "  KEY `k` (`s`,`id`)",
       "  `id` int(11) NOT NULL,\n  `n` int(11) DEFAULT NULL,\n  `s` varchar(20) DEFAULT NULL,\n  KEY `k` (`s`)",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (CHAR_LENGTH(`dst`.`t`.`s`) <= 3)",
               "t: column s holds values in rows of the target that varchar(3) cannot hold as they are: MariaDB "
               "would refuse them under a strict sql_mode (cut or empty them without one), so the script stops "
               "before changing anything; change those rows first.") +
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `s` varchar(20) DEFAULT NULL AFTER `id`\n"
       "ALTER TABLE `dst`.`t` DROP INDEX `k`, MODIFY COLUMN `s` varchar(3) DEFAULT NULL AFTER `id`, "
       "ADD KEY `k` (`s`,`id`)\n"},
      {"a primary key and the columns changing NULL-ability in either form of it change in one statement",
       "  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n  `b` int(11) NOT NULL,\n  PRIMARY KEY (`id`,`b`)",
       "  `id` int(11) NOT NULL,\n  `a` int(11) NOT NULL,\n  `b` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`,`a`)",
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY, MODIFY COLUMN `a` int(11) DEFAULT NULL AFTER `id`, "
       "MODIFY COLUMN `b` int(11) NOT NULL AFTER `a`, ADD PRIMARY KEY (`id`,`b`)\n"},
      {"a primary key over a numbered column is exchanged with its columns changing NULL-ability",
       "  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `a` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`)",
       "  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `a` int(11) NOT NULL,\n  PRIMARY KEY (`id`,`a`)",
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY, MODIFY COLUMN `a` int(11) DEFAULT NULL AFTER `id`, "
       "ADD PRIMARY KEY (`id`)\n"},
      {"a key that differs only in IGNORED is switched where it stands",
       "  `a` int(11) DEFAULT NULL,\n  KEY `i1` (`a`) IGNORED,\n  KEY `i2` (`a`)",
       "  `a` int(11) DEFAULT NULL,\n  KEY `i1` (`a`),\n  KEY `i2` (`a`) IGNORED",
       "ALTER TABLE `dst`.`t` ALTER INDEX `i1` IGNORED\n"
       "ALTER TABLE `dst`.`t` ALTER INDEX `i2` NOT IGNORED\n"},
      {"keys listed after one made anew are made again behind it",
       "  `a` int(11) DEFAULT NULL,\n  KEY `i1` (`a`) COMMENT 'x',\n  KEY `i2` (`a`)",
       "  `a` int(11) DEFAULT NULL,\n  KEY `i1` (`a`),\n  KEY `i2` (`a`)",
       "ALTER TABLE `dst`.`t` DROP INDEX `i1`, ADD KEY `i1` (`a`) COMMENT 'x'\n"
       "ALTER TABLE `dst`.`t` DROP INDEX `i2`, ADD KEY `i2` (`a`), FORCE\n"},
      {"a new table keeps its options and partitioning; foreign keys come last, within the target",
       "  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`),\n  CONSTRAINT `f` FOREIGN KEY (`id`) REFERENCES `p` (`id`)", "",
       "CREATE TABLE `dst`.`t` (\n  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB COMMENT='c'\n"
       "PARTITION BY KEY (`id`)\n"
       "ALTER TABLE `dst`.`t` ADD CONSTRAINT `f` FOREIGN KEY (`id`) REFERENCES `dst`.`p` (`id`)\n",
       "", "ENGINE=InnoDB COMMENT='c'\n PARTITION BY KEY (`id`)"},
      {"partitioning is made and taken away",
       "  `a` int(11) DEFAULT NULL", "  `a` int(11) DEFAULT NULL",
       "ALTER TABLE `dst`.`t` PARTITION BY HASH (`a`)\nPARTITIONS 2\n", "",
       "ENGINE=InnoDB DEFAULT CHARSET=latin1\n PARTITION BY HASH (`a`)\nPARTITIONS 2"},
      {"options of words without a value are named",
       "  `a` int(11) DEFAULT NULL", "  `a` int(11) DEFAULT NULL", "",
       "t: the table option WITH SYSTEM VERSIONING differs; change it manually.\n",
       "ENGINE=InnoDB DEFAULT CHARSET=latin1", "ENGINE=InnoDB DEFAULT CHARSET=latin1 WITH SYSTEM VERSIONING"},
      // The server drops the index it made for a foreign key once a new
      // key stands over the same columns: the script drops it only if left.
      {"a foreign key renamed over the same columns",
       "  `a` int(11) DEFAULT NULL,\n  KEY `fa` (`a`),\n  CONSTRAINT `fa` FOREIGN KEY (`a`) "
       "REFERENCES `p` (`id`)",
       "  `a` int(11) DEFAULT NULL,\n  KEY `fb` (`a`),\n  CONSTRAINT `fb` FOREIGN KEY (`a`) "
       "REFERENCES `p` (`id`)",
       "ALTER TABLE `dst`.`t` DROP FOREIGN KEY `fb`\n"
       "ALTER TABLE `dst`.`t` ADD CONSTRAINT `fa` FOREIGN KEY (`a`) REFERENCES `dst`.`p` (`id`)\n"
       "ALTER TABLE `dst`.`t` DROP INDEX IF EXISTS `fb`\n"},
      // Text becomes a decimal rounded to its scale, which may take it past
      // the bound.
      {"text retyped to a decimal is looked at as rounded",
       "  `v` decimal(4,1) DEFAULT NULL", "  `v` varchar(10) DEFAULT NULL",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (`dst`.`t`.`v` REGEXP "
               "'^ *[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)? *$' AND ABS(`dst`.`t`.`v`) < POW(10, 3) AND "
               "ABS(CAST(`dst`.`t`.`v` AS DECIMAL(65, 1))) < POW(10, 3))",
               "t: column v holds values in rows of the target that decimal(4,1) cannot hold as they are: MariaDB "
               "would round those its digits allow and refuse the rest under a strict sql_mode (cut them to its "
               "bounds without one), so the script stops before changing anything; change those rows first.") +
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `v` decimal(4,1) DEFAULT NULL FIRST\n"},
      // A computed column's new expression is read over the rows for the
      // key and the check over it, which stay.
      {"a key and a check over a column computed anew",
       "  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n"
       "  `g` int(11) GENERATED ALWAYS AS (`a` MOD 2) STORED,\n  `h` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`),\n"
       "  UNIQUE KEY `ug` (`g`),\n  CONSTRAINT `cg` CHECK (`g` < 50)",
       "  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n"
       "  `g` int(11) GENERATED ALWAYS AS (`a`) STORED,\n  PRIMARY KEY (`id`),\n"
       "  UNIQUE KEY `ug` (`g`),\n  CONSTRAINT `cg` CHECK (`g` < 50)",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (((CAST(((`a`) MOD 2) AS SIGNED)) < 50))",
               "t: rows of the target would not meet check cg once the columns it reads are computed by their new "
               "expressions, so the script fails; change those rows first.") +
       refusal("SELECT 1 FROM `dst`.`t` WHERE CAST(((`a`) MOD 2) AS SIGNED) IS NOT NULL GROUP BY CAST(((`a`) MOD 2) "
               "AS SIGNED) HAVING COUNT(*) > 1",
               "t: rows of the target would repeat values of key ug once the columns it reads are computed by their "
               "new expressions, so the script fails; change those rows first.") +
       "EXECUTE IMMEDIATE 'BEGIN NOT ATOMIC DECLARE cv_failed INT DEFAULT 0; DECLARE cv_mode TEXT DEFAULT "
       "@@SESSION.sql_mode; DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET SESSION sql_mode = cv_mode; RESIGNAL; "
       "END; SET SESSION sql_mode = CONCAT(cv_mode, '',ERROR_FOR_DIVISION_BY_ZERO''); BEGIN DECLARE CONTINUE "
       "HANDLER FOR SQLWARNING SET cv_failed = 1; DO (SELECT COUNT(CAST(((`a`) MOD 2) AS SIGNED)) FROM "
       "`dst`.`t`); END; SET SESSION sql_mode = cv_mode; IF cv_failed THEN SIGNAL SQLSTATE ''23000'' SET "
       "MESSAGE_TEXT = ''t: column g is computed by an expression that fails on a row of the target, so the "
       "script stops before changing anything; change those rows first.''; END IF; END'\n" +
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (CAST(((`a`) MOD 2) AS DECIMAL(65)) BETWEEN -2147483648 AND "
               "2147483647)",
               "t: column g is computed from rows of the target as values that do not fit int(11), which the "
               "server refuses under a strict sql_mode and cuts to fit otherwise, so the script stops before "
               "changing anything; change those rows first.") +
       "DROP TEMPORARY TABLE IF EXISTS `dst`.`cv_trial`\n"
       "EXECUTE IMMEDIATE 'BEGIN NOT ATOMIC DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN DROP TEMPORARY TABLE IF "
       "EXISTS `dst`.`cv_trial`; RESIGNAL; END; CREATE TEMPORARY TABLE `dst`.`cv_trial` LIKE `dst`.`t`; INSERT INTO "
       "`dst`.`cv_trial` (`id`, `a`) SELECT `id`, `a` FROM `dst`.`t`; ALTER TABLE `dst`.`cv_trial` MODIFY COLUMN `g` "
       "int(11) GENERATED ALWAYS AS (`a` MOD 2) STORED AFTER `a`; ALTER TABLE `dst`.`cv_trial` ADD COLUMN `h` "
       "int(11) DEFAULT NULL AFTER `g`; DROP TEMPORARY TABLE `dst`.`cv_trial`; END'\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `g` int(11) GENERATED ALWAYS AS (`a` MOD 2) STORED AFTER `a`\n"
       "ALTER TABLE `dst`.`t` ADD COLUMN `h` int(11) DEFAULT NULL AFTER `g`\n"},
      {"parts of no known kind are named",
       "  `a` int(11) DEFAULT NULL,\n  FOO BAR (`a`)", "  `a` int(11) DEFAULT NULL", "",
       "t: these parts are not compared; align them manually: source FOO BAR (`a`); target none\n"},
      // A period's columns are NOT NULL while it stands: it is made after
      // them and goes before they may hold NULL; its keys go with it, and
      // a changed one changes in one statement, which keeps them.
      {"a period is made after its columns and before the key over it",
       "  `id` int(11) DEFAULT NULL,\n  `s` date NOT NULL,\n  `e` date NOT NULL,\n  PERIOD FOR `p` (`s`, `e`),\n"
       "  UNIQUE KEY `id` (`id`,`p` WITHOUT OVERLAPS)",
       "  `id` int(11) DEFAULT NULL",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT ((CAST('0000-00-00' AS DATE)) < (CAST('0000-00-00' AS DATE)))",
               "t: period p stands over columns s and e, which the script adds to the target's rows with one value "
               "for all of them, ending the period no later than it starts, so adding it fails; give them defaults "
               "that start the period before it ends.") +
           "ALTER TABLE `dst`.`t` ADD COLUMN `s` date NOT NULL AFTER `id`\n"
           "ALTER TABLE `dst`.`t` ADD COLUMN `e` date NOT NULL AFTER `s`\n"
           "ALTER TABLE `dst`.`t` ADD PERIOD FOR `p` (`s`, `e`)\n"
           "ALTER TABLE `dst`.`t` ADD UNIQUE KEY `id` (`id`,`p` WITHOUT OVERLAPS)\n"},
      {"a period goes with its keys before its columns change",
       "  `id` int(11) DEFAULT NULL,\n  `s` date DEFAULT NULL",
       "  `id` int(11) DEFAULT NULL,\n  `s` date NOT NULL,\n  `e` date NOT NULL,\n  PERIOD FOR `p` (`s`, `e`),\n"
       "  UNIQUE KEY `id` (`id`,`p` WITHOUT OVERLAPS)",
       "ALTER TABLE `dst`.`t` DROP INDEX `id`, DROP PERIOD FOR `p`\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `s` date DEFAULT NULL AFTER `id`\n"
       "ALTER TABLE `dst`.`t` DROP COLUMN `e`\n"},
      {"a period over other columns changes in one statement, and the column it leaves may hold NULL",
       "  `s` date NOT NULL,\n  `e` date DEFAULT NULL,\n  `f` date NOT NULL,\n  PERIOD FOR `p` (`s`, `f`)",
       "  `s` date NOT NULL,\n  `e` date NOT NULL,\n  PERIOD FOR `p` (`s`, `e`)",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (`s` < (CAST('0000-00-00' AS DATE)))",
               "t: period p stands over column f, which the script adds to the target's rows with one value for all "
               "of them, ending the period no later than it starts, so adding it fails; give it a default that "
               "starts the period before it ends.") +
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `e` date DEFAULT NULL AFTER `s`\n"
       "ALTER TABLE `dst`.`t` ADD COLUMN `f` date NOT NULL AFTER `e`\n"
       "ALTER TABLE `dst`.`t` DROP PERIOD FOR `p`, ADD PERIOD FOR `p` (`s`, `f`)\n"
       "ALTER TABLE `dst`.`t` MODIFY COLUMN `e` date DEFAULT NULL\n"},
      // A column the script adds gives every row one value: a period over
      // it is looked at before anything changes, as one over kept ones.
      {"a period over a kept column and one added with a default",
       "  `id` int(11) NOT NULL,\n  `s` datetime NOT NULL,\n  `e` datetime NOT NULL DEFAULT '2030-01-01 00:00:00',\n"
       "  PERIOD FOR `p` (`s`, `e`)",
       "  `id` int(11) NOT NULL,\n  `s` datetime NOT NULL",
       refusal("SELECT 1 FROM `dst`.`t` WHERE NOT (`s` < (CAST('2030-01-01 00:00:00' AS DATETIME)))",
               "t: period p stands over column e, which the script adds to the target's rows with one value for "
               "all of them, ending the period no later than it starts, so adding it fails; give it a default that "
               "starts the period before it ends.") +
           "ALTER TABLE `dst`.`t` ADD COLUMN `e` datetime NOT NULL DEFAULT '2030-01-01 00:00:00' AFTER `s`\n"
           "ALTER TABLE `dst`.`t` ADD PERIOD FOR `p` (`s`, `e`)\n"},
      // Each index keeps its block size through a change of engine or of
      // KEY_BLOCK_SIZE: the keys are made again under the new options.
      {"the keys are made again where a block size goes with the engine",
       "  `id` int(11) NOT NULL,\n  `v` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`),\n  KEY `kv` (`v`)",
       "  `id` int(11) NOT NULL,\n  `v` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`),\n  KEY `kv` (`v`)",
       "ALTER TABLE `dst`.`t` ENGINE=Aria PAGE_CHECKSUM=1 TRANSACTIONAL=1 ROW_FORMAT=DEFAULT KEY_BLOCK_SIZE=0\n"
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY, DROP INDEX `kv`, ADD PRIMARY KEY (`id`), ADD KEY `kv` (`v`)\n",
       "", "ENGINE=Aria DEFAULT CHARSET=latin1 PAGE_CHECKSUM=1 TRANSACTIONAL=1",
       "ENGINE=InnoDB DEFAULT CHARSET=latin1 ROW_FORMAT=COMPRESSED KEY_BLOCK_SIZE=2"},
      {"the keys are made again where the block size changes, a new key among them",
       "  `id` int(11) NOT NULL,\n  `v` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`),\n  KEY `kv` (`v`)",
       "  `id` int(11) NOT NULL,\n  `v` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`)",
       "ALTER TABLE `dst`.`t` ADD KEY `kv` (`v`)\n"
       "ALTER TABLE `dst`.`t` KEY_BLOCK_SIZE=8\n"
       "ALTER TABLE `dst`.`t` DROP PRIMARY KEY, DROP INDEX `kv`, ADD PRIMARY KEY (`id`), ADD KEY `kv` (`v`)\n",
       "", "ENGINE=InnoDB DEFAULT CHARSET=latin1 ROW_FORMAT=COMPRESSED KEY_BLOCK_SIZE=8",
       "ENGINE=InnoDB DEFAULT CHARSET=latin1 ROW_FORMAT=COMPRESSED KEY_BLOCK_SIZE=2"},
      {"an engine change without a block size leaves the keys",
       "  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)", "  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)",
       "ALTER TABLE `dst`.`t` ENGINE=MyISAM\n", "", "ENGINE=MyISAM DEFAULT CHARSET=latin1"},
      // InnoDB refuses to take a row format or block size of its own
      // kind: they go back to their defaults in the engine's change.
      {"a row format the new engine refuses is reset with the engine",
       "  `id` int(11) NOT NULL", "  `id` int(11) NOT NULL",
       "ALTER TABLE `dst`.`t` ENGINE=InnoDB ROW_FORMAT=DEFAULT KEY_BLOCK_SIZE=0\n", "",
       "ENGINE=InnoDB DEFAULT CHARSET=latin1", "ENGINE=MyISAM DEFAULT CHARSET=latin1 ROW_FORMAT=FIXED KEY_BLOCK_SIZE=2"},
      // A new engine takes what the old one wrote of its own as set.
      {"options the source lacks are reset once the engine has changed",
       "  `id` int(11) NOT NULL", "  `id` int(11) NOT NULL",
       "ALTER TABLE `dst`.`t` ENGINE=InnoDB COMMENT='x'\nALTER TABLE `dst`.`t` PAGE_CHECKSUM=DEFAULT\n", "",
       "ENGINE=InnoDB DEFAULT CHARSET=latin1 COMMENT='x'", "ENGINE=Aria DEFAULT CHARSET=latin1 PAGE_CHECKSUM=1"},
  };
  // The family goes under this one flavour: the dialect is asked for as mysql although the
  // expected messages speak of MariaDB. It is the same for all cases, so it is fetched once.
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  for (const Case& c : cases) {
    // All cases share the expectations below, so a failure would otherwise show the same line
    // whichever case broke; the trace adds the case's name to it.
    SCOPED_TRACE(c.name);
    // The two sides live in databases of different names, src and dst. A statement that kept the
    // source's database, or a reference left unqualified, would therefore show up in the text:
    // REFERENCES `p` has to come out as `dst`.`p`.
    std::vector<DiffTable> source{mysql_table("src", "t", c.source, c.source_options)};
    std::vector<DiffTable> target;
    // No target lines means that the table is absent there, so the target list stays empty and the
    // table is created. Building it anyway would give a table without columns instead, and a
    // comparison of two tables.
    if (!c.target.empty()) target.push_back(mysql_table("dst", "t", c.target, c.target_options));
    // The addresses name the databases the tables were built under, with nothing in their second
    // part. The statements are qualified from the target's address, which is why they all speak of
    // `dst`.
    auto diff = compare_schema_models(dialect, source, target, DiffAddress{"src", std::nullopt},
                                      DiffAddress{"dst", std::nullopt});
    // A comparison without a result ends the test here, leaving the later cases unrun, because the
    // lines below read through it. The expectations that follow only record a failure, so one
    // wrong script does not hide the next case's.
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(script_lines(diff->sql), c.script);
    std::string warnings;
    // Joined in the order they are given, so a case with several warnings would fix their order
    // too.
    for (const std::string& w : warning_texts(*diff)) warnings += w + "\n";
    EXPECT_EQ(warnings, c.warnings);
    // Each statement is named by an item, and so is each warned difference.
    EXPECT_EQ(diff->items.empty(), c.script.empty() && c.warnings.empty());
  }
}

// A system-versioned table of the target is altered with its history kept,
// and one that goes is named with its history.
TEST(MysqlTableDiff, SystemVersionedTargetsAreAlteredOrDroppedByName) {
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  // Used on every table here, so that versioning itself does not differ between the two forms of
  // t. If one side lacked it, the option would be warned of as a manual change, and the test would
  // no longer be about altering a table that stays versioned.
  const std::string versioned = "ENGINE=InnoDB DEFAULT CHARSET=latin1 WITH SYSTEM VERSIONING";
  // The only difference in t is v growing from int to bigint, which gives a single ALTER. Table h
  // is left out, so the target's one has to go.
  const std::vector<DiffTable> source{
      mysql_table("src", "t", "  `id` int(11) NOT NULL,\n  `v` bigint(20) DEFAULT NULL,\n  PRIMARY KEY (`id`)", versioned)};
  const std::vector<DiffTable> target{
      mysql_table("dst", "t", "  `id` int(11) NOT NULL,\n  `v` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`)", versioned),
      mysql_table("dst", "h", "  `id` int(11) DEFAULT NULL", versioned)};
  auto diff = compare_schema_models(dialect, source, target, DiffAddress{"src", std::nullopt},
                                    DiffAddress{"dst", std::nullopt});
  ASSERT_TRUE(diff.has_value());
  // The whole text is compared, separators included. MariaDB by default refuses to alter a
  // system-versioned table, so the session's setting is saved in a user variable, switched to KEEP
  // before the first change, and put back after the last statement. Saving has to come first:
  // after the switch the variable would store KEEP, and the session would be left with it.
  EXPECT_EQ(diff->sql,
            "SET @cv_versioning_history = @@SESSION.system_versioning_alter_history;\n\n"
            "SET SESSION system_versioning_alter_history = KEEP;\n\n"
            "ALTER TABLE `dst`.`t` MODIFY COLUMN `v` bigint(20) DEFAULT NULL AFTER `id`;\n\n"
            "DROP TABLE `dst`.`h`;\n\n"
            "SET SESSION system_versioning_alter_history = @cv_versioning_history;\n");
  std::string named;
  // Warnings are compared by what they are about and not by their wording, so a sentence can be
  // rephrased without touching this test.
  for (const DiffWarning& w : diff->warnings) named += fmt::format("{} {} {} {}\n", w.kind, w.table, w.name, w.property);
  // The two tables are named for different reasons: t because its versioning bears on the ALTER, h
  // because dropping it takes its history along. One line for each also shows that the drop is not
  // counted as an alteration.
  EXPECT_EQ(named, "table t t versioning\ntable h h history\n");
}

// The foreign key is the same on both sides; what changes is the column it refers to, in another
// table. Its drop and its return can therefore come only from the step that looks over all tables
// for keys touching a restated column, not from comparing table c with itself.
TEST(MysqlTableDiff, KeysOnChangedColumnsAreUnboundAroundTheChange) {
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  // One string serves both sides, so the key cannot differ by accident. Its reference names `p`
  // without a database, as the server writes it within one database, and the statement that makes
  // the key again has to add the target's.
  const std::string key = "CONSTRAINT `c_p` FOREIGN KEY (`p`) REFERENCES `p` (`id`)";
  // Only p.id differs from the target, bigint(20) against int(11). Table c is alike on both sides,
  // so every statement on c in the result is there for the foreign key's sake.
  const std::vector<DiffTable> source{
      mysql_table("src", "c", "  `id` int(11) NOT NULL,\n  `p` int(11) DEFAULT NULL,\n  KEY `c_p` (`p`),\n  " + key),
      mysql_table("src", "p", "  `id` bigint(20) NOT NULL,\n  PRIMARY KEY (`id`)")};
  const std::vector<DiffTable> target{
      mysql_table("dst", "c", "  `id` int(11) NOT NULL,\n  `p` int(11) DEFAULT NULL,\n  KEY `c_p` (`p`),\n  " + key),
      mysql_table("dst", "p", "  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)")};
  auto diff = compare_schema_models(dialect, source, target, DiffAddress{"src", std::nullopt},
                                    DiffAddress{"dst", std::nullopt});
  ASSERT_TRUE(diff.has_value());
  // The key goes first because the server changes no column that a foreign key uses, and it
  // returns last, once the column has its new form. The index `c_p` under it has no statement at
  // all: only the constraint is taken away, and the index waits for it.
  EXPECT_EQ(diff->sql,
            "ALTER TABLE `dst`.`c` DROP FOREIGN KEY `c_p`;\n\n"
            "ALTER TABLE `dst`.`p` MODIFY COLUMN `id` bigint(20) NOT NULL FIRST;\n\n"
            "ALTER TABLE `dst`.`c` ADD CONSTRAINT `c_p` FOREIGN KEY (`p`) REFERENCES `dst`.`p` (`id`);\n");
}

// An engine that holds no foreign keys: the server refuses the change
// while one stands on the table or refers to it. Those the source drops go
// first; one it keeps (made there with the checks off) is named, and the
// script stops before its first change.
TEST(MysqlTableDiff, EnginesWithoutForeignKeysChangeOnceNoneStands) {
  // Kept apart from the child's other lines so that a source can have the child with or without
  // it; that choice is what separates a key that may go from one that stands in the way.
  const std::string fk = "CONSTRAINT `fc` FOREIGN KEY (`pid`) REFERENCES `p` (`id`)";
  // The index `fc` is part of both forms of the child. Where the foreign key goes, the index thus
  // stays on both sides, and no case expects a DROP INDEX.
  const std::string child =
      "  `id` int(11) NOT NULL,\n  `pid` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`),\n"
      "  KEY `fc` (`pid`)";
  // Serves for p and also for n, the table that only the last case's source has.
  const std::string parent = "  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)";
  // The character set matches the default of the other tables, so that the engine is the one
  // option that differs and the expected ALTER holds nothing else.
  const std::string myisam = "ENGINE=MyISAM DEFAULT CHARSET=latin1";
  // Only the source varies from case to case. The target is shared, so it has no field here.
  struct EngineCase {
    const char* name;
    std::vector<DiffTable> source;
    std::string script;
    std::string warnings;
  };
  // Where every case starts from: two InnoDB tables, c holding a foreign key that refers to p. The
  // engine change is blocked from c's side as the holder of the key and from p's side as the table
  // referred to, and the cases take both.
  const std::vector<DiffTable> target{mysql_table("dst", "c", child + ",\n  " + fk),
                                      mysql_table("dst", "p", parent)};
  // In the third case c itself is dropped, yet its key still goes first, since c is dropped last
  // and would otherwise hold up the engine change of p. In the last case the guard's query is
  // SELECT 1 with no table, which finds a row whatever the target holds, so the script stops at
  // once. Table n is there to show that the stop comes even before a new table is made, and the
  // rest of the script is still written after it.
  const EngineCase cases[] = {
      {"the child's foreign key goes before the child becomes MyISAM",
       {mysql_table("src", "c", child + ",\n  `note` int(11) DEFAULT NULL", myisam),
        mysql_table("src", "p", parent)},
       "ALTER TABLE `dst`.`c` DROP FOREIGN KEY `fc`\n"
       "ALTER TABLE `dst`.`c` ADD COLUMN `note` int(11) DEFAULT NULL AFTER `pid`\n"
       "ALTER TABLE `dst`.`c` ENGINE=MyISAM\n",
       ""},
      {"a foreign key to the parent goes before the parent becomes MyISAM",
       {mysql_table("src", "c", child), mysql_table("src", "p", parent, myisam)},
       "ALTER TABLE `dst`.`c` DROP FOREIGN KEY `fc`\n"
       "ALTER TABLE `dst`.`p` ENGINE=MyISAM\n",
       ""},
      {"a dropped table's foreign key to the parent goes first, the table last",
       {mysql_table("src", "p", parent, myisam)},
       "ALTER TABLE `dst`.`c` DROP FOREIGN KEY `fc`\n"
       "ALTER TABLE `dst`.`p` ENGINE=MyISAM\n"
       "DROP TABLE `dst`.`c`\n",
       ""},
      {"a foreign key the source keeps stops the script first",
       {mysql_table("src", "c", child + ",\n  " + fk), mysql_table("src", "p", parent, myisam),
        mysql_table("src", "n", parent)},
       refusal("SELECT 1",
               "p: the table becomes MyISAM, which holds no foreign keys, yet foreign key fc of c "
               "refers to it on the source; MariaDB refuses the change while such a key stands, so "
               "the script stops before it changes anything. Drop the key or change the engine "
               "manually.") +
           "CREATE TABLE `dst`.`n` (\n  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)\n)"
           " ENGINE=InnoDB DEFAULT CHARSET=latin1\n"
           "ALTER TABLE `dst`.`p` ENGINE=MyISAM\n",
       "table p p option ENGINE\n"},
  };
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto diff = compare_schema_models(dialect, c.source, target, DiffAddress{"src", std::nullopt},
                                      DiffAddress{"dst", std::nullopt});
    ASSERT_TRUE(diff.has_value());
    // Read one statement a line as in the larger table of cases, so that guards made by refusal()
    // can be joined to plain statements.
    EXPECT_EQ(script_lines(diff->sql), c.script);
    std::string named;
    for (const DiffWarning& w : diff->warnings) {
      // The message's text is already fixed by the guard in the script, so here the warning is
      // held to its object alone. The last field may contain a space: in "table p p option ENGINE"
      // the property is "option ENGINE".
      named += fmt::format("{} {} {} {}\n", w.kind, w.table, w.name, w.property);
    }
    EXPECT_EQ(named, c.warnings);
  }
}

// Stored columns the script computes over the rows are read over them in
// the compare, with the values the other columns then hold; a column
// computed on each read, or one the script leaves, is not.
TEST(MysqlTableDiff, StoredColumnsComputedOverTheRowsAreReadOverThem) {
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  // Each computed column stands for one situation: g is new to the target, h is the same on both
  // sides, k is a plain column there, v is computed on each read, and w is stored on both sides
  // with different expressions. Only g and w have values that the script stores anew.
  const std::vector<DiffTable> source{
      mysql_table("src", "t",
                  "  `a` int(11) DEFAULT NULL,\n  `b` bigint(20) DEFAULT NULL,\n"
                  "  `g` int(11) GENERATED ALWAYS AS (`a` DIV `b`) STORED,\n"
                  "  `h` int(11) GENERATED ALWAYS AS (`a` + 1) STORED,\n"
                  "  `k` int(11) GENERATED ALWAYS AS (`a` * 3) STORED,\n"
                  "  `v` int(11) GENERATED ALWAYS AS (`a` DIV `b`) VIRTUAL,\n"
                  "  `w` int(11) GENERATED ALWAYS AS (`a` DIV 2) STORED")};
  // Column b is varchar here and bigint on the source. As g is computed from b, its expression has
  // to be read with the number that b will hold, not the text it holds now. Divisor 3 in w against
  // 2 on the source is what makes that column computed anew.
  const std::vector<DiffTable> target{mysql_table(
      "dst", "t",
      "  `a` int(11) DEFAULT NULL,\n  `b` varchar(10) DEFAULT NULL,\n"
      "  `h` int(11) GENERATED ALWAYS AS (`a` + 1) STORED,\n  `k` int(11) DEFAULT NULL,\n"
      "  `w` int(11) GENERATED ALWAYS AS (`a` DIV 3) STORED")};
  auto diff = compare_schema_models(dialect, source, target, DiffAddress{"src", std::nullopt},
                                    DiffAddress{"dst", std::nullopt});
  ASSERT_TRUE(diff.has_value());
  std::string read;
  // The retyped column b can bring checks of its own, and those are not this test's subject, so
  // the other needs are passed over.
  for (const DiffRowCheck& c : diff->row_checks) {
    if (c.need == DiffRowCheck::Need::computed) read += c.column + ": " + c.expression + "\n";
  }
  // Column a keeps its type and is read as it stands, while b is wrapped in a cast to the number
  // it becomes. The outer cast brings the result to the integer the column stores. For w it is the
  // source's divisor, 2, that counts. Nothing appears for h, whose values do not change, for k,
  // which is left for a manual change, or for v, which stores nothing.
  EXPECT_EQ(read,
            "g: CAST(((`a`) DIV (CAST(`b` AS SIGNED))) AS SIGNED)\n"
            "w: CAST(((`a`) DIV 2) AS SIGNED)\n");
}

// A stored column computed over the rows is looked at before any
// statement, in every sql_mode. Its rows are tried on a copy of the table
// only where the script has other statements a refusal could come after:
// a lone ALTER the server refuses changes nothing.
TEST(MysqlTableDiff, RowsAreTriedOnACopyOnlyBeforeSeveralStatements) {
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  // The form the target's tables have in both cases. The source's forms differ from it by one
  // added column each, so every table that differs gives exactly one ALTER.
  const std::string kept = "  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`)";
  // The factor 1000 makes the new column easy to break: tinyint holds -128 to 127, so a row with a
  // = 1 already gives 1000 and does not fit, and only zero or NULL passes.
  const std::string computed =
      "  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n"
      "  `g` tinyint(4) GENERATED ALWAYS AS (`a` * 1000) STORED,\n  PRIMARY KEY (`id`)";
  // Both cases add the same column to t; they differ in whether another table changes too. With u
  // beside it the script has a second ALTER, so a refusal could leave one table changed and the
  // other not, and the rows are tried beforehand.
  const struct {
    const char* name;
    std::vector<DiffTable> source;
    std::vector<DiffTable> target;
    bool tried;
  } cases[] = {
      {"a lone ALTER", {mysql_table("src", "t", computed)}, {mysql_table("dst", "t", kept)}, false},
      {"an ALTER beside another table's",
       {mysql_table("src", "t", computed), mysql_table("src", "u", kept + ",\n  `b` int(11) DEFAULT NULL")},
       {mysql_table("dst", "t", kept), mysql_table("dst", "u", kept)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto diff = compare_schema_models(dialect, c.source, c.target, DiffAddress{"src", std::nullopt},
                                      DiffAddress{"dst", std::nullopt});
    ASSERT_TRUE(diff.has_value());
    // The first place where g is added, which is the mark the positions below are measured
    // against. Where the rows are tried on a copy, the trial repeats the script's own ALTER for
    // the copy, so the mark lies inside the trial. The looks at the rows are then shown to come
    // before the trial as well as before the real change.
    const std::size_t added = diff->sql.find("ADD COLUMN `g`");
    // Has to hold before positions are compared: npos is the greatest value of its type, so with
    // it as the mark everything found anywhere in the script would count as coming first.
    ASSERT_NE(added, std::string::npos) << diff->sql;
    // The column's own look at the rows comes first either way.
    EXPECT_LT(diff->sql.find("SELECT COUNT(CAST(((`a`) * 1000) AS SIGNED))"), added) << diff->sql;
    // The range is that of the column's new type, tinyint. The value is cast to DECIMAL(65) here
    // rather than to an integer, so a product far outside the range is still compared as the
    // number it is.
    EXPECT_LT(diff->sql.find("NOT (CAST(((`a`) * 1000) AS DECIMAL(65)) BETWEEN -128 AND 127)"), added)
        << diff->sql;
    // One comparison covers both outcomes: when the copy's name is not in the script, find gives
    // npos, which is not below the mark, and the result is false, as the lone ALTER expects.
    EXPECT_EQ(diff->sql.find("`dst`.`cv_trial`") < added, c.tried) << diff->sql;
  }
}

// A computed column a foreign key stands on, at either end, computed
// otherwise: the rows that would find no row under the new expression are
// looked for before the key goes to let the column change.
TEST(MysqlTableDiff, ForeignKeysOverColumnsComputedAnewAreLookedAtFirst) {
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  // Here the computed column is at the end referred to: x is an ordinary column of c, and t.g is
  // what changes its values under it.
  const std::string fc = "CONSTRAINT `fc` FOREIGN KEY (`x`) REFERENCES `t` (`g`)";
  // The other end: h, the column that holds the reference, is computed, while p.id stays as it is.
  const std::string fp = "CONSTRAINT `fp` FOREIGN KEY (`h`) REFERENCES `p` (`id`)";
  // Makes all three tables for one side. The two sides differ only in the text put into the
  // expressions of c.h and t.g, so the foreign keys and indexes compare as equal, and whatever
  // happens to them comes from the computed columns.
  const auto tables = [&](const std::string& database, const std::string& plus) {
    return std::vector<DiffTable>{
        mysql_table(database, "c",
                    "  `id` int(11) NOT NULL,\n  `x` int(11) DEFAULT NULL,\n  `b` int(11) DEFAULT NULL,\n"
                    "  `h` int(11) GENERATED ALWAYS AS (`b` " + plus + ") STORED,\n  PRIMARY KEY (`id`),\n"
                    "  KEY `fc` (`x`),\n  KEY `fp` (`h`),\n  " + fc + ",\n  " + fp),
        mysql_table(database, "p", "  `id` int(11) NOT NULL,\n  PRIMARY KEY (`id`)"),
        mysql_table(database, "t",
                    "  `id` int(11) NOT NULL,\n  `a` int(11) DEFAULT NULL,\n"
                    "  `g` int(11) GENERATED ALWAYS AS (`a` " + plus + ") STORED,\n  PRIMARY KEY (`id`),\n"
                    "  UNIQUE KEY `ug` (`g`)")};
  };
  // The target computes with + 1 and the source with + 10. A row of t with a = 5 holds g = 6 today
  // and 15 after the script, so a row of c with x = 6 has its match now and loses it then.
  auto diff = compare_schema_models(dialect, tables("src", "+ 10"), tables("dst", "+ 1"),
                                    DiffAddress{"src", std::nullopt}, DiffAddress{"dst", std::nullopt});
  ASSERT_TRUE(diff.has_value());
  std::string checks;
  for (const DiffRowCheck& c : diff->row_checks) {
    // Other needs also arise from computing g and h anew; only the checks on references are
    // gathered.
    if (c.need != DiffRowCheck::Need::references) continue;
    checks += fmt::format("{} {} {}: {} | {}\n", c.table, c.column, c.foreseen ? "foreseen" : "unforeseen",
                          c.expression, c.about);
  }
  // Both checks read the rows as they will be. For fc the parent's side is written out as cv_ref.a
  // + 10, because the stored g still holds the old value; for fp it is the child's side, b + 10.
  // With b = 1, h is 2 now and 11 later, so p needs a row with id 11. A NULL on the child's side
  // passes, as it does for a foreign key. The text after the bar names the parent and the moment,
  // and goes into the message as it is.
  EXPECT_EQ(checks,
            "c fc foreseen: (`dst`.`c`.`x`) IS NULL OR EXISTS (SELECT 1 FROM `dst`.`t` cv_ref WHERE "
            "(CAST(((cv_ref.`a`) + 10) AS SIGNED)) = (`dst`.`c`.`x`)) | t (once t.g is computed by its new "
            "expression)\n"
            "c fp foreseen: (CAST(((`dst`.`c`.`b`) + 10) AS SIGNED)) IS NULL OR EXISTS (SELECT 1 FROM `dst`.`p` cv_ref "
            "WHERE cv_ref.`id` = (CAST(((`dst`.`c`.`b`) + 10) AS SIGNED))) | p (once c.h is computed by its new "
            "expression)\n");
  // Every look at the rows comes before the first foreign key goes.
  const std::size_t last_look = diff->sql.rfind("EXECUTE IMMEDIATE");
  // The first drop of a foreign key is the script's first step that cannot be left half done
  // without loss, so it is the limit for all looks at the rows.
  const std::size_t first_drop = diff->sql.find("DROP FOREIGN KEY");
  // Without any drop the position would be npos, above everything found, and the comparisons below
  // would hold without proving anything.
  ASSERT_NE(first_drop, std::string::npos);
  // The last look is found by searching from the end, so one comparison speaks for all the earlier
  // ones. A script with no look at all gives npos here and fails as well.
  EXPECT_LT(last_look, first_drop);
  // Only the beginning of each message is given, up to the failing key. It carries the note on the
  // new expression, so a reader of the refusal is not sent looking for rows that match today.
  for (const char* message : {"c: rows of the target refer to rows t (once t.g is computed by its new expression) "
                              "lacks, so adding foreign key fc fails",
                              "c: rows of the target refer to rows p (once c.h is computed by its new expression) "
                              "lacks, so adding foreign key fp fails"}) {
    // A message absent from the script gives npos and fails here too, so this checks both that the
    // guard is there and that it comes before the drop.
    EXPECT_LT(diff->sql.find(message), first_drop) << message;
  }
  // Holds the very end of the script: both keys come back after the columns have their new
  // expressions, and nothing runs after them. The references, written without a database in the
  // tables, are qualified with the target's.
  EXPECT_TRUE(diff->sql.ends_with(
      "ALTER TABLE `dst`.`c` ADD CONSTRAINT `fc` FOREIGN KEY (`x`) REFERENCES `dst`.`t` (`g`);\n\n"
      "ALTER TABLE `dst`.`c` ADD CONSTRAINT `fp` FOREIGN KEY (`h`) REFERENCES `dst`.`p` (`id`);\n"))
      << diff->sql;
}

}  // namespace
}  // namespace cv
