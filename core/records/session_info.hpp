// The reply of connect and reconnect: everything the interface needs to set
// up its views for a newly opened live session.
#pragma once

#include <optional>
#include <string>

#include "core/catalogue.hpp"
#include "core/records/accounts.hpp"
#include "core/records/connection.hpp"
#include "core/records/keys.hpp"
#include "core/records/table_actions.hpp"

namespace cv {

namespace json {
class Writer;
}

// How the documents view presents the collections of a document store.
struct DocumentProfile {
  std::string language;  // the filter language's name, e.g. "MQL"
  std::string filter_example;
  std::string projection_example;
  bool sort = false;
  bool aggregation = false;
  bool validation = false;   // the collection's validation rules can be shown
  std::string text_format;   // "shell", "json", "dynamodb_json", ...
  std::string new_document;  // the text a new document starts from
  bool filtered_count = false;
  // Why documents cannot be inserted, changed or deleted from the view (the
  // edit controls give way to it); none when the store takes writes.
  std::optional<std::string> read_only;

  bool operator==(const DocumentProfile&) const = default;
};

struct SessionInfo {
  std::string session_id;  // the sessionId of later calls
  SavedConnection connection;
  ServerInfo server;
  Capabilities capabilities;
  Flavor flavor = Flavor::postgres;
  std::optional<DocumentProfile> documents;  // none without a document store
  std::optional<KeyBrowserProfile> keys;     // none without a key browser
  std::optional<AccountModel> users;         // none without account administration
  bool tunneled = false;                     // reached through an SSH tunnel opened for it
  std::optional<std::string> insecure;       // the transport warning, if any
  TableActions table_actions;

  bool operator==(const SessionInfo&) const = default;
};

// The ten keys in field order.
void write_json(json::Writer& w, const DocumentProfile& v);
// The eleven keys in field order, each always written, null for an absent part.
void write_json(json::Writer& w, const SessionInfo& v);
std::string write_session_info_json(const SessionInfo& v);

}  // namespace cv
