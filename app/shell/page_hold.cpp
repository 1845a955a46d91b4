// The page that holds the workspace in browser mode.
#include "app/shell/page_hold.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

// Keeps one page as the holder of the workspace and decides from that whose writes pass. Claims,
// releases, stream changes and departures alter the shared State under its mutex, build the event
// text there and emit it after the lock is released. refusal reads the same state for each write
// command. A page without a stream is marked away, which lets another claim succeed, and its loss
// is remembered until the stream returns.
bool flag(const json::Value* args, std::string_view key) {
  const json::Value* member = args ? args->find(key) : nullptr;
  return member && member->is_bool() && member->as_bool();
}

std::string quoted_or_null(const std::string& text) {
  if (text.empty()) return "null";
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// The writes of what a holder shows and stores: its page state, the
// settings, the saved scripts and the snippets. A page elsewhere holds an
// older copy.
bool is_workspace_write(std::string_view command) {
  // A command not listed here passes for every page, so a new command that stores workspace data
  // has to be added.
  static constexpr std::string_view kWrites[] = {"set_ui_state",   "save_settings",     "set_scripts_folder",
                                                 "save_script",    "update_script_sql", "delete_script",
                                                 "save_snippet",   "delete_snippet"};
  return std::ranges::find(kWrites, command) != std::end(kWrites);
}

}  // namespace

struct PageHold::State {
  Emit emit;
  mutable std::mutex mutex;
  // Guarded by mutex.
  std::string holder;
  std::string wanted_by;            // the page that asked for the hold, until it moves
  std::set<std::string> away;       // pages with no event stream open
  std::set<std::string> lost_away;  // holders whose hold moved while away
};

PageHold::PageHold(Emit emit) : state_(std::make_shared<State>()) {
  state_->emit = std::move(emit);
}

std::pair<bool, std::string> PageHold::call(const std::string& page, std::string_view args_json) {
  if (page.empty()) {
    std::string refused;
    json::append_quoted(refused, "The page did not name itself to the core.");
    return {false, std::move(refused)};
  }
  auto parsed = json::parse(args_json);
  // Text that does not parse leaves all three flags false, so the call counts as a plain claim.
  const json::Value* args = parsed ? &*parsed : nullptr;
  const bool release = flag(args, "release");
  const bool take = flag(args, "take");
  const bool force = flag(args, "force");

  bool held = false;
  bool asked = false;
  std::string event;
  std::string payload;
  {
    std::lock_guard lock(state_->mutex);
    std::string& holder = state_->holder;
    std::string& wanted = state_->wanted_by;
    // Release is tested first and wins over take and force in the same call.
    if (release) {
      if (holder == page) {
        holder = wanted == page ? std::string() : std::exchange(wanted, {});
        event = "page-hold-moved";
      }
      if (wanted == page) wanted.clear();
    } else if (holder.empty() || holder == page || force || state_->away.contains(holder)) {
      // Worked out before holder is overwritten. A first claim on a free hold is no move and sends
      // no event.
      const bool moved = !holder.empty() && holder != page;
      if (moved && state_->away.contains(holder)) state_->lost_away.insert(holder);
      holder = page;
      // A holder that claims again leaves another page's request standing; a move drops it.
      if (wanted == page || moved) wanted.clear();
      held = true;
      if (moved) event = "page-hold-moved";
    } else if (take) {
      // There is one place for a waiting page: if b asks and then c, a release by the holder goes
      // to c.
      wanted = page;
      asked = true;
      event = "page-hold-wanted";
      payload = "{\"holder\":" + quoted_or_null(holder) + ",\"by\":" + quoted_or_null(page) + '}';
    }
    if (event == "page-hold-moved") payload = "{\"holder\":" + quoted_or_null(holder) + '}';
  }
  // The mutex is not recursive, so an emit that called back into this object under the lock would
  // deadlock.
  if (!event.empty() && state_->emit) state_->emit(event, std::move(payload));
  return {true, std::string("{\"held\":") + (held ? "true" : "false") + ",\"asked\":" +
                    (asked ? "true" : "false") + ",\"page\":" + quoted_or_null(page) + '}'};
}

std::optional<std::string> PageHold::refusal(const std::string& page,
                                             std::string_view command) const {
  if (page.empty() || !is_workspace_write(command)) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->holder.empty() || state_->holder == page) return std::nullopt;
  std::string out;
  json::append_quoted(out, kNotHolderText);
  return out;
}

void PageHold::page_gone(const std::string& page) {
  std::string payload;
  {
    std::lock_guard lock(state_->mutex);
    // Cleared for any page that goes, holder or not, so no marks of it stay behind.
    state_->away.erase(page);
    state_->lost_away.erase(page);
    if (state_->wanted_by == page) state_->wanted_by.clear();
    if (state_->holder != page) return;
    state_->holder = std::exchange(state_->wanted_by, {});
    payload = "{\"holder\":" + quoted_or_null(state_->holder) + '}';
  }
  if (state_->emit) state_->emit("page-hold-moved", std::move(payload));
}

void PageHold::page_streaming(const std::string& page, bool open) {
  std::string payload;
  {
    std::lock_guard lock(state_->mutex);
    if (!open) {
      // Only marks the page; it keeps the hold until another page claims it or page_gone is
      // called.
      state_->away.insert(page);
      return;
    }
    state_->away.erase(page);
    // Nothing erased means the page lost no hold while away. Erasing the mark also makes the
    // notice go out just once.
    if (state_->lost_away.erase(page) == 0) return;
    payload = "{\"holder\":" + quoted_or_null(state_->holder) + '}';
  }
  if (state_->emit) state_->emit("page-hold-moved", std::move(payload));
}

std::string PageHold::holder() const {
  std::lock_guard lock(state_->mutex);
  return state_->holder;
}

}  // namespace cv::app
