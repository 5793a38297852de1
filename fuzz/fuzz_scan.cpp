// What velk-scan reads that it did not just write itself: the output of an earlier scan
// (--resume) and the frames its worker processes send (a worker runs code on hostile input,
// so its replies are untrusted). Neither may crash or read out of bounds; the resume reader
// never throws and keeps a prefix that ends at a line break; the frame reader throws only
// ParseError.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velk/exceptions.h"
#include "velk/scan/walk.h"
#include "velk/scan/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const velk::scan::PreviousOutput previous = velk::scan::read_previous_output(text);
  if (previous.keep > size || (previous.keep > 0 && text[previous.keep - 1] != '\n')) std::abort();
  if (previous.paths.size() > size) std::abort();

  // The same bytes as a worker's replies, split in two reads.
  velk::scan::FrameBuffer frames;
  frames.append(text.substr(0, size / 2));
  try {
    while (frames.next()) {
    }
    frames.append(text.substr(size / 2));
    while (auto f = frames.next()) {
      if (f->kind == velk::scan::FrameKind::RESULT) (void)velk::scan::decode_result(f->payload);
      if (f->kind == velk::scan::FrameKind::HASHES) (void)velk::scan::decode_hashes(f->payload);
    }
  } catch (const velk::ParseError&) {
  }
  return 0;
}
