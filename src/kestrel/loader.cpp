// Raw-code loading and the choice of loader.
#include "kestrel/loader.h"
#include "velk/util/mapped_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kestrel {

LoadInput::LoadInput(std::span<const uint8_t> b, std::shared_ptr<const void> o) : bytes(b), owner(std::move(o)) {
  // Without an owner, the bytes are copied once and the span is pointed at the copy, so every
  // later view stays alive through owner.
  if (!owner) {
    auto copy = std::make_shared<const std::vector<uint8_t>>(b.begin(), b.end());
    bytes = *copy;
    owner = std::move(copy);
  }
}

MapBytes LoadInput::map_bytes(std::span<const uint8_t> range) const {
  const auto lo = reinterpret_cast<uintptr_t>(bytes.data());
  const auto at = reinterpret_cast<uintptr_t>(range.data());
  if (range.empty()) return {};
  // The bounds test uses an offset and the remaining room instead of adding pointers, so it cannot
  // overflow. For example, with a 100-byte input, a range at offset 90 of size 10 becomes a view,
  // and size 11 becomes a copy.
  if (at >= lo && at - lo <= bytes.size() && range.size() <= bytes.size() - (at - lo)) return MapBytes(range, owner);
  MapBytes own;
  own.assign(range.begin(), range.end());
  return own;
}

std::unique_ptr<Workspace> load_raw(std::span<const uint8_t> bytes, Arch arch, Addr base,
                                    std::shared_ptr<const void> owner) {
  auto ws = std::make_unique<Workspace>(Format::RAW, arch);
  // The Workspace is created before this check, but it is freed when CorruptFile is thrown.
  if (bytes.size() > MAX_CODE_SIZE) throw CorruptFile("raw code too large");
  const LoadInput in(bytes, std::move(owner));
  MemoryMap m;
  m.start = base;
  // Empty input still gets a one-byte map and segment at base, but no entry hint.
  m.size = bytes.empty() ? 1 : bytes.size();
  m.perms = PERM_READ | PERM_WRITE | PERM_EXEC;
  m.name = "code";
  // The whole input always lies inside itself, so this is always a view sharing the owner.
  m.bytes = in.map_bytes(in.bytes);
  ws->memory().add_map(std::move(m));
  ws->memory().add_segment(Segment{base, bytes.empty() ? 1 : bytes.size(), "code"});
  ws->file().image_base = base;
  ws->file().entry_point = base;
  if (!bytes.empty()) ws->add_function_hint(base, Hint::ENTRY);
  return ws;
}

std::unique_ptr<Workspace> load(std::span<const uint8_t> bytes, InputKind kind, const std::string& path,
                                std::shared_ptr<const void> owner) {
  // LoadInput is built once here, so at most one copy is made. Each loader receives the owner and
  // views the same bytes.
  const LoadInput in(bytes, std::move(owner));
  if (kind == InputKind::AUTO) {
    if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') kind = InputKind::PE;
    else if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')
      kind = InputKind::ELF;
    else
      throw velk::UnsupportedFormatError("input is neither a PE nor an ELF file");
  }
  std::unique_ptr<Workspace> ws;
  switch (kind) {
    case InputKind::PE: ws = load_pe(in.bytes, in.owner); break;
    case InputKind::ELF: ws = load_elf(in.bytes, in.owner); break;
    case InputKind::SC32: ws = load_raw(in.bytes, Arch::I386, RAW_LOAD_ADDRESS, in.owner); break;
    case InputKind::SC64: ws = load_raw(in.bytes, Arch::AMD64, RAW_LOAD_ADDRESS, in.owner); break;
    default: throw velk::UnsupportedFormatError("unexpected input kind");
  }
  ws->file().path = path;
  // The whole file is kept alongside the loaded image, sharing the same owner.
  ws->set_file_bytes(MapBytes(in.bytes, in.owner));
  return ws;
}

std::vector<uint8_t> read_file(const std::string& path) {
  velk::util::notify_file_open(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw velk::IOError("cannot read " + path);
  // The size the file says it has is only a first guess: the input may be a pipe, or a file
  // that changes size while it is read. Read what is there until the end.
  std::error_code ec;
  const uintmax_t hint = std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  constexpr size_t PIECE = size_t{1} << 20;
  std::vector<uint8_t> out;
  size_t n = 0;
  // Asking for one byte more than the expected size lets a file of exactly that size reach
  // end-of-file in the first read. For example, a 4096-byte file asks for 4097, gets 4096 and
  // stops. An input that is not a regular file gives a hint of 0, so it reads 1 byte first and
  // then 1 MiB pieces.
  size_t want = ec || hint > SIZE_MAX - 1 ? PIECE : static_cast<size_t>(hint) + 1;  // +1 meets the end
  for (;;) {
    out.resize(n + want);
    in.read(reinterpret_cast<char*>(out.data() + n), static_cast<std::streamsize>(want));
    n += static_cast<size_t>(in.gcount());
    // A short read, at end of file or on error, ends the loop.
    if (!in) break;
    want = PIECE;
  }
  // Only bad() means a real read error, since reaching end of file also sets the stream's fail
  // state.
  if (in.bad()) throw velk::IOError("cannot read " + path);
  out.resize(n);
  return out;
}

std::unique_ptr<Workspace> load_file(const std::string& path, InputKind kind) {
  // No owner is passed, so LoadInput copies the temporary vector before it is destroyed.
  return load(read_file(path), kind, path);
}

}  // namespace kestrel
