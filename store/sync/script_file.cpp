// Script file names, header line and hashes.
#include "store/sync/script_file.hpp"

#include <unicode/uchar.h>

#include <set>

#include "core/dialect/white_space.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"
#include "store/sync/sync_payload.hpp"

namespace cv::store {
namespace {

// Decodes one UTF-8 character at `at` (the text is valid UTF-8).
char32_t decode(std::string_view text, std::size_t& at) {
  // The lead byte gives the number of continuation bytes and, through the shifted mask, its own
  // payload bits. "€" is E2 82 AC: `extra` is 2, the mask 0x0F leaves 2, and two rounds of six
  // bits give 0x20AC. `at` ends on the next character, and the size check stops a cut-off sequence
  // at the end of the text.
  const auto byte = static_cast<unsigned char>(text[at]);
  int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? byte : byte & (0x3F >> extra);
  ++at;
  for (; extra > 0 && at < text.size(); --extra, ++at) cp = (cp << 6) | (text[at] & 0x3F);
  return cp;
}

// Folds A to Z and leaves other bytes alone, so UTF-8 sequences stay intact and the locale has no
// say.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Nothing, or " (" digits ")".
bool is_copy_number(std::string_view rest) {
  if (rest.empty()) return true;
  // The shortest form is " (1)", four bytes, so " ()" is refused. For " (12)" the digits are
  // `substr(2, 2)`.
  if (rest.size() < 4 || !rest.starts_with(" (") || !rest.ends_with(')')) return false;
  for (char c : rest.substr(2, rest.size() - 3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> folder_pieces(const std::optional<std::string>& folder) {
  std::vector<std::string> pieces;
  if (!folder) return pieces;
  std::string_view rest = *folder;
  while (true) {
    const std::size_t slash = rest.find('/');
    // On the last piece `slash` is npos, and `substr` then takes all that is left. "Reports /
    // /2024/" yields "Reports" and "2024", as blank pieces are skipped.
    const std::string_view piece = trim_unicode_white_space(rest.substr(0, slash));
    if (!piece.empty()) pieces.push_back(sanitize_file_component(piece));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return pieces;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// The file name's stem and the directory part of a relative path.
std::string_view dir_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view stem_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Drops the last four bytes without checking them, so `rel` is expected to end in ".sql":
  // "a/b.sql" gives "b".
  return base.size() < 4 ? base : base.substr(0, base.size() - 4);
}

bool read_header(std::string_view json_text, ScriptFileHeader& out) {
  auto parsed = json::parse(json_text);
  if (!parsed || !parsed->is_object()) return false;
  // Filled locally and moved out at the end, so a refused header leaves `out` untouched.
  ScriptFileHeader header;
  std::set<std::string, std::less<>> seen;
  for (const auto& member : parsed->as_object()) {
    // A repeated key refuses the whole header, even a key not known here. Unknown keys that appear
    // once are ignored.
    if (!seen.insert(member.key).second) return false;
    const json::Value& v = member.value;
    if (member.key == "name" || member.key == "folder" || member.key == "connection") {
      if (!v.is_string()) return false;
      auto& target = member.key == "name" ? header.name
                     : member.key == "folder" ? header.folder
                                              : header.connection;
      target = v.as_string();
    } else if (member.key == "tags") {
      if (!v.is_array()) return false;
      for (const auto& tag : v.as_array()) {
        if (!tag.is_string()) return false;
        header.tags.push_back(tag.as_string());
      }
    } else if (member.key == "pinned") {
      if (!v.is_bool()) return false;
      header.pinned = v.as_bool();
    }
  }
  out = std::move(header);
  return true;
}

}  // namespace

std::string sanitize_file_component(std::string_view text) {
  std::string replaced;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t cp = decode(text, at);
    // Control characters and characters that file names cannot hold on some systems each become
    // one underscore: "a/b:c" gives "a_b_c". The slash matters most, since it would otherwise add
    // a directory level.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) ||
        std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos) {
      replaced += '_';
    } else {
      replaced.append(text.substr(start, at - start));
    }
  }
  std::string_view trimmed = trim_unicode_white_space(replaced);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  // The limit of 100 counts characters, while `cut` is the byte offset after the last whole one,
  // so a multi-byte character is never split.
  std::size_t chars = 0;
  std::size_t cut = 0;
  for (std::size_t at = 0; at < trimmed.size() && chars < 100; ++chars) {
    decode(trimmed, at);
    cut = at;
  }
  // The end is stripped after the cut, because cutting can leave a dot or space last that stood in
  // the middle before.
  std::string out(trimmed.substr(0, cut));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return out;
  // Windows reserves device names even with an extension, so the part before the first dot is
  // compared: "con.txt" becomes "con_.txt" and "NUL" becomes "NUL_".
  std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  std::string_view stem_trimmed = trim_unicode_white_space(stem);
  // The offset is worked out while the views still point into `out`; the insert below may move its
  // buffer.
  const std::size_t stem_end =
      stem.empty() ? 0 : static_cast<std::size_t>(stem_trimmed.data() - out.data()) + stem_trimmed.size();
  std::string lowered;
  for (char c : stem_trimmed) lowered += ascii_lower(c);
  static const std::set<std::string, std::less<>> kDevices = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  if (kDevices.contains(lowered)) out.insert(stem_end, "_");
  return out;
}

std::string script_file_stem(std::string_view name) {
  // A name made of dots alone sanitizes to nothing, and the file still needs a stem.
  std::string stem = sanitize_file_component(name);
  return stem.empty() ? std::string("untitled") : stem;
}

std::string script_folder_dir(const std::optional<std::string>& folder) {
  return join_pieces(folder_pieces(folder));
}

std::string script_file_path(std::string_view name, const std::optional<std::string>& folder) {
  std::string dir = script_folder_dir(folder);
  std::string file = script_file_stem(name) + ".sql";
  return dir.empty() ? file : dir + "/" + file;
}

bool stem_matches_name(std::string_view stem, std::string_view name) {
  const std::string s = script_file_stem(name);
  // Compares with the sanitized name, ignoring ASCII case, and allows a copy number: "report (2)"
  // matches "Report", "Report2" does not.
  return stem.size() >= s.size() && ascii_iequal(stem.substr(0, s.size()), s) &&
         is_copy_number(stem.substr(s.size()));
}

bool folder_matches_dir(std::string_view dir, const std::optional<std::string>& folder) {
  // An absent folder maps to the empty directory. Letters outside ASCII must match exactly.
  return ascii_iequal(dir, script_folder_dir(folder));
}

ParsedScriptFile parse_script_file(std::string_view text) {
  const std::size_t newline = text.find('\n');
  std::string_view first = text.substr(0, newline);
  if (first.starts_with(kScriptHeaderMarker)) {
    // With CRLF line ends the carriage return stays on the header line, so it is stripped before
    // parsing.
    std::string_view json_text = first.substr(kScriptHeaderMarker.size());
    while (json_text.ends_with('\r')) json_text.remove_suffix(1);
    ParsedScriptFile parsed;
    if (read_header(json_text, parsed.header)) {
      parsed.body = newline == std::string_view::npos ? "" : std::string(text.substr(newline + 1));
      return parsed;
    }
  }
  // Without a readable header the whole text is the body, marker line included, so no part of the
  // user's file is dropped.
  return ParsedScriptFile{{}, std::string(text)};
}

std::string render_script_file(const ScriptFileHeader& h, std::string_view sql) {
  // A script with nothing to record is written as bare SQL, which `parse_script_file` reads back
  // with an empty header.
  if (!h.name && !h.folder && h.tags.empty() && !h.pinned && !h.connection) return std::string(sql);
  std::string line;
  json::Writer w(line);
  w.begin_object();
  if (h.name) w.key("name").value(*h.name);
  if (h.folder) w.key("folder").value(*h.folder);
  if (!h.tags.empty()) {
    w.key("tags").begin_array();
    for (const auto& tag : h.tags) w.value(tag);
    w.end_array();
  }
  if (h.pinned) w.key("pinned").value(true);
  if (h.connection) w.key("connection").value(*h.connection);
  w.end_object();
  std::string out(kScriptHeaderMarker);
  out += line;
  // Ends the header; `parse_script_file` splits at the first newline, so the JSON before it must
  // stay on one line.
  out += '\n';
  out += sql;
  return out;
}

std::string render_script_for_path(const SavedScript& script,
                                   const std::optional<std::string>& connection_name,
                                   std::string_view rel) {
  ScriptFileHeader header;
  const std::string_view stem = stem_of(rel);
  // Stricter than `stem_matches_name`: the raw name must match with its case. "Report" in "Report
  // (2).sql" needs no header name, but "a/b" stored as "a_b.sql" does, or the slash would be lost.
  if (!(stem.starts_with(script.name) && is_copy_number(stem.substr(script.name.size())))) {
    header.name = script.name;
  }
  if (script.folder) {
    // These pieces are trimmed but not sanitized, unlike those of `folder_pieces`. Folder "a:b"
    // lives in "a_b", so the two differ and the header keeps the original; " a / b " joins to
    // "a/b" and needs no entry.
    std::vector<std::string> raw;
    std::string_view rest = *script.folder;
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view piece = trim_unicode_white_space(rest.substr(0, slash));
      if (!piece.empty()) raw.emplace_back(piece);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (join_pieces(raw) != dir_of(rel)) header.folder = script.folder;
  }
  header.tags = script.tags;
  header.pinned = script.pinned;
  header.connection = connection_name;
  return render_script_file(header, script.sql);
}

// Hashes the fields as a JSON array, whose quoting keeps neighbouring fields apart and whose null
// tells an absent folder from an empty one. Changing the order or set of fields changes the hash
// of every script. Tag order counts too.
std::string script_content_hash(const SavedScript& s) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.value(s.name);
  if (s.folder) {
    w.value(*s.folder);
  } else {
    w.null();
  }
  w.begin_array();
  for (const auto& tag : s.tags) w.value(tag);
  w.end_array();
  w.value(s.pinned);
  if (s.connection_id) {
    w.value(*s.connection_id);
  } else {
    w.null();
  }
  w.value(s.sql);
  w.end_array();
  return fnv1a_hex(text);
}

std::string lower_path_key(std::string_view rel) {
  std::string out;
  for (std::size_t at = 0; at < rel.size();) {
    const char32_t cp = decode(rel, at);
    // Lowercases by code point, beyond ASCII, so "Ä.sql" and "ä.sql" share a key. The character is
    // encoded again because its lower-case form may take a different number of bytes.
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

}  // namespace cv::store
