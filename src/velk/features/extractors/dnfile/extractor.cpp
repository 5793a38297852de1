// DnfileFeatureExtractor: the token cache, the enumeration of methods with their call
// graph, and the function and instruction handlers.
#include "velk/features/extractors/dnfile/extractor.h"

#include <fmt/format.h>

#include <algorithm>

#include "velk/features/extractors/dotnetfile.h"
#include "velk/features/extractors/helpers.h"
#include "velk/log.h"

namespace velk::features::extractors::dnfile {

namespace cil = formats::cil;

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.dnfile.extractor");
  return l;
}

// Class is the namespace-qualified name built by format_name; Namespace is added only when the
// namespace is not empty.
void add_type_features(const DnType& t, MemberFeatures& out) {
  out.class_ = Class(format_name(t.class_, t.namespace_));
  if (!t.namespace_.empty()) out.namespace_ = Namespace(t.namespace_);
}

// A member with an access kind (a property accessor) gives Property with that access and the bare
// Property. Any other member gives one API feature of its full name. Class and Namespace are added
// either way.
MemberFeatures member_features(const DnType& t) {
  MemberFeatures out;
  const std::string name = t.str();
  if (t.access) {
    out.property_access = Property(name, *t.access);
    out.property = Property(name);
  } else {
    out.api[out.api_count++] = API(name);
  }
  add_type_features(t, out);
  return out;
}

// Names beyond the size of the API array are dropped. No class, namespace or property is set, so a
// native import gives only API features.
MemberFeatures native_features(const DnUnmanagedMethod& m) {
  MemberFeatures out;
  // At most two names without the library: the function and its name without A/W.
  for (std::string_view name : generate_symbols(m.module, m.method, false))
    if (out.api_count < out.api.size()) out.api[out.api_count++] = API(name);
  return out;
}

// A field carries both the READ and the WRITE Property, because the instruction decides which one
// applies, plus the bare Property, its Class and its Namespace.
MemberFeatures field_member_features(const DnType& t) {
  MemberFeatures out;
  const std::string name = t.str();
  out.property_access = Property(name, FeatureAccess::READ);
  out.property_write = Property(name, FeatureAccess::WRITE);
  out.property = Property(name);
  add_type_features(t, out);
  return out;
}

MemberFeatures type_member_features(const DnType& t) {
  MemberFeatures out;
  add_type_features(t, out);
  return out;
}

// These opcodes take a method token to call; callers add newobj separately where constructors
// count.
bool is_call(uint16_t op) {
  return op == cil::OP_CALL || op == cil::OP_CALLVIRT || op == cil::OP_JMP;
}

bool is_field_read(uint16_t op) {
  return op == cil::OP_LDFLD || op == cil::OP_LDFLDA || op == cil::OP_LDSFLD || op == cil::OP_LDSFLDA;
}

bool is_field_write(uint16_t op) { return op == cil::OP_STFLD || op == cil::OP_STSFLD; }

// These opcodes take a type token, which is looked up among the type features.
bool is_type_operand(uint16_t op) {
  switch (op) {
    case cil::OP_INITOBJ:
    case cil::OP_BOX:
    case cil::OP_CASTCLASS:
    case cil::OP_CPOBJ:
    case cil::OP_ISINST:
    case cil::OP_LDELEM:
    case cil::OP_LDELEMA:
    case cil::OP_LDOBJ:
    case cil::OP_MKREFANY:
    case cil::OP_NEWARR:
    case cil::OP_REFANYVAL:
    case cil::OP_SIZEOF:
    case cil::OP_STOBJ:
    case cil::OP_UNBOX:
    case cil::OP_CONSTRAINED:
    case cil::OP_STELEM:
    case cil::OP_UNBOX_ANY:
      return true;
    default:
      return false;
  }
}

// Code points of UTF-8 text.
size_t code_points(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "héllo" is 6 bytes but 5
  // code points.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Cache

void TokenIndex::set(uint32_t token, uint32_t position) {
  // The top byte of a token is its table and the low 24 bits its row. The stored value is position
  // + 1, so 0 marks an absent row. Tables past by_table_ are ignored, and a repeated token keeps
  // the last position. Example: token 0x0A000003 with position 5 stores 6 in rows[3] of table
  // 0x0A.
  const uint32_t table = token >> 24, row = token & 0xFFFFFF;
  if (table >= by_table_.size()) return;
  auto& rows = by_table_[table];
  if (row >= rows.size()) rows.resize(size_t{row} + 1, 0);
  rows[row] = position + 1;
}

// Undoes the +1 of set, so a stored 6 gives 5. An unknown table, a row past the vector or a 0
// entry gives nullopt.
std::optional<uint32_t> TokenIndex::get(uint32_t token) const {
  const uint32_t table = token >> 24, row = token & 0xFFFFFF;
  if (table >= by_table_.size() || row >= by_table_[table].size() || by_table_[table][row] == 0) return std::nullopt;
  return by_table_[table][row] - 1;
}

namespace {

template <typename T>
void index_tokens(const std::vector<T>& list, TokenIndex& index) {
  // Positions are list indexes; because set overwrites, a token listed twice resolves to its later
  // record.
  for (uint32_t i = 0; i < list.size(); ++i) index.set(list[i].token, i);
}

}  // namespace

DnFileFeatureExtractorCache::DnFileFeatureExtractorCache(const DnFile& file)
    : imports_(get_dotnet_managed_imports(file)),
      methods_(get_dotnet_managed_methods(file)),
      fields_(get_dotnet_fields(file)),
      types_(get_dotnet_types(file)),
      native_imports_(get_dotnet_unmanaged_imports(file)) {
  // Each list is indexed by token here so that the feature tables below, and the lookups, can find
  // a record by its token.
  index_tokens(imports_, import_index_);
  index_tokens(native_imports_, native_index_);
  index_tokens(methods_, method_index_);
  index_tokens(fields_, field_index_);
  index_tokens(types_, type_index_);

  // A callee is looked up in the imports, then the native imports, then the methods: the
  // first list that has the token gives its features.
  callee_features_.reserve(imports_.size() + native_imports_.size() + methods_.size());
  // A token is added only once, so a token already indexed from an earlier list keeps those
  // features. This is how imports take precedence over native imports, and native imports over
  // methods.
  auto add_callee = [&](uint32_t token, MemberFeatures features) {
    if (callee_index_.get(token)) return;
    callee_index_.set(token, static_cast<uint32_t>(callee_features_.size()));
    callee_features_.push_back(std::move(features));
  };
  // Through the indexes, so that a later record of a token is the one used.
  for (const DnType& t : imports_) add_callee(t.token, member_features(*get_import(t.token)));
  // A token that appears in several records reaches add_callee once per record, but only the first
  // call counts, and that call already carries the later record's features.
  for (const DnUnmanagedMethod& m : native_imports_) add_callee(m.token, native_features(*get_native_import(m.token)));
  for (const DnType& t : methods_) add_callee(t.token, member_features(*get_method(t.token)));
  field_features_.reserve(fields_.size());
  for (const DnType& t : fields_) field_features_.push_back(field_member_features(t));
  type_features_.reserve(types_.size());
  for (const DnType& t : types_) type_features_.push_back(type_member_features(t));

  // Holds one flag per MethodDef row id. The size is row_count + 1 because row ids start at 1 and
  // index directly; row 0 stays false.
  unmanaged_rows_.assign(size_t{file.row_count(formats::dotnet::TABLE_METHODDEF)} + 1, false);
  iter_dotnet_table(file, formats::dotnet::TABLE_METHODDEF, [&](uint32_t rid) {
    const auto row = file.method_def(rid);
    namespace md = formats::dotnet;
    // A method is unmanaged when it is a P/Invoke, when its impl flags mark it unmanaged, or when
    // its code type is native.
    unmanaged_rows_[rid] = (row->flags & md::METHOD_PINVOKE_IMPL) || (row->impl_flags & md::METHOD_IMPL_UNMANAGED) ||
                           (row->impl_flags & md::METHOD_IMPL_CODE_TYPE_MASK) == md::METHOD_IMPL_NATIVE;
  });
}

const MemberFeatures* DnFileFeatureExtractorCache::callee_features(const DnFile& file, uint32_t token) const {
  // A MethodSpec token is first replaced by the token of the method it names. A missing spec row,
  // or a spec whose method has no table, gives nullptr, as does a token found in no callee list.
  if (token >> 24 == formats::dotnet::TABLE_METHODSPEC) {
    const auto spec = file.method_spec(token & 0xFFFFFF);
    if (!spec) return nullptr;
    if (!spec->method.has_table()) {
      VELK_DEBUG(logger(), "MethodSpec[0x{:x}] names no method", token & 0xFFFFFF);
      return nullptr;
    }
    token = spec->method.token();
  }
  return find(callee_features_, callee_index_, token);
}

bool DnFileFeatureExtractorCache::is_unmanaged_method(uint32_t token) const {
  // Only MethodDef tokens can be unmanaged; row 0 and rows past the table give false.
  if (token >> 24 != formats::dotnet::TABLE_METHODDEF) return false;
  const uint32_t row = token & 0xFFFFFF;
  return row != 0 && row < unmanaged_rows_.size() && unmanaged_rows_[row];
}

// ---------------------------------------------------------------------------------------
// Functions

DnFunctions build_functions(const DnFile& file,
                            const std::function<void(uint32_t token, const std::string& reason)>& on_error) {
  // Builds the call graph: calls_from holds every token a method calls, and calls_to holds the
  // callers of each method that has a body.
  DnFunctions out;
  auto bodies = get_dotnet_managed_method_bodies(file);
  out.methods.resize(bodies.size());
  // The functions are MethodDef rows: their position by row id (+1; 0: no body).
  std::vector<uint32_t> by_row(size_t{file.row_count(formats::dotnet::TABLE_METHODDEF)} + 1, 0);
  for (size_t i = 0; i < bodies.size(); ++i) {
    DnMethod& m = out.methods[i];
    m.token = bodies[i].first;
    m.body = std::move(bodies[i].second);
    // Storing i + 1 lets a call target's row find its DnMethod directly; a row past the table is
    // left unmapped.
    if (const uint32_t row = m.token & 0xFFFFFF; row < by_row.size()) by_row[row] = static_cast<uint32_t>(i + 1);
  }
  // One decode buffer is reused for all bodies. The decoded instructions are scanned even when
  // decoding recorded an error, and on_error is optional.
  cil::DecodedBody code;
  for (DnMethod& m : out.methods) {
    cil::decode(m.body.code, code);
    if (!code.error.empty() && on_error) on_error(m.token, code.error);
    for (const cil::Instruction& insn : code.instructions) {
      if (!is_call(insn.opcode) && insn.opcode != cil::OP_NEWOBJ) continue;
      const uint32_t target = insn.token();
      // Only a MethodDef target that has a body gets a calls_to entry. Every target, whatever its
      // table, goes into calls_from.
      if (const uint32_t row = target & 0xFFFFFF;
          target >> 24 == formats::dotnet::TABLE_METHODDEF && row < by_row.size() && by_row[row] != 0)
        out.methods[by_row[row] - 1].calls_to.push_back(m.token);
      m.calls_from.push_back(target);
    }
  }
  // Sorting and removing duplicates leaves each edge once. extract_recursive_call relies on this,
  // because its binary_search needs calls_to sorted.
  for (DnMethod& m : out.methods) {
    for (auto* calls : {&m.calls_from, &m.calls_to}) {
      std::sort(calls->begin(), calls->end());
      calls->erase(std::unique(calls->begin(), calls->end()), calls->end());
    }
  }
  return out;
}

// Emits one calls to Characteristic per distinct caller, addressed at the caller's token.
bool extract_function_calls_to(const DnMethod& method, FeatureSink out) {
  static const Feature calls_to = Characteristic("calls to");
  for (uint32_t token : method.calls_to)
    if (!out(calls_to, DNTokenAddress(token))) return false;
  return true;
}

bool extract_function_calls_from(const DnMethod& method, FeatureSink out) {
  static const Feature calls_from = Characteristic("calls from");
  for (uint32_t token : method.calls_from)
    if (!out(calls_from, DNTokenAddress(token))) return false;
  return true;
}

bool extract_recursive_call(const DnMethod& method, FeatureSink out) {
  // A method is recursive when its own token is among its callers. Example: method 0x06000002
  // calls itself twice, so after deduplication calls_to is [0x06000002] and one recursive call
  // feature is emitted.
  if (!std::binary_search(method.calls_to.begin(), method.calls_to.end(), method.token)) return true;
  static const Feature recursive_call = Characteristic("recursive call");
  return out(recursive_call, DNTokenAddress(method.token));
}

// ---------------------------------------------------------------------------------------
// Instructions

bool extract_insn_api_features(const InsnContext& c, FeatureSink out) {
  const uint16_t op = c.insn->opcode;
  // Only calls and newobj consult the callee table; a token that cannot be resolved gives nothing.
  if (!is_call(op) && op != cil::OP_NEWOBJ) return true;
  const MemberFeatures* callee = c.cache->callee_features(*c.file, c.insn->token());
  if (!callee) return true;
  for (const Feature& f : callee->apis())
    if (!out(f, c.address)) return false;
  return true;
}

bool extract_insn_property_features(const InsnContext& c, FeatureSink out) {
  const uint16_t op = c.insn->opcode;
  const MemberFeatures* m = nullptr;
  const std::optional<Feature>* with_access = nullptr;
  // A call uses the callee's access-qualified Property, which plain methods lack, so they give
  // nothing here. A field load uses the READ form and a field store the WRITE form. The bare
  // Property is emitted only if the sink accepted the qualified one.
  if (is_call(op)) {
    m = c.cache->callee_features(*c.file, c.insn->token());
    if (m) with_access = &m->property_access;
  } else if (is_field_read(op)) {
    m = c.cache->field_features(c.insn->token());
    if (m) with_access = &m->property_access;
  } else if (is_field_write(op)) {
    m = c.cache->field_features(c.insn->token());
    if (m) with_access = &m->property_write;
  }
  if (!m || !with_access->has_value() || !m->property) return true;
  return out(**with_access, c.address) && out(*m->property, c.address);
}

bool extract_insn_number_features(const InsnContext& c, FeatureSink out) {
  if (!c.insn->is_ldc()) return true;
  // A float constant load gives its real value; any other constant load gives its integer value.
  const Feature f = c.insn->is_float_ldc() ? Number(c.insn->real()) : Number(c.insn->ldc_integer());
  return out(f, c.address);
}

bool extract_insn_string_features(const InsnContext& c, FeatureSink out) {
  // Only ldstr with a user-string token counts. A string that cannot be read, or has fewer than 4
  // code points, is skipped.
  if (!c.insn->is_ldstr() || c.insn->token() >> 24 != formats::dotnet::TOKEN_USER_STRING) return true;
  const auto s = read_dotnet_user_string(*c.file, c.insn->token());
  if (!s || code_points(*s) < 4) return true;
  return out(String(*s), c.address);
}

bool extract_insn_namespace_class_features(const InsnContext& c, FeatureSink out) {
  const uint16_t op = c.insn->opcode;
  const MemberFeatures* m = nullptr;
  // Method operands, including ldftn and ldvirtftn, look up the callee table, field operands the
  // field table, and type operands the type table. Native imports carry no Class, so they give
  // nothing here.
  if (is_call(op) || op == cil::OP_NEWOBJ || op == cil::OP_LDFTN || op == cil::OP_LDVIRTFTN)
    m = c.cache->callee_features(*c.file, c.insn->token());
  else if (is_field_read(op) || is_field_write(op))
    m = c.cache->field_features(c.insn->token());
  else if (is_type_operand(op))
    m = c.cache->type_features(c.insn->token());
  if (!m || !m->class_) return true;
  if (!out(*m->class_, c.address)) return false;
  // Namespace follows Class only when the sink accepted the Class.
  return !m->namespace_ || out(*m->namespace_, c.address);
}

bool extract_unmanaged_call_characteristic_features(const InsnContext& c, FeatureSink out) {
  // Only call, callvirt and jmp to a MethodDef flagged unmanaged qualify; newobj does not.
  if (!is_call(c.insn->opcode) || !c.cache->is_unmanaged_method(c.insn->token())) return true;
  static const Feature unmanaged_call = Characteristic("unmanaged call");
  return out(unmanaged_call, c.address);
}

// Handlers run in this order and stop at the first one that returns false, so a sink that stops
// early sees the earlier handlers' features only.
const std::vector<FunctionHandler> FUNCTION_HANDLERS = {
    &extract_function_calls_to,
    &extract_function_calls_from,
    &extract_recursive_call,
};

const std::vector<InsnHandler> INSTRUCTION_HANDLERS = {
    &extract_insn_api_features,
    &extract_insn_property_features,
    &extract_insn_number_features,
    &extract_insn_string_features,
    &extract_insn_namespace_class_features,
    &extract_unmanaged_call_characteristic_features,
};

// ---------------------------------------------------------------------------------------
// Extractor

DnfileFeatureExtractor::State::State(std::shared_ptr<const Sample> s)
    : sample(std::move(s)), file(sample->bytes()), cache(file) {}

// Parses the sample once into a shared State and logs the metadata reader's warnings at debug
// level. Forks use the constructor below and do not log them again.
DnfileFeatureExtractor::DnfileFeatureExtractor(std::shared_ptr<const Sample> sample)
    : DnfileFeatureExtractor(std::make_shared<const State>(std::move(sample))) {
  for (const auto& w : state_->file.warnings()) VELK_DEBUG(logger(), ".NET metadata: {}", log::escape_markup(w));
}

DnfileFeatureExtractor::DnfileFeatureExtractor(std::vector<uint8_t> data)
    : DnfileFeatureExtractor(Sample::of_bytes({}, std::move(data))) {}

DnfileFeatureExtractor::DnfileFeatureExtractor(std::shared_ptr<const State> state)
    : StaticFeatureExtractor(state->sample->hashes()), state_(std::move(state)) {
  auto globals = collect_features([&](FeatureSink s) { dotnetfile::extract_file_format(state_->file, s); });
  for (auto& pair : dotnetfile::extract_global_features(state_->file)) globals.push_back(std::move(pair));
  set_global_features(std::move(globals));
}

std::unique_ptr<StaticFeatureExtractor> DnfileFeatureExtractor::fork() {
  // The fork shares the parsed file and cache through state_, and takes warned_ from this
  // extractor.
  auto forked = std::unique_ptr<DnfileFeatureExtractor>(new DnfileFeatureExtractor(state_));
  forked->warned_ = warned_;
  return forked;
}

void DnfileFeatureExtractor::extract_file_features(FeatureSink out) {
  // The handlers of the file extractor, in its order; those that list imports, methods and
  // types take the cache's lists instead of reading the tables again.
  const DnFile& file = state_->file;
  const DnFileFeatureExtractorCache& cache = state_->cache;
  // A file without a CLR header yields no file features. The handlers are chained with && so the
  // first false ends the rest, and the result is discarded.
  if (!file.has_clr_header()) return;
  namespace f = dotnetfile;
  (void)(f::extract_import_names(cache.imports(), cache.native_imports(), out) &&
         f::extract_function_names(cache.methods(), out) && f::extract_file_strings(file, out) &&
         f::extract_file_format(file, out) && f::extract_file_mixed_mode_characteristic_features(file, out) &&
         f::extract_file_namespace_features(file, out) && f::extract_class_features(cache.types(), out));
}

std::vector<FunctionHandle> DnfileFeatureExtractor::get_functions() {
  // The warnings of undecodable code are given by the first enumeration only.
  size_t failed = 0;
  // warned_ is read and set before decoding, so only the first enumeration reports undecodable
  // methods. Later enumerations decode all bodies again silently.
  const bool warn = !*warned_;
  *warned_ = true;
  auto functions = std::make_shared<const DnFunctions>(
      build_functions(state_->file, [&](uint32_t token, const std::string& reason) {
        // Only MAX_DECODE_WARNINGS methods are named, but failed counts every one, so three
        // failures past the limit give the summary "3 more".
        if (warn && failed < MAX_DECODE_WARNINGS)
          VELK_WARNING(logger(), "method token(0x{:X}): CIL decoding stopped: {}", token, log::escape_markup(reason));
        ++failed;
      }));
  if (warn && failed > MAX_DECODE_WARNINGS)
    VELK_WARNING(logger(), "CIL decoding stopped early in {} more methods", failed - MAX_DECODE_WARNINGS);
  // The context owns the DnFunctions under "cache". Each handle carries a raw pointer to its
  // DnMethod and a share of this context, which keeps the methods alive.
  auto ctx = std::make_shared<HandleContext>();
  ctx->emplace("cache", BackendData::owned<DnFunctions>(functions));
  std::shared_ptr<const HandleContext> shared = std::move(ctx);
  std::vector<FunctionHandle> out;
  out.reserve(functions->methods.size());
  for (const DnMethod& m : functions->methods)
    out.push_back(FunctionHandle{DNTokenAddress(m.token), BackendData::pointer(&m), shared});
  return out;
}

const DnMethod& DnfileFeatureExtractor::method_of(const FunctionHandle& f) const {
  // Throws InvalidArgument when the handle's payload is not a DnMethod, as with a handle made by
  // another extractor.
  const DnMethod* m = f.inner.get<DnMethod>();
  if (!m) throw InvalidArgument(fmt::format("not a function handle of this extractor: {}", f.address.str()));
  return *m;
}

void DnfileFeatureExtractor::extract_function_features(const FunctionHandle& f, FeatureSink out) {
  const DnMethod& m = method_of(f);
  for (FunctionHandler h : FUNCTION_HANDLERS)
    if (!h(m, out)) return;
}

std::vector<BBHandle> DnfileFeatureExtractor::get_basic_blocks(const FunctionHandle& f) {
  // Each method is a single basic block at the function's own address, carrying the same DnMethod.
  return {BBHandle{f.address, BackendData::pointer(&method_of(f))}};
}

void DnfileFeatureExtractor::extract_basic_block_features(const FunctionHandle&, const BBHandle&, FeatureSink) {}

std::vector<InsnHandle> DnfileFeatureExtractor::get_instructions(const FunctionHandle& f, const BBHandle&) {
  const DnMethod& m = method_of(f);
  // The body is decoded again on every call. Each handle holds an aliasing shared_ptr to its
  // instruction, which keeps the whole DecodedBody alive while any handle remains. The address
  // combines the method token with the instruction's offset.
  auto code = std::make_shared<cil::DecodedBody>();
  cil::decode(m.body.code, *code);
  std::vector<InsnHandle> out;
  out.reserve(code->instructions.size());
  for (const cil::Instruction& insn : code->instructions)
    out.push_back(InsnHandle{DNTokenOffsetAddress(m.token, insn.offset),
                             BackendData::owned(std::shared_ptr<const cil::Instruction>(code, &insn))});
  return out;
}

void DnfileFeatureExtractor::extract_insn_features(const FunctionHandle& f, const BBHandle&, const InsnHandle& insn,
                                                   FeatureSink out) {
  const cil::Instruction* i = insn.inner.get<cil::Instruction>();
  // A handle whose payload is not a CIL instruction is rejected. Otherwise the instruction
  // handlers run in order until one returns false.
  if (!i) throw InvalidArgument(fmt::format("not an instruction handle of this extractor: {}", insn.address.str()));
  const InsnContext c{&state_->file, &state_->cache, &method_of(f), i, insn.address};
  for (InsnHandler h : INSTRUCTION_HANDLERS)
    if (!h(c, out)) return;
}

}  // namespace velk::features::extractors::dnfile
