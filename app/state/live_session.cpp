// Live sessions, their caches and leases.
#include "app/state/live_session.hpp"

#include <array>

#include "core/engine/engine.hpp"
#include "core/json/writer.hpp"

namespace cv::app {

std::string_view tx_state_name(TxState state) {
  static constexpr std::array<std::string_view, 3> kNames = {"auto", "open", "failed"};
  return kNames[static_cast<std::size_t>(state)];
}

void write_json(json::Writer& w, TxState state) { w.value(tx_state_name(state)); }

std::shared_ptr<const TableStructure> SchemaCache::get(const std::string& key,
                                                       Clock::SteadyTime now) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || now - found->second.fetched >= ttl_) return nullptr;
  return found->second.structure;
}

void SchemaCache::put(std::string key, std::shared_ptr<const TableStructure> structure,
                      Clock::SteadyTime fetched) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), Entry{std::move(structure), fetched});
}

void SchemaCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

LiveSession::LiveSession(std::string connection_id, std::shared_ptr<EngineSession> session,
                         std::shared_ptr<SessionTunnel> tunnel, std::uint32_t idle_minutes,
                         std::int64_t created_ms)
    : connection_id_(std::move(connection_id)),
      session_(std::move(session)),
      tunnel_(std::move(tunnel)),
      idle_minutes_(idle_minutes),
      last_used_ms_(created_ms) {}

TxState LiveSession::get_tx_state() const {
  std::lock_guard lock(tx_mutex_);
  return tx_;
}

void LiveSession::set_tx_state(TxState state) {
  std::lock_guard lock(tx_mutex_);
  tx_ = state;
}

std::shared_ptr<LiveSession> new_live_session(std::string connection_id,
                                              std::shared_ptr<EngineSession> session,
                                              std::shared_ptr<SessionTunnel> tunnel,
                                              std::uint32_t idle_minutes, const Clock& clock) {
  return std::make_shared<LiveSession>(std::move(connection_id), std::move(session),
                                       std::move(tunnel), idle_minutes, clock.wall_ms());
}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

void SessionLease::release() {
  if (!session_) return;
  // Stamped before the use ends, so a closer that sees no use also sees
  // this last use.
  session_->touch(clock_->wall_ms());
  session_->end_use();
  session_.reset();
}

void SessionLease::abandon() {
  if (!session_) return;
  session_->end_use();
  session_.reset();
}

}  // namespace cv::app
