/*
 * Runs `sync_scripts_folder` against a real store and a temporary folder, and checks that scripts
 * and `.sql` files end up matching. Most tests follow one path: run a pass so both sides agree,
 * change one side or both, run another pass, then compare the report's counters with what the
 * store and the disk now hold. Later tests cover what the folder walk leaves out, links swapped in
 * during a pass, folders that cannot be used, and the parsing of the stored index. The order
 * matters, because a change can only be told from a first sight once an earlier pass has recorded
 * the state.
 */
#include "store/sync/scripts_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "store/library_records.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreFixture;
using testing::TempDir;

// Pairs one store with one folder, so every test that builds its own fixture starts with no
// scripts, no files and no record of an earlier pass.
struct ScriptsFixture {
  StoreFixture store_fixture;
  TempDir folder;
  std::int64_t now = 1000;

  LocalStore& store() { return *store_fixture.store; }
  // Canonical because the report and the error messages name the resolved folder, which differs
  // from the temporary path when that path goes through a link.
  std::string root() const { return fs::canonical(folder.path()).string(); }
  // Each pass gets a time one higher than the last, starting at 1001. A failed pass is recorded as
  // a test failure and yields an empty report, so the test goes on; tests that expect an error
  // call `sync_scripts_folder` themselves.
  ScriptsFolderReport pass() {
    auto report = sync_scripts_folder(store(), folder.path().string(), ++now);
    EXPECT_TRUE(report) << report.error().message;
    return report.value_or(ScriptsFolderReport{});
  }
  // Leaving out `id` saves a new script, while passing the id of a saved one edits it, which is
  // how the tests below change or rename a script on the store's side.
  SavedScript save(std::string name, std::string sql, std::optional<std::string> id = std::nullopt,
                   std::optional<std::string> script_folder = std::nullopt) {
    ScriptDraft draft;
    draft.id = std::move(id);
    draft.name = std::move(name);
    draft.sql = std::move(sql);
    draft.folder = std::move(script_folder);
    auto saved = store().save_script(draft);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved.value_or(SavedScript{});
  }
  std::vector<SavedScript> scripts() { return store().list_scripts().value(); }
  void put(const std::string& rel, const std::string& text) {
    // Lets a test name a nested path such as `Team/New one.sql` without making the folder first.
    fs::create_directories((folder.path() / rel).parent_path());
    // A later modification time than any earlier write, whatever the clock's grain.
    std::ofstream(folder.path() / rel, std::ios::binary | std::ios::trunc) << text;
    // The offset grows by a second per call, so two writes within one clock tick still end up
    // about a second apart: the first is stamped now + 1 s, the second now + 2 s.
    fs::last_write_time(folder.path() / rel, fs::file_time_type::clock::now() + std::chrono::seconds(++bumps));
  }
  // A missing file reads as an empty string, so comparing the result with non-empty text also
  // proves that the file exists.
  std::string read(const std::string& rel) {
    std::ifstream in(folder.path() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int bumps = 0;
};

TEST(ScriptsFolderPass, EmptyFolderAndNoScripts) {
  ScriptsFixture fx;
  auto report = fx.pass();
  EXPECT_EQ(report.files, 0u);
  EXPECT_EQ(report.folder, fx.root());
  EXPECT_EQ(report.written + report.imported, 0u);
}

TEST(ScriptsFolderPass, ScriptBecomesAFileAndASecondPassReadsNothing) {
  ScriptsFixture fx;
  // Filed under a script folder to show that the folder becomes a directory on disk, giving
  // `Sales/Report.sql`.
  fx.save("Report", "select 1;", std::nullopt, "Sales");
  auto first = fx.pass();
  EXPECT_EQ(first.written, 1u);
  EXPECT_EQ(fx.read("Sales/Report.sql"), "select 1;");
  // Unreadable now: a pass that had to read it would report it.
  fs::permissions(fx.folder.path() / "Sales/Report.sql", fs::perms::none);
  auto second = fx.pass();
  fs::permissions(fx.folder.path() / "Sales/Report.sql", fs::perms::owner_all);
  EXPECT_EQ(second.files, 1u);
  EXPECT_EQ(second.written + second.imported + second.updated + second.removed, 0u);
  EXPECT_TRUE(second.skipped.empty());
}

// The decision table: what changed since the last pass on each side.
TEST(ScriptsFolderPass, ChangesOnEitherSide) {
  // `change` runs after a first pass has made both sides equal, and `check` gets the report of the
  // pass that follows. An `ASSERT_` inside either lambda leaves only that lambda, not the test.
  struct Case {
    const char* name;
    std::function<void(ScriptsFixture&, const SavedScript&)> change;
    std::function<void(ScriptsFixture&, const ScriptsFolderReport&)> check;
  };
  const std::vector<Case> cases = {
      {"file edited", [](ScriptsFixture& fx, const SavedScript&) { fx.put("Report.sql", "select 2;"); },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         EXPECT_EQ(r.updated, 1u);
         EXPECT_EQ(fx.scripts().at(0).sql, "select 2;");
       }},
      {"script edited", [](ScriptsFixture& fx, const SavedScript& s) { fx.save("Report", "select 3;", s.id); },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         EXPECT_EQ(r.written, 1u);
         EXPECT_EQ(fx.read("Report.sql"), "select 3;");
       }},
      {"file deleted",
       [](ScriptsFixture& fx, const SavedScript&) {
         fs::remove(fx.folder.path() / "Report.sql");
         // Without a second file the folder would hold no script files, and the pass would refuse
         // to run instead of removing the script, as `EmptiedFolderDeletesNoScript` shows.
         fx.put("Other.sql", "keep the folder non-empty");
       },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         EXPECT_EQ(r.removed, 1u);
         ASSERT_EQ(fx.scripts().size(), 1u);
         EXPECT_EQ(fx.scripts().at(0).name, "Other") << "only the imported neighbour is left";
       }},
      {"file deleted, script edited",
       [](ScriptsFixture& fx, const SavedScript& s) {
         fs::remove(fx.folder.path() / "Report.sql");
         fx.put("Other.sql", "keep the folder non-empty");
         fx.save("Report", "select 4;", s.id);
       },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         // The edit outweighs the deletion: the script stays and its file is written again with
         // the new text.
         EXPECT_EQ(r.removed, 0u);
         EXPECT_EQ(fx.read("Report.sql"), "select 4;");
       }},
      {"script deleted", [](ScriptsFixture& fx, const SavedScript& s) { ASSERT_TRUE(fx.store().delete_script(s.id)); },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         EXPECT_EQ(r.deleted_files, 1u);
         EXPECT_FALSE(fs::exists(fx.folder.path() / "Report.sql"));
       }},
      {"script deleted, file edited",
       [](ScriptsFixture& fx, const SavedScript& s) {
         ASSERT_TRUE(fx.store().delete_script(s.id));
         fx.put("Report.sql", "select 5;");
       },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         // The mirror of the case above: the edited file outlives the deleted script and comes
         // back as an import.
         EXPECT_EQ(r.imported, 1u);
         EXPECT_EQ(fx.scripts().at(0).sql, "select 5;");
       }},
      {"both edited",
       [](ScriptsFixture& fx, const SavedScript& s) {
         fx.put("Report.sql", "from the file;");
         fx.save("Report", "from the app;", s.id);
       },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         // Neither text is lost. The file's text goes into the script, counted as one update, and
         // the app's text moves to a second script with a file of its own.
         EXPECT_EQ(r.conflicts, std::vector<std::string>{"Report (conflict)"});
         EXPECT_EQ(r.updated, 1u);
         EXPECT_EQ(fx.read("Report (conflict).sql"), "from the app;");
         EXPECT_EQ(fx.read("Report.sql"), "from the file;");
       }},
      {"file renamed",
       [](ScriptsFixture& fx, const SavedScript&) {
         fs::rename(fx.folder.path() / "Report.sql", fx.folder.path() / "Summary.sql");
       },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         // A rename with unchanged text is recognised as the same script and counted as an update;
         // seen as a deletion plus a new file, it would show up in `imported`.
         EXPECT_EQ(r.updated, 1u);
         EXPECT_EQ(r.imported, 0u);
         EXPECT_EQ(fx.scripts().at(0).name, "Summary");
       }},
      {"script renamed", [](ScriptsFixture& fx, const SavedScript& s) { fx.save("Summary", "select 1;", s.id); },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         // Renaming on the store's side takes two steps on disk, the new file written and the old
         // one deleted, hence one count in each.
         EXPECT_EQ(r.written, 1u);
         EXPECT_EQ(r.deleted_files, 1u);
         EXPECT_TRUE(fs::exists(fx.folder.path() / "Summary.sql"));
         EXPECT_FALSE(fs::exists(fx.folder.path() / "Report.sql"));
       }},
      {"new file", [](ScriptsFixture& fx, const SavedScript&) { fx.put("Team/New one.sql", "select 6;"); },
       [](ScriptsFixture& fx, const ScriptsFolderReport& r) {
         EXPECT_EQ(r.imported, 1u);
         bool found = false;
         // Searches by name because `Report` is in the list as well, and checks that the directory
         // became the script's folder.
         for (const auto& s : fx.scripts()) found = found || (s.name == "New one" && s.folder == "Team");
         EXPECT_TRUE(found);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so one case's files and recorded state cannot reach the next.
    ScriptsFixture fx;
    const SavedScript script = fx.save("Report", "select 1;");
    ASSERT_EQ(fx.pass().written, 1u);
    c.change(fx, script);
    c.check(fx, fx.pass());
    // Catches a pass that acts correctly but records the wrong state, since the next pass would
    // then see a change that nobody made.
    auto settled = fx.pass();
    EXPECT_EQ(settled.written + settled.imported + settled.updated + settled.removed + settled.deleted_files, 0u)
        << "a pass after the change has nothing left to do";
  }
}

// An empty folder may just be one that is not mounted or not yet downloaded, so the pass returns
// an error and leaves the store alone. It is called directly because `pass()` would count that
// error as a failure.
TEST(ScriptsFolderPass, EmptiedFolderDeletesNoScript) {
  ScriptsFixture fx;
  fx.save("Report", "select 1;");
  fx.pass();
  fs::remove(fx.folder.path() / "Report.sql");
  auto emptied = sync_scripts_folder(fx.store(), fx.folder.path().string(), 5000);
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().message, fx.root() + " holds no script files, so no script was deleted.");
  EXPECT_EQ(fx.scripts().size(), 1u);
}

TEST(ScriptsFolderPass, FilesTheWalkSkipsKeepTheirScripts) {
  ScriptsFixture fx;
  std::string deep;
  // Builds nine nested folders, `d0/` to `d8/`, one more than the walk goes down.
  for (int i = 0; i < 9; ++i) deep += "d" + std::to_string(i) + "/";
  fx.put("Visible.sql", "select 0;");
  fx.put(deep + "Deep.sql", "select 1;");
  auto first = fx.pass();
  EXPECT_EQ(first.imported, 1u) << "folders past 8 levels are not walked";
  // A script filed that deep is written there, then not seen again.
  fx.save("Deep", "select 2;", std::nullopt, "d0/d1/d2/d3/d4/d5/d6/d7/d8");
  fx.pass();
  auto again = fx.pass();
  // The file is beyond the walk's reach, so its absence from the listing must not be read as a
  // deletion.
  EXPECT_EQ(again.removed, 0u);
  EXPECT_EQ(fx.scripts().size(), 2u);

  // Too large: skipped with a line, its script kept.
  fx.put("Big.sql", std::string(1'052'673, 'x'));
  auto big = fx.pass();
  ASSERT_FALSE(big.skipped.empty());
  EXPECT_EQ(big.skipped.back(), "Big.sql: larger than 1 MB");
  // At the limit the file is admitted; its text is then too long for a script.
  fx.put("Exact.sql", std::string(1'052'672, 'x'));
  auto exact = fx.pass();
  ASSERT_FALSE(exact.skipped.empty());
  // `Big.sql` is still in the folder and is reported again, so the test looks at the last line
  // only. This message comes from the script limit, not from the file size check.
  EXPECT_EQ(exact.skipped.back(), "Exact.sql: Scripts are limited to 1 MB.");
}

TEST(ScriptsFolderPass, SymlinkLoopsAndHiddenEntriesAreIgnored) {
  ScriptsFixture fx;
  fs::create_directories(fx.folder.path() / "a");
  // The link points back to the root, so following it would reach `a/One.sql` again through
  // `a/loop/a/One.sql` and so on without end.
  fs::create_directory_symlink(fx.folder.path(), fx.folder.path() / "a" / "loop");
  fx.put(".git/config.sql", "x");
  fx.put(".hidden.sql", "x");
  fx.put("a/One.sql", "select 1;");
  auto report = fx.pass();
  EXPECT_EQ(report.imported, 1u);
  // Links and dot entries are passed over silently, unlike files that are too large, which get a
  // line in `skipped`.
  EXPECT_TRUE(report.skipped.empty());
}

// A script's file, or the folder it goes in, swapped for a link after the
// file was checked and before it is written: what the link names is never
// written, and the user hears that the file changed.
TEST(ScriptsFolderPass, AFileSwappedForALinkAfterItsCheckIsNotWrittenThrough) {
  // `swap` gets the path the pass has just checked and a folder outside the synced one, and
  // replaces the file or its parent with a link into that folder.
  struct Swap {
    std::string name;
    bool file_there_before;
    std::function<void(const fs::path& chosen, const fs::path& elsewhere)> swap;
  };
  const Swap swaps[] = {
      {"a new file for a link to another file", false,
       [](const fs::path& chosen, const fs::path& elsewhere) {
         // Needs `Sales` to exist already, so the hook has to fire after the pass has made the
         // folder.
         fs::create_symlink(elsewhere / "victim.sql", chosen);
       }},
      {"an existing file for a link to another file", true,
       [](const fs::path& chosen, const fs::path& elsewhere) {
         fs::remove(chosen);
         fs::create_symlink(elsewhere / "victim.sql", chosen);
       }},
      {"its folder for a link to another folder", true,
       [](const fs::path& chosen, const fs::path& elsewhere) {
         // The real folder is moved aside because a link can only be made where the name is free.
         fs::rename(chosen.parent_path(), chosen.parent_path().parent_path() / "Moved");
         fs::create_directory_symlink(elsewhere, chosen.parent_path());
       }},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.name);
    ScriptsFixture fx;
    TempDir outside;
    const fs::path elsewhere = outside.path();
    // Two targets: the file links point at `victim.sql`, while the folder link makes the checked
    // path resolve to `Report.sql` in the outside folder.
    std::ofstream(elsewhere / "victim.sql") << "precious";
    std::ofstream(elsewhere / "Report.sql") << "precious";
    const SavedScript script = fx.save("Report", "select 1;", std::nullopt, "Sales");
    if (s.file_there_before) {
      ASSERT_EQ(fx.pass().written, 1u);
      // After the first pass the file is up to date, so only an edit gives the next pass something
      // to write and makes it reach the hook.
      fx.save("Report", "select 2;", script.id, "Sales");
    }
    const fs::path chosen = fs::path(fx.root()) / "Sales" / "Report.sql";
    bool swapped = false;
    set_script_file_checked_hook([&](const std::string& path) {
      // Swaps once only: a later check of the same path would find the link already in place, and
      // making it again would throw.
      if (path != chosen.string() || swapped) return;
      swapped = true;
      s.swap(chosen, elsewhere);
    });
    const ScriptsFolderReport report = fx.pass();
    // The hook holds references to locals of this iteration, so it must be cleared before they go
    // out of scope.
    set_script_file_checked_hook(nullptr);
    EXPECT_TRUE(swapped);
    for (const char* name : {"victim.sql", "Report.sql"}) {
      std::ifstream in(elsewhere / name, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious") << name;
    }
    // The pass may still write the script under another name beside the link.
    ASSERT_FALSE(report.skipped.empty());
    EXPECT_NE(report.skipped[0].find("changed after it was checked"), std::string::npos) << report.skipped[0];
    // The link must still be there, neither replaced nor removed by the refused write.
    EXPECT_TRUE(fs::is_symlink(chosen.parent_path()) || fs::is_symlink(chosen));
    // A leftover temporary file here would show that the pass had written through the folder link
    // even though the final step was refused.
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
}

TEST(ScriptsFolderPass, CaseTwinsAndAnotherFolderRoot) {
  ScriptsFixture fx;
  // Two names that differ only in case need a file system that keeps them apart. One becomes a
  // script and the other is reported.
  fx.put("A.sql", "1");
  fx.put("a.sql", "2");
  auto report = fx.pass();
  EXPECT_EQ(report.imported, 1u);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_NE(report.skipped[0].find("same name as"), std::string::npos);

  // Another folder: nothing is deleted anywhere, everything is written there.
  TempDir other;
  auto moved = sync_scripts_folder(fx.store(), other.path().string(), 9000);
  ASSERT_TRUE(moved) << moved.error().message;
  // What was recorded for the first folder must not count against the second, where the script's
  // file would otherwise look deleted.
  EXPECT_EQ(moved->removed, 0u);
  EXPECT_EQ(moved->written, 1u);
}

TEST(ScriptsFolderPass, FolderErrors) {
  ScriptsFixture fx;
  auto missing = sync_scripts_folder(fx.store(), fx.folder.file("none"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  // A path that does not exist cannot be resolved, so the message repeats it as given, while the
  // one for a plain file below shows the canonical path.
  EXPECT_TRUE(missing.error().message.starts_with("Cannot open " + fx.folder.file("none") + ": "));
  std::ofstream(fx.folder.file("plain")) << "x";
  auto file = sync_scripts_folder(fx.store(), fx.folder.file("plain"), 1);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, fs::canonical(fx.folder.file("plain")).string() + " is not a folder.");
}

TEST(ScriptsFolderIndex, EntriesReadAsObjectsOrArrays) {
  // `s1` uses named fields and one unknown key, which is ignored; `s2` gives the same fields by
  // position: path, file, script, len, mtime.
  auto value = json::parse(
      R"({"s1":{"path":"a.sql","file":"f","script":"s","len":3,"mtime":-1,"extra":1},"s2":["b.sql","f","s",4,5]})");
  ASSERT_TRUE(value);
  std::map<std::string, ScriptsFolderEntry> entries;
  ASSERT_TRUE(read_scripts_folder_index(*value, entries));
  EXPECT_EQ(entries.at("s1"), (ScriptsFolderEntry{"a.sql", "f", "s", 3, -1}));
  EXPECT_EQ(entries.at("s2"), (ScriptsFolderEntry{"b.sql", "f", "s", 4, 5}));
  // A negative length is refused, although the negative `mtime` in `s1` is accepted, since file
  // times can lie before the epoch.
  auto negative = json::parse(R"({"s":{"path":"a","file":"f","script":"s","len":-1,"mtime":0}})");
  EXPECT_FALSE(read_scripts_folder_index(*negative, entries));
}

}  // namespace
}  // namespace cv::store
