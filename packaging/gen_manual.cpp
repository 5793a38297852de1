// velk_gen_manual OUT_DIR PROGRAM...: writes the manual page and the shell completions of
// each installed program from its option table (velk/manual.h):
//   OUT_DIR/man1/PROGRAM.1.gz, OUT_DIR/bash-completion/PROGRAM, OUT_DIR/zsh/_PROGRAM.
// A program without an entry in velk::manual::program_manuals() fails the build, so that no
// installed program goes without its page. The pages are gzipped without a name or time
// stamp (gzip -9n), so that two builds give the same bytes.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velk/manual.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A gzip member with no file name and a zero time stamp.
std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velk_gen_manual OUT_DIR PROGRAM...\n");
    return 2;
  }
  const fs::path out_dir = argv[1];
  std::vector<velk::manual::ProgramManual> installed;
  for (int i = 2; i < argc; ++i) {
    const auto* manual = velk::manual::find_program_manual(argv[i]);
    if (!manual) {
      std::fprintf(stderr,
                   "velk_gen_manual: the installed program %s has no manual: add it to program_manuals() "
                   "(src/velk/manual.cpp)\n",
                   argv[i]);
      return 1;
    }
    installed.push_back(*manual);
  }
  try {
    for (const auto& m : installed) {
      write_file(out_dir / "man1" / (m.name + ".1.gz"), gzip(velk::manual::render_man_page(m, installed)));
      write_file(out_dir / "bash-completion" / m.name, velk::manual::render_bash_completion(m));
      write_file(out_dir / "zsh" / ("_" + m.name), velk::manual::render_zsh_completion(m));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_gen_manual: %s\n", e.what());
    return 1;
  }
  return 0;
}
