// The application menu's items, labels and shortcuts.
#include "app/shell/menu_model.hpp"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

// Pins the menu data and the GTK label form word for word. The first test writes out the whole
// expected menu and walks it beside the built one, so adding, dropping or reordering an item fails
// until the table here changes too. The second compares converted labels with literals.
TEST(ApplicationMenu, ThreeSubmenusOfStandardItems) {
  const std::vector<Submenu> menu = application_menu("Corvalith");
  // Stops the test on a mismatch, because the loop below indexes menu by the expected count.
  ASSERT_EQ(menu.size(), 3u);
  struct Row {
    MenuAction action;
    std::string_view label;
    std::string_view shortcut;
  };
  const Row kSep{MenuAction::separator, "", ""};
  const std::vector<std::pair<std::string, std::vector<Row>>> expected = {
      {"Corvalith",
       {{MenuAction::about, "&About", ""},
        kSep,
        {MenuAction::hide, "&Hide", "Ctrl+H"},
        {MenuAction::hide_others, "Hide Others", "Ctrl+Alt+H"},
        kSep,
        {MenuAction::quit, "&Quit", ""}}},
      {"Edit",
       {{MenuAction::undo, "Undo", "Ctrl+Z"},
        {MenuAction::redo, "Redo", "Ctrl+Y"},
        kSep,
        {MenuAction::cut, "Cu&t", "Ctrl+X"},
        {MenuAction::copy, "&Copy", "Ctrl+C"},
        {MenuAction::paste, "&Paste", "Ctrl+V"},
        {MenuAction::select_all, "Select &All", "Ctrl+A"}}},
      {"Window",
       {{MenuAction::minimize, "&Minimize", "Ctrl+M"},
        {MenuAction::maximize, "Ma&ximize", ""},
        {MenuAction::toggle_full_screen, "Toggle Full Screen", ""}}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(menu[i].title, expected[i].first);
    // An extra entry would go unseen by the loop below, and a missing one would be read past the
    // end, so the sizes must agree first.
    ASSERT_EQ(menu[i].entries.size(), expected[i].second.size());
    for (std::size_t k = 0; k < expected[i].second.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(menu[i].entries[k].action, expected[i].second[k].action);
      EXPECT_EQ(menu[i].entries[k].label, expected[i].second[k].label);
      EXPECT_EQ(menu[i].entries[k].shortcut, expected[i].second[k].shortcut);
    }
  }
}

TEST(GtkMnemonic, AmpersandMarksTheAccessKey) {
  EXPECT_EQ(gtk_mnemonic("&About"), "_About");
  EXPECT_EQ(gtk_mnemonic("Ma&ximize"), "Ma_ximize");
  EXPECT_EQ(gtk_mnemonic("Hide Others"), "Hide Others");
  // Without an ampersand the label has no access key, and its underscore must not turn into one.
  EXPECT_EQ(gtk_mnemonic("snake_case"), "snake__case");
}

}  // namespace
}  // namespace cv::app
