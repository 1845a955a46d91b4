// The packaged context and the pages compiled into the program.
#include "app/shell/packaged_context.hpp"

#include <gtest/gtest.h>

#include "app/shell/shell.hpp"

namespace cv::app {
namespace {

// Checks the packaged context, the lookup of pages with their content types, and the test that
// tells the program's own addresses from others. The context goes through the threaded builder, so
// that path is exercised as well. The lookup and address tests run tables of cases, with the
// failing input named by the trace.
TEST(PackagedContext, BuiltOnItsOwnThreadWithTheFixedWindow) {
  auto context = build_packaged_context_on_thread();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identifier, "app.corvalith.desktop");
  EXPECT_EQ(context->product_name, "Corvalith");
  // A literal, so a new product version fails here until this text is changed with it.
  EXPECT_EQ(context->version, "0.3.2");
  const WindowDefinition& w = context->main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Corvalith");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(640, 620));
  EXPECT_EQ(context->permissions.name(), "main");
  // The semicolon is part of the search: it shows that nothing follows 'self', so a further script
  // source added after it would fail.
  EXPECT_NE(context->content_policy.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(context->content_policy.find("object-src 'none'"), std::string::npos);
  // The main page exists and loads the bridge.
  auto index = context->pages.find("/" + w.page);
  // The window names its page without a slash, while the set is searched by absolute path, here
  // "/index.html".
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->bytes().find("/corvalith-bridge.js"), std::string_view::npos);
}

TEST(Assets, ExactPathsOnly) {
  const AssetSet pages = asset_set_self_test();
  struct Case {
    const char* path;
    const char* found;  // nullptr: none
  };
  // The root leads to the index page, and a query or fragment is dropped before the lookup. Case
  // counts, and a path with ".." finds nothing.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/self_test.js?v=2#top", "/self_test.js"},
      {"/../self_test_page/index.html", nullptr},
      {"/INDEX.HTML", nullptr},
      {"/missing.js", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = pages.find(c.path);
    // Compares presence with expectation in both directions, so an unexpected hit fails just as a
    // miss does.
    ASSERT_EQ(asset.has_value(), c.found != nullptr);
    if (asset) {
      EXPECT_EQ(asset->path, c.found);
    }
  }
  auto bridge = asset_set_bridge().find("/webkit.js");
  ASSERT_TRUE(bridge.has_value());
  EXPECT_NE(bridge->bytes().find("messageHandlers"), std::string_view::npos);
  EXPECT_EQ(bridge->size, bridge->bytes().size());
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/app-1f3.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("/f.woff2"), "font/woff2");
  // A name without an extension gets the general binary type.
  EXPECT_EQ(mime_type_for("/noext"), "application/octet-stream");
}

TEST(AppOrigin, OnlyThePackagedOrigin) {
  struct Case {
    const char* uri;
    bool app;
  };
  // The scheme and the whole host must match: "apple" merely begins with "app", and a port or a
  // user part makes it another origin.
  const Case cases[] = {
      {"corvalith://app/index.html", true},
      {"corvalith://app", true},
      {"corvalith://app/?x=1", true},
      {"corvalith://apple/index.html", false},
      {"corvalith://app:8080/index.html", false},
      {"corvalith://app@evil/index.html", false},
      {"https://app/index.html", false},
      {"file:///etc/hostname", false},
      {"about:blank", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_app_uri(c.uri), c.app);
  }
}

}  // namespace
}  // namespace cv::app
