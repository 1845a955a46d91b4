// The libmongoc side of the engine: a pool of clients, leases on them,
// client sessions for transactions, and the two runners every server
// command goes through. All client and server failures leave here mapped.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engines/mongodb/bson_convert.hpp"
#include "engines/mongodb/checked_stream.hpp"
#include "engines/mongodb/errors.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

class Pool;

// One client taken from the pool; given back when the lease goes.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, mongoc_client_t* client)
      : pool_(std::move(pool)), client_(client) {}
  Lease(Lease&& other) noexcept
      : pool_(std::move(other.pool_)), client_(std::exchange(other.client_, nullptr)) {}
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { reset(); }

  mongoc_client_t* get() const { return client_; }
  // The link of the pool's session; null for an empty lease.
  std::shared_ptr<Link> link() const;
  void reset();

 private:
  std::shared_ptr<Pool> pool_;
  mongoc_client_t* client_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Takes the URI; the pool uses error API 2, so server errors carry the
  // server's own codes. With an SRV URI the seed list is resolved here, so
  // a name that does not resolve fails as a network error.
  static Result<std::shared_ptr<Pool>> create(mongoc_uri_t* uri);
  ~Pool();
  // Blocks while every client of the pool is leased.
  Lease lease();
  void give_back(mongoc_client_t* client) { mongoc_client_pool_push(pool_, client); }
  // Lost at the first protocol fault of any of the pool's connections.
  const std::shared_ptr<Link>& link() const { return link_; }

 private:
  explicit Pool(mongoc_client_pool_t* pool) : pool_(pool) {}
  mongoc_client_pool_t* pool_;
  const std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::mutex origins_mutex_;
  std::map<mongoc_client_t*, std::unique_ptr<StreamOrigin>> origins_;  // guarded by origins_mutex_
};

// A client session with its pinned client, for an editor transaction.
class ClientSession {
 public:
  static Result<std::unique_ptr<ClientSession>> start(Lease lease);
  ~ClientSession();
  mongoc_client_t* client() const { return lease_.get(); }
  const Lease& lease() const { return lease_; }
  mongoc_client_session_t* get() const { return session_; }

 private:
  ClientSession(Lease lease, mongoc_client_session_t* session)
      : lease_(std::move(lease)), session_(session) {}
  Lease lease_;
  mongoc_client_session_t* session_;
};

// A server cursor and the client it reads through.
class Cursor {
 public:
  Cursor(Lease lease, std::shared_ptr<Link> link, mongoc_cursor_t* cursor)
      : lease_(std::move(lease)), link_(std::move(link)), cursor_(cursor) {}
  Cursor(Cursor&& other) noexcept
      : lease_(std::move(other.lease_)), link_(std::move(other.link_)),
        cursor_(std::exchange(other.cursor_, nullptr)) {}
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  ~Cursor();
  // The next document; none at the end.
  Result<std::optional<Document>> next();
  // The bytes of the next document as the server encoded it, owned by the
  // cursor until the next call; empty at the end. Errors are those of next().
  // Every reply of a pooled client's connection passed
  // server_message_well_formed, which holds each document in it to
  // bson_well_formed at a tighter depth: the bytes need no structure check
  // of their own (Structure::checked_with_reply).
  Result<std::span<const std::uint8_t>> next_encoded();

 private:
  Lease lease_;  // empty for a cursor of a transaction's client
  std::shared_ptr<Link> link_;
  mongoc_cursor_t* cursor_;
};

ClientError client_error(const bson_error_t& error, const bson_t* reply = nullptr);

// The error of a lost session, the pool's link given by its lease; none
// while the session is usable. Every runner below answers with it at once,
// without touching the network.
std::optional<AppError> lost_session_error(const Lease& lease);

// Runs the document unchanged on the leased client's `database`, inside
// `session` when given; the reply when it reports no failure.
Result<Document> run_server_command(const Lease& lease, std::string_view database,
                                    const Document& command,
                                    mongoc_client_session_t* session = nullptr);
// The reply of a command the server accepted, write errors and write
// concern errors left in it for the caller to read.
Result<Document> run_server_command_reply(const Lease& lease, std::string_view database,
                                          const Document& command,
                                          mongoc_client_session_t* session = nullptr);
// Runs a command that opens a cursor. Without a session the cursor keeps the
// lease; with one it reads through the session's client.
Result<Cursor> open_server_cursor(Lease lease, std::string_view database, const Document& command);
Result<Cursor> open_server_cursor(const ClientSession& session, std::string_view database,
                                  const Document& command);

}  // namespace cv::mongodb
