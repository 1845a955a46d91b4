// Pooled libmongoc clients and the command runners.
#include "engines/mongodb/client.hpp"


namespace cv::mongodb {
namespace {

// Runs the command with `opts` (to which the session's id is added); the
// reply, owned by the caller, or the mapped failure.
Result<BsonPtr> command_reply(const Lease& lease, mongoc_client_t* client, std::string_view database,
                              const Document& command, bson_t* opts, mongoc_client_session_t* session) {
  if (auto lost = lost_session_error(lease)) return std::unexpected(std::move(*lost));
  // client_error takes whatever stream failure is on record, so one left by an earlier call is
  // dropped first; otherwise it would be reported as this command's error.
  clear_stream_failure();
  bson_error_t error;
  // The session id goes into `opts` itself, not a copy, so open_cursor can hand the same options
  // to its cursor and later reads stay in the session.
  if (session && !mongoc_client_session_append(session, opts, &error)) {
    return std::unexpected(map_client_error(client_error(error)));
  }
  BsonPtr cmd = to_bson(command);
  const std::string db(database);
  bson_t reply;
  const bool ok = mongoc_client_command_with_opts(client, db.c_str(), cmd.get(), nullptr, opts, &reply, &error);
  // libmongoc initializes `reply` on failure too, so it is copied and destroyed on both paths; the
  // copy feeds the error mapping or becomes the result.
  BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(map_client_error(client_error(error, owned.get())));
  if (!owned) return std::unexpected(AppError::server(kUnreadableReply));
  return owned;
}

// The cursor reads through `through`'s client and keeps `keep` (the same
// lease, or none for a transaction's client).
Result<Cursor> open_cursor(const Lease& through, Lease* keep, std::string_view database,
                           const Document& command, mongoc_client_session_t* session) {
  if (auto lost = lost_session_error(through)) return std::unexpected(std::move(*lost));
  mongoc_client_t* client = through.get();
  clear_stream_failure();
  bson_error_t error;
  // The getMore of a cursor must reach the server that holds it.
  mongoc_server_description_t* server = mongoc_client_select_server(client, false, nullptr, &error);
  if (!server) return std::unexpected(map_client_error(client_error(error)));
  const std::uint32_t server_id = mongoc_server_description_id(server);
  mongoc_server_description_destroy(server);

  BsonPtr opts(bson_new());
  BSON_APPEND_INT32(opts.get(), "serverId", static_cast<std::int32_t>(server_id));
  auto reply = command_reply(through, client, database, command, opts.get(), session);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The cursor takes the reply (its first batch) and reads on from there.
  bson_t* owned = reply->release();
  mongoc_cursor_t* cursor = mongoc_cursor_new_from_command_reply_with_opts(client, owned, opts.get());
  if (!cursor) return std::unexpected(AppError::server(kUnreadableReply));
  if (mongoc_cursor_error(cursor, &error)) {
    mongoc_cursor_destroy(cursor);
    return std::unexpected(map_client_error(client_error(error)));
  }
  // `through` and `*keep` may be the same lease, and moving from it empties its pool pointer. The
  // link is therefore copied out before the move.
  std::shared_ptr<Link> link = through.link();
  return Cursor(keep ? std::move(*keep) : Lease(), std::move(link), cursor);
}

}  // namespace

// Gives back the client already held before taking the other's; without the self check, reset()
// would drop the very client being assigned. The source is left empty, so its destructor gives
// nothing back.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

std::shared_ptr<Link> Lease::link() const { return pool_ ? pool_->link() : nullptr; }

// The client is pushed while pool_ is still set, since dropping that pointer may destroy the pool.
// Both fields end null, so a second call does nothing.
void Lease::reset() {
  if (client_ && pool_) pool_->give_back(client_);
  client_ = nullptr;
  pool_.reset();
}

Result<std::shared_ptr<Pool>> Pool::create(mongoc_uri_t* uri) {
  bson_error_t error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (!pool) return std::unexpected(map_client_error(client_error(error)));
  // libmongoc wants this set before the first client is popped, so it is done before the Pool is
  // handed out.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<Pool>(new Pool(pool));
}

// A lease holds a shared_ptr to the pool, so this runs after the last one has given its client
// back. origins_ is destroyed after this body, so the StreamOrigins outlive the libmongoc pool.
Pool::~Pool() { mongoc_client_pool_destroy(pool_); }

Lease Pool::lease() {
  mongoc_client_t* client = mongoc_client_pool_pop(pool_);
  {
    std::lock_guard lock(origins_mutex_);
    // The pop above can block, so it stays outside the lock. A client pointer not seen before gets
    // an empty entry here, and only then is an origin built and passed to check_replies_of; later
    // leases of that client find it filled.
    std::unique_ptr<StreamOrigin>& origin = origins_[client];
    if (!origin) {
      origin = std::make_unique<StreamOrigin>(StreamOrigin{client, link_});
      check_replies_of(*origin);
    }
  }
  return Lease(shared_from_this(), client);
}

Result<std::unique_ptr<ClientSession>> ClientSession::start(Lease lease) {
  if (auto lost = lost_session_error(lease)) return std::unexpected(std::move(*lost));
  clear_stream_failure();
  bson_error_t error;
  mongoc_client_session_t* session = mongoc_client_start_session(lease.get(), nullptr, &error);
  if (!session) return std::unexpected(map_client_error(client_error(error)));
  return std::unique_ptr<ClientSession>(new ClientSession(std::move(lease), session));
}

// The body runs before lease_ is destroyed, so the session ends while its client is still leased
// and no other thread can pop it.
ClientSession::~ClientSession() { mongoc_client_session_destroy(session_); }

// cursor_ is null after a move. A cursor of a transaction holds no lease, so its ClientSession
// must outlive it.
Cursor::~Cursor() {
  if (cursor_) mongoc_cursor_destroy(cursor_);
}

Result<std::optional<Document>> Cursor::next() {
  auto doc = next_encoded();
  if (!doc) return std::unexpected(std::move(doc.error()));
  // An empty BSON document still takes 5 bytes, so an empty span can only mean the end.
  if (doc->empty()) return std::optional<Document>{};
  auto read = from_bson(*doc);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<Document>(std::move(*read));
}

Result<std::span<const std::uint8_t>> Cursor::next_encoded() {
  if (link_) {
    if (auto lost = link_->lost_error()) return std::unexpected(std::move(*lost));
  }
  clear_stream_failure();
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor_, &doc)) {
    if (!doc || doc->len == 0) return std::unexpected(AppError::server(kUnreadableReply));
    return std::span(bson_get_data(doc), doc->len);
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  // mongoc_cursor_next returns false both at the end and on failure; this call tells the two
  // apart.
  if (mongoc_cursor_error_document(cursor_, &error, &reply)) {
    return std::unexpected(map_client_error(client_error(error, reply)));
  }
  return std::span<const std::uint8_t>();
}

ClientError client_error(const bson_error_t& error, const bson_t* reply) {
  ClientError out{error.domain, error.code, error.message, {}, take_stream_failure()};
  // 5 bytes are an empty document: a 4-byte length and the closing zero. If the reply does not
  // convert, out.reply stays empty and the mapping works from the code and message.
  if (reply && reply->len > 5) {
    if (auto doc = from_bson(reply)) out.reply = std::move(*doc);
  }
  return out;
}

std::optional<AppError> lost_session_error(const Lease& lease) {
  const std::shared_ptr<Link> link = lease.link();
  return link ? link->lost_error() : std::nullopt;
}

Result<Document> run_server_command_reply(const Lease& lease, std::string_view database,
                                          const Document& command, mongoc_client_session_t* session) {
  BsonPtr opts(bson_new());
  auto reply = command_reply(lease, lease.get(), database, command, opts.get(), session);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return from_bson(reply->get());
}

Result<Document> run_server_command(const Lease& lease, std::string_view database,
                                    const Document& command, mongoc_client_session_t* session) {
  auto doc = run_server_command_reply(lease, database, command, session);
  if (!doc) return doc;
  // An accepted reply can still carry write errors; unlike run_server_command_reply, this runner
  // turns them into a failure.
  if (auto failure = check_command_reply(*doc)) return std::unexpected(std::move(*failure));
  return doc;
}

Result<Cursor> open_server_cursor(Lease lease, std::string_view database, const Document& command) {
  return open_cursor(lease, &lease, database, command, nullptr);
}

Result<Cursor> open_server_cursor(const ClientSession& session, std::string_view database,
                                  const Document& command) {
  return open_cursor(session.lease(), nullptr, database, command, session.get());
}

}  // namespace cv::mongodb
