#include "kestrel/loader.h"
namespace kestrel {
std::unique_ptr<Workspace> load_elf(std::span<const uint8_t>) { throw velk::UnsupportedFormatError("ELF loading not available"); }
}
