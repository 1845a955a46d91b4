// Fuzz target of the MongoDB reply path: any bytes as a server message must
// be judged whole the same as in pieces as they come from the network (the
// check every connection makes before libmongoc reads a reply), and any
// bytes as a document, or the body of a message that passed, must be
// refused with the reply error or read into documents, cells and document
// view entries, never a crash, a hang, a read past the bytes or memory out
// of proportion to the input. A document that reads back encodes to the
// same bytes when read again, and its rows read from the encoding are those
// of the tree. Works with libFuzzer and with fuzz_driver.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engines/mongodb/bson_check.hpp"
#include "engines/mongodb/bson_convert.hpp"
#include "engines/mongodb/errors.hpp"
#include "engines/mongodb/result_tables.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::mongodb;

constexpr std::size_t kTextLimit = 64;
constexpr std::size_t kBinaryHead = 16;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bson_reply_fuzz: %s\n", what);
    std::abort();
  }
}

std::vector<std::uint8_t> encoded(const Document& document) {
  BsonPtr out = to_bson(document);
  const std::uint8_t* data = bson_get_data(out.get());
  return {data, data + out.get()->len};
}

// A stream's rows, read from the encoding, are those of the tree.
void check_flattened(std::span<const std::uint8_t> bytes, const cv::Result<Document>& doc) {
  auto row = flatten_bson(bytes, kTextLimit, kBinaryHead);
  check(row.has_value() == doc.has_value(), "the encoding and the tree judge a document differently");
  if (!row) {
    check(row.error().message == kUnreadableReply, "a row refused with another error");
    return;
  }
  const cv::FlatDocument tree = flatten_document(*doc, kTextLimit, kBinaryHead);
  check(row->size() == tree.size(), "a field lost or added reading the encoding");
  for (std::size_t i = 0; i < tree.size(); ++i) {
    check((*row)[i].name == tree[i].name && (*row)[i].type_name == tree[i].type_name &&
              (*row)[i].value == tree[i].value,
          "a field reads differently from the encoding");
  }
}

// Everything the engine makes of a reply document on its way to the views.
void read_document(std::span<const std::uint8_t> bytes) {
  auto doc = from_bson(bytes);
  check_flattened(bytes, doc);
  if (!doc) {
    check(doc.error().message == kUnreadableReply, "a document refused with another error");
    return;
  }
  (void)check_command_reply(*doc);
  const std::vector<Document> batch = first_batch_documents(*doc);
  const Document stripped = strip_reply_metadata(*doc);
  std::vector<Document> rows = batch;
  rows.push_back(stripped);
  const cv::ResultPage page = documents_to_result(rows);
  check(page.rows.size() == rows.size(), "a row lost or added");
  for (const Document& d : rows) {
    (void)flatten_document(d, kTextLimit, kBinaryHead);
    (void)document_view_entry(d);
    (void)document_key(d);
  }
  (void)infer_collection_fields(rows);

  const std::vector<std::uint8_t> once = encoded(*doc);
  auto again = from_bson(once);
  check(again.has_value(), "a document read cannot be read again once encoded");
  check(encoded(*again) == once, "a document encodes differently when read again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputBudget budget("bson_reply_fuzz", size);
  if (size == 0) return 0;
  // The first byte picks the size of the pieces; the rest is the message.
  const std::size_t piece = 1 + data[0] % 64;
  const std::span<const std::uint8_t> message(data + 1, size - 1);

  const bool whole = server_message_well_formed(message);
  ServerMessageWatch watch;
  // The request the message answers, in the form its operation answers: a
  // legacy OP_QUERY for an OP_REPLY, an OP_MSG for anything else.
  if (message.size() >= 16) {
    std::uint8_t asked[16] = {16};
    std::memcpy(asked + 4, message.data() + 8, 4);
    const std::int32_t op = message[12] == 1 && message[13] == 0 && message[14] == 0 && message[15] == 0 ? 2004 : 2013;
    std::memcpy(asked + 12, &op, 4);
    watch.sent(asked);
  }
  bool watched = true;
  for (std::size_t at = 0; at < message.size() && watched; at += piece) {
    watched = watch.feed(message.subspan(at, std::min(piece, message.size() - at)));
  }
  // The watch judges a message once its declared length came; when the
  // bytes are exactly one message it must agree with the whole check.
  std::int32_t declared = 0;
  if (message.size() >= 4) std::memcpy(&declared, message.data(), 4);
  if (message.size() >= 16 && static_cast<std::size_t>(declared) == message.size()) {
    check(watched == whole, "the message is judged differently in pieces");
  }

  // An OP_MSG that passed hands its body to the reader, as libmongoc does.
  if (whole && message[12] == 0xDD && message[13] == 0x07) {
    std::int32_t body = 0;
    std::memcpy(&body, message.data() + 21, 4);
    read_document(message.subspan(21, static_cast<std::size_t>(body)));
  }
  read_document(message);
  return 0;
}
