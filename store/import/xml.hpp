// A small bounded element tree of an XML file from another tool: local
// names, attributes, text. No DTD, no namespaces, no external entity is
// ever fetched; limits are counted while reading, so no tree is built past
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace cv::store {

struct XmlElement {
  std::string name;  // local name; empty for the document node
  std::vector<std::pair<std::string, std::string>> attributes;  // document order, first of a name
  std::string text;  // character data directly inside, not trimmed
  std::vector<XmlElement> children;

  // The value of the attribute of exactly this name, trimmed; none when
  // missing.
  std::optional<std::string> attribute(std::string_view name) const;

  bool operator==(const XmlElement&) const = default;
};

inline constexpr std::size_t kMaxXmlDepth = 64;
inline constexpr std::size_t kMaxXmlElements = 200'000;

// The document node of UTF-8 text. invalid_input "The XML file is nested
// too deeply or is too large." and "The file is not valid XML.".
Result<XmlElement> read_xml_document(std::string_view text);

// Every element named exactly `name` among `elements` and their
// descendants, depth first in document order.
std::vector<const XmlElement*> descendants_named(const std::vector<XmlElement>& elements, std::string_view name);

// The first child named `name`: its trimmed text, else its trimmed `value`
// attribute; none when both are empty or there is no such child.
std::optional<std::string> child_value(const std::vector<XmlElement>& children, std::string_view name);

// A companion file that may be missing: none for any read, decode or parse
// failure.
std::optional<XmlElement> read_optional_xml_file(const std::string& path);

}  // namespace cv::store
