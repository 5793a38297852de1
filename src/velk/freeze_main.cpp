// The frozen-feature tool, velk-freeze [options] INPUT OUTPUT: builds the extractor for the
// input as the driver does (format detection, backend choice) and writes the frozen
// features of it to OUTPUT.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "velk/exceptions.h"
#include "velk/features/freeze/freeze.h"
#include "velk/main.h"
#include "velk/util/argparse.h"
#include "velk/util/output.h"

namespace velk::freeze {

namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw IOError(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw IOError(fmt::format("cannot write {}", path.string()));
}

int run(Args& args) {
  handle_common_args(args);
  ensure_input_exists_from_cli(args);
  const std::string input_format = get_input_format_from_cli(args);
  const std::string backend = get_backend_from_cli(args, input_format);
  const std::shared_ptr<FeatureExtractor> extractor = get_extractor_from_cli(args, input_format, backend);
  write_file(*args.ns.str("output"), dump(*extractor));
  util::set_stdout_strip_ansi(false);
  return 0;
}

}  // namespace

util::argparse::ArgumentParser make_parser() {
  util::argparse::ArgumentParser parser("velk-freeze", "save velk features to a file");
  install_common_args(parser, {"input_file", "format", "backend", "os", "signatures"});
  parser.add_argument({"output"}).help("Path to output file");
  return parser;
}

int main(const std::vector<std::string>& argv) {
  return run_command_line([&] { return Args::from_namespace(make_parser().parse_args(argv)); }, run);
}

}  // namespace velk::freeze
