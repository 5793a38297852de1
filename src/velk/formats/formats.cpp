// Readers of binary formats (PE, ELF, ...): every one reads through util::Reader.
namespace velk::formats {
const char* formats_library() { return "velk formats"; }
}  // namespace velk::formats
