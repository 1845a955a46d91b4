// The packaged context and its construction on a large-stack thread.
#include "app/shell/packaged_context.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace cv::app {

std::string_view configured_update_feed_url();
std::string_view configured_update_public_key();

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The pages never need the network: databases, assistants and the release
// feed are all reached by the native side. Inline styles stay allowed because
// the editor inserts <style> elements.
constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

PackagedContext build_packaged_context() {
  PackagedContext context;
  context.identifier = std::string(kAppIdentifier);
  context.product_name = std::string(kProductName);
  context.version = std::string(kProductVersion);
  context.pages = asset_set_pages();
  context.content_policy = std::string(kContentPolicy);
  context.permissions = PermissionSet::main();
  context.update_feed.url = std::string(configured_update_feed_url());
  context.update_feed.public_key = std::string(configured_update_public_key());
  return context;
}

Result<PackagedContext> build_packaged_context_on_thread() {
  struct Job {
    std::optional<PackagedContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->context = build_packaged_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(AppError::internal("unable to create thread with 8MiB stack"));
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    return std::unexpected(AppError::internal(fmt::format("failed to join thread: {}", std::strerror(joined))));
  }
  return std::move(*job.context);
}

}  // namespace cv::app
