// Values to and from the BSON wire encoding and Extended JSON, through
// libbson. Only the engine and the Extended JSON step of the literal reader
// include this; the rest of the shell language sees value.hpp alone.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <utility>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/transfer/document_batch.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

// An owned bson_t. (A unique_ptr would drop the type's alignment attribute.)
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* doc) : doc_(doc) {}
  BsonPtr(BsonPtr&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& other) noexcept {
    if (this != &other) {
      reset();
      doc_ = std::exchange(other.doc_, nullptr);
    }
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(); }

  bson_t* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }
  // Gives up ownership without destroying.
  bson_t* release() { return std::exchange(doc_, nullptr); }
  void reset() {
    if (doc_) bson_destroy(doc_);
    doc_ = nullptr;
  }

 private:
  bson_t* doc_ = nullptr;
};

// The encoded document. Field names holding U+0000 cannot be encoded and
// are refused by the parser before they get here.
BsonPtr to_bson(const Document& document);
// Appends one value under `key` to an open document.
void append_value(bson_t* out, std::string_view key, const Value& value);

// Reads an encoded document; server "Could not read the server's reply."
// when it is malformed or nested deeper than kMaxBsonDepth.
Result<Document> from_bson(const bson_t* document);
Result<Document> from_bson(std::span<const std::uint8_t> bytes);
// An iterator over the top-level fields of an encoded document that passed
// the checks of from_bson, with its error; valid while the bytes are.
Result<bson_iter_t> checked_fields(std::span<const std::uint8_t> bytes);
// The entries flatten_document makes of the document, read from its
// encoding with the iterator, no tree of the document in between; the
// errors of from_bson.
Result<FlatDocument> flatten_bson(std::span<const std::uint8_t> bytes, std::size_t text_limit,
                                  std::size_t binary_head);
// The same into `out`, which keeps its room from one document to the next.
Result<void> flatten_bson_into(std::span<const std::uint8_t> bytes, std::size_t text_limit,
                               std::size_t binary_head, FlatDocument& out);
// The row flatten_bson_into and move_document_row make of a document without
// limits, read from its encoding without the entries when its fields are
// the columns' names in their order: true, the cells of `row` written over
// (their room reused). False when the fields differ, `row` then half
// written: the caller takes flatten_bson_into. The errors of from_bson.
// `structure` says whether bson_well_formed is still to be checked on the
// bytes or already held for them: a cursor's documents were checked with
// the reply that brought them (see Cursor::next_encoded). Keys are checked
// either way.
enum class Structure { unchecked, checked_with_reply };
Result<bool> encoded_row_into(std::span<const std::uint8_t> bytes, std::span<const DocumentColumn> columns,
                              CellRow& row, Structure structure = Structure::unchecked);
// The value an iterator stands on.
Value value_from_iter(const bson_iter_t* iter);

// Relaxed Extended JSON of a document or array value, compact, no spaces.
std::string relaxed_json(const Value& value);

}  // namespace cv::mongodb
