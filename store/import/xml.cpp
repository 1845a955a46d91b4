// The XML element tree, read with libxml2's streaming reader.
#include "store/import/xml.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <mutex>
#include <unordered_set>

#include "store/import/file_access.hpp"
#include "store/import/import_text.hpp"

namespace cv::store {
namespace {

AppError not_valid_xml() { return AppError::invalid_input("The file is not valid XML."); }
AppError too_large() {
  return AppError::invalid_input("The XML file is nested too deeply or is too large.");
}

// No external entity or DTD is ever loaded, whatever a document asks for.
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void install_entity_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuse_external_entity);
  });
}

// Errors the tree tolerates: a broken attribute is skipped, an undeclared
// entity contributes nothing, and prefixes carry no meaning here. Any other
// error makes the document invalid.
bool is_tolerated(const xmlError* error) {
  if (error->level == XML_ERR_WARNING) return true;
  switch (error->code) {
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
    case XML_ERR_ATTRIBUTE_REDEFINED:
    case XML_ERR_ATTRIBUTE_NOT_STARTED:
    case XML_ERR_LT_IN_ATTRIBUTE:
      return true;
    default:
      return error->code >= XML_NS_ERR_XML_NAMESPACE && error->code <= XML_NS_ERR_COLON + 10;
  }
}

struct ErrorState {
  bool failed = false;
};

void on_error(void* user, xmlErrorPtr error) {
  auto* state = static_cast<ErrorState*>(user);
  if (error != nullptr && !is_tolerated(error)) state->failed = true;
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

std::string local_name(xmlTextReaderPtr reader) {
  const xmlChar* name = xmlTextReaderConstLocalName(reader);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name)) : std::string();
}

void read_attributes(xmlTextReaderPtr reader, XmlElement& element) {
  if (xmlTextReaderHasAttributes(reader) != 1) return;
  std::unordered_set<std::string> seen;
  while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
    std::string name = local_name(reader);
    const xmlChar* value = xmlTextReaderConstValue(reader);
    if (!seen.insert(name).second) continue;
    element.attributes.emplace_back(std::move(name),
                                    value != nullptr ? reinterpret_cast<const char*>(value) : "");
  }
  xmlTextReaderMoveToElement(reader);
}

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
  install_entity_guard();
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(too_large());
  XmlElement document;
  if (trim_spaces(text).empty()) return document;
  ErrorState errors;
  const int options = XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
  if (!reader) return std::unexpected(not_valid_xml());
  xmlTextReaderSetStructuredErrorHandler(reader.get(), on_error, &errors);

  std::vector<XmlElement> stack;
  stack.reserve(kMaxXmlDepth + 1);
  stack.push_back(std::move(document));
  std::size_t count = 0;
  int step = 0;
  while ((step = xmlTextReaderRead(reader.get())) == 1) {
    if (errors.failed) return std::unexpected(not_valid_xml());
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        if (stack.size() > kMaxXmlDepth || count == kMaxXmlElements) return std::unexpected(too_large());
        ++count;
        XmlElement element;
        element.name = local_name(reader.get());
        const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
        read_attributes(reader.get(), element);
        if (empty) {
          stack.back().children.push_back(std::move(element));
        } else {
          stack.push_back(std::move(element));
        }
        break;
      }
      case XML_READER_TYPE_END_ELEMENT: {
        if (stack.size() < 2) return std::unexpected(not_valid_xml());
        XmlElement done = std::move(stack.back());
        stack.pop_back();
        stack.back().children.push_back(std::move(done));
        break;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const xmlChar* value = xmlTextReaderConstValue(reader.get());
        if (value != nullptr) stack.back().text += reinterpret_cast<const char*>(value);
        break;
      }
      default:
        // Comments, processing instructions, the DOCTYPE and references to
        // entities other than the predefined ones contribute nothing.
        break;
    }
  }
  if (step < 0 || errors.failed || stack.size() != 1) return std::unexpected(not_valid_xml());
  return std::move(stack.front());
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
