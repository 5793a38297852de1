// JSON-lines decoding of sandbox logs from arbitrary bytes: every line either decodes or is
// skipped; nothing throws. The same bytes gzip-compressed go through the file reader, where
// damaged compressed data may only fail with a ValueError.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "velk/exceptions.h"
#include "velk/helpers.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  auto lines = velk::helpers::decode_json_lines(in);
  size_t count = 0;
  while (auto value = lines->next()) {
    if (value->is_discarded()) std::abort();
    ++count;
  }
  size_t line_ends = 0;
  for (char c : bytes) line_ends += c == '\n';
  if (count > line_ends + 1) std::abort();

  // As a file: plain bytes, or compressed data when they start with the gzip magic.
  static const fs::path path = fs::temp_directory_path() / ("velk-fuzz-jsonl-" + std::to_string(getpid()));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  try {
    auto from_file = velk::helpers::load_jsonl_from_path(path);
    while (from_file->next()) {
    }
  } catch (const velk::ValueError&) {
    // damaged gzip data
  }
  std::error_code ec;
  fs::remove(path, ec);
  return 0;
}
