// Self-contained HTML reports from arbitrary JSON text: whatever JSON is embedded, the data
// block it lands in holds no "<", ">", "&" or line separator (so nothing in it can end the
// element or start markup), the page around it is untouched, and the block's text reads
// back as the same JSON value. Text that is not JSON is not embedded (velk-html refuses it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velk/render/html.h"

namespace {
constexpr std::string_view PAGE_HEAD = "<html><body><p>viewer</p>";
constexpr std::string_view PAGE_TAIL = "<script>run()</script></body></html>";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  std::string page = std::string(PAGE_HEAD) + std::string(velk::render::VIEWER_DATA_BLOCK) + std::string(PAGE_TAIL);
  std::string html = velk::render::embed_result_document(page, text);
  const std::string_view open = velk::render::VIEWER_DATA_BLOCK.substr(0, velk::render::VIEWER_DATA_BLOCK.find("></") + 1);
  if (!html.starts_with(std::string(PAGE_HEAD) + std::string(open)) || !html.ends_with("</script>" + std::string(PAGE_TAIL)))
    std::abort();
  const std::string_view block = std::string_view(html).substr(
      PAGE_HEAD.size() + open.size(), html.size() - PAGE_HEAD.size() - open.size() - PAGE_TAIL.size() - 9);
  if (block.find_first_of("<>&") != std::string_view::npos) std::abort();
  if (block.find("\xe2\x80\xa8") != std::string_view::npos || block.find("\xe2\x80\xa9") != std::string_view::npos)
    std::abort();
  auto again = nlohmann::json::parse(block, nullptr, /*allow_exceptions=*/false);
  if (again.is_discarded() || again != value) std::abort();
  return 0;
}
