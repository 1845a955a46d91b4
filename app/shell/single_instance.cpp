// One window for one data folder, through GApplication's name on the bus.
#include "app/shell/single_instance.hpp"

#include <gio/gio.h>

#include <cstdint>

#include <fmt/format.h>

#include "app/logging.hpp"

namespace cv::app {
namespace {

// Turns a data folder into an application id, registers that id on the session bus and records the
// result as a role. The constructor does this in a fixed order: derive the name, validate it,
// register, confirm that a bus connection exists, then ask whether another process owns the name.
// Each return before that last question leaves `role_` at its default, `alone`. Only the primary
// takes a hold, so only the primary gives one back in the destructor.
const Logger& log() {
  static const Logger logger("corvalith::shell::single_instance");
  return logger;
}

// A GApplication id allows letters, digits, '_', '-' and '.', and no element
// may begin with a digit.
std::string bus_element(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // A '-' is replaced too, so "my-app" becomes "my_app".
    out += ok ? c : '_';
  }
  // "9lives" becomes "a9lives" and an empty element becomes "a", so the identifier "a..b" turns
  // into "a.a.b".
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(0, "a");
  return out;
}

}  // namespace

std::string instance_name(std::string_view identifier, const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Resolves symbolic links and accepts a folder that does not exist yet, so different spellings
  // of one folder reach the same hash.
  std::filesystem::path absolute = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) absolute = std::filesystem::absolute(data_dir, ec);
  std::string folder = absolute.lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // FNV-1a: a stable digest, not a secret.
  std::uint64_t hash = 1469598103934665603ull;
  // Bytes are taken as unsigned: a negative char would be sign-extended and change the upper bits
  // of the hash.
  for (const unsigned char c : folder) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  std::string name;
  std::string_view rest = identifier;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    if (!name.empty()) name += '.';
    name += bus_element(rest.substr(0, dot));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (name.find('.') == std::string::npos) name.insert(0, "app.");
  // The "data_" prefix keeps the last element from beginning with a digit, which the hex digest
  // may do.
  return fmt::format("{}.data_{:016x}", name, hash);
}

struct SingleInstance::Impl {
  GApplication* app = nullptr;
  std::function<void()> raise;
};

SingleInstance::SingleInstance(std::string_view identifier, const std::filesystem::path& data_dir,
                               std::function<void()> raise)
    : impl_(std::make_unique<Impl>()) {
  impl_->raise = std::move(raise);
  const std::string name = instance_name(identifier, data_dir);
  if (!g_application_id_is_valid(name.c_str())) {
    log().warn("no single-instance check: {} is no valid application id", name);
    return;
  }
  impl_->app = g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     log().info("a second start asked for the window");
                     if (impl->raise) impl->raise();
                   }),
                   impl_.get());
  GError* error = nullptr;
  if (!g_application_register(impl_->app, nullptr, &error)) {
    log().info("no single-instance check: {}", error ? error->message : "the session bus refused the name");
    if (error) g_error_free(error);
    g_object_unref(impl_->app);
    impl_->app = nullptr;
    return;
  }
  // Registered without a bus, GApplication only pretends to be the one.
  if (g_application_get_dbus_connection(impl_->app) == nullptr) {
    log().info("no single-instance check: no session bus");
    g_object_unref(impl_->app);
    impl_->app = nullptr;
    return;
  }
  if (g_application_get_is_remote(impl_->app)) {
    // The running process gets "activate" and raises its window.
    g_application_activate(impl_->app);
    GDBusConnection* bus = g_application_get_dbus_connection(impl_->app);
    // The activation is only queued on the connection; the flush sends it before this process
    // ends.
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    role_ = InstanceRole::raised_other;
    return;
  }
  // Held for the process's life: nothing here runs the application's own loop.
  g_application_hold(impl_->app);
  role_ = InstanceRole::primary;
}

SingleInstance::~SingleInstance() {
  if (impl_ && impl_->app) {
    if (role_ == InstanceRole::primary) g_application_release(impl_->app);
    g_object_unref(impl_->app);
  }
}

}  // namespace cv::app
