// BinExport2 reading, sample search, index, analysis and address space.
#include "velk/features/extractors/binexport2/binexport2.h"

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

#include "velk/features/extractors/base_extractor.h"
#include "velk/formats/elf.h"
#include "velk/formats/pe.h"
#include "velk/util/large_alloc.h"
#include "velk/log.h"
#include "velk/util/large_alloc.h"
#include "velk/util/mapped_file.h"

namespace velk::features::extractors::binexport2 {

namespace fs = std::filesystem;
using Vertex = Message::CallGraph::Vertex;

namespace {

// The logger is looked up once and kept as a function-local static reference.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.binexport2");
  return l;
}

// callers and callees return this empty vector for an out-of-range vertex, so they can always
// return a reference.
const std::vector<int> NO_INDEXES;

// Blocks of the arena a message is decoded into.
constexpr size_t ARENA_START_BLOCK = size_t{64} << 10;
// The arena's first block is 64 KiB, and later blocks grow up to 8 MiB each.
constexpr size_t ARENA_MAX_BLOCK = size_t{8} << 20;

// The message names the position, field, value and table size, for example "BinExport2 operand 3:
// expression_index 99 is out of range (50 expressions)".
[[noreturn]] void bad_index(std::string_view message, int position, std::string_view field, int64_t value,
                            size_t table_size, std::string_view table) {
  throw CorruptFile(fmt::format("BinExport2 {} {}: {} {} is out of range ({} {})", message, position, field, value,
                                table_size, table));
}

void check_index(std::string_view message, int position, std::string_view field, int64_t value, size_t table_size,
                 std::string_view table) {
  // The valid range is 0 to table_size - 1; a negative value is rejected before the unsigned cast,
  // so -1 cannot wrap to a huge index.
  if (value < 0 || static_cast<uint64_t>(value) >= table_size)
    bad_index(message, position, field, value, table_size, table);
}

void check_count(std::string_view table, size_t count) {
  // Each table is bounded by MAX_TABLE_ENTRIES before any per-entry check walks it.
  if (count > MAX_TABLE_ENTRIES)
    throw CorruptFile(fmt::format("BinExport2 has {} {}, more than {}", count, table, MAX_TABLE_ENTRIES));
}

// Every index of the message against its table, and the expression parent links to their ends.
void validate(const Message& be2) {
  check_count("expressions", be2.expression_size());
  check_count("operands", be2.operand_size());
  check_count("mnemonics", be2.mnemonic_size());
  check_count("instructions", be2.instruction_size());
  check_count("basic blocks", be2.basic_block_size());
  check_count("flow graphs", be2.flow_graph_size());
  check_count("call-graph vertices", be2.call_graph().vertex_size());
  check_count("call-graph edges", be2.call_graph().edge_size());
  check_count("strings", be2.string_table_size());
  check_count("string references", be2.string_reference_size());
  check_count("data references", be2.data_reference_size());
  check_count("sections", be2.section_size());

  const size_t n_expr = be2.expression_size();
  for (int i = 0; i < be2.expression_size(); ++i) {
    const auto& e = be2.expression(i);
    // Every parent index is range-checked first, so the cycle walk below only follows valid links.
    if (e.has_parent_index()) check_index("expression", i, "parent_index", e.parent_index(), n_expr, "expressions");
  }
  // Parent links must end: 0 unvisited, 1 on the current path, 2 known to end.
  std::vector<uint8_t> state(n_expr, 0);
  std::vector<int> path;
  for (int i = 0; i < static_cast<int>(n_expr); ++i) {
    path.clear();
    int at = i;
    // Each walk follows parents until it reaches a root or an entry already visited, marking the
    // path as 1.
    while (state[at] == 0) {
      state[at] = 1;
      path.push_back(at);
      const auto& e = be2.expression(at);
      if (!e.has_parent_index()) break;
      at = e.parent_index();
    }
    // A walk that stops on a state-1 entry which still has a parent has returned to its own path;
    // for links 0→1→0, the walk marks 0 and 1 and stops at 0, which has a parent, so this throws.
    // A root also stops at state 1, but it has no parent.
    if (state[at] == 1 && be2.expression(at).has_parent_index())
      throw CorruptFile(fmt::format("BinExport2 expression {}: its parent links form a cycle", at));
    // Marking the whole path as 2 means each later walk stops at it, so each expression is visited
    // on at most one walk.
    for (int p : path) state[p] = 2;
  }
  for (int i = 0; i < be2.operand_size(); ++i)
    for (int e : be2.operand(i).expression_index())
      check_index("operand", i, "expression_index", e, n_expr, "expressions");
  for (int i = 0; i < be2.instruction_size(); ++i) {
    const auto& insn = be2.instruction(i);
    check_index("instruction", i, "mnemonic_index", insn.mnemonic_index(), be2.mnemonic_size(), "mnemonics");
    for (int op : insn.operand_index())
      check_index("instruction", i, "operand_index", op, be2.operand_size(), "operands");
  }
  // refs is kept across all basic blocks, so the limit bounds the total that instruction_indices
  // can expand to over the whole message, checked after each block.
  uint64_t refs = 0;
  const size_t n_insn = be2.instruction_size();
  for (int i = 0; i < be2.basic_block_size(); ++i) {
    for (const auto& r : be2.basic_block(i).instruction_index()) {
      check_index("basic block", i, "begin_index", r.begin_index(), n_insn, "instructions");
      if (r.has_end_index()) {
        // end_index is exclusive, so it may equal the instruction count, and it must not be below
        // begin_index; an equal begin and end is an empty range.
        if (r.end_index() < r.begin_index() || static_cast<uint64_t>(r.end_index()) > n_insn)
          bad_index("basic block", i, "end_index", r.end_index(), n_insn, "instructions");
        refs += static_cast<uint64_t>(r.end_index() - r.begin_index());
      } else {
        refs += 1;
      }
    }
    if (refs > MAX_BLOCK_INSTRUCTION_REFS)
      throw CorruptFile(fmt::format("BinExport2 basic blocks expand to more than {} instructions",
                                    MAX_BLOCK_INSTRUCTION_REFS));
  }
  const size_t n_bb = be2.basic_block_size();
  for (int i = 0; i < be2.flow_graph_size(); ++i) {
    const auto& fg = be2.flow_graph(i);
    for (int bb : fg.basic_block_index()) check_index("flow graph", i, "basic_block_index", bb, n_bb, "basic blocks");
    check_index("flow graph", i, "entry_basic_block_index", fg.entry_basic_block_index(), n_bb, "basic blocks");
    // The index takes each flow graph's address from its entry block's first instruction, so an
    // empty entry block is rejected here.
    if (be2.basic_block(fg.entry_basic_block_index()).instruction_index_size() == 0)
      throw CorruptFile(fmt::format("BinExport2 flow graph {}: its entry basic block has no instructions", i));
    for (const auto& e : fg.edge()) {
      // Edge ends are optional and are checked only when present; the index skips edges that lack
      // either end.
      if (e.has_source_basic_block_index())
        check_index("flow graph", i, "edge source_basic_block_index", e.source_basic_block_index(), n_bb,
                    "basic blocks");
      if (e.has_target_basic_block_index())
        check_index("flow graph", i, "edge target_basic_block_index", e.target_basic_block_index(), n_bb,
                    "basic blocks");
    }
  }
  const size_t n_vertex = be2.call_graph().vertex_size();
  for (int i = 0; i < be2.call_graph().edge_size(); ++i) {
    const auto& e = be2.call_graph().edge(i);
    if (e.has_source_vertex_index())
      check_index("call-graph edge", i, "source_vertex_index", e.source_vertex_index(), n_vertex, "vertices");
    if (e.has_target_vertex_index())
      check_index("call-graph edge", i, "target_vertex_index", e.target_vertex_index(), n_vertex, "vertices");
  }
  for (int i = 0; i < be2.string_reference_size(); ++i) {
    const auto& r = be2.string_reference(i);
    // String and data references are checked because the index sets one bit per referenced
    // instruction index in a bitset sized by the instruction count.
    check_index("string reference", i, "instruction_index", r.instruction_index(), n_insn, "instructions");
    check_index("string reference", i, "string_table_index", r.string_table_index(), be2.string_table_size(),
                "strings");
  }
  for (int i = 0; i < be2.data_reference_size(); ++i)
    check_index("data reference", i, "instruction_index", be2.data_reference(i).instruction_index(), n_insn,
                "instructions");
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Regular files of a directory, most similarly named to `name` first, ties by reverse name.
std::vector<fs::path> candidates(const fs::path& dir, const std::string& name) {
  // Entries are (common prefix length, filename) pairs; sorting them descending puts the longest
  // prefix first and breaks ties by descending filename. An iteration error ends the listing
  // quietly, and an empty dir means the current directory.
  std::vector<std::pair<size_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // An entry whose status cannot be read is skipped instead of ending the listing.
    if (!it->is_regular_file(fec)) continue;
    const std::string file = it->path().filename().string();
    found.emplace_back(compute_common_prefix_length(file, name), file);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (const auto& [_, file] : found) out.push_back((dir.empty() ? fs::path(".") : dir) / file);
  return out;
}

}  // namespace

AddressNotMappedError::AddressNotMappedError(uint64_t a)
    : ReadMemoryError(fmt::format("address not mapped: 0x{:x}", a)), address(a) {}

namespace {
void* arena_block_alloc(size_t bytes) {
  // Blocks below util::LARGE_ALLOCATION come from operator new and larger ones from
  // util::large_allocate; arena_block_free must apply the same threshold to the same size to pick
  // the matching release.
  return bytes < util::LARGE_ALLOCATION ? ::operator new(bytes) : util::large_allocate(bytes);
}
void arena_block_free(void* p, size_t bytes) {
  if (bytes < util::LARGE_ALLOCATION) ::operator delete(p);
  else util::large_free(p, bytes);
}
}  // namespace

std::shared_ptr<Message> parse_binexport2(std::span<const uint8_t> data) {
  // The size is bounded before it is cast to the int that ParseFromArray takes.
  if (data.size() > MAX_BINEXPORT2_SIZE)
    throw CorruptFile(fmt::format("BinExport2 file of {} bytes, more than {}", data.size(), MAX_BINEXPORT2_SIZE));
  // The message and its hundreds of thousands of small parts live in an arena: allocated in
  // large blocks, freed at once.
  struct Arena {
    explicit Arena(const google::protobuf::ArenaOptions& options) : arena(options) {}
    google::protobuf::Arena arena;
  };
  // Its large blocks are mapped for huge pages: filling them is most of a parse's page faults.
  google::protobuf::ArenaOptions options;
  options.start_block_size = ARENA_START_BLOCK;
  options.max_block_size = ARENA_MAX_BLOCK;
  options.block_alloc = &arena_block_alloc;
  options.block_dealloc = &arena_block_free;
  // The holder owns the arena; the aliasing shared_ptr points at the arena-created message but
  // shares the holder's ownership, so the arena, and with it the message, lives until the last
  // copy of be2 is gone.
  auto holder = std::make_shared<Arena>(options);
  std::shared_ptr<Message> be2(holder, google::protobuf::Arena::CreateMessage<Message>(&holder->arena));
  if (!be2->ParseFromArray(data.data(), static_cast<int>(data.size())))
    throw CorruptFile("not a BinExport2 message: the protobuf data does not decode");
  // Any protobuf message decodes (unknown fields are kept aside): a BinExport2 file names
  // the program it was exported from.
  if (!be2->meta_information().has_executable_id())
    throw CorruptFile("not a BinExport2 message: it has no meta_information.executable_id");
  return be2;
}

std::shared_ptr<Message> get_binexport2(const fs::path& path) {
  const util::MappedFile file(path);
  // Parses the bytes of the file at path as mapped by util::MappedFile.
  return parse_binexport2(file.bytes());
}

size_t compute_common_prefix_length(std::string_view a, std::string_view b) {
  // Counts the matching leading bytes, for example 2 for "abc" and "abd".
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

fs::path get_sample_from_binexport2(const fs::path& input_file, const Message& be2,
                                    const std::vector<fs::path>& search_dirs) {
  // The executable_id is lower-cased before it is compared with the digest computed for each
  // candidate; an empty id searches nothing, so the ValueError below is thrown.
  const std::string wanted = lower(be2.meta_information().executable_id());
  const std::string name = input_file.filename().string();
  auto search = [&](const fs::path& dir) -> std::optional<fs::path> {
    // The input file's own directory is searched first, then each of search_dirs in order, and the
    // first candidate whose digest matches is returned.
    if (wanted.empty()) return std::nullopt;
    for (const fs::path& candidate : candidates(dir, name)) {
      // The BinExport2 file itself, most similarly named, is never its own sample.
      std::error_code ec;
      if (fs::equivalent(candidate, input_file, ec)) continue;
      try {
        const util::MappedFile file(candidate);
        // An executable_id is a SHA-256, or an MD5 from some exporters.
        const std::string digest =
            wanted.size() == 32 ? SampleHashes::md5_of(file.bytes()) : SampleHashes::sha256_of(file.bytes());
        if (digest == wanted) return candidate;
      } catch (const std::exception& e) {
        // A candidate that cannot be mapped or hashed is logged at debug level and skipped.
        VELK_DEBUG(logger(), "skipping {}: {}", log::escape_markup(candidate.string()), log::escape_markup(e.what()));
      }
    }
    return std::nullopt;
  };
  if (auto found = search(input_file.parent_path())) return *found;
  for (const fs::path& dir : search_dirs)
    if (auto found = search(dir)) return *found;
  throw ValueError("cannot find sample, you may specify the path using the VELK_SAMPLES_DIR environment variable");
}

// ---------------------------------------------------------------------------------------
// Index

BinExport2Index::BinExport2Index(const Message& be2) : be2_(be2) {
  // Validation runs first, so every index used below is already known to be in range.
  validate(be2);

  // Instruction addresses: explicit, or following the previous instruction's bytes.
  if (be2.instruction_size() > 0) {
    // Later instructions without an address follow the bytes of the one before, so the first must
    // have an address.
    if (!be2.instruction(0).has_address()) throw CorruptFile("first insn must have explicit address");
    insn_address_by_index.reserve(be2.instruction_size());
    uint64_t next = 0;
    bool sorted = true;
    for (int i = 0; i < be2.instruction_size(); ++i) {
      const auto& insn = be2.instruction(i);
      // For example, instruction 0 at 0x1000 with 3 raw bytes and instruction 1 without an address
      // puts instruction 1 at 0x1003.
      const uint64_t address = insn.has_address() ? insn.address() : next;
      next = address + insn.raw_bytes().size();
      // sorted stays true only while addresses never decrease.
      sorted = sorted && (insn_address_by_index.empty() || insn_address_by_index.back() <= address);
      insn_address_by_index.push_back(address);
    }
    // Exporters write instructions in address order, and the addresses are searched where
    // they are; any other order is sorted apart.
    if (!sorted) {
      // insn_index_by_address is filled only when the addresses are out of order, and
      // insn_index_at searches it only when it is not empty; the stable sort keeps equal addresses
      // in instruction order.
      insn_index_by_address.reserve(insn_address_by_index.size());
      for (size_t i = 0; i < insn_address_by_index.size(); ++i)
        insn_index_by_address.emplace_back(insn_address_by_index[i], static_cast<int>(i));
      std::stable_sort(insn_index_by_address.begin(), insn_index_by_address.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }

  const auto& cg = be2.call_graph();
  callers_by_vertex_index.resize(cg.vertex_size());
  callees_by_vertex_index.resize(cg.vertex_size());
  for (const auto& e : cg.edge()) {
    // Vertex 0 is the lowest function, and exporters write the edges of its calls; only an
    // edge without one of its ends is left out.
    if (!e.has_source_vertex_index() || !e.has_target_vertex_index()) continue;
    // Duplicate edges are kept, so a caller can appear more than once in a list.
    callers_by_vertex_index[e.target_vertex_index()].push_back(e.source_vertex_index());
    callees_by_vertex_index[e.source_vertex_index()].push_back(e.target_vertex_index());
  }

  flow_graph_address_by_index.reserve(be2.flow_graph_size());
  for (const auto& fg : be2.flow_graph())
    flow_graph_address_by_index.push_back(get_basic_block_address(fg.entry_basic_block_index()));

  for (int i = 0; i < be2.flow_graph_size(); ++i) {
    for (const auto& e : be2.flow_graph(i).edge()) {
      if (!e.has_source_basic_block_index() || !e.has_target_basic_block_index()) continue;
      if (e.source_basic_block_index() == e.target_basic_block_index())
        self_loops.emplace_back(i, e.target_basic_block_index());
    }
  }
  std::sort(self_loops.begin(), self_loops.end());

  for (int i = 0; i < cg.vertex_size(); ++i)
    if (cg.vertex(i).has_address()) vertex_index_by_address[cg.vertex(i).address()] = i;

  // The bitset has one bit per instruction, marking those with at least one reference; the stable
  // sort groups references by instruction, and insns and refs are parallel arrays holding the
  // sorted pairs.
  auto build = [n = be2.instruction_size()](ReferenceTable& table, int count, auto source_of) {
    table.has.assign((static_cast<size_t>(n) + 63) / 64, 0);
    std::vector<std::pair<int, int>> items;  // (instruction index, reference index)
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
      const int insn = source_of(i);
      items.emplace_back(insn, i);
      // Instruction indexes were validated against the instruction count, so the bit index always
      // fits the bitset.
      table.has[static_cast<size_t>(insn) / 64] |= uint64_t{1} << (insn % 64);
    }
    std::stable_sort(items.begin(), items.end(),  // message order within an instruction
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    table.insns.reserve(items.size());
    table.refs.reserve(items.size());
    for (const auto& [insn, ref] : items) {
      table.insns.push_back(insn);
      table.refs.push_back(ref);
    }
  };
  build(data_reference_index_by_source_instruction_index, be2.data_reference_size(),
        [&](int i) { return be2.data_reference(i).instruction_index(); });
  build(string_reference_index_by_source_instruction_index, be2.string_reference_size(),
        [&](int i) { return be2.string_reference(i).instruction_index(); });
}

std::span<const int> BinExport2Index::ReferenceTable::of(int insn) const {
  // The bitset check quickly rejects an instruction with no references; otherwise equal_range over
  // the sorted insns finds the matching slice of refs. An index out of range gives an empty span.
  if (insn < 0 || static_cast<size_t>(insn) / 64 >= has.size()) return {};
  if (!(has[static_cast<size_t>(insn) / 64] >> (insn % 64) & 1)) return {};
  const auto [lo, hi] = std::equal_range(insns.begin(), insns.end(), insn);
  return std::span<const int>(refs).subspan(static_cast<size_t>(lo - insns.begin()), static_cast<size_t>(hi - lo));
}

// Ranges are expanded in order with end_index exclusive, so {begin 4, end 7} and {begin 9} give 4,
// 5, 6, 9.
std::vector<int> BinExport2Index::instruction_indices(const Message::BasicBlock& bb) {
  std::vector<int> out;
  for (const auto& r : bb.instruction_index()) {
    if (!r.has_end_index()) {
      out.push_back(r.begin_index());
    } else {
      for (int i = r.begin_index(); i < r.end_index(); ++i) out.push_back(i);
    }
  }
  return out;
}

uint64_t BinExport2Index::get_basic_block_address(int basic_block_index) const {
  const auto& bb = be2_.basic_block(basic_block_index);
  if (bb.instruction_index_size() == 0)
    throw CorruptFile(fmt::format("BinExport2 basic block {} has no instructions", basic_block_index));
  // The block's address is the begin instruction of its first range, which is not necessarily its
  // lowest instruction address.
  return get_insn_address(bb.instruction_index(0).begin_index());
}

uint64_t BinExport2Index::get_insn_address(int insn_index) const {
  // An index outside the address table throws CorruptFile instead of reading out of range.
  if (insn_index < 0 || static_cast<size_t>(insn_index) >= insn_address_by_index.size())
    throw CorruptFile(fmt::format("insn must be indexed, missing {}", insn_index));
  return insn_address_by_index[insn_index];
}

const std::vector<int>& BinExport2Index::callers(int vertex) const {
  return vertex >= 0 && static_cast<size_t>(vertex) < callers_by_vertex_index.size() ? callers_by_vertex_index[vertex]
                                                                                     : NO_INDEXES;
}
const std::vector<int>& BinExport2Index::callees(int vertex) const {
  return vertex >= 0 && static_cast<size_t>(vertex) < callees_by_vertex_index.size() ? callees_by_vertex_index[vertex]
                                                                                     : NO_INDEXES;
}
std::span<const int> BinExport2Index::data_references(int insn) const {
  return data_reference_index_by_source_instruction_index.of(insn);
}
std::span<const int> BinExport2Index::string_references(int insn) const {
  return string_reference_index_by_source_instruction_index.of(insn);
}
std::optional<int> BinExport2Index::insn_index_at(uint64_t address) const {
  // The last of equal addresses, as a later instruction replaces an earlier one there.
  if (insn_index_by_address.empty()) {
    // upper_bound followed by prev finds the last of equal addresses; for addresses [0x10, 0x10,
    // 0x14], a query for 0x10 lands on position 2, and prev gives index 1.
    auto it = std::upper_bound(insn_address_by_index.begin(), insn_address_by_index.end(), address);
    if (it == insn_address_by_index.begin() || *std::prev(it) != address) return std::nullopt;
    return static_cast<int>(std::prev(it) - insn_address_by_index.begin());
  }
  auto it = std::upper_bound(insn_index_by_address.begin(), insn_index_by_address.end(), address,
                             [](uint64_t a, const auto& entry) { return a < entry.first; });
  if (it == insn_index_by_address.begin() || std::prev(it)->first != address) return std::nullopt;
  return std::prev(it)->second;
}

bool BinExport2Index::has_self_loop(int flow_graph, int basic_block) const {
  // Relies on self_loops having been sorted in the constructor.
  return std::binary_search(self_loops.begin(), self_loops.end(), std::pair<int, int>(flow_graph, basic_block));
}

// A vertex with no type set never matches, even when the enum's default value equals type.
bool is_vertex_type(const Vertex& vertex, Vertex::Type type) { return vertex.has_type() && vertex.type() == type; }

bool is_address_mapped(const Message& be2, uint64_t address) {
  for (const auto& s : be2.section())
    if ((s.flag_r() || s.flag_w() || s.flag_x()) && s.address() <= address && address - s.address() < s.size())
      return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Analysis

BinExport2Analysis::BinExport2Analysis(const Message& be2, const BinExport2Index& idx) {
  // The base address is the lowest address of any section with a permission flag, or else the
  // lowest function address; with neither, base_address keeps its initial value.
  bool found = false;
  for (const auto& s : be2.section()) {
    if (!(s.flag_r() || s.flag_w() || s.flag_x())) continue;
    if (!found || s.address() < base_address) base_address = s.address();
    found = true;
  }
  // A message without sections (some exporters write none): the lowest function address.
  if (!found)
    for (uint64_t a : idx.flow_graph_address_by_index)
      if (!found || a < base_address) base_address = a, found = true;

  const auto& cg = be2.call_graph();
  // A thunk is followed through single-callee THUNK vertices for at most THUNK_CHAIN_DEPTH_DELTA +
  // 1 steps; for thunk A → thunk B → function F at 0x5000, thunks[A] becomes 0x5000. A vertex
  // without exactly one callee, a target without an address, or a chain longer than that limit
  // leaves the thunk unresolved.
  for (const auto& [address, vertex] : idx.vertex_index_by_address) {
    if (!is_vertex_type(cg.vertex(vertex), Vertex::THUNK)) continue;
    int current = vertex;
    for (int depth = 0; depth <= THUNK_CHAIN_DEPTH_DELTA; ++depth) {
      const auto& callees = idx.callees(current);
      if (callees.size() != 1) {
        VELK_DEBUG(logger(), "thunk 0x{:x} is not resolved: vertex {} has {} callees", address, current,
                   callees.size());
        break;
      }
      const int target = callees[0];
      const auto& tv = cg.vertex(target);
      if (!is_vertex_type(tv, Vertex::THUNK)) {
        if (tv.has_address())
          thunks[address] = tv.address();
        else
          VELK_DEBUG(logger(), "thunk 0x{:x} is not resolved: vertex {} has no address", address, target);
        break;
      }
      current = target;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Address space

AddressSpace AddressSpace::from_buf(std::span<const uint8_t> buf, uint64_t base_address) {
  // The buffer's first bytes pick PE or ELF parsing, and any other format throws
  // NotImplementedError.
  AddressSpace space;
  space.base_address = base_address;
  const auto starts = [&](std::string_view magic) {
    return buf.size() >= magic.size() && std::equal(magic.begin(), magic.end(), buf.begin());
  };
  if (starts("MZ")) {
    const formats::PE pe(buf);
    const uint64_t image_base = pe.image_base();
    // For example, with image_base 0x400000 and size_of_image 0x10000, a given base of 0x401000
    // lies inside the image and is replaced by 0x400000.
    if (base_address != image_base && base_address > image_base &&
        base_address - image_base < pe.optional_header().size_of_image)
      space.base_address = image_base;
    for (const auto& s : pe.sections()) {
      MemoryRegion r;
      r.address = s.virtual_address;
      const uint64_t off = s.pointer_to_raw_data;
      // Raw data is clipped to the end of the buffer; a section whose file offset is past the end
      // gets no raw bytes.
      const uint64_t n = std::min<uint64_t>(s.size_of_raw_data, off < buf.size() ? buf.size() - off : 0);
      r.raw = n ? buf.subspan(off, n) : std::span<const uint8_t>{};
      // A region's size is the larger of its virtual size and its raw bytes, and read_memory
      // zero-fills the part beyond the raw bytes.
      r.size = std::max<uint64_t>(s.virtual_size, n);
      space.memory_regions.push_back(r);
    }
    return space;
  }
  if (starts("\x7f" "ELF")) {
    const formats::ElfFile elf(buf);
    uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
    for (const auto& seg : elf.segments()) {
      // Only PT_LOAD segments set the extent used to test the base address; every segment,
      // loadable or not, still becomes a region below.
      if (seg.type != 1 /* PT_LOAD */) continue;
      low = std::min(low, seg.vaddr);
      // The end is saturated at UINT64_MAX instead of wrapping.
      high = std::max(high, seg.memsz > UINT64_MAX - seg.vaddr ? UINT64_MAX : seg.vaddr + seg.memsz);
    }
    // A base address inside the loaded extent becomes 0, because segment addresses are already
    // absolute.
    if (low <= base_address && base_address < high) space.base_address = 0;
    for (const auto& seg : elf.segments()) {
      MemoryRegion r;
      r.address = seg.vaddr;
      r.raw = seg.content;
      r.size = std::max<uint64_t>(seg.memsz, seg.content.size());
      space.memory_regions.push_back(r);
    }
    return space;
  }
  throw NotImplementedError("file format address space");
}

std::vector<uint8_t> AddressSpace::read_memory(uint64_t address, size_t length) const {
  // The address is made relative to base_address, and the first region whose contains accepts it
  // serves the whole read.
  const uint64_t rva = address - base_address;
  for (const auto& r : memory_regions) {
    if (!r.contains(rva)) continue;
    const uint64_t at = rva - r.address;
    // The read is clipped to the region's end; for a region at 0x1000 of size 0x2000 with 0x800
    // raw bytes, reading 0x10 bytes at offset 0x17f8 gives 8 file bytes followed by 8 zeros.
    const uint64_t n = std::min<uint64_t>(length, r.size - at);
    std::vector<uint8_t> out(n, 0);
    if (at < r.raw.size()) {
      const uint64_t from_file = std::min<uint64_t>(n, r.raw.size() - at);
      std::copy_n(r.raw.begin() + at, from_file, out.begin());
    }
    return out;
  }
  // The error reports the address as given, before base_address is subtracted.
  throw AddressNotMappedError(address);
}

}  // namespace velk::features::extractors::binexport2
