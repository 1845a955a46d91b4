// The loopback HTTP server of browser mode.
#include "app/shell/serve.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/logging.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookieName = "cv_token";

const Logger& log() {
  static const Logger logger("corvalith::shell::serve");
  return logger;
}

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const std::string& header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

// One open event stream.
struct Subscriber {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  bool greeted = false;
  bool closed = false;
};

// One request waiting for its command's reply.
struct Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  bool ok = false;
  std::string json;
};

}  // namespace

struct ServeServer::Impl {
  ServeConfig config;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  CommandRoute route;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listen_ended{false};
  // Guard the lists of open streams and waiting requests.
  std::mutex mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::vector<std::shared_ptr<Waiter>> waiters;

  bool allowed_host(const std::string& host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool allowed_origin(const std::string& origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int status, std::string_view why) {
      log().warn("refused {} {}: {}", req.method, req.path, why);
      res.status = status;
      res.set_content(status == 401 ? "Unauthorized" : "Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!allowed_host(req.get_header_value("Host"))) return refuse(403, "foreign Host header");
    if (req.has_header("Origin") && !allowed_origin(req.get_header_value("Origin"))) {
      return refuse(403, "foreign Origin header");
    }
    std::string presented;
    bool from_query = false;
    if (req.has_param("token")) {
      presented = req.get_param_value("token");
      from_query = true;
    } else if (const std::string auth = req.get_header_value("Authorization"); auth.starts_with("Bearer ")) {
      presented = auth.substr(7);
    } else {
      presented = cookie_value(req.get_header_value("Cookie"), kCookieName);
    }
    if (presented.empty() || !same_secret(presented, config.token)) return refuse(401, "missing or wrong token");
    if (from_query && req.method == "GET" && !req.path.starts_with("/__cv/")) {
      // The token moves into a cookie, and out of the address bar and history.
      res.status = 303;
      res.set_header("Location", req.path.empty() ? "/" : req.path);
      res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, config.token));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!route) {
      res.status = 503;
      res.set_content("Starting", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!req.get_header_value("Content-Type").starts_with("application/json")) {
      res.status = 415;
      res.set_content("Expected application/json", "text/plain");
      return;
    }
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mutex);
      waiters.push_back(waiter);
    }
    route(req.get_param_value("command"), req.body.empty() ? std::string("{}") : req.body,
          [waiter](bool ok, std::string json) {
            {
              std::lock_guard lock(waiter->mutex);
              waiter->ok = ok;
              waiter->json = std::move(json);
              waiter->done = true;
            }
            waiter->wake.notify_all();
          });
    std::unique_lock lock(waiter->mutex);
    waiter->wake.wait(lock, [&] { return waiter->done || stopping.load(); });
    const bool done = waiter->done;
    std::string body;
    if (done) body = fmt::format("{{\"ok\":{},\"{}\":{}}}", waiter->ok, waiter->ok ? "value" : "error", waiter->json);
    lock.unlock();
    {
      std::lock_guard list_lock(mutex);
      std::erase(waiters, waiter);
    }
    if (!done) {
      res.status = 503;
      res.set_content("Stopping", "text/plain");
      return;
    }
    res.set_content(body, "application/json");
  }

  void events(httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(mutex);
      subscribers.push_back(sub);
    }
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mutex);
          if (!sub->greeted) {
            sub->greeted = true;
            lock.unlock();
            static constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          sub->wake.wait_for(lock, 15s, [&] { return sub->closed || !sub->queue.empty(); });
          if (sub->closed || stopping.load()) return false;
          std::string chunk;
          while (!sub->queue.empty()) {
            chunk += sub->queue.front();
            sub->queue.pop_front();
          }
          lock.unlock();
          if (chunk.empty()) chunk = ": keep-alive\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [this, sub](bool) {
          std::lock_guard lock(mutex);
          std::erase(subscribers, sub);
        });
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    auto found = config.pages.find(req.path);
    if (!found) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    res.set_header("Content-Security-Policy", config.content_policy);
    res.set_content(std::string(found->bytes()), std::string(mime_type_for(found->path)));
  }
};

ServeServer::ServeServer(ServeConfig config) : impl_(std::make_unique<Impl>()) {
  if (config.token.empty()) config.token = random_token();
  impl_->config = std::move(config);
}

ServeServer::~ServeServer() { stop(); }

void ServeServer::set_route(CommandRoute route) { impl_->route = std::move(route); }

Result<int> ServeServer::start() {
  Impl& s = *impl_;
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.server.set_payload_max_length(std::size_t{64} << 20);
  s.server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) { return s.check(req, res); });
  s.server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });
  s.server.Get("/corvalith-bridge.js", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", s.config.content_policy);
    res.set_content(s.config.bridge_script, "text/javascript; charset=utf-8");
  });
  s.server.Post("/__cv/invoke", [&s](const httplib::Request& req, httplib::Response& res) { s.invoke(req, res); });
  s.server.Get("/__cv/events", [&s](const httplib::Request&, httplib::Response& res) { s.events(res); });
  s.server.Get("/.*", [&s](const httplib::Request& req, httplib::Response& res) { s.asset(req, res); });
  s.server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log().debug("{} {} {}", req.method, req.path, res.status);
  });

  if (s.config.port == 0) {
    s.port = s.server.bind_to_any_port("127.0.0.1");
  } else if (s.server.bind_to_port("127.0.0.1", s.config.port)) {
    s.port = s.config.port;
  } else {
    s.port = -1;
  }
  if (s.port <= 0) {
    return std::unexpected(AppError::network(
        fmt::format("Cannot listen on 127.0.0.1:{}.", s.config.port == 0 ? std::string("any port")
                                                                          : std::to_string(s.config.port))));
  }
  s.thread = std::thread([&s] {
    s.server.listen_after_bind();
    s.listen_ended = true;
  });
  // A stop() before the loop runs would be lost and leave it running for good.
  while (!s.server.is_running() && !s.listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log().info("serving on 127.0.0.1:{}", s.port);
  return s.port;
}

void ServeServer::stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  {
    std::lock_guard lock(s.mutex);
    for (auto& sub : s.subscribers) {
      {
        std::lock_guard sub_lock(sub->mutex);
        sub->closed = true;
      }
      sub->wake.notify_all();
    }
    for (auto& waiter : s.waiters) {
      // Taking the waiter's lock orders this wake-up after its wait began.
      std::lock_guard waiter_lock(waiter->mutex);
      waiter->wake.notify_all();
    }
  }
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

void ServeServer::emit(std::string_view event, std::string payload_json) {
  if (event.find_first_of("\r\n") != std::string_view::npos) return;
  std::string frame = fmt::format("event: {}\n", event);
  std::string_view rest = payload_json;
  while (true) {
    const std::size_t nl = rest.find('\n');
    frame += "data: ";
    frame += rest.substr(0, nl);
    frame += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  frame += '\n';
  std::lock_guard lock(impl_->mutex);
  for (auto& sub : impl_->subscribers) {
    {
      std::lock_guard sub_lock(sub->mutex);
      sub->queue.push_back(frame);
    }
    sub->wake.notify_all();
  }
}

int ServeServer::port() const { return impl_->port; }
const std::string& ServeServer::token() const { return impl_->config.token; }
std::string ServeServer::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->config.token); }

}  // namespace cv::app
