// One edit of one document of a document store, as the interface sends it
// in the "change" argument of the document write command.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

// Tagged by "op". Texts and keys travel unchanged; the document store
// interprets them and decides whether an empty one is acceptable.
struct DocumentChange {
  struct Insert {
    std::string text;
    bool operator==(const Insert&) const = default;
  };
  struct Replace {
    std::string key;
    std::string text;
    bool operator==(const Replace&) const = default;
  };
  struct Delete {
    std::string key;
    // How the interface names the document to the user (confirmations).
    std::string label;
    bool operator==(const Delete&) const = default;
  };

  // The alternatives stand in the order of kDocumentChangeOps.
  std::variant<Insert, Replace, Delete> change;

  bool operator==(const DocumentChange&) const = default;
};

inline constexpr std::array<std::string_view, 3> kDocumentChangeOps = {"insert", "replace",
                                                                       "delete"};

// "op" first, then the variant's keys in table order.
void write_json(json::Writer& w, const DocumentChange& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, DocumentChange& out);

// Reads the command argument; the failure is the reading message.
std::expected<DocumentChange, std::string> read_document_change(const json::Value& v);

}  // namespace cv
