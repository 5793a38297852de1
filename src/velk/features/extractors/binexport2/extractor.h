// BinExport2FeatureExtractor: the static backend over a BinExport2 message (functions, blocks
// and instructions from the disassembly) and the bytes of the sample it describes (hashes,
// global and file features, memory reads).
//
// Handles: a function handle holds the flow graph (its index as the value), a block handle
// the basic block and its index, an instruction handle the instruction and its index. A flow
// graph whose call-graph vertex is a THUNK is not a function; one without a vertex is a
// function without name or callers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/binexport2/binexport2.h"
#include "velk/features/extractors/binexport2/helpers.h"
#include "velk/features/extractors/sample.h"

namespace velk::features::extractors::binexport2 {

struct AnalysisContext {
  std::span<const uint8_t> sample_bytes;
  const Message* be2 = nullptr;
  const BinExport2Index* idx = nullptr;
  const BinExport2Analysis* analysis = nullptr;
  const AddressSpace* address_space = nullptr;
  const OperandCache* operands = nullptr;  // flattened operands, lower-cased mnemonics
};

struct FunctionContext {
  const AnalysisContext* ctx = nullptr;
  int flow_graph_index = 0;
  const ArchSet* format = nullptr;
  const ArchSet* os = nullptr;
  const ArchSet* arch = nullptr;
};

// What an instruction handler sees.
struct InsnContext {
  const FunctionContext* fh = nullptr;
  uint64_t function_address = 0;
  int basic_block_index = 0;
  int instruction_index = 0;
  uint64_t address = 0;
  const Message& be2() const { return *fh->ctx->be2; }
  const BinExport2Index& idx() const { return *fh->ctx->idx; }
  const Instruction& insn() const { return fh->ctx->be2->instruction(instruction_index); }
  const ArchSet& arch() const { return *fh->arch; }
  const OperandCache& operands() const { return *fh->ctx->operands; }
  std::string_view mnemonic() const { return operands().mnemonic(insn().mnemonic_index()); }
};

// The architecture-specific instruction handlers.
namespace intel {
void extract_insn_number_features(const InsnContext& c, FeatureSink out);
void extract_insn_offset_features(const InsnContext& c, FeatureSink out);
void extract_insn_nzxor_characteristic_features(const InsnContext& c, FeatureSink out);
void extract_function_indirect_call_characteristic_features(const InsnContext& c, FeatureSink out);
}  // namespace intel
namespace arm {
void extract_insn_number_features(const InsnContext& c, FeatureSink out);
void extract_insn_offset_features(const InsnContext& c, FeatureSink out);
void extract_insn_nzxor_characteristic_features(const InsnContext& c, FeatureSink out);
void extract_function_indirect_call_characteristic_features(const InsnContext& c, FeatureSink out);
}  // namespace arm

class BinExport2FeatureExtractor final : public StaticFeatureExtractor {
 public:
  // CorruptFile when the message's indexes do not hold together.
  BinExport2FeatureExtractor(std::shared_ptr<const Message> be2, std::shared_ptr<const Sample> sample);

  std::string name() const override { return "BinExport2FeatureExtractor"; }
  Address get_base_address() override;
  void extract_file_features(FeatureSink out) override;
  std::vector<FunctionHandle> get_functions() override;
  void extract_function_features(const FunctionHandle& f, FeatureSink out) override;
  std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f) override;
  void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) override;
  std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb) override;
  void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                             FeatureSink out) override;

  // Over the same message, index and sample, with an operand cache of its own.
  std::unique_ptr<StaticFeatureExtractor> fork() override;

  const BinExport2Index& index() const { return *idx_; }
  const BinExport2Analysis& analysis() const { return *analysis_; }

 private:
  struct Forked {};
  BinExport2FeatureExtractor(Forked, const BinExport2FeatureExtractor& from);

  FunctionContext function_context(const FunctionHandle& f) const;
  int vertex_of(uint64_t address) const;

  std::shared_ptr<const Message> be2_;
  std::shared_ptr<const Sample> sample_;
  std::shared_ptr<const BinExport2Index> idx_;
  std::shared_ptr<const BinExport2Analysis> analysis_;
  std::shared_ptr<const AddressSpace> address_space_;
  std::unique_ptr<OperandCache> operands_;
  AnalysisContext ctx_;
  ArchSet format_, os_, arch_;
  // The architecture the instruction handlers follow: arch_, or the exporter's when empty.
  ArchSet handler_arch_;
};

}  // namespace velk::features::extractors::binexport2
