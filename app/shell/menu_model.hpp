// The application menu as data: three submenus of standard items whose
// actions the shell carries out itself. The window turns it into GTK menus.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv::app {

enum class MenuAction {
  separator,
  about,
  hide,
  hide_others,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
  toggle_full_screen,
};

struct MenuEntry {
  MenuAction action;
  std::string_view label;     // '&' marks the access key: "&About"
  std::string_view shortcut;  // "Ctrl+Alt+H", empty for none
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The product's application menu, "Edit" and "Window", in this order.
std::vector<Submenu> application_menu(std::string_view product_name);

// A label in GTK's mnemonic form: "&About" → "_About", a literal '_' doubled.
std::string gtk_mnemonic(std::string_view label);

}  // namespace cv::app
