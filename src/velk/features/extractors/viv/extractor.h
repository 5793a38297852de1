// VivisectFeatureExtractor: the default static backend, over a workspace of the kestrel
// code-analysis engine (PE, ELF, raw i386 or amd64 code).
//
// Handles: a function handle holds the engine's Function and a context {"cache": one
// FunctionCache shared by all handles of one get_functions enumeration}; a block handle
// holds the engine's BasicBlock; an instruction handle holds the block's decoded
// instructions (shared by the handles of one get_instructions call) and its index.
// Global features are computed once at construction; the import map once per workspace.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/sample.h"
#include "velk/features/extractors/viv/helpers.h"

namespace velk::features::extractors::viv {

class VivisectFeatureExtractor final : public StaticFeatureExtractor {
 public:
  // Reads the file's bytes (IOError when it cannot) for hashes and file features.
  VivisectFeatureExtractor(std::shared_ptr<kestrel::Workspace> ws, const std::filesystem::path& path,
                           std::string_view os);
  // With the input's bytes given.
  VivisectFeatureExtractor(std::shared_ptr<kestrel::Workspace> ws, std::vector<uint8_t> buf, std::string_view os);
  // Over the sample the workspace was loaded from (kept; its hashes are the sample's).
  VivisectFeatureExtractor(std::shared_ptr<kestrel::Workspace> ws, std::shared_ptr<const Sample> sample,
                           std::string_view os);

  std::string name() const override { return "VivisectFeatureExtractor"; }

  Address get_base_address() override;
  void extract_file_features(FeatureSink out) override;
  std::vector<FunctionHandle> get_functions() override;
  bool is_library_function(const Address& address) override;
  std::string get_function_name(const Address& address) override;
  void extract_function_features(const FunctionHandle& f, FeatureSink out) override;
  std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f) override;
  void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) override;
  std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb) override;
  void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                             FeatureSink out) override;

  // Over the same workspace and sample, with caches of its own: it uses them, not those of
  // the handles' enumeration, for every handle.
  std::unique_ptr<StaticFeatureExtractor> fork() override;

  kestrel::Workspace& workspace() { return *ws_; }
  std::span<const uint8_t> bytes() const { return buf_; }

 private:
  using Insns = std::vector<kestrel::Instruction>;

  struct Forked {};
  VivisectFeatureExtractor(Forked, VivisectFeatureExtractor& from);

  std::shared_ptr<RegisterDefinitions> shared_definitions();
  FunctionContext function_context(const FunctionHandle& f) const;
  const kestrel::BasicBlock& block_of(const BBHandle& bb) const;
  // The block's instructions: those of the last get_instructions call when it was for this
  // block (the search asks for them, then for the block's features), else decoded again.
  std::shared_ptr<const Insns> block_instructions(const kestrel::BasicBlock& bb);

  std::shared_ptr<kestrel::Workspace> ws_;
  std::shared_ptr<const Sample> sample_;
  std::span<const uint8_t> buf_;
  const ImportMap* imports_ = nullptr;
  // What indirect-call searches decoded: one record for this extractor and its forks, held
  // by the caches of their enumerations and gone with the last of them.
  std::shared_ptr<std::weak_ptr<RegisterDefinitions>> definitions_;
  // A fork's own cache, used in place of the handles' (null in an extractor that is no fork).
  std::shared_ptr<const FunctionCache> own_cache_;
  std::shared_ptr<const Insns> last_insns_;
  const kestrel::BasicBlock* last_block_ = nullptr;
  // The last instruction of each block of the function being walked, for its flow graph.
  const kestrel::Function* walked_function_ = nullptr;
  // The function cache of the last handle context seen (contexts are immutable; holding
  // it keeps its address from being reused by another).
  mutable std::shared_ptr<const HandleContext> context_seen_;
  mutable const FunctionCache* context_cache_ = nullptr;
  std::vector<BlockLastInsn> walked_last_insns_;
};

}  // namespace velk::features::extractors::viv
