/*
 * Exercises the XML reader on strings and on files in a temporary directory: tree shape,
 * references, tolerated and refused input, the exact limits, and the lookups over a finished tree.
 * Results hang below an unnamed document node, so children[0] is the first top-level element, not
 * the root of the result. ASSERT_TRUE has to come before a tree is used, since a refused document
 * holds an error and no tree.
 */
#include "store/import/xml.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store/local_store_test_util.hpp"

namespace cv::store {
namespace {

// Spelled out here, not shared with the reader, so a change of wording there fails these tests.
constexpr const char* kNotValid = "The file is not valid XML.";
constexpr const char* kTooLarge = "The XML file is nested too deeply or is too large.";

// Folds both outcomes into one string, so accepted and refused inputs can sit in the same table.
std::string error_of(std::string_view text) {
  auto document = read_xml_document(text);
  return document ? std::string("(parsed)") : document.error().message;
}

// With empty_innermost the deepest level is depth + 1, reached by a self-closing tag that is never
// pushed on the reader's stack; this covers the limit on both ways an element can end.
std::string nested(std::size_t depth, bool empty_innermost) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "<e>";
  if (empty_innermost) text += "<x/>";
  for (std::size_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST(ReadXmlDocument, TreeShape) {
  auto empty = read_xml_document("  \n ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->children.empty());

  auto two = read_xml_document("<a><b/></a><c>t</c>");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->children.size(), 2u);
  EXPECT_EQ(two->children[0].children[0].name, "b");
  EXPECT_EQ(two->children[1].text, "t");

  // Namespace declarations get no special handling: xmlns:x loses its prefix like other names and
  // stays as an attribute called x.
  auto prefixed = read_xml_document(R"(<x:root xmlns:x="urn:x"><x:item/></x:root>)");
  ASSERT_TRUE(prefixed);
  const auto& root = prefixed->children[0];
  EXPECT_EQ(root.name, "root");
  ASSERT_EQ(root.attributes.size(), 1u);
  EXPECT_EQ(root.attributes[0].first, "x");
  EXPECT_EQ(root.children[0].name, "item");
}

TEST(ReadXmlDocument, ReferencesAndNormalisation) {
  // An unknown reference vanishes but the spaces on both sides stay, hence two spaces before z.
  auto text = read_xml_document("<a>x &amp; y &nothing; z</a>");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->children[0].text, "x & y  z");

  // D800 is a surrogate, not a character XML allows, so it is dropped without failing the
  // document.
  auto chars = read_xml_document("<a>&#65;&#x42;&#xD800;</a>");
  ASSERT_TRUE(chars);
  EXPECT_EQ(chars->children[0].text, "AB");

  auto attributes = read_xml_document("<a v=\"x&amp;y\" t=\"1\t2\" n=\"\r\nz\"/>");
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->children[0].attribute("v"), "x&y");
  // Read from the raw pair because attribute() trims, which would hide the single space that CR LF
  // turns into in the next check.
  EXPECT_EQ(attributes->children[0].attributes[1].second, "1 2");
  EXPECT_EQ(attributes->children[0].attributes[2].second, " z");

  auto lines = read_xml_document("<a>1\r\n2\r3<![CDATA[<raw>]]></a>");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->children[0].text, "1\n2\n3<raw>");
}

TEST(ReadXmlDocument, BrokenAttributesAreSkipped) {
  auto document = read_xml_document(R"(<a first="1" broken second="2" first="3"/>)");
  ASSERT_TRUE(document);
  const auto& a = document->children[0];
  EXPECT_EQ(a.attribute("first"), "1");
  EXPECT_EQ(a.attribute("second"), "2");
  EXPECT_EQ(a.attribute("broken"), std::nullopt);
}

TEST(ReadXmlDocument, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  std::string many;
  // Each <i/> is four characters, so substr(4) drops one: 199,999 plus the enclosing r makes
  // exactly 200,000.
  for (int i = 0; i < 200'000; ++i) many += "<i/>";
  const Case cases[] = {
      {"64 nested elements", nested(63, true), "(parsed)"},
      {"65 nested elements", nested(64, true), kTooLarge},
      {"65 nested start tags", nested(65, false), kTooLarge},
      {"200,000 elements", "<r>" + many.substr(4) + "</r>", "(parsed)"},
      {"200,001 elements", "<r>" + many + "</r>", kTooLarge},
      {"start tag closed by another name", "<a></b>", kNotValid},
      {"start tag never closed", "<a><b></b>", kNotValid},
      {"end tag with nothing open", "</a>", kNotValid},
      {"ampersand without semicolon", "<a>x & y</a>", kNotValid},
      {"latin-1 bytes", "<a>\xE9</a>", kNotValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(ReadXmlDocument, EntitiesOfADoctypeAreNeverExpandedOrFetched) {
  testing::TempDir dir;
  const std::string secret = dir.file("secret.txt");
  std::ofstream(secret) << "TOP SECRET";
  const std::string system_entity = "<!DOCTYPE a [<!ENTITY s SYSTEM \"file://" + secret + "\">]><a>[&s;]</a>";
  auto external = read_xml_document(system_entity);
  ASSERT_TRUE(external) << external.error().message;
  EXPECT_EQ(external->children[0].text, "[]");

  // Each level repeats the one below ten times, so full expansion of l9 would be 10^9 copies of
  // "ha", about 2 GB.
  std::string laughs = "<!DOCTYPE l [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><l>&l9;</l>";
  auto bomb = read_xml_document(laughs);
  // A refusal would also be acceptable here; only a large expansion fails the test.
  if (bomb) {
    EXPECT_LT(bomb->children[0].text.size(), 100u);
  }
}

TEST(XmlQueries, DescendantsAndChildValues) {
  auto document = read_xml_document(
      "<r><Connection n='1'><Connection n='2'/></Connection><w><Connection n='3'/></w>"
      "<driver-ref>  </driver-ref><driver-ref>pg</driver-ref><v value=' a '/></r>");
  ASSERT_TRUE(document);
  std::vector<std::string> order;
  for (const auto* found : descendants_named(document->children, "Connection")) order.push_back(*found->attribute("n"));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));
  const auto& children = document->children[0].children;
  // The first driver-ref is blank and has no value attribute, which settles the answer; the later
  // "pg" is not consulted.
  EXPECT_EQ(child_value(children, "driver-ref"), std::nullopt);
  EXPECT_EQ(child_value(children, "v"), "a");
}

TEST(ReadOptionalXmlFile, AnyFailureIsNothing) {
  testing::TempDir dir;
  std::ofstream(dir.file("broken.xml")) << "<a>";
  std::ofstream(dir.file("latin.xml")) << "<a>\xE9</a>";
  std::ofstream(dir.file("good.xml")) << "<a>ok</a>";
  {
    // The inner scope closes the stream, so all 20 MiB are written before the read. Spaces alone
    // parse as an empty document, so the failure has to come from a step before parsing.
    std::ofstream big(dir.file("big.xml"));
    big << std::string(20 * 1024 * 1024, ' ');
  }
  for (const char* name : {"broken.xml", "latin.xml", "missing.xml", "big.xml", ""}) {
    EXPECT_EQ(read_optional_xml_file(dir.file(name)), std::nullopt) << name;
  }
  auto good = read_optional_xml_file(dir.file("good.xml"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->children[0].text, "ok");
}

}  // namespace
}  // namespace cv::store
