// velk-scan: velk over many files. The paths given are walked (walk.h), the rules and
// signatures load once, and worker processes (worker.h) analyse the files while this
// process, the parent, hands out the files, decides which are duplicates, enforces the
// wall-clock limit, and writes one JSON line per file:
//
//   {"path": absolute path, ["path_bytes": base64 of the path when it is not UTF-8,]
//    "md5", "sha1", "sha256", "size" (when the file could be read),
//    "status": "ok" | "error" | "unexpected" | "memory" | "timeout" | "crash" | "duplicate",
//    "exit_code": the status velk gives the file alone (128 + signal for a worker
//    killed by one; absent for a duplicate), "time": seconds, ["signal": number,]
//    ["message": what went wrong,] ["duplicate_of": path of the first file with that
//    SHA-256,] "result": the result document | "summary": its summary (--summary)}
//
// Each line is written whole with one write to a descriptor opened for appending, so an
// interrupted scan leaves only whole lines (--resume passes over a torn last one). Lines
// come in the order files finish.
#pragma once

#include <string>
#include <vector>

#include "velk/util/argparse.h"

namespace velk::scan {

// One option of the command line: its names, what it takes, its default and its help.
struct OptionSpec {
  std::vector<std::string> names;
  util::argparse::Action action;
  std::string metavar;  // empty for flags
  util::argparse::Value default_value;
  std::string help;
  // Checks and converts the value as it is parsed (a refused value is a usage error).
  util::argparse::Value (*type)(const std::string&) = nullptr;
};
// Every option of velk-scan, in the order the help lists them.
const std::vector<OptionSpec>& scan_options();
util::argparse::ArgumentParser make_scan_parser();

// The scan's exit status: 0 when every file got its line (whatever its status), 2 for a
// malformed command line, the status of velk for rules or signatures that do not load, 1
// when the output cannot be written, 128 + the signal for an interrupted scan.
int scan_main(const std::vector<std::string>& argv);

}  // namespace velk::scan
