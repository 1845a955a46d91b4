// Request routing and the once-only reply.
#include "app/shell/channel.hpp"

#include <atomic>
#include <memory>

#include "app/logging.hpp"
#include "app/shell/facilities.hpp"

namespace cv::app {

// Checks a page's request against its permissions, then hands it and its reply to one of two
// receivers. The once-only wrapper stands apart: route passes on the reply it was given,
// unwrapped.
Reply reply_once(Reply deliver, std::string command) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, deliver = std::move(deliver), command = std::move(command)](bool ok, std::string json) {
    // The exchange reads and sets the flag in one step, so two threads answering together cannot
    // both deliver.
    if (answered->exchange(true)) {
      static const Logger log("corvalith::shell");
      log.warn("second reply to {} dropped", command);
      return;
    }
    deliver(ok, std::move(json));
  };
}

void Channel::route(std::string command, std::string args_json, Reply reply) {
  // Refusing here when facilities_ is null keeps the dereference below valid.
  if (!permissions_.allows(command) || (is_facility_request(command) && facilities_ == nullptr)) {
    static const Logger log("corvalith::shell");
    log.warn("refused request {}", command);
    reply(false, permissions_.refusal(command));
    return;
  }
  if (is_facility_request(command)) {
    facilities_->handle(command, args_json, std::move(reply));
    return;
  }
  host_.call(std::move(command), std::move(args_json), std::move(reply));
}

}  // namespace cv::app
