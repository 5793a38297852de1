// The COM database: known rows with their exact text case, lookups, the memory layout of
// GUID bytes, and the shape of the generated tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/com/com.h"

namespace velk::com {
namespace {

// Copies the GUID texts stored under one name into owned strings. Two lookups can then be compared
// with == and shown by PrintToString in a failure message.
std::vector<std::string> texts(const GuidTexts& guids) { return {guids.begin(), guids.end()}; }

// Folds case one byte at a time. The cast to unsigned char keeps bytes above 0x7F away from the
// negative values that std::tolower must not receive. Digits and hyphens of a GUID text pass
// through unchanged, so lower(g) == g holds exactly for a GUID text with no capital letters.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------------------------------
// Known rows: the text is matched as a string, so the case must be exactly as registered.

struct KnownRow {
  ComType type;
  const char* name;
  const char* guid;
};

class ComKnownRows : public testing::TestWithParam<KnownRow> {};

// The table matches the name as an exact string. The expected GUID must therefore be written in
// the case it was registered in, lowercase for WbemLocator and uppercase for StdPicture.
TEST_P(ComKnownRows, NameGivesTheGuidTextInItsCase) {
  const auto& row = GetParam();
  const auto guids = load_com_database(row.type).find(row.name);
  ASSERT_TRUE(guids.has_value()) << row.name;
  // A name may carry several GUIDs, so the row only has to be one of them, not the whole list.
  EXPECT_NE(std::find(guids->begin(), guids->end(), row.guid), guids->end())
      << row.name << " gives " << testing::PrintToString(texts(*guids));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ComKnownRows,
    testing::Values(
        KnownRow{ComType::CLASS, "StdPicture", "0BE35204-8F91-11CE-9DE3-00AA004BB851"},
        KnownRow{ComType::CLASS, "ShellLink", "00021401-0000-0000-C000-000000000046"},
        KnownRow{ComType::CLASS, "InternetExplorer", "0002DF01-0000-0000-C000-000000000046"},
        KnownRow{ComType::CLASS, "BackgroundCopyManager", "4991D34B-80A1-4291-83B6-3328366B9097"},
        KnownRow{ComType::CLASS, "WbemLocator", "4590f811-1d3a-11d0-891f-00aa004b2e24"},
        KnownRow{ComType::INTERFACE, "IUnknown", "00000000-0000-0000-C000-000000000046"},
        KnownRow{ComType::INTERFACE, "IDispatch", "00020400-0000-0000-C000-000000000046"},
        KnownRow{ComType::INTERFACE, "IShellLinkW", "000214F9-0000-0000-C000-000000000046"},
        KnownRow{ComType::INTERFACE, "IWbemLocator", "dc12a687-737f-11cf-884d-00aa004b2e24"},
        KnownRow{ComType::INTERFACE, "ITaskService", "2faba4c7-4da9-4013-9697-20cc3fd40f85"}),
    [](const testing::TestParamInfo<KnownRow>& info) {
      // Builds the test name from the kind's value and the row's name, for example
      // "class_StdPicture". The names here are letters only, as gtest parameter names require.
      return std::string(com_type_value(info.param.type)) + "_" + info.param.name;
    });

// ---------------------------------------------------------------------------------------
// Lookups

TEST(ComLookup, IUnknownIsOneInterfaceAndNoClass) {
  const auto guids = load_com_database(ComType::INTERFACE).find("IUnknown");
  ASSERT_TRUE(guids.has_value());
  EXPECT_EQ(texts(*guids), std::vector<std::string>{"00000000-0000-0000-C000-000000000046"});
  // The first three groups are stored as little-endian integers and the last eight bytes in text
  // order. Here the first eight bytes are zero, "C000" gives 0xC0 at index 8 and the final "46"
  // gives 0x46 at index 15.
  EXPECT_EQ(guid_bytes((*guids)[0]),
            (std::array<uint8_t, 16>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x46}));
  EXPECT_FALSE(load_com_database(ComType::CLASS).find("IUnknown").has_value());
}

TEST(ComLookup, UnknownNamesAreNotFound) {
  struct Case {
    ComType type;
    const char* name;
  };
  const std::vector<Case> cases = {
      {ComType::INTERFACE, "iunknown"},         // names are case-sensitive
      {ComType::INTERFACE, "IUNKNOWN"},
      {ComType::INTERFACE, "IID_IUnknown"},     // the symbol, not the name
      {ComType::CLASS, "CLSID_ShellLink"},
      {ComType::INTERFACE, "IUnknown "},
      {ComType::INTERFACE, "IUnknow"},          // a prefix of a name
      {ComType::INTERFACE, ""},
      {ComType::CLASS, "NoSuchClassAnywhere"},
  };
  for (const auto& c : cases) {
    const std::string_view name = c.name;
    EXPECT_FALSE(load_com_database(c.type).contains(name)) << c.name;
  }
  // The explicit length of 11 keeps the embedded NUL and the 'x' after "ShellLink" (9 characters).
  // The lookup must compare the whole view rather than stop at the NUL, so this must not match the
  // existing ShellLink.
  const std::string with_nul("ShellLink\0x", 11);  // "ShellLink" itself exists
  EXPECT_TRUE(load_com_database(ComType::CLASS).contains("ShellLink"));
  EXPECT_FALSE(load_com_database(ComType::CLASS).contains(with_nul));
}

TEST(ComLookup, KindsKeepTheirOwnNames) {
  // A class and an interface table are separate maps: ShellLink is a class, IShellLinkW
  // an interface.
  EXPECT_TRUE(load_com_database(ComType::CLASS).contains("ShellLink"));
  // Each kind has its own table, so a name registered as a class is unknown to the interface table
  // and the reverse.
  EXPECT_FALSE(load_com_database(ComType::INTERFACE).contains("ShellLink"));
  EXPECT_TRUE(load_com_database(ComType::INTERFACE).contains("IShellLinkW"));
  EXPECT_FALSE(load_com_database(ComType::CLASS).contains("IShellLinkW"));
}

// Eight threads ask for the tables at once, alternating kinds. Odd i asks for CLASS and even i for
// INTERFACE.
TEST(ComLookup, SharedInstanceAcrossThreads) {
  std::vector<const ComTable*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      seen[i] = &load_com_database(i % 2 ? ComType::CLASS : ComType::INTERFACE);
    });
  for (auto& t : threads) t.join();
  // After the joins, each stored address must equal the one the main thread gets. This shows that
  // every call for a kind returns the same table object, while the two kinds are distinct objects.
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], &load_com_database(i % 2 ? ComType::CLASS : ComType::INTERFACE));
  EXPECT_NE(&load_com_database(ComType::CLASS), &load_com_database(ComType::INTERFACE));
}

// ---------------------------------------------------------------------------------------
// The generated tables: every name is found again through the index, in a fixed order, with
// well-formed GUID texts in one case each.

class ComTableShape : public testing::TestWithParam<ComType> {};

TEST_P(ComTableShape, EveryRowIsWellFormedAndFoundAgain) {
  const ComTable& table = load_com_database(GetParam());
  size_t guids_total = 0;
  // An empty string_view compares less than any non-empty name, so the first row passes the check
  // below. After that, strictly increasing names prove the table is sorted and has no duplicate
  // names.
  std::string_view previous;
  for (const auto& [name, guids] : table) {
    SCOPED_TRACE(std::string(name));
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    }));
    EXPECT_LT(previous, name);  // sorted and unique
    previous = name;

    ASSERT_FALSE(guids.empty());
    std::set<std::string> distinct;
    for (std::string_view g : guids) {
      EXPECT_TRUE(is_guid_text(g)) << g;
      // Each GUID text is wholly lowercase or wholly uppercase. Digits and hyphens are unchanged
      // by both folds, so only the letters decide.
      EXPECT_TRUE(g == lower(g) || g == upper(g)) << "mixed case: " << g;
      // As bytes, the null GUID would match any run of zeros.
      EXPECT_NE(g, "00000000-0000-0000-0000-000000000000");
      // Inserting the folded text makes the same GUID written in two cases count once, so the size
      // check below also catches duplicates that differ only in case.
      distinct.insert(lower(g));
    }
    EXPECT_EQ(distinct.size(), guids.size()) << "the same GUID twice under one name";
    guids_total += guids.size();

    // Lookup through the index must give back exactly the list the iteration showed, in the same
    // order.
    const auto found = table.find(name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(texts(*found), texts(guids));
  }
  // guid_count is the sum of the per-name list sizes over the whole table.
  EXPECT_EQ(guids_total, table.guid_count());
}

TEST_P(ComTableShape, HoldsThousandsOfNames) {
  // Far fewer would mean the generator lost a source form or a header set.
  const ComTable& table = load_com_database(GetParam());
  const size_t floor = GetParam() == ComType::CLASS ? 1500 : 5000;
  EXPECT_GE(table.size(), floor);
  // Every name holds at least one GUID, so the GUID count can never fall below the number of
  // names.
  EXPECT_GE(table.guid_count(), table.size());
}

INSTANTIATE_TEST_SUITE_P(Tables, ComTableShape, testing::Values(ComType::CLASS, ComType::INTERFACE),
                         [](const testing::TestParamInfo<ComType>& info) {
                           return std::string(com_type_value(info.param));
                         });

TEST(ComTable, NamesWithSeveralGuidsKeepThem) {
  // Different SDK versions registered different GUIDs under these names.
  const auto guids = load_com_database(ComType::INTERFACE).find("IActiveScriptParse");
  ASSERT_TRUE(guids.has_value());
  // Both GUIDs stay under the one name rather than the later one replacing the earlier.
  EXPECT_EQ(guids->size(), 2u);
}

// ---------------------------------------------------------------------------------------
// GUID text to bytes

TEST(GuidBytes, MemoryLayout) {
  struct Case {
    const char* text;
    std::array<uint8_t, 16> bytes;
  };
  // For "4991D34B-80A1-4291-83B6-...", 4991D34B is stored as 4B D3 91 49, 80A1 as A1 80, 4291 as
  // 91 42, and 83B6 3328366B9097 byte by byte. The 00112233... case makes the reversal easy to
  // read: 00112233 becomes 33 22 11 00.
  const std::vector<Case> cases = {
      {"4991D34B-80A1-4291-83B6-3328366B9097",
       {0x4B, 0xD3, 0x91, 0x49, 0xA1, 0x80, 0x91, 0x42, 0x83, 0xB6, 0x33, 0x28, 0x36, 0x6B, 0x90, 0x97}},
      {"4991d34b-80a1-4291-83b6-3328366b9097",  // either case gives the same bytes
       {0x4B, 0xD3, 0x91, 0x49, 0xA1, 0x80, 0x91, 0x42, 0x83, 0xB6, 0x33, 0x28, 0x36, 0x6B, 0x90, 0x97}},
      {"00112233-4455-6677-8899-aabbccddeeff",
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(guid_bytes(c.text), c.bytes) << c.text;
}

TEST(GuidBytes, RejectsTextsThatAreNotGuids) {
  const std::vector<std::string> bad = {
      "",
      "00000000-0000-0000-C000-00000000004",    // one digit short
      "00000000-0000-0000-C000-0000000000460",  // one digit long
      "{00000000-0000-0000-C000-000000000046}",
      "000000000000-0000-C000-0000-00000046",   // hyphens in the wrong places
      "00000000-0000-0000-C000_000000000046",
      "0000000g-0000-0000-C000-000000000046",
      "00000000000000000C000000000000046000",   // no hyphens at all
  };
  // is_guid_text and guid_bytes agree: each text the predicate refuses makes guid_bytes throw
  // ValueError rather than return partial bytes. Braces are not accepted either.
  for (const auto& text : bad) {
    EXPECT_FALSE(is_guid_text(text)) << text;
    EXPECT_THROW(guid_bytes(text), ValueError) << text;
  }
}

// ---------------------------------------------------------------------------------------
// Kinds and prefixes

TEST(ComType, ValuesPrefixesAndPrinting) {
  EXPECT_EQ(com_type_value(ComType::CLASS), "class");
  EXPECT_EQ(com_type_value(ComType::INTERFACE), "interface");
  // com_type_from_value only accepts the exact lowercase values, so "Class" gives nullopt.
  EXPECT_EQ(com_type_from_value("class"), ComType::CLASS);
  EXPECT_EQ(com_type_from_value("interface"), ComType::INTERFACE);
  EXPECT_EQ(com_type_from_value("Class"), std::nullopt);
  EXPECT_EQ(com_type_from_value("struct"), std::nullopt);
  // COM_PREFIXES is indexed by kind and gives the symbol prefix, which the table names themselves
  // never carry.
  EXPECT_EQ(COM_PREFIXES[ComType::CLASS], "CLSID_");
  EXPECT_EQ(COM_PREFIXES[ComType::INTERFACE], "IID_");
  // The fmt formatter and operator<< both print the same lowercase value as com_type_value.
  EXPECT_EQ(fmt::format("COM {} database", ComType::INTERFACE), "COM interface database");
  std::ostringstream os;
  os << ComType::CLASS;
  EXPECT_EQ(os.str(), "class");
}

}  // namespace
}  // namespace velk::com
