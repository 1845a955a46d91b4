// Documents as result tables and document-view entries.
#include "engines/mongodb/result_tables.hpp"

#include <algorithm>
#include <map>

#include "engines/mongodb/bson_convert.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {

// Entries keep the document's field order, and each carries its type name beside the cell, so
// columns can be typed later without the original value.
FlatDocument flatten_document(const Document& document, std::size_t text_limit,
                              std::size_t binary_head) {
  FlatDocument out;
  out.reserve(document.size());
  for (const Field& f : document) {
    out.push_back(DocumentEntry{f.name, std::string(bson_type_name(f.value)),
                                value_cell(f.value, text_limit, binary_head)});
  }
  return out;
}

// Two passes are needed: a later document can still add a column, so no row can be laid out until
// every document has been flattened and the union is complete.
ResultPage documents_to_result(std::span<const Document> documents) {
  std::vector<FlatDocument> rows;
  rows.reserve(documents.size());
  std::vector<DocumentColumn> columns;
  for (const Document& doc : documents) {
    rows.push_back(flatten_document(doc, kCellTextLimit, kBinaryHeadBytes));
    document_field_union(columns, rows.back());
  }
  ResultPage page;
  page.columns = document_columns(columns);
  page.rows.reserve(rows.size());
  for (const FlatDocument& row : rows) page.rows.push_back(document_row(columns, row));
  return page;
}

// A missing _id gives the empty string, while an _id that is null gives the text "null"; callers
// rely on that difference.
std::string document_key(const Document& document) {
  const Value* id = document.find("_id");
  return id ? shell_text(*id) : std::string();
}

DocumentItem document_view_entry(const Document& document) {
  DocumentItem item;
  item.key = document_key(document);
  // The label reads "_id: null" both for a missing and for a null _id. Only the key tells the two
  // apart.
  item.label = "_id: " + (item.key.empty() ? std::string("null") : item.key);
  BsonPtr encoded = to_bson(document);
  item.size_bytes = encoded.get()->len;
  std::string text;
  format_shell_value(text, Value(document), true, 0);
  // The text is built in full and then measured. Exactly 4194304 bytes are kept; one byte more
  // drops the whole text, since half a document would not be valid shell text.
  if (text.size() > kDocumentTextLimit) {
    item.truncated = true;
  } else {
    item.text = std::move(text);
  }
  // The value tree is filled even when the text was dropped, because its nodes have limits of
  // their own.
  item.fields.reserve(document.size());
  for (const Field& f : document) {
    item.fields.push_back(value_node(f.name, f.value, true, kCellTextLimit, kBinaryHeadBytes));
  }
  return item;
}

// The match is exact and case-sensitive, so "Int32" is numeric and "int32" is not.
bool is_numeric_type_name(std::string_view type_name) {
  return type_name == "N" || type_name == "Double" || type_name == "Int32" ||
         type_name == "Int64" || type_name == "Decimal128";
}

// The map sorts its keys, so the names are also kept in a vector to preserve first-seen order.
std::vector<StructureColumn> infer_collection_fields(std::span<const Document> documents) {
  std::vector<std::string> names;
  std::map<std::string, std::map<std::string, std::size_t>, std::less<>> counts;
  for (const Document& doc : documents) {
    for (const Field& f : doc) {
      auto [it, fresh] = counts.try_emplace(f.name);
      if (fresh) names.push_back(f.name);
      ++it->second[std::string(bson_type_name(f.value))];
    }
  }
  // Rotating moves _id to the front without disturbing the others: v, _id, n becomes _id, v, n.
  if (auto id = std::find(names.begin(), names.end(), "_id"); id != names.end()) {
    std::rotate(names.begin(), id, id + 1);
  }
  std::vector<StructureColumn> columns;
  for (const std::string& name : names) {
    // This stays "Null" when the samples held nothing but nulls for the field.
    std::string type = "Null";
    std::size_t best = 0;
    // The map walks type names in byte order, so the first of equal counts wins.
    for (const auto& [type_name, n] : counts[name]) {
      // Nulls never compete, however many there are: five nulls and one String give String. The
      // strict comparison keeps the earlier name on a tie.
      if (type_name != "Null" && n > best) {
        best = n;
        type = type_name;
      }
    }
    StructureColumn col;
    col.name = name;
    col.data_type = type;
    // Nullability and the primary key follow from the name alone, not from whether a sample lacked
    // the field.
    col.nullable = name != "_id";
    col.primary_key = name == "_id";
    col.numeric = is_numeric_type_name(type);
    columns.push_back(std::move(col));
  }
  return columns;
}

// Each step down the reply checks for absence and for the wrong type, so an odd reply ends in an
// empty list. The documents are copied and do not depend on the reply's lifetime.
std::vector<Document> first_batch_documents(const Document& reply) {
  std::vector<Document> out;
  const Value* cursor = reply.find("cursor");
  const Document* cursor_doc = cursor ? cursor->get_if<Document>() : nullptr;
  const Value* batch = cursor_doc ? cursor_doc->find("firstBatch") : nullptr;
  const Array* items = batch ? batch->get_if<Array>() : nullptr;
  if (!items) return out;
  for (const Value& item : *items) {
    if (const Document* doc = item.get_if<Document>()) out.push_back(*doc);
  }
  return out;
}

// Works on its own copy and removes top-level names only; the remaining fields keep their order.
Document strip_reply_metadata(Document reply) {
  for (std::string_view name : {"ok", "$clusterTime", "operationTime", "$gleStats",
                                "lastCommittedOpTime", "electionId", "$configTime",
                                "$topologyTime"}) {
    reply.erase(name);
  }
  return reply;
}

// Goes byte by byte. The bytes of a multi-byte UTF-8 character are all above ASCII, so they never
// match the list and pass unchanged.
std::string escape_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace cv::mongodb
