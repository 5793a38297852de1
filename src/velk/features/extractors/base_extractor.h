// The two interfaces through which every backend hands features to the rest of the
// program, and what they share: the sample's hashes, the handles of the units a backend
// enumerates, the feature sink and the function and process filters.
//
// A static extractor (PE, ELF, .NET, shellcode, BinExport2, frozen static features) walks
// file, function, basic block and instruction; a dynamic extractor (sandbox reports, frozen
// dynamic features) walks file, process, thread and call. For each unit the extractor
// pushes (feature, address) pairs into a FeatureSink in the order the backend finds them,
// so nothing is collected unless the consumer collects it. Enumerations of units return
// vectors and must give the same handles in the same order every time they are called.
//
// Operations a backend does not override fail with NotImplementedError; the defaults of
// is_library_function (false) and get_function_name (KeyError) are usable as they are.
// Extractors are single-threaded; handles stay valid while their extractor lives and may be
// passed only to the extractor that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/address.h"
#include "velk/features/common.h"
#include "velk/util/sink.h"

namespace velk::features::extractors {

// ---------------------------------------------------------------------------------------
// Hashes of the analysed sample

struct SampleHashes {
  std::string md5;     // lower-case hex, 32 digits
  std::string sha1;    // 40 digits
  std::string sha256;  // 64 digits

  // The three digests of the whole buffer.
  static SampleHashes from_bytes(std::span<const uint8_t> data);
  static SampleHashes from_bytes(std::string_view data);
  // One digest alone, for a search that compares a single one.
  static std::string sha256_of(std::span<const uint8_t> data);
  static std::string md5_of(std::span<const uint8_t> data);

  friend bool operator==(const SampleHashes&, const SampleHashes&) = default;
};

// ---------------------------------------------------------------------------------------
// Feature pairs and sinks

struct FeaturePair {
  Feature feature;
  Address address;

  friend bool operator==(const FeaturePair& a, const FeaturePair& b) noexcept {
    return a.feature == b.feature && a.address == b.address;
  }
};
std::ostream& operator<<(std::ostream& os, const FeaturePair& p);

// Receives the (feature, address) pairs of one extraction; see util/sink.h.
using FeatureSink = util::Sink<const Feature&, const Address&>;

// Pushes stored pairs (global features computed once, for example); false when the sink
// asked to stop.
bool replay(std::span<const FeaturePair> pairs, FeatureSink out);

// Runs a producer that takes a FeatureSink and collects what it pushes:
//   auto pairs = collect_features([&](FeatureSink s) { extractor.extract_file_features(s); });
template <typename Producer>
std::vector<FeaturePair> collect_features(Producer&& produce) {
  std::vector<FeaturePair> pairs;
  auto add = [&pairs](const Feature& f, const Address& a) { pairs.push_back({f, a}); };
  std::forward<Producer>(produce)(FeatureSink(add));
  return pairs;
}

// ---------------------------------------------------------------------------------------
// Handles

// The backend's data in a handle, opaque to everybody else: a pointer to data the backend
// keeps alive (the extractor's own tables), an integer (an index), or data owned by the
// handle and shared between its copies. Cheap to copy. Two values are equal when they
// refer to the same data (identity, not content).
class BackendData {
 public:
  BackendData() noexcept = default;

  template <typename T>
  static BackendData pointer(const T* p, uint64_t value = 0) noexcept {
    BackendData d;
    d.ptr_ = p;
    d.type_ = &typeid(T);
    d.value_ = value;
    return d;
  }
  static BackendData integer(uint64_t value) noexcept {
    BackendData d;
    d.value_ = value;
    return d;
  }
  template <typename T>
  static BackendData owned(std::shared_ptr<const T> p, uint64_t value = 0) noexcept {
    BackendData d;
    d.ptr_ = p.get();
    d.type_ = &typeid(T);
    d.value_ = value;
    d.owner_ = std::move(p);
    return d;
  }

  // The data as a T, or nullptr when it holds no pointer or one of another type (a handle
  // of another backend).
  template <typename T>
  const T* get() const noexcept {
    return (type_ != nullptr && *type_ == typeid(T)) ? static_cast<const T*>(ptr_) : nullptr;
  }
  uint64_t value() const noexcept { return value_; }
  bool holds_pointer() const noexcept { return ptr_ != nullptr; }
  bool empty() const noexcept { return ptr_ == nullptr && value_ == 0; }

  friend bool operator==(const BackendData& a, const BackendData& b) noexcept {
    return a.ptr_ == b.ptr_ && a.value_ == b.value_;
  }

 private:
  const void* ptr_ = nullptr;
  const std::type_info* type_ = nullptr;
  uint64_t value_ = 0;
  std::shared_ptr<const void> owner_;
};

// A function handle's context: backend data by name ("cache", "pe", ...). Shared between
// handles when the backend gives the same map to several (a cache built once per
// enumeration), so copying a handle never copies the map.
using HandleContext = std::map<std::string, BackendData, std::less<>>;

struct FunctionHandle {
  Address address;
  BackendData inner;
  std::shared_ptr<const HandleContext> ctx;  // null: empty

  // The context entry with that name, or nullptr.
  const BackendData* context(std::string_view key) const;

  // Field-wise; contexts compare by content (null equals an empty map).
  friend bool operator==(const FunctionHandle& a, const FunctionHandle& b);
};

struct BBHandle {
  Address address;  // of the block's first instruction
  BackendData inner;
  friend bool operator==(const BBHandle&, const BBHandle&) = default;
};

struct InsnHandle {
  Address address;
  BackendData inner;
  friend bool operator==(const InsnHandle&, const InsnHandle&) = default;
};

struct ProcessHandle {
  Address address;  // ProcessAddress
  BackendData inner;
  friend bool operator==(const ProcessHandle&, const ProcessHandle&) = default;
};

struct ThreadHandle {
  Address address;  // ThreadAddress
  BackendData inner;
  friend bool operator==(const ThreadHandle&, const ThreadHandle&) = default;
};

struct CallHandle {
  Address address;  // DynamicCallAddress
  BackendData inner;
  friend bool operator==(const CallHandle&, const CallHandle&) = default;
};

std::ostream& operator<<(std::ostream& os, const FunctionHandle& h);
std::ostream& operator<<(std::ostream& os, const BBHandle& h);
std::ostream& operator<<(std::ostream& os, const InsnHandle& h);
std::ostream& operator<<(std::ostream& os, const ProcessHandle& h);
std::ostream& operator<<(std::ostream& os, const ThreadHandle& h);
std::ostream& operator<<(std::ostream& os, const CallHandle& h);

// ---------------------------------------------------------------------------------------
// Errors

// get_function_name of an address that has no name. Carries the address.
class KeyError : public Error {
 public:
  explicit KeyError(const Address& address);
  Address address;
};

// ---------------------------------------------------------------------------------------
// Interfaces

class StaticFeatureExtractor;
class DynamicFeatureExtractor;

// Either kind of extractor. The capability search, the freezer and the metadata collection
// tell them apart with as_static() / as_dynamic(); a class that derives from this directly
// is neither (and is refused by the search).
class FeatureExtractor {
 public:
  explicit FeatureExtractor(SampleHashes hashes) : sample_hashes_(std::move(hashes)) {}
  virtual ~FeatureExtractor() = default;
  FeatureExtractor(const FeatureExtractor&) = delete;
  FeatureExtractor& operator=(const FeatureExtractor&) = delete;

  // The extractor's name in metadata and frozen files: its class name
  // ("VivisectFeatureExtractor"). The default is the unqualified name of the dynamic type.
  virtual std::string name() const;

  const SampleHashes& get_sample_hashes() const noexcept { return sample_hashes_; }

  // OS, Arch and Format, each at NO_ADDRESS. Requested at every scope of every unit, so
  // they are computed once: the default replays what set_global_features stored, and
  // fails with NotImplementedError when nothing was stored.
  virtual void extract_global_features(FeatureSink out);
  virtual void extract_file_features(FeatureSink out);

  virtual StaticFeatureExtractor* as_static() noexcept { return nullptr; }
  virtual DynamicFeatureExtractor* as_dynamic() noexcept { return nullptr; }
  const StaticFeatureExtractor* as_static() const noexcept {
    return const_cast<FeatureExtractor*>(this)->as_static();
  }
  const DynamicFeatureExtractor* as_dynamic() const noexcept {
    return const_cast<FeatureExtractor*>(this)->as_dynamic();
  }

 protected:
  // Throws NotImplementedError naming the operation and this extractor.
  [[noreturn]] void not_implemented(std::string_view operation) const;
  // Stores the global features (at construction) for extract_global_features to replay.
  void set_global_features(std::vector<FeaturePair> features);

 private:
  SampleHashes sample_hashes_;
  std::optional<std::vector<FeaturePair>> global_features_;
};

class StaticFeatureExtractor : public FeatureExtractor {
 public:
  using FeatureExtractor::FeatureExtractor;

  StaticFeatureExtractor* as_static() noexcept final { return this; }
  using FeatureExtractor::as_static;

  // The preferred load address the sample was analysed at (AbsoluteVirtualAddress), or
  // NO_ADDRESS when the input has none (.NET modules).
  virtual Address get_base_address();

  // All functions, in the backend's order.
  virtual std::vector<FunctionHandle> get_functions();
  // Whether the address starts a recognised library function. Default: false.
  virtual bool is_library_function(const Address& address);
  // The function's name; required at least for every library function. Default: KeyError.
  virtual std::string get_function_name(const Address& address);
  virtual void extract_function_features(const FunctionHandle& f, FeatureSink out);

  virtual std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f);
  virtual void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out);

  virtual std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb);
  virtual void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                                     FeatureSink out);

  // Another extractor of the same program, whose calls may run on another thread while
  // this one's run: the two share only what neither changes, or what they change under a
  // lock. It takes the handles of this extractor's enumerations (which neither changes).
  // Null when the backend has none; the default.
  virtual std::unique_ptr<StaticFeatureExtractor> fork();
};

// A static extractor of file and global features only (the file-level extractors that the
// driver checks for limitations, and `-b pefile`): it lists no functions, so a search over
// it sees only the file, and every other function-level operation raises
// NotImplementedError with the extractor's own message.
class FileOnlyFeatureExtractor : public StaticFeatureExtractor {
 public:
  std::vector<FunctionHandle> get_functions() override { return {}; }
  bool is_library_function(const Address& address) override;
  std::string get_function_name(const Address& address) override;
  void extract_function_features(const FunctionHandle& f, FeatureSink out) override;
  std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f) override;
  void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) override;
  std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb) override;
  void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                             FeatureSink out) override;

 protected:
  // `message` must outlive the extractor (a constant).
  FileOnlyFeatureExtractor(SampleHashes hashes, std::string_view message)
      : StaticFeatureExtractor(std::move(hashes)), message_(message) {}

 private:
  [[noreturn]] void file_only() const;
  std::string_view message_;
};

class DynamicFeatureExtractor : public FeatureExtractor {
 public:
  using FeatureExtractor::FeatureExtractor;

  DynamicFeatureExtractor* as_dynamic() noexcept final { return this; }
  using FeatureExtractor::as_dynamic;

  virtual std::vector<ProcessHandle> get_processes();
  // Features of the process (among them file features of its image).
  virtual void extract_process_features(const ProcessHandle& p, FeatureSink out);
  // A human-readable name, such as the image file name.
  virtual std::string get_process_name(const ProcessHandle& p);

  virtual std::vector<ThreadHandle> get_threads(const ProcessHandle& p);
  virtual void extract_thread_features(const ProcessHandle& p, const ThreadHandle& t, FeatureSink out);

  // The thread's API calls in trace order.
  virtual std::vector<CallHandle> get_calls(const ProcessHandle& p, const ThreadHandle& t);
  // The API name and the bytes, strings and numbers of arguments and return value.
  virtual void extract_call_features(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c,
                                     FeatureSink out);
  // The call as one line: name(arguments) -> return value.
  virtual std::string get_call_name(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c);

  // Another extractor of the same trace, whose calls may run on another thread while this
  // one's run: the two share only what neither changes. It takes the handles of this
  // extractor's enumerations. Null when the backend has none; the default.
  virtual std::unique_ptr<DynamicFeatureExtractor> fork();
};

// ---------------------------------------------------------------------------------------
// Filters

// The given static extractor restricted to the functions whose address, as an integer, is
// in the set; they keep the order of the given extractor's enumeration. Everything else is
// forwarded unchanged, the name included. The given extractor stays usable; the filter
// shares it (and keeps it alive).
class FunctionFilter final : public StaticFeatureExtractor {
 public:
  FunctionFilter(std::shared_ptr<StaticFeatureExtractor> extractor, std::set<uint64_t> functions);

  std::string name() const override;
  void extract_global_features(FeatureSink out) override;
  void extract_file_features(FeatureSink out) override;
  Address get_base_address() override;
  std::vector<FunctionHandle> get_functions() override;
  bool is_library_function(const Address& address) override;
  std::string get_function_name(const Address& address) override;
  void extract_function_features(const FunctionHandle& f, FeatureSink out) override;
  std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f) override;
  void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) override;
  std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb) override;
  void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                             FeatureSink out) override;

  const StaticFeatureExtractor& inner() const noexcept { return *inner_; }

 private:
  std::shared_ptr<StaticFeatureExtractor> inner_;
  std::set<uint64_t> functions_;
};

// The given dynamic extractor restricted to the processes whose process id is in the set
// (whatever their parent); otherwise as FunctionFilter.
class ProcessFilter final : public DynamicFeatureExtractor {
 public:
  ProcessFilter(std::shared_ptr<DynamicFeatureExtractor> extractor, std::set<uint64_t> pids);

  std::string name() const override;
  void extract_global_features(FeatureSink out) override;
  void extract_file_features(FeatureSink out) override;
  std::vector<ProcessHandle> get_processes() override;
  void extract_process_features(const ProcessHandle& p, FeatureSink out) override;
  std::string get_process_name(const ProcessHandle& p) override;
  std::vector<ThreadHandle> get_threads(const ProcessHandle& p) override;
  void extract_thread_features(const ProcessHandle& p, const ThreadHandle& t, FeatureSink out) override;
  std::vector<CallHandle> get_calls(const ProcessHandle& p, const ThreadHandle& t) override;
  void extract_call_features(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c,
                             FeatureSink out) override;
  std::string get_call_name(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c) override;
  std::unique_ptr<DynamicFeatureExtractor> fork() override;

  const DynamicFeatureExtractor& inner() const noexcept { return *inner_; }

 private:
  std::shared_ptr<DynamicFeatureExtractor> inner_;
  std::set<uint64_t> pids_;
};

}  // namespace velk::features::extractors
