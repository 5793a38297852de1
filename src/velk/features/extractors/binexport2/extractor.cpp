// BinExport2FeatureExtractor: enumeration, and the handlers of the file, function, basic-block
// scopes and the instruction handlers every architecture shares.
#include "velk/features/extractors/binexport2/extractor.h"

#include <fmt/format.h>

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/elffile.h"
#include "velk/features/extractors/helpers.h"
#include "velk/features/extractors/loops.h"
#include "velk/features/extractors/pefile.h"
#include "velk/features/extractors/stop_tracker.h"
#include "velk/features/extractors/strings.h"
#include "velk/log.h"

namespace velk::features::extractors::binexport2 {

using Vertex = Message::CallGraph::Vertex;

namespace {

// The logger is looked up once, on the first call, and the same reference is returned on every
// later call.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.binexport2");
  return l;
}

constexpr std::string_view IMPORT_SLOT_PREFIX = "__imp_";

// Bytes read at a data reference.
constexpr size_t DATA_REFERENCE_BYTES = 256;

// Returns false when the buffer is shorter than the magic, so std::equal never reads past the
// buffer's end.
bool starts_with(std::span<const uint8_t> buf, std::string_view magic) {
  return buf.size() >= magic.size() && std::equal(magic.begin(), magic.end(), buf.begin());
}

// ---------------------------------------------------------------------------------------
// Common instruction handlers

void extract_insn_api_features(const InsnContext& c, FeatureSink out) {
  const auto& cg = c.be2().call_graph();
  const Address at = AbsoluteVirtualAddress(c.address);
  // Each call target first goes through the thunk table, so a call to a thunk is reported as the
  // function its chain ends at; a target without a thunk entry is looked up unchanged.
  for (uint64_t target : c.insn().call_target()) {
    if (auto t = c.fh->ctx->analysis->thunks.find(target); t != c.fh->ctx->analysis->thunks.end()) target = t->second;
    auto v = c.idx().vertex_index_by_address.find(target);
    if (v == c.idx().vertex_index_by_address.end()) {
      VELK_DEBUG(logger(), "0x{:x} is not a vertex", target);
      continue;
    }
    const Vertex& vertex = cg.vertex(v->second);
    // Only IMPORTED vertices name an API; calls to local functions, thunks and any other vertex
    // type are skipped here.
    if (!is_vertex_type(vertex, Vertex::IMPORTED)) continue;
    if (!vertex.has_mangled_name()) {
      VELK_DEBUG(logger(), "vertex {} does not have mangled_name", v->second);
      continue;
    }
    // IDA names an import by its slot ("__imp_CreateFileA"); the API is the symbol.
    std::string_view symbol = vertex.mangled_name();
    // The slot prefix is removed only when something follows it, so a name that is exactly
    // "__imp_" stays whole.
    if (symbol.starts_with(IMPORT_SLOT_PREFIX) && symbol.size() > IMPORT_SLOT_PREFIX.size())
      symbol.remove_prefix(IMPORT_SLOT_PREFIX.size());
    // Each name that generate_symbols yields for the symbol, with an empty library, is emitted; a
    // false return from the sink ends the whole handler and skips the remaining names and call
    // targets.
    for (std::string_view name : generate_symbols("", symbol, false))
      if (!out(API(name), at)) return;
  }
}

void extract_insn_bytes_features(const InsnContext& c, FeatureSink out) {
  // An instruction that has string references gets no features from its data references here;
  // extract_insn_string_features reports those strings instead.
  if (!c.idx().string_references(c.instruction_index).empty()) return;
  const Address at = AbsoluteVirtualAddress(c.address);
  for (int ref : c.idx().data_references(c.instruction_index)) {
    const uint64_t address = c.be2().data_reference(ref).address();
    // A data reference that points at the start of a disassembled instruction is code, not data,
    // and is skipped.
    if (c.idx().insn_index_at(address)) continue;
    std::vector<uint8_t> buf;
    try {
      // Reads up to 256 bytes, or fewer at the end of a region; when no region holds the address,
      // which is always so for a sample that was neither PE nor ELF, the ReadMemoryError is caught
      // and the reference is skipped.
      buf = c.fh->ctx->address_space->read_memory(address, DATA_REFERENCE_BYTES);
    } catch (const ReadMemoryError&) {
      VELK_DEBUG(logger(), "failed to read memory: 0x{:x}", address);
      continue;
    }
    if (all_zeros(buf)) continue;
    bool is_string = false;
    // Runs one string extractor over the buffer and keeps a string only when it starts at offset
    // 0, the referenced address itself; the callback returns false after the first string it is
    // given.
    auto first_string = [&](auto extract) {
      std::optional<std::string> found;
      extract(std::span<const uint8_t>(buf), strings::DEFAULT_MIN_LENGTH,
              strings::StringSink([&](std::string_view s, uint64_t offset) {
                if (offset == 0) found = std::string(s);
                return false;
              }));
      return found;
    };
    // ASCII and unicode extraction are both tried, so one reference can give two String features.
    if (auto s = first_string([](auto... a) { return strings::extract_ascii_strings(a...); })) {
      is_string = true;
      if (!out(String(*s), at)) return;
    }
    if (auto s = first_string([](auto... a) { return strings::extract_unicode_strings(a...); })) {
      is_string = true;
      if (!out(String(*s), at)) return;
    }
    // Bytes is emitted only when neither extractor found a string at offset 0, and its value is
    // the whole buffer that was read, up to 256 bytes.
    if (!is_string && !out(Bytes(std::span<const uint8_t>(buf)), at)) return;
  }
}

void extract_insn_string_features(const InsnContext& c, FeatureSink out) {
  const Address at = AbsoluteVirtualAddress(c.address);
  // Each string reference resolves through string_reference to its string_table entry; these
  // indexes were checked against their tables when the index was built.
  for (int ref : c.idx().string_references(c.instruction_index))
    if (!out(String(c.be2().string_table(c.be2().string_reference(ref).string_table_index())), at)) return;
}

void extract_insn_mnemonic_features(const InsnContext& c, FeatureSink out) {
  // The Mnemonic feature comes lower-cased from the OperandCache, which caches it per mnemonic
  // index; the sink's answer is not checked because nothing follows it in this handler.
  out(c.operands().mnemonic_feature(c.insn().mnemonic_index()), AbsoluteVirtualAddress(c.address));
}

void extract_function_calls_from(const InsnContext& c, FeatureSink out) {
  static const Feature CALLS_FROM = Characteristic("calls from");
  static const Feature RECURSIVE = Characteristic("recursive call");
  // Targets are used as written, not mapped through the thunk table as API features are; a target
  // equal to the function's start address also gives "recursive call", and both features are
  // placed at the target's address.
  for (uint64_t target : c.insn().call_target()) {
    const Address at = AbsoluteVirtualAddress(target);
    if (!out(CALLS_FROM, at)) return;
    if (target == c.function_address && !out(RECURSIVE, at)) return;
  }
}

using InsnHandler = void (*)(const InsnContext&, FeatureSink);

struct ArchHandlers {
  InsnHandler number, offset, nzxor, indirect_call;
};
constexpr ArchHandlers INTEL = {intel::extract_insn_number_features, intel::extract_insn_offset_features,
                                intel::extract_insn_nzxor_characteristic_features,
                                intel::extract_function_indirect_call_characteristic_features};
constexpr ArchHandlers ARM = {arm::extract_insn_number_features, arm::extract_insn_offset_features,
                              arm::extract_insn_nzxor_characteristic_features,
                              arm::extract_function_indirect_call_characteristic_features};

const ArchHandlers* arch_handlers(const ArchSet& arch) {
  // Intel is checked first, so a set naming both families gets the Intel handlers; with neither,
  // the result is nullptr and extract_insn_features skips those four slots.
  if (intersects(arch, HAS_ARCH_INTEL)) return &INTEL;
  if (intersects(arch, HAS_ARCH_ARM)) return &ARM;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The extractor

BinExport2FeatureExtractor::BinExport2FeatureExtractor(std::shared_ptr<const Message> be2,
                                                       std::shared_ptr<const Sample> sample)
    : StaticFeatureExtractor(sample->hashes()), be2_(std::move(be2)), sample_(std::move(sample)) {
  // The order matters: the analysis reads the index, and the address space is built at the
  // analysis's base address.
  idx_ = std::make_shared<const BinExport2Index>(*be2_);
  analysis_ = std::make_shared<const BinExport2Analysis>(*be2_, *idx_);
  const std::span<const uint8_t> buf = sample_->bytes();
  auto space = std::make_shared<AddressSpace>();
  try {
    *space = AddressSpace::from_buf(buf, analysis_->base_address);
  } catch (const NotImplementedError& e) {
    // Not PE or ELF: no memory to read, every data reference is unmapped.
    VELK_WARNING(logger(), "{}: not implemented for this sample", e.what());
    // The address space keeps no memory regions, so every later read_memory raises
    // AddressNotMappedError.
    space->base_address = analysis_->base_address;
  }
  address_space_ = std::move(space);
  operands_ = std::make_unique<OperandCache>(*be2_);
  // ctx_ holds raw pointers into the members above and stays valid only as long as this extractor
  // holds them.
  ctx_ = AnalysisContext{buf, be2_.get(), idx_.get(), analysis_.get(), address_space_.get(), operands_.get()};

  std::vector<FeaturePair> globals = extract_format(buf);
  for (auto& p : extract_os(buf, OS_AUTO)) globals.push_back(std::move(p));
  for (auto& p : extract_arch(buf)) globals.push_back(std::move(p));
  // The text of each global feature is also kept in a set of its kind, which every FunctionContext
  // points at; if extract_format, extract_os or extract_arch yields any other kind, the
  // constructor throws RuntimeError.
  for (const auto& p : globals) {
    switch (p.feature.kind()) {
      case FeatureKind::Format: format_.emplace(p.feature.text()); break;
      case FeatureKind::OS: os_.emplace(p.feature.text()); break;
      case FeatureKind::Arch: arch_.emplace(p.feature.text()); break;
      default: throw RuntimeError(fmt::format("unexpected global feature: {}", p.feature.str()));
    }
  }
  set_global_features(std::move(globals));
  // Without a sample that names it (or without a sample at all), the exporter's
  // architecture chooses the instruction handlers; no Arch feature is made of it.
  handler_arch_ = arch_;
  // Exporter names other than those listed leave handler_arch_ empty, and then only the
  // architecture-independent instruction handlers run.
  if (handler_arch_.empty()) {
    const std::string& name = be2_->meta_information().architecture_name();
    if (name == "x86-32" || name == "x86") handler_arch_.emplace("i386");
    else if (name == "x86-64") handler_arch_.emplace("amd64");
    else if (name == "arm-64" || name == "aarch64" || name == "ARM-64" || name == "AARCH64") handler_arch_.emplace("aarch64");
  }
}

// Shares the message, sample, index, analysis and address space through shared_ptr but builds its
// own OperandCache, whose pools grow inside const calls; ctx_ is rebuilt to point at this object's
// members.
BinExport2FeatureExtractor::BinExport2FeatureExtractor(Forked, const BinExport2FeatureExtractor& from)
    : StaticFeatureExtractor(from.get_sample_hashes()),
      be2_(from.be2_),
      sample_(from.sample_),
      idx_(from.idx_),
      analysis_(from.analysis_),
      address_space_(from.address_space_),
      operands_(std::make_unique<OperandCache>(*be2_)),
      ctx_{from.ctx_.sample_bytes, be2_.get(), idx_.get(), analysis_.get(), address_space_.get(), operands_.get()},
      format_(from.format_),
      os_(from.os_),
      arch_(from.arch_),
      handler_arch_(from.handler_arch_) {
  // The global features are collected again from the source; the const_cast is needed because
  // `from` is a const reference and extract_global_features is called on it as non-const.
  set_global_features(collect_features([&](auto sink) {
    const_cast<BinExport2FeatureExtractor&>(from).extract_global_features(sink);
  }));
}

std::unique_ptr<StaticFeatureExtractor> BinExport2FeatureExtractor::fork() {
  return std::unique_ptr<StaticFeatureExtractor>(new BinExport2FeatureExtractor(Forked{}, *this));
}

Address BinExport2FeatureExtractor::get_base_address() { return AbsoluteVirtualAddress(analysis_->base_address); }

void BinExport2FeatureExtractor::extract_file_features(FeatureSink out) {
  StopTracker sink{out};
  const std::span<const uint8_t> buf = sample_->bytes();
  // The format is chosen from the leading magic bytes; a buffer matching neither gets a warning
  // from each per_format call and no export, import or section names, but it still gets its
  // strings and format features.
  const bool pe = starts_with(buf, MATCH_PE), elf = starts_with(buf, MATCH_ELF);
  std::optional<formats::PE> pe_file;
  std::optional<formats::ElfFile> elf_file;
  if (pe) pe_file.emplace(buf);
  if (elf) elf_file.emplace(buf);
  auto per_format = [&](auto pe_handler, auto elf_handler) {
    // PE is tried before ELF; a false return from the handler means the sink has stopped, and
    // extract_file_features then ends.
    if (pe_file) return pe_handler(*pe_file, FeatureSink(sink));
    if (elf_file) return elf_handler(*elf_file, FeatureSink(sink));
    VELK_WARNING(logger(), "unsupported format");
    return true;
  };
  if (!per_format(pefile::extract_file_export_names, elffile::extract_file_export_names)) return;
  if (!per_format(pefile::extract_file_import_names, elffile::extract_file_import_names)) return;
  if (!extract_file_strings(buf, FeatureSink(sink))) return;
  if (!per_format(pefile::extract_file_section_names, elffile::extract_file_section_names)) return;
  for (const auto& p : extract_format(buf))
    if (!sink(p.feature, p.address)) return;
}

int BinExport2FeatureExtractor::vertex_of(uint64_t address) const {
  auto it = idx_->vertex_index_by_address.find(address);
  return it == idx_->vertex_index_by_address.end() ? -1 : it->second;
}

std::vector<FunctionHandle> BinExport2FeatureExtractor::get_functions() {
  std::vector<FunctionHandle> out;
  out.reserve(be2_->flow_graph_size());
  // Functions are the flow graphs in message order, and each handle carries its flow graph's index
  // as the value; a flow graph whose address is a THUNK vertex is skipped, while one without a
  // vertex is kept.
  for (int i = 0; i < be2_->flow_graph_size(); ++i) {
    const uint64_t address = idx_->flow_graph_address_by_index[i];
    const int vertex = vertex_of(address);
    if (vertex >= 0 && is_vertex_type(be2_->call_graph().vertex(vertex), Vertex::THUNK)) continue;
    out.push_back(FunctionHandle{AbsoluteVirtualAddress(address),
                                 BackendData::pointer(&be2_->flow_graph(i), static_cast<uint64_t>(i)), nullptr});
  }
  return out;
}

FunctionContext BinExport2FeatureExtractor::function_context(const FunctionHandle& f) const {
  // Only a handle whose inner data is a FlowGraph is accepted; the flow graph index is then read
  // from the handle's value.
  if (!f.inner.get<Message::FlowGraph>())
    throw InvalidArgument(fmt::format("not a function handle of this extractor: {}", f.address.str()));
  return FunctionContext{&ctx_, static_cast<int>(f.inner.value()), &format_, &os_, &handler_arch_};
}

void BinExport2FeatureExtractor::extract_function_features(const FunctionHandle& f, FeatureSink out) {
  static const Feature CALLS_TO = Characteristic("calls to");
  const FunctionContext c = function_context(f);
  const uint64_t address = f.address.value();
  const int vertex = vertex_of(address);
  const auto& cg = be2_->call_graph();
  // Each caller vertex that has an address gives one "calls to" at that caller's address; callers
  // without an address are skipped.
  if (vertex >= 0)
    for (int caller : idx_->callers(vertex))
      if (cg.vertex(caller).has_address() && !out(CALLS_TO, AbsoluteVirtualAddress(cg.vertex(caller).address())))
        return;
  // The flow graph's edges, as (source, target) block indexes, go to has_loop; a graph with no
  // edges is never searched.
  std::vector<Edge> edges;
  for (const auto& e : be2_->flow_graph(c.flow_graph_index).edge())
    edges.emplace_back(static_cast<uint64_t>(e.source_basic_block_index()),
                       static_cast<uint64_t>(e.target_basic_block_index()));
  if (!edges.empty() && has_loop(edges) && !out(Characteristic("loop"), AbsoluteVirtualAddress(address))) return;
  // A function without a call-graph vertex, or whose vertex has no mangled name, gets no
  // FunctionName.
  if (vertex >= 0 && cg.vertex(vertex).has_mangled_name())
    out(FunctionName(cg.vertex(vertex).mangled_name()), AbsoluteVirtualAddress(address));
}

std::vector<BBHandle> BinExport2FeatureExtractor::get_basic_blocks(const FunctionHandle& f) {
  const FunctionContext c = function_context(f);
  std::vector<BBHandle> out;
  const auto& fg = be2_->flow_graph(c.flow_graph_index);
  out.reserve(fg.basic_block_index_size());
  // Blocks follow the flow graph's listed order, and each handle carries the block's index as its
  // value.
  for (int b : fg.basic_block_index()) {
    if (be2_->basic_block(b).instruction_index_size() == 0) continue;  // no address, nothing to search
    out.push_back(BBHandle{AbsoluteVirtualAddress(idx_->get_basic_block_address(b)),
                           BackendData::pointer(&be2_->basic_block(b), static_cast<uint64_t>(b))});
  }
  return out;
}

void BinExport2FeatureExtractor::extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb,
                                                              FeatureSink out) {
  const FunctionContext c = function_context(f);
  const int b = static_cast<int>(bb.inner.value());
  // The tight loop comes from the index's sorted self-loop table for this flow graph and block;
  // BasicBlock is emitted for every block unless the sink stopped first.
  if (idx_->has_self_loop(c.flow_graph_index, b) && !out(Characteristic("tight loop"), bb.address)) return;
  out(BasicBlock(), bb.address);
}

std::vector<InsnHandle> BinExport2FeatureExtractor::get_instructions(const FunctionHandle&, const BBHandle& bb) {
  const auto* block = bb.inner.get<Message::BasicBlock>();
  if (!block) throw InvalidArgument(fmt::format("not a basic-block handle of this extractor: {}", bb.address.str()));
  std::vector<InsnHandle> out;
  // Instructions are expanded from the block's ranges, so one instruction can appear under more
  // than one block when blocks share instructions.
  for (int i : BinExport2Index::instruction_indices(*block))
    out.push_back(InsnHandle{AbsoluteVirtualAddress(idx_->insn_address_by_index[i]),
                             BackendData::pointer(&be2_->instruction(i), static_cast<uint64_t>(i))});
  return out;
}

void BinExport2FeatureExtractor::extract_insn_features(const FunctionHandle& f, const BBHandle& bb,
                                                       const InsnHandle& insn, FeatureSink out) {
  if (!insn.inner.get<Instruction>())
    throw InvalidArgument(fmt::format("not an instruction handle of this extractor: {}", insn.address.str()));
  const FunctionContext fc = function_context(f);
  const InsnContext c{&fc, f.address.value(), static_cast<int>(bb.inner.value()),
                      static_cast<int>(insn.inner.value()), insn.address.value()};
  StopTracker sink{out};
  const ArchHandlers* arch = arch_handlers(handler_arch_);
  // The handlers run in this fixed order, which is the order their features reach the sink; the
  // architecture slots are nullptr when handler_arch_ names neither Intel nor ARM.
  const InsnHandler handlers[] = {extract_insn_api_features,
                                  arch ? arch->number : nullptr,
                                  extract_insn_bytes_features,
                                  extract_insn_string_features,
                                  arch ? arch->offset : nullptr,
                                  arch ? arch->nzxor : nullptr,
                                  extract_insn_mnemonic_features,
                                  extract_function_calls_from,
                                  arch ? arch->indirect_call : nullptr};
  for (InsnHandler h : handlers) {
    if (!h) continue;
    h(c, FeatureSink(sink));
    // Handlers return nothing, so the StopTracker's stopped flag is checked after each one, and
    // the loop ends once a handler has seen the sink refuse.
    if (sink.stopped) return;
  }
}

}  // namespace velk::features::extractors::binexport2
