/*
 * Supplies the shared defaults behind the static and dynamic extractor interfaces: hashing a
 * sample into MD5, SHA-1 and SHA-256 hex digests, printing and replaying feature pairs, comparing
 * function handles, and base methods that throw NotImplementedError naming the demangled extractor
 * class. Global features are either replayed from a list given to set_global_features or reported
 * as not implemented. FunctionFilter and ProcessFilter hold another extractor through a
 * shared_ptr, forward every call to it and narrow only the list of functions or processes.
 * FileOnlyFeatureExtractor turns each function, block and instruction query into a
 * NotImplementedError carrying its stored message.
 */
#include "velk/features/extractors/base_extractor.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <ostream>

namespace velk::features::extractors {

// ---------------------------------------------------------------------------------------
// SampleHashes

namespace {

// One OpenSSL digest run: construct with an algorithm, feed bytes with update, then finalize with
// hex; every OpenSSL failure becomes a RuntimeError.
struct DigestContext {
  // The deleter frees the context on every path, including when the constructor body throws,
  // because this member is already constructed by then.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};

  explicit DigestContext(const EVP_MD* md) {
    // A null ctx means EVP_MD_CTX_new failed; testing it first keeps the null pointer out of
    // EVP_DigestInit_ex.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw RuntimeError("cannot initialise a digest");
  }
  void update(const uint8_t* data, size_t size) {
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) throw RuntimeError("digest update failed");
  }
  // Finalizes the context, so all updates must come before this call.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &size) != 1) throw RuntimeError("digest final failed");
    // Each digest byte becomes two lower-case digits, high nibble first: 0x4F gives "4f", and a
    // 16-byte MD5 gives 32 characters.
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (unsigned int i = 0; i < size; ++i) {
      out[2 * i] = DIGITS[md[i] >> 4];
      out[2 * i + 1] = DIGITS[md[i] & 0xF];
    }
    return out;
  }
};

}  // namespace

// Feeds the same chunk to all three contexts before moving on, so the sample is read once. A 150
// KiB sample is fed as 64, 64 and 22 KiB chunks; empty data skips the loop and yields the digests
// of empty input.
SampleHashes SampleHashes::from_bytes(std::span<const uint8_t> data) {
  DigestContext md5(EVP_md5()), sha1(EVP_sha1()), sha256(EVP_sha256());
  // One pass in cache-sized chunks instead of three passes over a large sample.
  constexpr size_t CHUNK = 64 * 1024;
  for (size_t off = 0; off < data.size(); off += CHUNK) {
    // Only the last chunk can be shorter than CHUNK; this min keeps it inside the span.
    const size_t n = std::min(CHUNK, data.size() - off);
    md5.update(data.data() + off, n);
    sha1.update(data.data() + off, n);
    sha256.update(data.data() + off, n);
  }
  return SampleHashes{md5.hex(), sha1.hex(), sha256.hex()};
}

// A single update over the whole span; an empty span gives the SHA-256 of empty input.
std::string SampleHashes::sha256_of(std::span<const uint8_t> data) {
  DigestContext sha256(EVP_sha256());
  sha256.update(data.data(), data.size());
  return sha256.hex();
}

// Same as sha256_of, with MD5.
std::string SampleHashes::md5_of(std::span<const uint8_t> data) {
  DigestContext md5(EVP_md5());
  md5.update(data.data(), data.size());
  return md5.hex();
}

// Views the characters as bytes without copying, so text and byte input with the same content give
// the same digests.
SampleHashes SampleHashes::from_bytes(std::string_view data) {
  return from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// ---------------------------------------------------------------------------------------
// Pairs and handles

std::ostream& operator<<(std::ostream& os, const FeaturePair& p) {
  // Formats as "(feature, address)" using the feature's and the address's own stream operators.
  return os << "(" << p.feature << ", " << p.address << ")";
}

// Stops at the first pair the sink refuses and returns false, so the caller can tell the sink
// asked to stop; returns true when every pair was delivered, including for no pairs.
bool replay(std::span<const FeaturePair> pairs, FeatureSink out) {
  for (const auto& p : pairs)
    if (!out(p.feature, p.address)) return false;
  return true;
}

// Returns the address of the stored backend value for the key, or nullptr when there is no context
// map or the key is absent.
const BackendData* FunctionHandle::context(std::string_view key) const {
  if (!ctx) return nullptr;
  auto it = ctx->find(key);
  return it == ctx->end() ? nullptr : &it->second;
}

// Address and inner must match. A null context and an empty one count as equal; two distinct
// non-empty maps compare by content. For example, null against an empty map is equal, null against
// a map with one entry is not.
bool operator==(const FunctionHandle& a, const FunctionHandle& b) {
  if (!(a.address == b.address && a.inner == b.inner)) return false;
  if (a.ctx == b.ctx) return true;
  const bool a_empty = !a.ctx || a.ctx->empty();
  const bool b_empty = !b.ctx || b.ctx->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return *a.ctx == *b.ctx;
}

std::ostream& operator<<(std::ostream& os, const FunctionHandle& h) { return os << "FunctionHandle(" << h.address << ")"; }
std::ostream& operator<<(std::ostream& os, const BBHandle& h) { return os << "BBHandle(" << h.address << ")"; }
std::ostream& operator<<(std::ostream& os, const InsnHandle& h) { return os << "InsnHandle(" << h.address << ")"; }
std::ostream& operator<<(std::ostream& os, const ProcessHandle& h) { return os << "ProcessHandle(" << h.address << ")"; }
std::ostream& operator<<(std::ostream& os, const ThreadHandle& h) { return os << "ThreadHandle(" << h.address << ")"; }
std::ostream& operator<<(std::ostream& os, const CallHandle& h) { return os << "CallHandle(" << h.address << ")"; }

KeyError::KeyError(const Address& address) : Error(address.str()), address(address) {}

// ---------------------------------------------------------------------------------------
// Defaults of the interfaces

std::string FeatureExtractor::name() const {
  // Demangles the dynamic type's name, falling back to the mangled text when demangling fails.
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // The class name without namespaces (template arguments keep theirs).
  const auto angle = name.find('<');
  // Searches for the last "::" at or before the first '<', so namespaces inside template arguments
  // stay. "velk::x::Foo<velk::Bar>" becomes "Foo<velk::Bar>".
  const auto colon = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

void FeatureExtractor::not_implemented(std::string_view operation) const {
  // The message names the class through name(), which a derived class may override, as the filters
  // do to show the wrapped extractor's name.
  throw NotImplementedError(fmt::format("{} does not implement {}", name(), operation));
}

void FeatureExtractor::set_global_features(std::vector<FeaturePair> features) {
  global_features_ = std::move(features);
}

// The sink's stop result from replay is dropped here.
void FeatureExtractor::extract_global_features(FeatureSink out) {
  // Only a list never set is reported; a list set empty replays nothing instead of throwing.
  if (!global_features_) not_implemented("extract_global_features");
  replay(*global_features_, out);
}
void FeatureExtractor::extract_file_features(FeatureSink) { not_implemented("extract_file_features"); }

// Each default from here on reports its missing operation through not_implemented, so a backend
// must override the methods its scopes use.
Address StaticFeatureExtractor::get_base_address() { not_implemented("get_base_address"); }
std::vector<FunctionHandle> StaticFeatureExtractor::get_functions() { not_implemented("get_functions"); }

// nullptr means the extractor cannot be forked; ProcessFilter::fork passes that on.
std::unique_ptr<StaticFeatureExtractor> StaticFeatureExtractor::fork() { return nullptr; }
std::unique_ptr<DynamicFeatureExtractor> DynamicFeatureExtractor::fork() { return nullptr; }
// By default no function is a library function, and name lookup throws KeyError carrying the
// address text.
bool StaticFeatureExtractor::is_library_function(const Address&) { return false; }
std::string StaticFeatureExtractor::get_function_name(const Address& address) { throw KeyError(address); }
void StaticFeatureExtractor::extract_function_features(const FunctionHandle&, FeatureSink) {
  not_implemented("extract_function_features");
}
std::vector<BBHandle> StaticFeatureExtractor::get_basic_blocks(const FunctionHandle&) {
  not_implemented("get_basic_blocks");
}
void StaticFeatureExtractor::extract_basic_block_features(const FunctionHandle&, const BBHandle&, FeatureSink) {
  not_implemented("extract_basic_block_features");
}
std::vector<InsnHandle> StaticFeatureExtractor::get_instructions(const FunctionHandle&, const BBHandle&) {
  not_implemented("get_instructions");
}
void StaticFeatureExtractor::extract_insn_features(const FunctionHandle&, const BBHandle&, const InsnHandle&,
                                                   FeatureSink) {
  not_implemented("extract_insn_features");
}

std::vector<ProcessHandle> DynamicFeatureExtractor::get_processes() { not_implemented("get_processes"); }
void DynamicFeatureExtractor::extract_process_features(const ProcessHandle&, FeatureSink) {
  not_implemented("extract_process_features");
}
std::string DynamicFeatureExtractor::get_process_name(const ProcessHandle&) { not_implemented("get_process_name"); }
std::vector<ThreadHandle> DynamicFeatureExtractor::get_threads(const ProcessHandle&) {
  not_implemented("get_threads");
}
void DynamicFeatureExtractor::extract_thread_features(const ProcessHandle&, const ThreadHandle&, FeatureSink) {
  not_implemented("extract_thread_features");
}
std::vector<CallHandle> DynamicFeatureExtractor::get_calls(const ProcessHandle&, const ThreadHandle&) {
  not_implemented("get_calls");
}
void DynamicFeatureExtractor::extract_call_features(const ProcessHandle&, const ThreadHandle&, const CallHandle&,
                                                    FeatureSink) {
  not_implemented("extract_call_features");
}
std::string DynamicFeatureExtractor::get_call_name(const ProcessHandle&, const ThreadHandle&, const CallHandle&) {
  not_implemented("get_call_name");
}

// ---------------------------------------------------------------------------------------
// Filters

namespace {

// Returns the pointer itself so the check can sit inside a constructor's initializer list.
template <typename T>
std::shared_ptr<T> require_extractor(std::shared_ptr<T> p, const char* filter) {
  if (!p) throw InvalidArgument(fmt::format("{} needs an extractor", filter));
  return p;
}

}  // namespace

// The check runs in the base initializer, before inner_ is set, so a null extractor throws
// InvalidArgument instead of being dereferenced for get_sample_hashes; the filter reports the
// inner extractor's hashes.
FunctionFilter::FunctionFilter(std::shared_ptr<StaticFeatureExtractor> extractor, std::set<uint64_t> functions)
    : StaticFeatureExtractor(require_extractor(extractor, "FunctionFilter")->get_sample_hashes()),
      inner_(std::move(extractor)),
      functions_(std::move(functions)) {}

std::string FunctionFilter::name() const { return inner_->name(); }
void FunctionFilter::extract_global_features(FeatureSink out) { inner_->extract_global_features(out); }
void FunctionFilter::extract_file_features(FeatureSink out) { inner_->extract_file_features(out); }
Address FunctionFilter::get_base_address() { return inner_->get_base_address(); }

// Keeps, in the inner order, the functions with an integer address in the set; other address kinds
// are dropped. With the set {0x401000}, functions at 0x401000 and 0x402000 leave only the first.
std::vector<FunctionHandle> FunctionFilter::get_functions() {
  std::vector<FunctionHandle> kept;
  for (auto& f : inner_->get_functions())
    if (f.address.is_integer() && functions_.contains(f.address.value())) kept.push_back(std::move(f));
  return kept;
}

bool FunctionFilter::is_library_function(const Address& address) { return inner_->is_library_function(address); }
std::string FunctionFilter::get_function_name(const Address& address) { return inner_->get_function_name(address); }
// The forwarding methods do not check the set, so a handle obtained elsewhere still gets its
// features.
void FunctionFilter::extract_function_features(const FunctionHandle& f, FeatureSink out) {
  inner_->extract_function_features(f, out);
}
std::vector<BBHandle> FunctionFilter::get_basic_blocks(const FunctionHandle& f) { return inner_->get_basic_blocks(f); }
void FunctionFilter::extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) {
  inner_->extract_basic_block_features(f, bb, out);
}
std::vector<InsnHandle> FunctionFilter::get_instructions(const FunctionHandle& f, const BBHandle& bb) {
  return inner_->get_instructions(f, bb);
}
void FunctionFilter::extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                                           FeatureSink out) {
  inner_->extract_insn_features(f, bb, insn, out);
}

ProcessFilter::ProcessFilter(std::shared_ptr<DynamicFeatureExtractor> extractor, std::set<uint64_t> pids)
    : DynamicFeatureExtractor(require_extractor(extractor, "ProcessFilter")->get_sample_hashes()),
      inner_(std::move(extractor)),
      pids_(std::move(pids)) {}

std::string ProcessFilter::name() const { return inner_->name(); }
void ProcessFilter::extract_global_features(FeatureSink out) { inner_->extract_global_features(out); }
void ProcessFilter::extract_file_features(FeatureSink out) { inner_->extract_file_features(out); }

// Keeps only PROCESS addresses whose pid is in the set, in the inner order.
std::vector<ProcessHandle> ProcessFilter::get_processes() {
  std::vector<ProcessHandle> kept;
  for (auto& p : inner_->get_processes())
    if (p.address.kind() == AddressKind::PROCESS && pids_.contains(p.address.pid())) kept.push_back(std::move(p));
  return kept;
}

void ProcessFilter::extract_process_features(const ProcessHandle& p, FeatureSink out) {
  inner_->extract_process_features(p, out);
}
std::string ProcessFilter::get_process_name(const ProcessHandle& p) { return inner_->get_process_name(p); }
std::vector<ThreadHandle> ProcessFilter::get_threads(const ProcessHandle& p) { return inner_->get_threads(p); }
void ProcessFilter::extract_thread_features(const ProcessHandle& p, const ThreadHandle& t, FeatureSink out) {
  inner_->extract_thread_features(p, t, out);
}
std::vector<CallHandle> ProcessFilter::get_calls(const ProcessHandle& p, const ThreadHandle& t) {
  return inner_->get_calls(p, t);
}
void ProcessFilter::extract_call_features(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c,
                                          FeatureSink out) {
  inner_->extract_call_features(p, t, c, out);
}
std::string ProcessFilter::get_call_name(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c) {
  return inner_->get_call_name(p, t, c);
}

// Forks the inner extractor and wraps the fork in a new filter with a copy of the pid set; when
// the inner one cannot fork, neither can the filter.
std::unique_ptr<DynamicFeatureExtractor> ProcessFilter::fork() {
  std::unique_ptr<DynamicFeatureExtractor> inner = inner_->fork();
  if (!inner) return nullptr;
  return std::make_unique<ProcessFilter>(std::shared_ptr<DynamicFeatureExtractor>(std::move(inner)), pids_);
}

// Throws with the stored message; each function, block and instruction query below calls it, so
// only the file and global scopes of this extractor answer.
void FileOnlyFeatureExtractor::file_only() const { throw NotImplementedError(std::string(message_)); }
bool FileOnlyFeatureExtractor::is_library_function(const Address&) { file_only(); }
std::string FileOnlyFeatureExtractor::get_function_name(const Address&) { file_only(); }
void FileOnlyFeatureExtractor::extract_function_features(const FunctionHandle&, FeatureSink) { file_only(); }
std::vector<BBHandle> FileOnlyFeatureExtractor::get_basic_blocks(const FunctionHandle&) { file_only(); }
void FileOnlyFeatureExtractor::extract_basic_block_features(const FunctionHandle&, const BBHandle&, FeatureSink) {
  file_only();
}
std::vector<InsnHandle> FileOnlyFeatureExtractor::get_instructions(const FunctionHandle&, const BBHandle&) {
  file_only();
}
void FileOnlyFeatureExtractor::extract_insn_features(const FunctionHandle&, const BBHandle&, const InsnHandle&,
                                                     FeatureSink) {
  file_only();
}

}  // namespace velk::features::extractors
