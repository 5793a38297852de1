// Byte-level PE image building for the tests of the PE reader and the PE file features:
// little-endian puts that grow the buffer, and a builder that writes the DOS and NT
// headers, the data directories and the section table around section contents written
// at their raw offsets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velk/formats/pe.h"

namespace velk::formats::pe_build {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  std::memcpy(&b[at], &v, 2);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(&b[at], &v, 4);
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
  if (b.size() < at + 8) b.resize(at + 8);
  std::memcpy(&b[at], &v, 8);
}
inline void put_str(Bytes& b, size_t at, std::string_view s) {
  if (b.size() < at + s.size() + 1) b.resize(at + s.size() + 1);
  std::memcpy(&b[at], s.data(), s.size());
  b[at + s.size()] = 0;
}

// Builds PE images: headers at 0, each section's bytes at its PointerToRawData.
struct PeBuilder {
  struct Sec {
    std::string name;
    uint32_t va = 0, vsize = 0, raw_ptr = 0, raw_size = 0;
    uint32_t chars = IMAGE_SCN_MEM_READ | IMAGE_SCN_CNT_INITIALIZED_DATA;
  };
  bool plus = false;
  uint16_t machine = IMAGE_FILE_MACHINE_I386;
  uint64_t image_base = 0x400000;
  uint32_t section_alignment = 0x1000, file_alignment = 0x200, size_of_headers = 0x400;
  uint32_t size_of_image = 0;
  size_t file_size = 0;  // when set, the built file is cut (or padded) to this size
  std::vector<Sec> sections;
  std::array<DataDirectory, 16> dirs{};
  Bytes file;  // section contents are written here directly, at raw offsets

  // Writes into the file at the raw offset that backs `rva` in section `s` (as built).
  size_t raw_of(uint32_t rva) const {
    for (const auto& s : sections)
      if (rva >= s.va && rva < s.va + std::max(s.vsize, s.raw_size)) return s.raw_ptr + (rva - s.va);
    return rva;  // headers
  }
  void u16(uint32_t rva, uint16_t v) { put16(file, raw_of(rva), v); }
  void u32(uint32_t rva, uint32_t v) { put32(file, raw_of(rva), v); }
  void u64(uint32_t rva, uint64_t v) { put64(file, raw_of(rva), v); }
  void str(uint32_t rva, std::string_view s) { put_str(file, raw_of(rva), s); }
  void thunk(uint32_t rva, uint64_t v) { plus ? u64(rva, v) : u32(rva, static_cast<uint32_t>(v)); }

  Bytes build() const {
    Bytes b = file;
    uint64_t end = size_of_headers;
    for (const auto& s : sections) end = std::max<uint64_t>(end, uint64_t(s.raw_ptr) + s.raw_size);
    if (b.size() < end) b.resize(end);
    b[0] = 'M';
    b[1] = 'Z';
    const size_t nt = 0x80;
    put32(b, 0x3c, nt);
    put32(b, nt, 0x4550);
    put16(b, nt + 4, machine);
    put16(b, nt + 6, static_cast<uint16_t>(sections.size()));
    const uint16_t opt_size = plus ? 240 : 224;
    put16(b, nt + 20, opt_size);
    put16(b, nt + 22, 0x102);
    const size_t o = nt + 24;
    put16(b, o, plus ? 0x20b : 0x10b);
    if (plus) put64(b, o + 24, image_base);
    else put32(b, o + 28, static_cast<uint32_t>(image_base));
    put32(b, o + 32, section_alignment);
    put32(b, o + 36, file_alignment);
    uint32_t image = size_of_image;
    for (const auto& s : sections) image = std::max(image, s.va + std::max(s.vsize, s.raw_size));
    put32(b, o + 56, image);
    put32(b, o + 60, size_of_headers);
    put32(b, o + (plus ? 108 : 92), 16);
    const size_t d = o + (plus ? 112 : 96);
    for (size_t i = 0; i < 16; ++i) {
      put32(b, d + 8 * i, dirs[i].virtual_address);
      put32(b, d + 8 * i + 4, dirs[i].size);
    }
    size_t t = o + opt_size;
    for (const auto& s : sections) {
      std::memset(&b[t], 0, 8);
      std::memcpy(&b[t], s.name.data(), std::min<size_t>(8, s.name.size()));
      put32(b, t + 8, s.vsize);
      put32(b, t + 12, s.va);
      put32(b, t + 16, s.raw_size);
      put32(b, t + 20, s.raw_ptr);
      put32(b, t + 36, s.chars);
      t += 40;
    }
    if (file_size) b.resize(file_size);
    return b;
  }
};

}  // namespace velk::formats::pe_build
