// The COM database: name lookup over the generated tables and the GUID conversions the
// rule parser needs.
#include "velk/features/com/com.h"

#include <functional>
#include <ostream>
#include <string>

#include "velk/exceptions.h"

namespace velk::com {

namespace {

// The index lives only in memory, so the platform's string hash serves.
size_t hash_name(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Gives the value 0 to 15 of one hexadecimal digit in either case, and -1 for any other character;
// is_guid_text treats -1 as a rejection.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These are the positions of the four hyphens in the 8-4-4-4-12 form: 8 digits, then each later
// group starts after 4 digits and a hyphen, giving 8, 13, 18 and 23.
constexpr bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string_view com_type_value(ComType type) {
  return type == ComType::CLASS ? "class" : "interface";
}

std::optional<ComType> com_type_from_value(std::string_view value) {
  if (value == "class") return ComType::CLASS;
  if (value == "interface") return ComType::INTERFACE;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, ComType type) { return os << com_type_value(type); }

// Builds the name index. Capacity starts at 16 and doubles until it is at least twice the row
// count, so the load stays at most one half; for example, 20 rows give 16, then 32, then 64 slots.
ComTable::ComTable(const detail::ComTableData& data) : data_(&data) {
  size_t capacity = 16;
  while (capacity < 2 * data.row_count) capacity *= 2;
  // A zero slot means empty, which is why rows are stored as index + 1 below.
  slots_ = std::make_unique<uint32_t[]>(capacity);  // zeroed: all empty
  mask_ = capacity - 1;
  for (size_t i = 0; i < data.row_count; ++i) {
    // Linear probing places a row in its hash slot, or in the next free slot when names collide.
    size_t slot = hash_name(name_at(i)) & mask_;
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

std::optional<GuidTexts> ComTable::find(std::string_view name) const {
  // The probe starts at the name's hash slot and stops at the first empty slot. At most half the
  // slots are used, so an empty slot always ends the search.
  for (size_t slot = hash_name(name) & mask_; slots_[slot] != 0; slot = (slot + 1) & mask_) {
    const size_t i = slots_[slot] - 1;
    // The stored name text is compared, not the hash, because different names can land in the same
    // probe chain.
    if (name_at(i) == name) return at(i).guids;
  }
  return std::nullopt;
}

ComTable::Entry ComTable::at(size_t i) const {
  const auto& row = data_->rows[i];
  // guid_first is widened to size_t before it is multiplied by the 36-character text length, so
  // the offset cannot wrap in 32-bit arithmetic.
  return {name_at(i), GuidTexts(data_->guids + size_t{row.guid_first} * GUID_TEXT_LENGTH, row.guid_count)};
}

// Each kind has its own static, so asking only for interfaces never indexes the class table.
const ComTable& load_com_database(ComType type) {
  // Function-local statics: built on first use, and the language makes the first use
  // thread-safe.
  if (type == ComType::CLASS) {
    static const ComTable classes(detail::COM_CLASS_DATA);
    return classes;
  }
  static const ComTable interfaces(detail::COM_INTERFACE_DATA);
  return interfaces;
}

bool is_guid_text(std::string_view text) {
  // The length is checked first, so the loop can index every position without a bounds check.
  // Braced or unhyphenated forms already fail here.
  if (text.size() != GUID_TEXT_LENGTH) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A hyphen position must hold '-', and every other position must hold a hexadecimal digit.
    if (is_hyphen_position(i) ? text[i] != '-' : hex_value(text[i]) < 0) return false;
  }
  return true;
}

std::array<uint8_t, 16> guid_bytes(std::string_view text) {
  if (!is_guid_text(text)) throw ValueError("not a GUID text: \"" + std::string(text) + "\"");
  std::array<uint8_t, 16> digits{};  // the 16 bytes as written, h0 to h15
  size_t n = 0;
  // The loop reads digit pairs and steps over each hyphen. At i = 8 it moves to 9, reads 9 and 10,
  // and resumes at 11. Across the four hyphens this gives exactly 16 pairs, so n ends at 16.
  for (size_t i = 0; i < text.size(); i += 2) {
    if (is_hyphen_position(i)) ++i;
    digits[n++] = static_cast<uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
  }
  // Reorders the bytes into memory layout: bytes 0 to 3 are reversed, bytes 4 and 5 swap, bytes 6
  // and 7 swap, and bytes 8 to 15 stay as written. For example, text 01020304-0506-0708-… gives 04
  // 03 02 01 06 05 08 07 ….
  return {digits[3], digits[2], digits[1], digits[0], digits[5], digits[4], digits[7], digits[6],
          digits[8], digits[9], digits[10], digits[11], digits[12], digits[13], digits[14], digits[15]};
}

}  // namespace velk::com
