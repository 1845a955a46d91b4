// The XML element tree, read by a small tokenizer of our own. libxml2's
// streaming reader stops at the first undeclared entity and at an attribute
// without a value, text outside the root element or a second root element,
// all of which these files may hold and the tree takes; so the tree is
// built here, one pass over text already in memory, with the limits
// counted before each element is made. Entities are never expanded and no
// DTD or external entity is ever read.
#include "store/import/xml.hpp"

#include <unordered_set>

#include "core/utf8.hpp"
#include "store/import/file_access.hpp"
#include "store/import/import_text.hpp"

namespace cv::store {
namespace {

AppError not_valid_xml() { return AppError::invalid_input("The file is not valid XML."); }
AppError too_large() {
  return AppError::invalid_input("The XML file is nested too deeply or is too large.");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' || c == '&';
}

bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string local_part(std::string_view name) {
  const auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// The text of one reference name (between '&' and ';'); none when it names
// no character this tree knows.
std::optional<std::string> resolve_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t cp = 0;
  for (char c : digits) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (hex && c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
  }
  if (!is_xml_char(cp)) return std::nullopt;
  std::string out;
  append_utf8(out, cp);
  return out;
}

// CR LF and a lone CR become LF.
void append_normalised_lines(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
}

// An attribute value: white space normalised, references resolved; a
// reference that cannot be resolved empties the whole value.
std::string attribute_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      out.push_back(' ');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out.push_back(' ');
    } else if (c == '&') {
      const auto semicolon = raw.find(';', i + 1);
      if (semicolon == std::string_view::npos) return {};
      auto resolved = resolve_reference(raw.substr(i + 1, semicolon - i - 1));
      if (!resolved) return {};
      out += *resolved;
      i = semicolon;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  Result<XmlElement> build() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    stack_.emplace_back();
    while (pos_ < text_.size()) {
      if (text_[pos_] == '<') {
        CV_TRY(markup());
      } else {
        CV_TRY(character_data());
      }
    }
    if (stack_.size() != 1) return std::unexpected(not_valid_xml());
    return std::move(stack_.front());
  }

 private:
  Result<void> skip_past(std::string_view end) {
    const auto found = text_.find(end, pos_);
    if (found == std::string_view::npos) return std::unexpected(not_valid_xml());
    pos_ = found + end.size();
    return {};
  }

  // A DOCTYPE or other declaration, its internal subset included; nothing
  // it declares is used.
  Result<void> skip_declaration() {
    int brackets = 0;
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return {};
      }
    }
    return std::unexpected(not_valid_xml());
  }

  std::string_view read_name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !ends_name(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  void skip_spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  Result<void> markup() {
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("<!--")) return skip_past("-->");
    if (rest.starts_with("<?")) return skip_past("?>");
    if (rest.starts_with("<![CDATA[")) {
      pos_ += 9;
      const auto end = text_.find("]]>", pos_);
      if (end == std::string_view::npos) return std::unexpected(not_valid_xml());
      append_normalised_lines(stack_.back().text, text_.substr(pos_, end - pos_));
      pos_ = end + 3;
      return {};
    }
    if (rest.starts_with("<!")) return skip_declaration();
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

  Result<void> end_tag() {
    pos_ += 2;
    const std::string_view name = read_name();
    skip_spaces();
    if (pos_ >= text_.size() || text_[pos_] != '>') return std::unexpected(not_valid_xml());
    ++pos_;
    if (stack_.size() < 2 || names_.back() != name) return std::unexpected(not_valid_xml());
    XmlElement done = std::move(stack_.back());
    stack_.pop_back();
    names_.pop_back();
    stack_.back().children.push_back(std::move(done));
    return {};
  }

  Result<void> start_tag() {
    ++pos_;
    const std::string_view name = read_name();
    if (name.empty()) return std::unexpected(not_valid_xml());
    if (stack_.size() > kMaxXmlDepth || count_ == kMaxXmlElements) return std::unexpected(too_large());
    ++count_;
    XmlElement element;
    element.name = local_part(name);
    std::unordered_set<std::string> seen;
    while (true) {
      skip_spaces();
      if (pos_ >= text_.size()) return std::unexpected(not_valid_xml());
      if (text_[pos_] == '>') {
        ++pos_;
        stack_.push_back(std::move(element));
        names_.push_back(name);
        return {};
      }
      if (text_.substr(pos_).starts_with("/>")) {
        pos_ += 2;
        stack_.back().children.push_back(std::move(element));
        return {};
      }
      if (text_[pos_] == '<') return std::unexpected(not_valid_xml());
      CV_TRY(attribute(element, seen));
    }
  }

  // One attribute; one that cannot be read (no '=', an unquoted value) is
  // passed over, and of a repeated name only the first counts.
  Result<void> attribute(XmlElement& element, std::unordered_set<std::string>& seen) {
    const std::string_view name = read_name();
    if (name.empty()) {
      ++pos_;
      return {};
    }
    skip_spaces();
    if (pos_ >= text_.size() || text_[pos_] != '=') return {};
    ++pos_;
    skip_spaces();
    if (pos_ >= text_.size()) return std::unexpected(not_valid_xml());
    const char quote = text_[pos_];
    if (quote != '"' && quote != '\'') {
      while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '>' &&
             !text_.substr(pos_).starts_with("/>")) {
        ++pos_;
      }
      return {};
    }
    const auto close = text_.find(quote, pos_ + 1);
    if (close == std::string_view::npos) return std::unexpected(not_valid_xml());
    const std::string_view raw = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    std::string local = local_part(name);
    if (seen.insert(local).second) element.attributes.emplace_back(std::move(local), attribute_value(raw));
    return {};
  }

  Result<void> character_data() {
    const std::size_t end = std::min(text_.find('<', pos_), text_.size());
    // Searches stay inside this run of text, so a long document is one pass.
    const std::string_view run = text_.substr(0, end);
    std::string& out = stack_.back().text;
    while (pos_ < end) {
      const std::size_t amp = run.find('&', pos_);
      const std::size_t run_end = std::min(amp, end);
      append_normalised_lines(out, text_.substr(pos_, run_end - pos_));
      pos_ = run_end;
      if (pos_ >= end) break;
      // A reference must close before the next reference or markup.
      const std::size_t semicolon = run.find(';', pos_ + 1);
      const std::size_t next_amp = run.find('&', pos_ + 1);
      if (semicolon == std::string_view::npos || semicolon > next_amp) {
        return std::unexpected(not_valid_xml());
      }
      if (auto resolved = resolve_reference(text_.substr(pos_ + 1, semicolon - pos_ - 1))) out += *resolved;
      pos_ = semicolon + 1;
    }
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
  // The open elements, the document node at the bottom, and the names of
  // their start tags as written (end tags are matched against these).
  std::vector<XmlElement> stack_;
  std::vector<std::string_view> names_;
};

void collect(const std::vector<XmlElement>& elements, std::string_view name,
             std::vector<const XmlElement*>& out) {
  // An explicit stack: the tree is bounded, but the walk needs no recursion.
  std::vector<std::pair<const std::vector<XmlElement>*, std::size_t>> stack{{&elements, 0}};
  while (!stack.empty()) {
    auto& [list, index] = stack.back();
    if (index == list->size()) {
      stack.pop_back();
      continue;
    }
    const XmlElement& element = (*list)[index++];
    if (element.name == name) out.push_back(&element);
    if (!element.children.empty()) stack.emplace_back(&element.children, 0);
  }
}

}  // namespace

std::optional<std::string> XmlElement::attribute(std::string_view wanted) const {
  for (const auto& [name, value] : attributes) {
    if (name == wanted) return trimmed(value);
  }
  return std::nullopt;
}

Result<XmlElement> read_xml_document(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(not_valid_xml());
  return TreeBuilder(text).build();
}

std::vector<const XmlElement*> descendants_named(const std::vector<XmlElement>& elements, std::string_view name) {
  std::vector<const XmlElement*> out;
  collect(elements, name, out);
  return out;
}

std::optional<std::string> child_value(const std::vector<XmlElement>& children, std::string_view name) {
  for (const auto& child : children) {
    if (child.name != name) continue;
    std::string text = trimmed(child.text);
    if (!text.empty()) return text;
    auto value = child.attribute("value");
    if (value && !value->empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<XmlElement> read_optional_xml_file(const std::string& path) {
  if (!is_regular_file(path)) return std::nullopt;
  auto bytes = read_import_file(path);
  if (!bytes) return std::nullopt;
  auto text = decode_import_text(*bytes);
  if (!text) return std::nullopt;
  auto document = read_xml_document(*text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

}  // namespace cv::store
