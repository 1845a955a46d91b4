// Browser mode: which page holds the workspace. Pages of two browsers (or two
// profiles of one) share no lock of their own, yet each would keep its own
// editor tabs and store them over the other's; the core names one page the
// holder and refuses the others' writes of the page state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cv::app {

// What a page that does not hold the workspace is told when it writes.
inline constexpr std::string_view kNotHolderText =
    "Corvalith is used in another tab or browser now; what this page holds is not saved.";

class PageHold {
 public:
  // `emit` sends an event to every page; it is never called under a lock.
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;
  explicit PageHold(Emit emit);
  PageHold(const PageHold&) = delete;
  PageHold& operator=(const PageHold&) = delete;

  // The "page_hold" call of `page`, args {"take", "force", "release"}:
  // a claim holds at once when nobody (or this page) holds; "take" asks the
  // holder to store what it holds and let go ("page-hold-wanted"), "force"
  // moves the hold without waiting (a holder that does not answer), and
  // "release" lets go, to the page that asked if one did
  // ("page-hold-moved"). Answers {"held", "asked", "page"}.
  std::pair<bool, std::string> call(const std::string& page, std::string_view args_json);

  // The refusal of `command` for `page`, or none. Only writes of the page
  // state, the settings, the saved scripts and the snippets are refused,
  // and only while another page holds the workspace;
  // a caller that names no page is no page and is never refused.
  std::optional<std::string> refusal(const std::string& page, std::string_view command) const;

  // A page that went away holds nothing; one that asked gets the hold.
  void page_gone(const std::string& page);

  // Whether `page` has an event stream open. A holder without one (its
  // browser tab crashed, say) holds off no other page's claim; when its
  // stream comes back after it lost the hold so, it is told who has it.
  void page_streaming(const std::string& page, bool open);

  std::string holder() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::app
