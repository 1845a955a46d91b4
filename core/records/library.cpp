// Writers and readers of the library, compare, backup and assistant records.
#include "core/records/library.hpp"

#include <utility>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// Uses the enumerator's number as the index into names, so enumerators and names must stand in the
// same order: BackupFormat::tar is 3 and picks "tar". The index is not checked, so v has to be a
// declared enumerator.
template <class E, std::size_t N>
void write_name(json::Writer& w, const std::array<std::string_view, N>& names, E v) {
  w.value(names[static_cast<std::size_t>(v)]);
}

// The names accepted for AiProvider: the six, then the alias read as custom.
constexpr std::array<std::string_view, 7> kAiProviderReadNames = {
    kAiProviderNames[0], kAiProviderNames[1], kAiProviderNames[2], kAiProviderNames[3],
    kAiProviderNames[4], kAiProviderNames[5], kAiProviderAlias};

// Reads into a fresh record and keeps it only when every field read.
template <class T, class Fill>
json::ReadStatus read_record(const json::Value& v, std::string_view name, std::size_t fields,
                             T& out, Fill fill) {
  // Starting from T's defaults means that nothing left in out from earlier use can mix with what
  // is read.
  T item{};
  // Every caller passes as fields the number of reads in its fill function, 9 for SavedScript for
  // instance. Adding a field to a record means changing both.
  json::RecordReader r(v, name, fields);
  fill(r, item);
  // The fill functions return nothing, so this is the one place where a failed field shows up. It
  // has to run before item is moved out.
  auto st = r.finish();
  if (!st) return st;
  out = std::move(item);
  return {};
}

}  // namespace

// Writing and reading use the same names array, so a new name added there serves both directions.
// The other enumerations follow this pattern, except that AiProvider reads from a longer list.
void write_json(json::Writer& w, KeySource v) { write_name(w, kKeySourceNames, v); }
json::ReadStatus read_json(const json::Value& v, KeySource& out) {
  return json::read_enum(v, kKeySourceNames, out);
}

void write_json(json::Writer& w, BackupFormat v) { write_name(w, kBackupFormatNames, v); }
json::ReadStatus read_json(const json::Value& v, BackupFormat& out) {
  return json::read_enum(v, kBackupFormatNames, out);
}

void write_json(json::Writer& w, BackupContent v) { write_name(w, kBackupContentNames, v); }
json::ReadStatus read_json(const json::Value& v, BackupContent& out) {
  return json::read_enum(v, kBackupContentNames, out);
}

void write_json(json::Writer& w, BackupTool v) { write_name(w, kBackupToolNames, v); }
json::ReadStatus read_json(const json::Value& v, BackupTool& out) {
  return json::read_enum(v, kBackupToolNames, out);
}

// Writes from the list of six, so the alias cannot appear in output. A provider read from the
// alias is written back as "custom".
void write_json(json::Writer& w, AiProvider v) { write_name(w, kAiProviderNames, v); }
json::ReadStatus read_json(const json::Value& v, AiProvider& out) {
  std::size_t index = 0;
  // The index refers to the read list of seven, in which the first six entries stand in enumerator
  // order.
  auto st = json::read_enum_index(v, kAiProviderReadNames, index);
  if (!st) return st;
  // Indexes 0 to 5 are the enumerators themselves, so "deepseek" at 3 is AiProvider::deepseek. The
  // alias sits at 6, which no enumerator has, and is mapped to custom.
  out = index < kAiProviderNames.size() ? static_cast<AiProvider>(index) : AiProvider::custom;
  return {};
}

void write_json(json::Writer& w, Theme v) { write_name(w, kThemeNames, v); }
json::ReadStatus read_json(const json::Value& v, Theme& out) {
  return json::read_enum(v, kThemeNames, out);
}

void write_json(json::Writer& w, HistoryStatus v) { write_name(w, kHistoryStatusNames, v); }
json::ReadStatus read_json(const json::Value& v, HistoryStatus& out) {
  return json::read_enum(v, kHistoryStatusNames, out);
}

void write_json(json::Writer& w, TxAction v) { write_name(w, kTxActionNames, v); }
json::ReadStatus read_json(const json::Value& v, TxAction& out) {
  return json::read_enum(v, kTxActionNames, out);
}

// The enumerator delete_ has its underscore because delete is a C++ keyword. Its name in the JSON
// is "delete", taken from position 3.
void write_json(json::Writer& w, SqlTemplate v) { write_name(w, kSqlTemplateNames, v); }
json::ReadStatus read_json(const json::Value& v, SqlTemplate& out) {
  return json::read_enum(v, kSqlTemplateNames, out);
}

void write_json(json::Writer& w, const SavedScript& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.field("sql", v.sql);
  w.field("connection_id", v.connection_id);
  w.field("created_at", v.created_at);
  w.field("updated_at", v.updated_at);
  w.field("folder", v.folder);
  // String lists are written in two steps, the key and then the array. Nothing may be written
  // between them, or the key would get the wrong value.
  w.key("tags");
  write_str_array(w, v.tags);
  w.field("pinned", v.pinned);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, SavedScript& out) {
  // The fields are read in the order they are written. connection_id and folder are std::optional
  // members and use optional(), the rest must be present, including tags when the list is empty.
  return read_record(v, "SavedScript", 9, out, [](json::RecordReader& r, SavedScript& s) {
    r.required("id", s.id)
        .required("name", s.name)
        .required("sql", s.sql)
        .optional("connection_id", s.connection_id)
        .required("created_at", s.created_at)
        .required("updated_at", s.updated_at)
        .optional("folder", s.folder)
        .required("tags", s.tags)
        .required("pinned", s.pinned);
  });
}

void write_json(json::Writer& w, const Snippet& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.field("prefix", v.prefix);
  w.field("body", v.body);
  w.field("updated_at", v.updated_at);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, Snippet& out) {
  // Snippet has no std::optional member, so all five fields are required.
  return read_record(v, "Snippet", 5, out, [](json::RecordReader& r, Snippet& s) {
    r.required("id", s.id)
        .required("name", s.name)
        .required("prefix", s.prefix)
        .required("body", s.body)
        .required("updated_at", s.updated_at);
  });
}

void write_json(json::Writer& w, const CompareColumn& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("target_name", v.target_name);
  w.field("source_type", v.source_type);
  w.field("target_type", v.target_type);
  // The four flags are written as they stand. That a key column is also compared is up to the code
  // that fills the record; neither writer nor reader looks at it.
  w.field("key", v.key);
  w.field("compared", v.compared);
  w.field("type_mismatch", v.type_mismatch);
  w.field("synced", v.synced);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, CompareColumn& out) {
  return read_record(v, "CompareColumn", 8, out, [](json::RecordReader& r, CompareColumn& c) {
    r.required("name", c.name)
        .required("target_name", c.target_name)
        .required("source_type", c.source_type)
        .required("target_type", c.target_type)
        .required("key", c.key)
        .required("compared", c.compared)
        .required("type_mismatch", c.type_mismatch)
        .required("synced", c.synced);
  });
}

void write_json(json::Writer& w, const CompareNotice& v) {
  w.begin_object();
  // kind and reason are plain strings, not enumerations, so the reader accepts any text for them.
  w.field("kind", v.kind);
  w.field("reason", v.reason);
  w.key("columns");
  write_str_array(w, v.columns);
  w.field("text", v.text);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, CompareNotice& out) {
  return read_record(v, "CompareNotice", 4, out, [](json::RecordReader& r, CompareNotice& n) {
    r.required("kind", n.kind).required("reason", n.reason).required("columns", n.columns).required("text", n.text);
  });
}

void write_json(json::Writer& w, const ComparePlan& v) {
  w.begin_object();
  w.field("columns", v.columns);
  // Written by name, for example "primary", through the KeySource names.
  w.field("key_source", v.key_source);
  w.key("only_in_source");
  write_str_array(w, v.only_in_source);
  w.key("only_in_target");
  write_str_array(w, v.only_in_target);
  w.field("notices", v.notices);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ComparePlan& out) {
  return read_record(v, "ComparePlan", 5, out, [](json::RecordReader& r, ComparePlan& p) {
    // notices is the one field read with defaulted(), so a plan without that key can still be read
    // and keeps the empty list of the fresh record. The writer puts the key in even when the list
    // is empty.
    r.required("columns", p.columns)
        .required("key_source", p.key_source)
        .required("only_in_source", p.only_in_source)
        .required("only_in_target", p.only_in_target)
        .defaulted("notices", p.notices);
  });
}

void write_json(json::Writer& w, const BackupResult& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field("format", v.format);
  w.field("objects", v.objects);
  w.field("bytes", v.bytes);
  w.field("duration_ms", v.duration_ms);
  // The tool here is optional free text and null when none was used, while BackupToolInfo holds a
  // BackupTool and is limited to its seven names.
  w.field("tool", v.tool);
  w.key("warnings");
  write_str_array(w, v.warnings);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, BackupResult& out) {
  return read_record(v, "BackupResult", 7, out, [](json::RecordReader& r, BackupResult& b) {
    r.required("path", b.path)
        .required("format", b.format)
        .required("objects", b.objects)
        .required("bytes", b.bytes)
        .required("duration_ms", b.duration_ms)
        .optional("tool", b.tool)
        .required("warnings", b.warnings);
  });
}

void write_json(json::Writer& w, const BackupToolInfo& v) {
  w.begin_object();
  w.field("tool", v.tool);
  w.field("path", v.path);
  w.field("version", v.version);
  w.field("custom", v.custom);
  w.field("error", v.error);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, BackupToolInfo& out) {
  return read_record(v, "BackupToolInfo", 5, out, [](json::RecordReader& r, BackupToolInfo& t) {
    // tool and custom are required. path, version and error may be absent, as for a program that
    // was not found.
    r.required("tool", t.tool)
        .optional("path", t.path)
        .optional("version", t.version)
        .required("custom", t.custom)
        .optional("error", t.error);
  });
}

void write_json(json::Writer& w, const AiDisclosure& v) {
  w.begin_object();
  // A display name, not an AiProvider, so it is not tied to the provider names above.
  w.field("provider", v.provider);
  w.field("model", v.model);
  w.key("sent");
  write_str_array(w, v.sent);
  w.key("not_sent");
  write_str_array(w, v.not_sent);
  w.key("tables");
  write_str_array(w, v.tables);
  // Counts bytes despite the key's name: "é" adds 2 to it, as it takes two bytes in UTF-8.
  w.field("characters", v.characters);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, AiDisclosure& out) {
  return read_record(v, "AiDisclosure", 6, out, [](json::RecordReader& r, AiDisclosure& d) {
    r.required("provider", d.provider)
        .required("model", d.model)
        .required("sent", d.sent)
        .required("not_sent", d.not_sent)
        .required("tables", d.tables)
        .required("characters", d.characters);
  });
}

// Writes the array alone, so inside an object the caller has to write the key first. Order and
// duplicates are kept, and an empty span gives [].
void write_str_array(json::Writer& w, std::span<const std::string> items) {
  w.begin_array();
  for (const auto& item : items) w.value(item);
  w.end_array();
}

void write_opt_str_array(json::Writer& w, std::span<const std::optional<std::string>> items) {
  w.begin_array();
  for (const auto& item : items) {
    if (item) {
      w.value(*item);
    } else {
      // An absent item becomes null and is not skipped, so the later ones keep their positions:
      // "a", none, "b" gives ["a",null,"b"].
      w.null();
    }
  }
  w.end_array();
}

// This and the readers below return the value or the message in one result, in place of the status
// and out parameter of read_json. "commit" gives TxAction::commit.
std::expected<TxAction, std::string> read_tx_action(const json::Value& v) {
  return json::from_value<TxAction>(v);
}

std::expected<SqlTemplate, std::string> read_sql_template(const json::Value& v) {
  return json::from_value<SqlTemplate>(v);
}

// The alias is accepted for arguments too, so "open_ai_compatible" gives custom.
std::expected<AiProvider, std::string> read_ai_provider(const json::Value& v) {
  return json::from_value<AiProvider>(v);
}

std::expected<Theme, std::string> read_theme(const json::Value& v) {
  return json::from_value<Theme>(v);
}

std::expected<HistoryStatus, std::string> read_history_status(const json::Value& v) {
  return json::from_value<HistoryStatus>(v);
}

std::expected<BackupFormat, std::string> read_backup_format(const json::Value& v) {
  return json::from_value<BackupFormat>(v);
}

// KeySource and BackupTool have no reader of this kind and are read through read_json.
std::expected<BackupContent, std::string> read_backup_content(const json::Value& v) {
  return json::from_value<BackupContent>(v);
}

}  // namespace cv
