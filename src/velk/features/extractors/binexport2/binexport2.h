// BinExport2 input: the decoded message, the search for the sample it describes, the lookup
// tables over the message (BinExport2Index), the base address and thunk resolution
// (BinExport2Analysis) and the address space over the sample's bytes.
//
// A BinExport2 file comes from elsewhere: every index the message holds is checked against
// the table it points into when the index is built, so the feature code can use them
// unchecked. A bad index is a CorruptFile naming the message, its position, the field and
// the value. Expression parent links are checked to end (no cycle), and every count and the
// instructions the basic blocks expand to have caps.
#pragma once

#include <binexport2.pb.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrel/types.h"
#include "velk/exceptions.h"

namespace velk::features::extractors::binexport2 {

using Message = ::BinExport2;

// A BinExport2 file larger than this is refused before it is decoded.
inline constexpr size_t MAX_BINEXPORT2_SIZE = size_t{1} << 30;
// Entries of any one repeated table of the message (instructions, expressions, ...).
inline constexpr size_t MAX_TABLE_ENTRIES = size_t{1} << 26;
// Instruction indexes all basic blocks expand to together (a block's ranges may be long,
// and blocks may share instructions).
inline constexpr size_t MAX_BLOCK_INSTRUCTION_REFS = size_t{1} << 27;
// Steps of a thunk chain (THUNK_CHAIN_DEPTH_DELTA).
inline constexpr int THUNK_CHAIN_DEPTH_DELTA = 5;

// A file that does not decode, or whose indexes or links do not hold together.
using CorruptFile = kestrel::CorruptFile;

class ReadMemoryError : public ValueError {
 public:
  using ValueError::ValueError;
};
class AddressNotMappedError : public ReadMemoryError {
 public:
  explicit AddressNotMappedError(uint64_t address);
  uint64_t address;
};

// Decodes one BinExport2 message from bytes (CorruptFile when it does not decode or breaks a cap).
std::shared_ptr<Message> parse_binexport2(std::span<const uint8_t> data);
// Reads the file and decodes it.
std::shared_ptr<Message> get_binexport2(const std::filesystem::path& path);

// Leading characters two texts share.
size_t compute_common_prefix_length(std::string_view a, std::string_view b);

// The sample whose digest equals the message's executable_id: the regular files of the
// BinExport2 file's directory, then of each search directory, each most similarly named
// first. The id is a SHA-256; a 32-digit id (as older exporters write) is an MD5. ValueError
// "cannot find sample, you may specify the path using the VELK_SAMPLES_DIR environment
// variable" when none matches.
std::filesystem::path get_sample_from_binexport2(const std::filesystem::path& input_file, const Message& be2,
                                                 const std::vector<std::filesystem::path>& search_dirs);

class BinExport2Index {
 public:
  // Checks every index of the message against its table, then builds the tables.
  explicit BinExport2Index(const Message& be2);

  std::vector<uint64_t> insn_address_by_index;
  // (address, instruction index) by address, only when insn_address_by_index is not in
  // address order (exporters write it in order); of instructions at one address, the last.
  std::vector<std::pair<uint64_t, int>> insn_index_by_address;
  std::vector<std::vector<int>> callers_by_vertex_index;
  std::vector<std::vector<int>> callees_by_vertex_index;
  std::vector<uint64_t> flow_graph_address_by_index;
  // (flow graph index, basic block index) of every edge from a block to itself, sorted.
  std::vector<std::pair<int, int>> self_loops;
  std::unordered_map<uint64_t, int> vertex_index_by_address;
  // Instruction index -> data (string) reference indexes: the references of the
  // instructions that have some, sorted by instruction and kept in message order, with a
  // bit per instruction saying whether it has any (most have none).
  struct ReferenceTable {
    std::vector<uint64_t> has;
    std::vector<int> insns;  // instruction index of each reference below, ascending
    std::vector<int> refs;   // reference indexes
    std::span<const int> of(int insn) const;
  };
  ReferenceTable data_reference_index_by_source_instruction_index;
  ReferenceTable string_reference_index_by_source_instruction_index;

  // For each range in order: begin alone when end is absent, else begin .. end - 1.
  static std::vector<int> instruction_indices(const Message::BasicBlock& bb);
  uint64_t get_basic_block_address(int basic_block_index) const;
  uint64_t get_insn_address(int insn_index) const;
  const std::vector<int>& callers(int vertex) const;
  const std::vector<int>& callees(int vertex) const;
  std::span<const int> data_references(int insn) const;
  std::span<const int> string_references(int insn) const;
  // The instruction at an address, if one starts there.
  std::optional<int> insn_index_at(uint64_t address) const;
  // Whether a flow graph has an edge from the block to itself.
  bool has_self_loop(int flow_graph, int basic_block) const;

 private:
  const Message& be2_;
};

struct BinExport2Analysis {
  BinExport2Analysis(const Message& be2, const BinExport2Index& idx);
  uint64_t base_address = 0;
  // Thunk address → the address the chain finally leads to. A thunk without exactly one
  // callee, or whose last callee has no address, stays unresolved.
  std::unordered_map<uint64_t, uint64_t> thunks;
};

// A region of the sample as loaded: `size` bytes from `address` (relative to the address
// space's base), the first of them the file bytes `raw` (views of the sample's bytes, which
// outlive the address space), the rest zero.
struct MemoryRegion {
  uint64_t address = 0;
  uint64_t size = 0;
  std::span<const uint8_t> raw;
  uint64_t end() const { return address + size; }
  bool contains(uint64_t a) const { return address <= a && a - address < size; }
};

struct AddressSpace {
  uint64_t base_address = 0;
  std::vector<MemoryRegion> memory_regions;

  // Regions of a PE (one per section at its RVA, padded to its virtual size) or ELF (one per
  // program header at its virtual address, padded to its memory size) sample. The base is
  // the analysis's, except where the sample shows the export's lowest section is not where
  // the image starts: a PE whose image (ImageBase, SizeOfImage) holds that address reads at
  // ImageBase, an ELF whose loaded segments hold it reads absolute addresses (base 0).
  // NotImplementedError "file format address space" for anything else.
  static AddressSpace from_buf(std::span<const uint8_t> buf, uint64_t base_address);
  // Up to `length` bytes at the address (fewer at the end of its region);
  // AddressNotMappedError when no region holds it.
  std::vector<uint8_t> read_memory(uint64_t address, size_t length) const;
};

// Whether some section with a permission flag holds the address.
bool is_address_mapped(const Message& be2, uint64_t address);
bool is_vertex_type(const Message::CallGraph::Vertex& vertex, Message::CallGraph::Vertex::Type type);

}  // namespace velk::features::extractors::binexport2
