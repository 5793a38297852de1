// Probing samples before an extractor is chosen: format, architecture and OS from the
// file's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velk/exceptions.h"
#include "velk/loader.h"
#include "velk/util/mapped_file.h"

namespace fs = std::filesystem;
using namespace velk;

namespace {

// Root of the committed sample files, given to the build as VELK_TEST_DATA.
const fs::path DATA = VELK_TEST_DATA;

fs::path write_temp(const std::string& name, const std::string& bytes) {
  // The process id in the name keeps separate test processes from writing the same temporary file.
  const fs::path p = fs::temp_directory_path() / ("velk_probe_" + std::to_string(::getpid()) + "_" + name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any probe opens the path.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// One expected probe result; an arch or os of "unknown" also means the matching is_supported_*
// check must be false.
struct ProbeCase {
  fs::path path;
  bool format;
  std::string arch;
  std::string os;
};

TEST(LoaderProbe, FormatArchAndOsOfSamples) {
  const fs::path unknown = write_temp("unknown", "\x01\x02\x03\x04 not a sample");
  const fs::path result = write_temp("result", R"({"meta": {}, "rules": {}})");
  const fs::path empty = write_temp("empty", "");
  // A result document is a supported format that fits any architecture and OS; an ELF without a
  // recognised OS tag keeps its architecture but reports os "unknown".
  const ProbeCase cases[] = {
      {DATA / "pe/capabilities32.exe", true, "i386", "windows"},
      {DATA / "pe/capabilities64.exe", true, "amd64", "windows"},
      {DATA / "elf/hello_dyn", true, "amd64", "linux"},
      {DATA / "elf/tiny_i386", true, "i386", "unknown"},
      {DATA / "elf/os_osabi_freebsd", true, "amd64", "freebsd"},
      {result, true, "any", "any"},
      {unknown, false, "unknown", "unknown"},
      {empty, false, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(loader::is_supported_format(c.path), c.format);
    EXPECT_EQ(loader::get_arch(c.path), c.arch);
    EXPECT_EQ(loader::is_supported_arch(c.path), c.arch != "unknown");
    EXPECT_EQ(loader::get_os(c.path), c.os);
    EXPECT_EQ(loader::is_supported_os(c.path), c.os != "unknown");
  }
  for (const auto& p : {unknown, result, empty}) fs::remove(p);
}

TEST(LoaderProbe, BrokenPeHeaderAndMissingFile) {
  // "MZ" with nothing behind it: the architecture needs the PE headers.
  const fs::path broken = write_temp("broken_pe", std::string("MZ") + std::string(62, '\0'));
  // The 64 bytes make a whole DOS header, so format and OS come from "MZ" alone, while reading the
  // architecture fails on the headers it points to.
  EXPECT_TRUE(loader::is_supported_format(broken));
  EXPECT_EQ(loader::get_os(broken), "windows");
  EXPECT_THROW(loader::get_arch(broken), PEFormatError);
  fs::remove(broken);
  EXPECT_THROW(loader::get_os(DATA / "does-not-exist"), IOError);
  // Mapping a directory fails as an I/O error, like a missing path.
  EXPECT_THROW(util::MappedFile{DATA}, IOError);
}

}  // namespace
