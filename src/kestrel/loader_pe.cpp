#include "kestrel/loader.h"
namespace kestrel {
std::unique_ptr<Workspace> load_pe(std::span<const uint8_t>) { throw velk::UnsupportedFormatError("PE loading not available"); }
}
