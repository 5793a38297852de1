// DnfileFeatureExtractor: the "dotnet" backend, which searches a .NET assembly at every
// static scope. Each managed method with a CIL body is a function, each function is one
// basic block, and each CIL instruction is an instruction.
//
// The metadata is read once, at construction, into DnFileFeatureExtractorCache: the
// managed and unmanaged imports, methods, fields and types by token, each with the
// features the instructions that name it give, made once. Method bodies are decoded when
// the functions are enumerated, for the call graph, and decoded again when a function's
// instructions are listed: decoding is cheaper than keeping every instruction of an
// assembly (16 bytes each, several per code byte) for the whole search. An enumeration
// owns its methods (the handles' context shares it); instruction features are table
// lookups.
//
// Handles: a function handle's inner is its DnMethod (body, calls to and from) and its
// context {"cache": the enumeration}; the one block handle of a function has the
// function's address and the same DnMethod; an instruction handle is at
// DNTokenOffsetAddress(method token, offset from the first code byte) and holds the
// decoded instruction (the listing's decoded body, shared by its handles).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/dnfile/helpers.h"
#include "velk/features/extractors/sample.h"
#include "velk/formats/cil.h"

namespace velk::features::extractors::dnfile {

// Warnings for methods whose code does not decode, per extractor: a damaged assembly may
// have thousands; the rest are counted in one line.
inline constexpr size_t MAX_DECODE_WARNINGS = 10;

// What an instruction naming a method, field or type gives, made once per token.
struct MemberFeatures {
  std::array<Feature, 2> api;              // API features (none for property accessors)
  uint8_t api_count = 0;
  std::optional<Feature> property_access;  // Property with access (accessors, fields: read)
  std::optional<Feature> property_write;   // fields: Property with access write
  std::optional<Feature> property;         // Property without access
  std::optional<Feature> class_;           // Class of the member's type
  std::optional<Feature> namespace_;       // Namespace of it, when not empty

  std::span<const Feature> apis() const { return std::span(api).first(api_count); }
};

// A map from token to a position in a list: one array per table, indexed by row id (rows
// come from the file's tables, so an array is at most as long as its table).
class TokenIndex {
 public:
  void set(uint32_t token, uint32_t position);
  std::optional<uint32_t> get(uint32_t token) const;

 private:
  std::array<std::vector<uint32_t>, formats::dotnet::TABLE_COUNT> by_table_;  // position + 1; 0: none
};

// The metadata records by token, in the order the helpers list them; a later record for a
// token replaces an earlier one in the lookups.
class DnFileFeatureExtractorCache {
 public:
  explicit DnFileFeatureExtractorCache(const DnFile& file);

  const DnType* get_import(uint32_t token) const { return find(imports_, import_index_, token); }
  const DnUnmanagedMethod* get_native_import(uint32_t token) const {
    return find(native_imports_, native_index_, token);
  }
  const DnType* get_method(uint32_t token) const { return find(methods_, method_index_, token); }
  const DnType* get_field(uint32_t token) const { return find(fields_, field_index_, token); }
  const DnType* get_type(uint32_t token) const { return find(types_, type_index_, token); }

  // In the helpers' order, for the file features.
  const std::vector<DnType>& imports() const { return imports_; }
  const std::vector<DnUnmanagedMethod>& native_imports() const { return native_imports_; }
  const std::vector<DnType>& methods() const { return methods_; }
  const std::vector<DnType>& types() const { return types_; }

  // The features of the callee of a call, callvirt, jmp, newobj, ldftn or ldvirtftn operand
  // (a MethodSpec resolved to its method; then imports, native imports, methods), or null.
  const MemberFeatures* callee_features(const DnFile& file, uint32_t token) const;
  const MemberFeatures* field_features(uint32_t token) const { return find(field_features_, field_index_, token); }
  const MemberFeatures* type_features(uint32_t token) const { return find(type_features_, type_index_, token); }
  // Whether the token is a MethodDef row that forwards to native code (PinvokeImpl, the
  // Unmanaged implementation flag or the Native code type).
  bool is_unmanaged_method(uint32_t token) const;

 private:
  template <typename T>
  static const T* find(const std::vector<T>& list, const TokenIndex& index, uint32_t token) {
    const auto at = index.get(token);
    return at ? &list[*at] : nullptr;
  }

  std::vector<DnType> imports_, methods_, fields_, types_;
  std::vector<DnUnmanagedMethod> native_imports_;
  TokenIndex import_index_, native_index_, method_index_, field_index_, type_index_;
  // Features by the same positions as the records (callees: imports, then native imports,
  // then methods, each token taken from the first list that has it).
  std::vector<MemberFeatures> callee_features_, field_features_, type_features_;
  TokenIndex callee_index_;
  std::vector<bool> unmanaged_rows_;  // by MethodDef row id
};

// A function: a method with its body and its edges in the call graph.
struct DnMethod {
  uint32_t token = 0;
  formats::dotnet::MethodBody body;
  std::vector<uint32_t> calls_from;  // operand tokens of its calls (MethodDef, MemberRef, MethodSpec)
  std::vector<uint32_t> calls_to;    // MethodDef tokens of the functions that call it
};

// One enumeration's functions, in MethodDef order.
struct DnFunctions {
  std::vector<DnMethod> methods;
};

class DnfileFeatureExtractor final : public StaticFeatureExtractor {
 public:
  // Parses the sample (PEFormatError when it is no PE file), hashes it, builds the cache
  // and the global features.
  explicit DnfileFeatureExtractor(std::shared_ptr<const Sample> sample);
  explicit DnfileFeatureExtractor(std::vector<uint8_t> data);

  std::string name() const override { return "DnfileFeatureExtractor"; }
  Address get_base_address() override { return NO_ADDRESS; }
  void extract_file_features(FeatureSink out) override;
  std::vector<FunctionHandle> get_functions() override;
  void extract_function_features(const FunctionHandle& f, FeatureSink out) override;
  std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f) override;
  void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) override;
  std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb) override;
  void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                             FeatureSink out) override;
  // Shares the parsed file and the cache, which no call changes.
  std::unique_ptr<StaticFeatureExtractor> fork() override;

  bool is_dotnet_file() const { return state_->file.has_clr_header(); }
  const DnFile& file() const { return state_->file; }
  const DnFileFeatureExtractorCache& cache() const { return state_->cache; }

  // Everything an extractor and its forks share.
  struct State {
    explicit State(std::shared_ptr<const Sample> sample);
    std::shared_ptr<const Sample> sample;
    DnFile file;
    DnFileFeatureExtractorCache cache;
  };

 private:
  explicit DnfileFeatureExtractor(std::shared_ptr<const State> state);
  const DnMethod& method_of(const FunctionHandle& f) const;

  std::shared_ptr<const State> state_;
  std::shared_ptr<bool> warned_ = std::make_shared<bool>(false);
};

// The function (call graph), instruction handlers of the backend, each producing the
// features of one kind.
struct InsnContext {
  const DnFile* file;
  const DnFileFeatureExtractorCache* cache;
  const DnMethod* method;
  const formats::cil::Instruction* insn;
  Address address;
};
using FunctionHandler = bool (*)(const DnMethod& method, FeatureSink out);
using InsnHandler = bool (*)(const InsnContext& c, FeatureSink out);

bool extract_function_calls_to(const DnMethod& method, FeatureSink out);
bool extract_function_calls_from(const DnMethod& method, FeatureSink out);
bool extract_recursive_call(const DnMethod& method, FeatureSink out);

bool extract_insn_api_features(const InsnContext& c, FeatureSink out);
bool extract_insn_property_features(const InsnContext& c, FeatureSink out);
bool extract_insn_number_features(const InsnContext& c, FeatureSink out);
bool extract_insn_string_features(const InsnContext& c, FeatureSink out);
bool extract_insn_namespace_class_features(const InsnContext& c, FeatureSink out);
bool extract_unmanaged_call_characteristic_features(const InsnContext& c, FeatureSink out);

extern const std::vector<FunctionHandler> FUNCTION_HANDLERS;
extern const std::vector<InsnHandler> INSTRUCTION_HANDLERS;

// The functions of an assembly with their call graph (what get_functions walks). Methods
// whose code stops decoding early keep the calls before the fault; `on_error(token,
// reason)` hears of each.
DnFunctions build_functions(const DnFile& file,
                            const std::function<void(uint32_t token, const std::string& reason)>& on_error = {});

}  // namespace velk::features::extractors::dnfile
