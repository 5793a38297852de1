// The velk-binexport command: velk-binexport [--format {auto,sc32,sc64}] INPUT OUTPUT
// analyses a PE or ELF program (or raw code) with velk's engine and writes its disassembly as
// a BinExport2 file, which diffing and similarity tools read.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/binexport2/writer.h"
#include "velk/features/extractors/sample.h"
#include "velk/util/argparse.h"

namespace be2 = velk::features::extractors::binexport2;
using velk::features::extractors::Sample;

namespace {

// Loads the input and analyses it with default options, then builds the BinExport2 message from
// the workspace, labelled with the sample's SHA-256 and the input's file name without its
// directories. Returns 0; every failure is thrown.
int write(const std::string& input, const std::string& output, kestrel::InputKind kind) {
  const auto sample = Sample::open(input);
  auto ws = kestrel::load(sample->bytes(), kind, input);
  ws->analyze();
  const be2::Message message =
      be2::write_binexport2(*ws, sample->hashes().sha256, std::filesystem::path(input).filename().string());
  std::string bytes;
  if (!message.SerializeToString(&bytes)) throw velk::RuntimeError("the BinExport2 message does not serialize");
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test lets a failure while flushing set the stream's failbit, so the check
  // below also catches errors from opening, writing or closing.
  out.close();
  if (!out) throw velk::IOError(fmt::format("cannot write {}", output));
  // The three counts are the sizes of the message's flow graph, basic block and instruction lists.
  std::fprintf(stderr, "%s: %d functions, %d basic blocks, %d instructions, %zu bytes\n", output.c_str(),
               message.flow_graph_size(), message.basic_block_size(), message.instruction_size(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string input, output, format;
  try {
    // parse_args throws ParseExit when asked for help or given bad arguments, and its status
    // becomes the exit code.
    const velk::util::argparse::Namespace ns = be2::make_binexport_parser().parse_args(args);
    input = *ns.str("input");
    output = *ns.str("output");
    format = ns.str("format").value_or("auto");
  } catch (const velk::util::argparse::ParseExit& e) {
    return e.status;
  }
  // Any other value, "auto" included, leaves detecting the kind to the loader.
  const kestrel::InputKind kind = format == "sc32"   ? kestrel::InputKind::SC32
                                  : format == "sc64" ? kestrel::InputKind::SC64
                                                     : kestrel::InputKind::AUTO;
  // Errors from loading, analysis or writing become one stderr line and exit status 1.
  try {
    return write(input, output, kind);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk-binexport: %s\n", e.what());
    return 1;
  }
}
