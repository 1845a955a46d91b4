// The standard menu items with their labels and shortcuts.
#include "app/shell/menu_model.hpp"

namespace cv::app {

// Supplies the menu as plain values and rewrites its labels for GTK. application_menu builds the
// submenus in display order on each call. Titles are owned copies, so product_name need not
// outlive the call, while labels and shortcuts view string literals.
std::vector<Submenu> application_menu(std::string_view product_name) {
  constexpr MenuEntry kSeparator{MenuAction::separator, "", ""};
  return {
      {std::string(product_name),
       {
           {MenuAction::about, "&About", ""},
           kSeparator,
           {MenuAction::hide, "&Hide", "Ctrl+H"},
           {MenuAction::hide_others, "Hide Others", "Ctrl+Alt+H"},
           kSeparator,
           {MenuAction::quit, "&Quit", ""},
       }},
      {"Edit",
       {
           {MenuAction::undo, "Undo", "Ctrl+Z"},
           {MenuAction::redo, "Redo", "Ctrl+Y"},
           kSeparator,
           {MenuAction::cut, "Cu&t", "Ctrl+X"},
           {MenuAction::copy, "&Copy", "Ctrl+C"},
           {MenuAction::paste, "&Paste", "Ctrl+V"},
           {MenuAction::select_all, "Select &All", "Ctrl+A"},
       }},
      {"Window",
       {
           {MenuAction::minimize, "&Minimize", "Ctrl+M"},
           {MenuAction::maximize, "Ma&ximize", ""},
           {MenuAction::toggle_full_screen, "Toggle Full Screen", ""},
       }},
  };
}

std::string gtk_mnemonic(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '&') {
      out += '_';
    } else if (c == '_') {
      // GTK reads a single underscore as the access key mark, so a literal one is doubled to be
      // shown: "a_b" becomes "a__b".
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace cv::app
