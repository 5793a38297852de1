// VivisectFeatureExtractor: enumeration of functions, blocks and instructions of a kestrel
// workspace, and the handler tables of each scope.
#include "velk/features/extractors/viv/extractor.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "velk/exceptions.h"
#include "velk/features/extractors/viv/basicblock.h"
#include "velk/features/extractors/viv/file.h"
#include "velk/features/extractors/viv/function.h"
#include "velk/features/extractors/viv/global_.h"
#include "velk/features/extractors/viv/indirect_calls.h"
#include "velk/features/extractors/stop_tracker.h"
#include "velk/features/extractors/viv/insn.h"

namespace velk::features::extractors::viv {

// Sample::open reads the file; the third constructor does all the setup.
VivisectFeatureExtractor::VivisectFeatureExtractor(std::shared_ptr<kestrel::Workspace> ws,
                                                   const std::filesystem::path& path, std::string_view os)
    : VivisectFeatureExtractor(std::move(ws), Sample::open(path), os) {}

// The buffer becomes a sample with an empty first argument to Sample::of_bytes.
VivisectFeatureExtractor::VivisectFeatureExtractor(std::shared_ptr<kestrel::Workspace> ws, std::vector<uint8_t> buf,
                                                   std::string_view os)
    : VivisectFeatureExtractor(std::move(ws), Sample::of_bytes({}, std::move(buf)), os) {}

VivisectFeatureExtractor::VivisectFeatureExtractor(std::shared_ptr<kestrel::Workspace> ws,
                                                   std::shared_ptr<const Sample> sample, std::string_view os)
    : StaticFeatureExtractor(sample->hashes()),
      ws_(std::move(ws)),
      sample_(std::move(sample)),
      buf_(sample_->bytes()) {
  // ws has already been moved into ws_ by the initializers, so the member is the one tested.
  if (!ws_) throw InvalidArgument("VivisectFeatureExtractor needs a workspace");
  // Global features are computed once here, from the sample's bytes and the given os, and kept for
  // the extractor's lifetime.
  set_global_features(viv::extract_global_features(*ws_, buf_, os));
  // imports_ points into the workspace's cache entry, so it stays valid as long as that entry
  // does.
  imports_ = &get_imports(*ws_);
  // The record starts empty; shared_definitions fills it on first use, and forks copy this
  // shared_ptr so all of them see one record.
  definitions_ = std::make_shared<std::weak_ptr<RegisterDefinitions>>();
}

// A fork shares the workspace, sample, bytes, import map and definitions record with its source.
VivisectFeatureExtractor::VivisectFeatureExtractor(Forked, VivisectFeatureExtractor& from)
    : StaticFeatureExtractor(from.get_sample_hashes()),
      ws_(from.ws_),
      sample_(from.sample_),
      buf_(from.buf_),
      imports_(from.imports_),
      definitions_(from.definitions_) {
  // The source's global features are replayed into a collector instead of being recomputed from
  // the bytes.
  set_global_features(collect_features([&](auto sink) { from.extract_global_features(sink); }));
  // A fork's own function cache is built at once and is used for every handle instead of the
  // handle context's cache.
  own_cache_ = std::make_shared<const FunctionCache>(*ws_, shared_definitions());
}

std::shared_ptr<RegisterDefinitions> VivisectFeatureExtractor::shared_definitions() {
  // Made on one thread: enumerations and forks come before a search starts its threads.
  std::shared_ptr<RegisterDefinitions> definitions = definitions_->lock();
  if (!definitions) {
    definitions = std::make_shared<RegisterDefinitions>(*ws_);
    *definitions_ = definitions;
  }
  return definitions;
}

std::unique_ptr<StaticFeatureExtractor> VivisectFeatureExtractor::fork() {
  // Plain new is used because the Forked constructor is private, which std::make_unique cannot
  // reach.
  return std::unique_ptr<StaticFeatureExtractor>(new VivisectFeatureExtractor(Forked{}, *this));
}

Address VivisectFeatureExtractor::get_base_address() { return AbsoluteVirtualAddress(ws_->image_base()); }

void VivisectFeatureExtractor::extract_file_features(FeatureSink out) {
  // After each handler the loop ends as soon as the tracker reports stopped, so later handlers are
  // skipped.
  StopTracker sink{out};
  const FileContext c{ws_.get(), buf_};
  for (FileHandler h : FILE_HANDLERS) {
    h(c, sink);
    if (sink.stopped) return;
  }
}

std::vector<FunctionHandle> VivisectFeatureExtractor::get_functions() {
  // Each enumeration builds a fresh cache; all of its handles share one context holding it under
  // "cache".
  auto cache = std::make_shared<const FunctionCache>(*ws_, shared_definitions());
  auto ctx = std::make_shared<HandleContext>();
  ctx->emplace("cache", BackendData::owned<FunctionCache>(std::move(cache)));
  std::shared_ptr<const HandleContext> shared = std::move(ctx);
  std::vector<FunctionHandle> out;
  out.reserve(ws_->functions().size());
  // Handles point at the workspace's Function objects, so they are only meaningful while that
  // workspace is alive.
  for (const kestrel::Function& f : ws_->functions())  // sorted by entry
    out.push_back(FunctionHandle{AbsoluteVirtualAddress(f.entry), BackendData::pointer(&f), shared});
  return out;
}

bool VivisectFeatureExtractor::is_library_function(const Address& address) {
  return ws_->is_library_function(address.value());
}

std::string VivisectFeatureExtractor::get_function_name(const Address& address) {
  // Recognised library functions are named by their library name, others by the workspace's name
  // at the address; an empty result throws KeyError.
  std::string name = ws_->is_library_function(address.value()) ? ws_->library_name(address.value())
                                                                : ws_->name_at(address.value());
  if (name.empty()) throw KeyError(address);
  return name;
}

FunctionContext VivisectFeatureExtractor::function_context(const FunctionHandle& f) const {
  const kestrel::Function* fn = f.inner.get<kestrel::Function>();
  // Every handle of one enumeration shares its context: look the cache up once per context.
  if (f.ctx != context_seen_) {
    const BackendData* cache = f.context("cache");
    context_cache_ = cache ? cache->get<FunctionCache>() : nullptr;
    context_seen_ = f.ctx;
  }
  // A fork always uses own_cache_; other extractors use the cache of the handle's context.
  const FunctionCache* fc = own_cache_ ? own_cache_.get() : context_cache_;
  // A handle that carries no Function, or whose context has no cache, did not come from this
  // extractor.
  if (!fn || !fc) throw InvalidArgument(fmt::format("not a function handle of this extractor: {}", f.address.str()));
  FunctionContext c;
  c.ws = ws_.get();
  c.imports = imports_;
  c.f = fn;
  c.cache = fc;
  c.is_elf = ws_->format() == kestrel::Format::ELF;
  c.is_pe = ws_->format() == kestrel::Format::PE;
  // The last instructions recorded by get_instructions are passed on only for the function they
  // were walked for.
  if (fn == walked_function_) c.last_insns = walked_last_insns_;
  return c;
}

const kestrel::BasicBlock& VivisectFeatureExtractor::block_of(const BBHandle& bb) const {
  const kestrel::BasicBlock* b = bb.inner.get<kestrel::BasicBlock>();
  if (!b) throw InvalidArgument(fmt::format("not a basic-block handle of this extractor: {}", bb.address.str()));
  return *b;
}

void VivisectFeatureExtractor::extract_function_features(const FunctionHandle& f, FeatureSink out) {
  StopTracker sink{out};
  const FunctionContext c = function_context(f);
  for (FunctionHandler h : FUNCTION_HANDLERS) {
    h(c, sink);
    if (sink.stopped) return;
  }
}

std::vector<BBHandle> VivisectFeatureExtractor::get_basic_blocks(const FunctionHandle& f) {
  const FunctionContext c = function_context(f);
  std::vector<BBHandle> out;
  out.reserve(c.f->block_count);
  // Blocks are handed out in the workspace's order, which puts the entry block first.
  for (const kestrel::BasicBlock* b : ws_->blocks(*c.f))  // entry block first
    out.push_back(BBHandle{AbsoluteVirtualAddress(b->start), BackendData::pointer(b)});
  return out;
}

std::shared_ptr<const VivisectFeatureExtractor::Insns> VivisectFeatureExtractor::block_instructions(
    const kestrel::BasicBlock& bb) {
  // The cached list is reused only for the same block object; a reset list forces a fresh decode.
  if (last_block_ != &bb || !last_insns_) {
    last_insns_ = std::make_shared<const Insns>(ws_->instructions(bb));
    last_block_ = &bb;
  }
  return last_insns_;
}

void VivisectFeatureExtractor::extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb,
                                                            FeatureSink out) {
  StopTracker sink{out};
  const FunctionContext fc = function_context(f);
  const kestrel::BasicBlock& b = block_of(bb);
  const auto insns = block_instructions(b);
  const BlockContext c{&fc, &b, *insns};
  for (BasicBlockHandler h : BASIC_BLOCK_HANDLERS) {
    h(c, sink);
    if (sink.stopped) return;
  }
}

std::vector<InsnHandle> VivisectFeatureExtractor::get_instructions(const FunctionHandle& f, const BBHandle& bb) {
  const kestrel::BasicBlock& b = block_of(bb);
  // Handles of an earlier call keep their own shared list alive, so resetting here does not affect
  // them.
  last_insns_.reset();  // decode afresh: the enumeration hands out its own shared list
  const auto insns = block_instructions(b);
  // Moving to another function starts a fresh list of last instructions.
  if (const kestrel::Function* fn = f.inner.get<kestrel::Function>(); fn != walked_function_) {
    walked_function_ = fn;
    walked_last_insns_.clear();
  }
  // One record per walked non-empty block, in walk order; function_flow_edges consumes them in
  // block order and decodes again on any mismatch.
  if (!insns->empty()) walked_last_insns_.emplace_back(b.start, insns->back());
  std::vector<InsnHandle> out;
  out.reserve(insns->size());
  for (size_t i = 0; i < insns->size(); ++i)
    out.push_back(InsnHandle{AbsoluteVirtualAddress((*insns)[i].address), BackendData::owned<Insns>(insns, i)});
  return out;
}

void VivisectFeatureExtractor::extract_insn_features(const FunctionHandle& f, const BBHandle& bb,
                                                     const InsnHandle& insn, FeatureSink out) {
  const Insns* insns = insn.inner.get<Insns>();
  // The index is checked against the list's size before it is used.
  if (!insns || insn.inner.value() >= insns->size())
    throw InvalidArgument(fmt::format("not an instruction handle of this extractor: {}", insn.address.str()));
  StopTracker sink{out};
  const FunctionContext fc = function_context(f);
  // block_of rejects block handles that did not come from this extractor.
  const BlockContext bc{&fc, &block_of(bb), *insns};
  const kestrel::Instruction& i = (*insns)[insn.inner.value()];
  const InsnContext c{&bc, &i};
  for (InsnHandler h : INSTRUCTION_HANDLERS) {
    h(c, sink);
    if (sink.stopped) return;
  }
}

}  // namespace velk::features::extractors::viv
