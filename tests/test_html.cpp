// Embedding a result document in the viewer page: the JSON escapes that keep a <script>
// data block closed, and where the document goes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "velk/exceptions.h"
#include "velk/render/html.h"

namespace velk::render {
namespace {

struct EscapeCase {
  const char* name;
  std::string json;
  std::string escaped;
};

TEST(EscapeJsonForScript, EscapesMarkupAndLineSeparatorsOnly) {
  const EscapeCase cases[] = {
      {"plain", R"({"a":[1,"b"]})", R"({"a":[1,"b"]})"},
      {"closing tag", R"(["</script>"])", R"(["\u003c/script\u003e"])"},
      {"comment and entity", R"(["<!--&amp;"])", R"(["\u003c!--\u0026amp;"])"},
      {"after an escaped backslash", R"(["\\<"])", R"(["\\\u003c"])"},
      {"line and paragraph separators", "[\"a\xe2\x80\xa8" "b\xe2\x80\xa9\"]", R"(["a\u2028b\u2029"])"},
      // Other characters of the same lead byte stay as they are (U+2026, an ellipsis).
      {"other three-byte characters", "[\"\xe2\x80\xa6\"]", "[\"\xe2\x80\xa6\"]"},
      {"lead byte at the end", "\"\xe2\x80", "\"\xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = escape_json_for_script(c.json);
    EXPECT_EQ(escaped, c.escaped);
    if (nlohmann::json::accept(c.json)) EXPECT_EQ(nlohmann::json::parse(escaped), nlohmann::json::parse(c.json));
  }
}

TEST(EmbedResultDocument, FillsTheOneDataBlock) {
  const std::string page = "<p>a</p>" + std::string(VIEWER_DATA_BLOCK) + "<script>go()</script>";
  EXPECT_EQ(embed_result_document(page, R"({"x":"<b>"})"),
            R"(<p>a</p><script type="application/json" id="velk-document">{"x":"\u003cb\u003e"}</script><script>go()</script>)");
}

TEST(EmbedResultDocument, RefusesAPageWithoutExactlyOneDataBlock) {
  const std::string block(VIEWER_DATA_BLOCK);
  for (const std::string& page : {std::string("<p>no block</p>"), block + block})
    EXPECT_THROW(embed_result_document(page, "{}"), ValueError);
}

}  // namespace
}  // namespace velk::render
