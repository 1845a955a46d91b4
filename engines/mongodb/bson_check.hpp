// Structure checks of BSON bytes and wire messages that come from a peer,
// made before libbson or libmongoc walk them. Every length the bytes declare
// is checked against the bytes that remain, and nesting is bounded, so a
// walk that follows a check neither reads past the bytes nor recurses
// without end. Nothing here allocates from a declared size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cv::mongodb {

// Documents and arrays inside a document, counted from the document itself
// (depth 0). The server stores user documents at most 100 deep; a reply
// wraps them in a few levels of its own.
inline constexpr int kMaxBsonDepth = 200;

// Whether `bytes` is exactly one well-formed document: lengths, terminators,
// element types and sizes, at most kMaxBsonDepth levels deep.
bool bson_well_formed(std::span<const std::uint8_t> bytes);

// Whether `message`, one whole wire message with its header, is a reply this
// client can read: OP_REPLY with at least one document, or OP_MSG whose first
// section is the body document (at most two sections, no moreToCome flag),
// every document well formed. Compressed messages are refused: the client
// never asks for them, nor for exhaust replies.
bool server_message_well_formed(std::span<const std::uint8_t> message);

// The most bytes one wire message may have (the protocol's maxMessageSizeBytes).
inline constexpr std::int64_t kMaxMessageBytes = 48'000'000;

// Follows the bytes a server sends, in the order they arrive and in pieces of
// any size, and checks each message once it is whole. Holds at most one
// message, grown with the bytes that really came; a body that comes in one
// piece with or after its header is checked in that piece, not held. Told
// what the client sends, it also checks that each message answers the
// request awaiting its reply, in the form that request takes: OP_REPLY for
// an OP_QUERY (the legacy handshake), OP_MSG for an OP_MSG. The client has
// one request at a time on a connection, so a request written ends the wait
// for the one before; a request with moreToCome awaits nothing.
class ServerMessageWatch {
 public:
  // False from the first malformed message on (a length under the header's
  // size or over kMaxMessageBytes, an answer to no awaited request, one in
  // the wrong form, bytes while nothing is awaited); the stream is then
  // unusable.
  bool feed(std::span<const std::uint8_t> bytes);
  // The bytes the client wrote, in order.
  void sent(std::span<const std::uint8_t> bytes);
  // Whether part of a message came and not yet all of it.
  bool mid_message() const { return !message_.empty(); }
  // Whether a request waits for its answer.
  bool awaiting_reply() const { return awaited_.has_value(); }

 private:
  struct Awaited {
    std::int32_t request_id;
    std::int32_t reply_op;
  };
  bool header_answers_request();

  std::vector<std::uint8_t> message_;  // the message read so far
  std::size_t declared_ = 0;           // its length, once its first four bytes came
  bool broken_ = false;
  // The request being written: its header (and an OP_MSG's flags) so far,
  // and the bytes left of it.
  std::uint8_t out_header_[20] = {};
  std::size_t out_header_size_ = 0;
  std::uint64_t out_left_ = 0;
  std::optional<Awaited> awaited_;  // the request whose answer may come
};

}  // namespace cv::mongodb
