// The layout of the generated COM tables (generated/classes.cpp and generated/interfaces.cpp,
// written by generated/gen_com_tables.py). A table is three constant blobs with no pointers
// between entries, so it needs no relocations or start-up work: the names back to back, the GUID
// texts at a fixed 36 characters each, and one row per name pointing into both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::com::detail {

struct ComRow {
  uint32_t name_offset;  // into ComTableData::names
  uint32_t guid_first;   // index of the name's first GUID text
  uint16_t name_length;
  uint16_t guid_count;   // at least 1
};

struct ComTableData {
  const char* names;
  size_t names_size;
  const char* guids;  // guid_count texts of GUID_TEXT_LENGTH characters, no separators
  size_t guid_count;
  const ComRow* rows;  // sorted by name, bytewise
  size_t row_count;
};

extern const ComTableData COM_CLASS_DATA;
extern const ComTableData COM_INTERFACE_DATA;

}  // namespace velk::com::detail
