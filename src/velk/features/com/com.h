// The COM class and interface database: the names of Windows COM classes and interfaces
// with the GUIDs registered under them, so that a rule can name "ShellLink" or "IUnknown"
// instead of writing out a GUID. The rule parser looks a name up and expands it into the
// GUID's text form and its 16 bytes as laid out in memory.
//
// The tables are generated data (generated/classes.cpp and generated/interfaces.cpp, from
// generated/gen_com_tables.py). They sit in read-only memory as they are; the only work
// done at run time is a name index, built the first time a table is asked for, so a run
// that parses no COM feature pays nothing.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "velk/features/com/com_data.h"

namespace velk::com {

// The two tables. In messages a kind prints as its value: "class" or "interface".
enum class ComType { CLASS, INTERFACE };

std::string_view com_type_value(ComType type);
// The kind whose value is the text ("class", "interface"), if any.
std::optional<ComType> com_type_from_value(std::string_view value);
std::ostream& operator<<(std::ostream& os, ComType type);

// The symbol prefix that descriptions put before a name: COM_PREFIXES[ComType::CLASS]
// is "CLSID_", COM_PREFIXES[ComType::INTERFACE] is "IID_".
struct ComPrefixes {
  constexpr std::string_view operator[](ComType type) const {
    return type == ComType::CLASS ? std::string_view("CLSID_") : std::string_view("IID_");
  }
};
inline constexpr ComPrefixes COM_PREFIXES{};

// A GUID text: 8-4-4-4-12 hexadecimal digits joined by hyphens, no braces.
inline constexpr size_t GUID_TEXT_LENGTH = 36;

// Random-access iteration over anything with size() and at(i); yields values.
template <typename Owner, typename Value>
class IndexIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  using iterator_category = std::input_iterator_tag;  // yields values, not references
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;

  IndexIterator() = default;
  IndexIterator(const Owner* owner, size_t index) : owner_(owner), index_(index) {}

  Value operator*() const { return owner_->at(index_); }
  Value operator[](difference_type n) const { return owner_->at(index_ + n); }
  IndexIterator& operator++() { ++index_; return *this; }
  IndexIterator operator++(int) { auto old = *this; ++index_; return old; }
  IndexIterator& operator--() { --index_; return *this; }
  IndexIterator operator--(int) { auto old = *this; --index_; return old; }
  IndexIterator& operator+=(difference_type n) { index_ += n; return *this; }
  IndexIterator& operator-=(difference_type n) { index_ -= n; return *this; }
  friend IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
  friend IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
  friend IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.index_ == b.index_; }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) { return a.index_ <=> b.index_; }

 private:
  const Owner* owner_ = nullptr;
  size_t index_ = 0;
};

// The GUID texts of one name, in table order: a view into the table, valid for the life of
// the program.
class GuidTexts {
 public:
  using value_type = std::string_view;
  using const_iterator = IndexIterator<GuidTexts, std::string_view>;
  using iterator = const_iterator;

  GuidTexts() = default;
  GuidTexts(const char* first, size_t count) : first_(first), count_(count) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view at(size_t i) const { return {first_ + i * GUID_TEXT_LENGTH, GUID_TEXT_LENGTH}; }
  std::string_view operator[](size_t i) const { return at(i); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  const char* first_ = nullptr;
  size_t count_ = 0;
};

// One table: a map from a name (case-sensitive) to its non-empty list of GUID texts, in a
// fixed order (names sorted bytewise). Read-only once built.
class ComTable {
 public:
  struct Entry {
    std::string_view name;
    GuidTexts guids;
  };
  using const_iterator = IndexIterator<ComTable, Entry>;
  using iterator = const_iterator;

  // Indexes generated data; load_com_database keeps the one instance per table.
  explicit ComTable(const detail::ComTableData& data);

  // The GUID texts registered under the name, or nothing for an unknown name.
  std::optional<GuidTexts> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  size_t size() const { return data_->row_count; }        // names
  size_t guid_count() const { return data_->guid_count; }  // GUID texts over all names
  Entry at(size_t i) const;                                // the i-th name in table order
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::string_view name_at(size_t i) const {
    const auto& row = data_->rows[i];
    return {data_->names + row.name_offset, row.name_length};
  }

  const detail::ComTableData* data_;
  // Open addressing on the name hash: row index + 1, 0 for an empty slot; the size is a
  // power of two at least twice the number of names, so probes stay short.
  std::unique_ptr<uint32_t[]> slots_;
  size_t mask_ = 0;
};

// The table of that kind (the class table for CLASS, the interface table for INTERFACE).
// Built on first use and shared by all callers; safe to call from several threads.
const ComTable& load_com_database(ComType type);

// Whether the text has the GUID text form (either case of hexadecimal digits).
bool is_guid_text(std::string_view text);

// The 16 bytes of a GUID as it lies in memory: the first group as a little-endian 32-bit
// number, the next two as little-endian 16-bit numbers, the last eight bytes as written.
// "00000000-0000-0000-C000-000000000046" gives 00 00 00 00 00 00 00 00 C0 00 00 00 00 00 00 46.
// Throws ValueError when the text is not a GUID text.
std::array<uint8_t, 16> guid_bytes(std::string_view text);

}  // namespace velk::com

template <>
struct fmt::formatter<velk::com::ComType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(velk::com::ComType type, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(velk::com::com_type_value(type), ctx);
  }
};
