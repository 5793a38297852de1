// Extractor interfaces: sample hashes, handles and their backend data, the defaults and
// not-implemented operations of the interfaces, feature sinks, the function and process
// filters, and the in-memory test extractors other tests build on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/testing.h"

namespace velk::features::extractors {
namespace {

using test_support::InMemoryDynamicFeatureExtractor;
using test_support::InMemoryStaticFeatureExtractor;

// va wraps a raw number as an absolute virtual address so that the case tables below stay short.
Address va(uint64_t v) { return AbsoluteVirtualAddress(v); }

// ---------------------------------------------------------------------------------------
// Hashes

TEST(SampleHashes, KnownDigests) {
  // name feeds SCOPED_TRACE so that a failure reports which input it came from; expected holds
  // three hex digests that are compared as one SampleHashes value.
  struct Case {
    const char* name;
    std::string data;
    SampleHashes expected;
  };
  // There are three inputs: an empty string, "abc" and a million bytes of 'a'; each expected
  // triple must equal the result of from_bytes as a whole.
  const std::vector<Case> cases = {
      {"empty", "",
       {"d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      {"abc", "abc",
       {"900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
      // Larger than one hashing chunk.
      {"million_a", std::string(1000000, 'a'),
       {"7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SampleHashes::from_bytes(c.data), c.expected);
  }
  // A one-byte difference must change the hashes, so from_bytes cannot return one fixed value for
  // inputs of the same length.
  EXPECT_NE(SampleHashes::from_bytes("abc"), SampleHashes::from_bytes("abd"));
}

// ---------------------------------------------------------------------------------------
// Handles and sinks

struct Table {
  // Two Table objects can hold the same id; the test uses this to show that BackendData compares
  // addresses, not contents.
  int id;
};

// BackendData::pointer pairs an address with a number, and get<T> returns the address only when T
// is the stored type; equality compares the address and the number; owned shares a shared_ptr.
TEST(BackendData, TypedAccessIdentityAndOwnership) {
  const Table t{1};
  const auto d = BackendData::pointer(&t, 7);
  ASSERT_NE(d.get<Table>(), nullptr);
  EXPECT_EQ(d.get<Table>()->id, 1);
  EXPECT_EQ(d.value(), 7u);
  // get<T> returns null when T differs from the stored type (int here, Table stored) and for a
  // value made by integer, which stores no Table.
  EXPECT_EQ(d.get<int>(), nullptr);  // another backend's type
  EXPECT_EQ(BackendData::integer(3).get<Table>(), nullptr);

  // Same address and same number compare equal; a different Table with equal content, or a
  // different number, compares unequal.
  EXPECT_EQ(d, BackendData::pointer(&t, 7));
  const Table same_content{1};
  EXPECT_NE(d, BackendData::pointer(&same_content, 7));  // identity, not content
  EXPECT_NE(d, BackendData::pointer(&t, 8));

  // The shared_ptr p dies at the end of the block, so after that only BackendData values hold the
  // Table.
  BackendData owned;
  {
    auto p = std::make_shared<const Table>(Table{42});
    owned = BackendData::owned(p);
  }
  const BackendData copy = owned;
  // Resetting owned leaves copy as the only holder; reading id 42 afterwards shows that copying a
  // BackendData shares ownership of the Table.
  owned = BackendData();
  ASSERT_NE(copy.get<Table>(), nullptr);
  EXPECT_EQ(copy.get<Table>()->id, 42);  // kept alive by the copy
}

// FunctionHandle equality compares the address, the backend data and the context; contexts are
// compared by their entries, not by pointer.
TEST(FunctionHandle, FieldWiseEqualityWithContextByContent) {
  auto cache = std::make_shared<const Table>(Table{0});
  auto ctx_a = std::make_shared<const HandleContext>(HandleContext{{"cache", BackendData::owned(cache)}});
  auto ctx_b = std::make_shared<const HandleContext>(HandleContext{{"cache", BackendData::owned(cache)}});
  auto ctx_other = std::make_shared<const HandleContext>(HandleContext{{"pe", BackendData::owned(cache)}});
  auto empty = std::make_shared<const HandleContext>();

  // A null context and a pointer to an empty HandleContext count as the same context.
  EXPECT_EQ((FunctionHandle{va(1), {}, nullptr}), (FunctionHandle{va(1), {}, empty}));
  // ctx_a and ctx_b are distinct objects with the same key and the same owned pointer, so the
  // handles are equal.
  EXPECT_EQ((FunctionHandle{va(1), {}, ctx_a}), (FunctionHandle{va(1), {}, ctx_b}));
  // Same value under a different key ("pe" rather than "cache") makes the contexts differ.
  EXPECT_NE((FunctionHandle{va(1), {}, ctx_a}), (FunctionHandle{va(1), {}, ctx_other}));
  EXPECT_NE((FunctionHandle{va(1), {}, ctx_a}), (FunctionHandle{va(1), {}, nullptr}));
  // The address and the backend data also take part in equality, each on its own.
  EXPECT_NE((FunctionHandle{va(1), {}, nullptr}), (FunctionHandle{va(2), {}, nullptr}));
  EXPECT_NE((FunctionHandle{va(1), BackendData::integer(1), nullptr}), (FunctionHandle{va(1), {}, nullptr}));

  // context(key) returns a pointer to the named entry, or null for an absent key or for a handle
  // with no context at all.
  const FunctionHandle h{va(1), {}, ctx_a};
  ASSERT_NE(h.context("cache"), nullptr);
  EXPECT_EQ(h.context("cache")->get<Table>(), cache.get());
  EXPECT_EQ(h.context("pe"), nullptr);
  EXPECT_EQ(FunctionHandle{}.context("cache"), nullptr);
}

// replay passes each pair to a sink in order and returns whether it reached the end. A void
// callable never stops it; a bool callable stops it by returning false.
TEST(FeatureSink, VoidAndBoolCallablesReplayAndStop) {
  const std::vector<FeaturePair> pairs = {{API("a"), va(1)}, {API("b"), va(2)}, {API("c"), va(3)}};

  std::vector<FeaturePair> all;
  EXPECT_TRUE(replay(pairs, [&](const Feature& f, const Address& a) { all.push_back({f, a}); }));
  EXPECT_EQ(all, pairs);

  size_t n = 0;
  // Trace: the first pair sets n to 1 and returns true; the second sets n to 2 and returns false,
  // so the third pair is never delivered and replay returns false.
  EXPECT_FALSE(replay(pairs, [&](const Feature&, const Address&) { return ++n < 2; }));
  EXPECT_EQ(n, 2u);

  // collect_features runs the given function with a sink that appends each pair, then returns the
  // pairs in the order they were emitted.
  EXPECT_EQ(collect_features([&](FeatureSink s) { replay(pairs, s); }), pairs);
}

// ---------------------------------------------------------------------------------------
// Interface defaults

class BareStatic : public StaticFeatureExtractor {
 public:
  // BareStatic overrides nothing, so every operation falls to the base-class default; its hashes
  // come from the bytes "sample".
  BareStatic() : StaticFeatureExtractor(SampleHashes::from_bytes("sample")) {}
};
// BareDynamic passes default-constructed hashes, which the KindsNamesAndHashes test shows to equal
// three empty strings.
class BareDynamic : public DynamicFeatureExtractor {
 public:
  BareDynamic() : DynamicFeatureExtractor(SampleHashes{}) {}
};
// Neither derives straight from FeatureExtractor, so it is neither the static kind nor the dynamic
// kind.
class Neither : public FeatureExtractor {
 public:
  Neither() : FeatureExtractor(SampleHashes{}) {}
};

// Each entry pairs an operation's name with a call to it. Every call must throw
// NotImplementedError, and the error's message must contain that name.
TEST(Interfaces, RequiredOperationsAreNotImplemented) {
  BareStatic s;
  BareDynamic d;
  const FunctionHandle f;
  const BBHandle bb;
  const InsnHandle insn;
  const ProcessHandle p;
  const ThreadHandle t;
  const CallHandle c;
  auto ignore = [](const Feature&, const Address&) {};
  // Default-constructed handles are enough here, because every call is expected to throw whatever
  // its arguments are.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"get_base_address", [&] { s.get_base_address(); }},
      {"extract_global_features", [&] { s.extract_global_features(ignore); }},
      {"extract_file_features", [&] { s.extract_file_features(ignore); }},
      {"get_functions", [&] { s.get_functions(); }},
      {"extract_function_features", [&] { s.extract_function_features(f, ignore); }},
      {"get_basic_blocks", [&] { s.get_basic_blocks(f); }},
      {"extract_basic_block_features", [&] { s.extract_basic_block_features(f, bb, ignore); }},
      {"get_instructions", [&] { s.get_instructions(f, bb); }},
      {"extract_insn_features", [&] { s.extract_insn_features(f, bb, insn, ignore); }},
      {"extract_global_features", [&] { d.extract_global_features(ignore); }},
      {"extract_file_features", [&] { d.extract_file_features(ignore); }},
      {"get_processes", [&] { d.get_processes(); }},
      {"extract_process_features", [&] { d.extract_process_features(p, ignore); }},
      {"get_process_name", [&] { d.get_process_name(p); }},
      {"get_threads", [&] { d.get_threads(p); }},
      {"extract_thread_features", [&] { d.extract_thread_features(p, t, ignore); }},
      {"get_calls", [&] { d.get_calls(p, t); }},
      {"extract_call_features", [&] { d.extract_call_features(p, t, c, ignore); }},
      {"get_call_name", [&] { d.get_call_name(p, t, c); }},
  };
  // If op returns normally, ADD_FAILURE records it. An exception of any other type escapes the
  // catch and fails the whole test.
  for (const auto& [name, op] : operations) {
    SCOPED_TRACE(name);
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const NotImplementedError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// By default is_library_function is false for every address. get_function_name throws KeyError,
// which carries the address and whose what() is exactly the address's str().
TEST(Interfaces, NoLibraryFunctionsByDefaultAndNamesFailWithTheAddress) {
  BareStatic s;
  // The addresses cover an ordinary virtual address, zero, a file offset and NO_ADDRESS.
  for (const Address& a : {va(0x401000), va(0), FileOffsetAddress(0x10), NO_ADDRESS}) {
    SCOPED_TRACE(a.str());
    EXPECT_FALSE(s.is_library_function(a));
    try {
      s.get_function_name(a);
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      EXPECT_EQ(e.address, a);
      EXPECT_EQ(std::string(e.what()), a.str());
    }
  }
}

// as_static and as_dynamic return this for the matching kind and null otherwise. name() gives the
// bare class name, "BareStatic", without its namespaces.
TEST(Interfaces, KindsNamesAndHashes) {
  BareStatic s;
  BareDynamic d;
  Neither n;
  EXPECT_EQ(s.as_static(), &s);
  EXPECT_EQ(s.as_dynamic(), nullptr);
  EXPECT_EQ(d.as_dynamic(), &d);
  EXPECT_EQ(d.as_static(), nullptr);
  EXPECT_EQ(n.as_static(), nullptr);
  EXPECT_EQ(n.as_dynamic(), nullptr);
  // Calling through a const base reference must still report the static kind.
  const FeatureExtractor& cs = s;
  EXPECT_NE(cs.as_static(), nullptr);

  EXPECT_EQ(s.name(), "BareStatic");
  EXPECT_EQ(n.name(), "Neither");
  EXPECT_EQ(s.get_sample_hashes(), SampleHashes::from_bytes("sample"));
  EXPECT_EQ(d.get_sample_hashes(), (SampleHashes{"", "", ""}));
}

// The constructor stores the global features once through set_global_features; the inherited
// extract_global_features replays them.
class GlobalsOnce : public StaticFeatureExtractor {
 public:
  GlobalsOnce() : StaticFeatureExtractor(SampleHashes{}) {
    set_global_features({{Format(FORMAT_PE), NO_ADDRESS}, {OS(OS_WINDOWS), NO_ADDRESS}});
  }
};

// Extracting twice yields the same list both times, so a replay does not use up the stored
// features.
TEST(Interfaces, StoredGlobalFeaturesAreReplayed) {
  GlobalsOnce g;
  const std::vector<FeaturePair> expected = {{Format(FORMAT_PE), NO_ADDRESS}, {OS(OS_WINDOWS), NO_ADDRESS}};
  EXPECT_EQ(collect_features([&](FeatureSink s) { g.extract_global_features(s); }), expected);
  EXPECT_EQ(collect_features([&](FeatureSink s) { g.extract_global_features(s); }), expected);
}

// ---------------------------------------------------------------------------------------
// In-memory extractors and filters

std::shared_ptr<InMemoryStaticFeatureExtractor> three_functions() {
  // The base address is 0x400000, and extractor_name sets what name() returns.
  auto ex = std::make_shared<InMemoryStaticFeatureExtractor>(SampleHashes::from_bytes("x"), va(0x400000));
  ex->extractor_name = "VivisectFeatureExtractor";
  ex->global_features = {{OS(OS_WINDOWS), NO_ADDRESS}, {Arch(ARCH_I386), NO_ADDRESS}};
  ex->file_features = {{Import("kernel32.CreateFileA"), va(0x402000)}, {Section(".text"), va(0x401000)}};
  // Enumeration order differs from address order on purpose.
  for (uint64_t a : {0x403000, 0x401000, 0x402000}) {
    // add_function returns a reference so that blocks can be added to the stored function. Each
    // function gets one block at its start, with instructions at a and a+1; Number(a) at a+1 shows
    // which function an instruction belongs to.
    auto& f = ex->add_function(va(a), {{Characteristic("loop"), va(a)}});
    auto& bb = f.add_block(va(a), {{BasicBlock(), va(a)}});
    bb.add_insn(va(a), {{Mnemonic("push"), va(a)}});
    bb.add_insn(va(a + 1), {{Number(a), va(a + 1)}});
  }
  // Index 1 is the function at 0x401000, because enumeration order is 0x403000, 0x401000,
  // 0x402000; it alone gets a library name.
  ex->functions[1].library_name = "memcpy";
  return ex;
}

// addresses keeps only each handle's address, so results can be compared regardless of backend
// data.
std::vector<Address> addresses(const std::vector<FunctionHandle>& fs) {
  std::vector<Address> out;
  for (const auto& f : fs) out.push_back(f.address);
  return out;
}

TEST(InMemoryStatic, WalksAndRepeatsEnumerations) {
  auto ex = three_functions();
  // Calling get_functions twice gives equal handles, and the order is insertion order, not address
  // order.
  EXPECT_EQ(ex->get_functions(), ex->get_functions());
  EXPECT_EQ(addresses(ex->get_functions()), (std::vector<Address>{va(0x403000), va(0x401000), va(0x402000)}));

  // f is the function at 0x403000; insns[1] is its instruction at a+1, hence Number(0x403000) at
  // 0x403001.
  const auto f = ex->get_functions()[0];
  const auto blocks = ex->get_basic_blocks(f);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks, ex->get_basic_blocks(f));
  const auto insns = ex->get_instructions(f, blocks[0]);
  ASSERT_EQ(insns.size(), 2u);
  EXPECT_EQ(insns, ex->get_instructions(f, blocks[0]));
  EXPECT_EQ(collect_features([&](FeatureSink s) { ex->extract_insn_features(f, blocks[0], insns[1], s); }),
            (std::vector<FeaturePair>{{Number(0x403000), va(0x403001)}}));

  // Only the function with a library name is a library function. Asking the name of any other
  // function throws KeyError.
  EXPECT_TRUE(ex->is_library_function(va(0x401000)));
  EXPECT_FALSE(ex->is_library_function(va(0x402000)));
  EXPECT_EQ(ex->get_function_name(va(0x401000)), "memcpy");
  EXPECT_THROW(ex->get_function_name(va(0x402000)), KeyError);
  EXPECT_EQ(ex->name(), "VivisectFeatureExtractor");
  EXPECT_EQ(ex->get_base_address(), va(0x400000));

  // A handle the extractor did not make.
  EXPECT_THROW(ex->get_basic_blocks(FunctionHandle{va(0x999), BackendData::integer(0), nullptr}), InvalidArgument);
  // A default-constructed extractor with no extractor_name set reports its own class name.
  InMemoryStaticFeatureExtractor other;
  EXPECT_EQ(other.name(), "InMemoryStaticFeatureExtractor");
}

// keep holds raw start addresses; expected lists the kept functions in the order the inner
// extractor enumerates them.
struct FunctionFilterCase {
  const char* name;
  std::set<uint64_t> keep;
  std::vector<Address> expected;
};

TEST(FunctionFilter, KeepsListedFunctionsInEnumerationOrder) {
  // The set {0x401000, 0x403000} iterates in sorted order, yet the result starts with 0x403000, so
  // order follows the inner extractor. An address inside a function does not match: only exact
  // starts are kept.
  const std::vector<FunctionFilterCase> cases = {
      {"none_exist", {0x123, 0x404000}, {}},
      {"empty_set", {}, {}},
      {"two_in_enumeration_order", {0x401000, 0x403000}, {va(0x403000), va(0x401000)}},
      {"all", {0x401000, 0x402000, 0x403000}, {va(0x403000), va(0x401000), va(0x402000)}},
      {"inside_a_function_is_not_its_start", {0x403001}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh inner extractor for each case keeps one case from affecting the next.
    auto inner = three_functions();
    FunctionFilter filtered(inner, c.keep);
    EXPECT_EQ(addresses(filtered.get_functions()), c.expected);
    // A repeated get_functions on the filter gives equal handles, just as it does on the inner
    // extractor.
    EXPECT_EQ(filtered.get_functions(), filtered.get_functions());
    // File scope, global features, name and hashes are those of the given extractor.
    EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_file_features(s); }), inner->file_features);
    EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_global_features(s); }), inner->global_features);
    EXPECT_EQ(filtered.name(), "VivisectFeatureExtractor");
    EXPECT_EQ(filtered.get_sample_hashes(), inner->get_sample_hashes());
    EXPECT_EQ(filtered.get_base_address(), va(0x400000));
    // The given extractor is unchanged.
    EXPECT_EQ(inner->get_functions().size(), 3u);
  }
}

// Keeping 0x401000 leaves the one library function, memcpy. Every per-function, per-block and
// per-instruction call must give the inner extractor's data for it.
TEST(FunctionFilter, ForwardsUnitOperations) {
  auto inner = three_functions();
  FunctionFilter filtered(inner, {0x401000});
  const auto fs = filtered.get_functions();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_TRUE(filtered.is_library_function(fs[0].address));
  EXPECT_EQ(filtered.get_function_name(fs[0].address), "memcpy");
  EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_function_features(fs[0], s); }),
            (std::vector<FeaturePair>{{Characteristic("loop"), va(0x401000)}}));
  const auto bbs = filtered.get_basic_blocks(fs[0]);
  ASSERT_EQ(bbs.size(), 1u);
  EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_basic_block_features(fs[0], bbs[0], s); }),
            (std::vector<FeaturePair>{{BasicBlock(), va(0x401000)}}));
  const auto insns = filtered.get_instructions(fs[0], bbs[0]);
  ASSERT_EQ(insns.size(), 2u);
  EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_insn_features(fs[0], bbs[0], insns[0], s); }),
            (std::vector<FeaturePair>{{Mnemonic("push"), va(0x401000)}}));
  // Filters nest.
  FunctionFilter nested(std::make_shared<FunctionFilter>(inner, std::set<uint64_t>{0x401000, 0x402000}), {0x402000});
  // The outer filter's keep {0x402000} applies to what the inner filter keeps; the name passes
  // through both layers to the base extractor.
  EXPECT_EQ(addresses(nested.get_functions()), (std::vector<Address>{va(0x402000)}));
  EXPECT_EQ(nested.name(), "VivisectFeatureExtractor");
}

// pid 10 has parent 1, pid 20 has parent 10, and pid 1 has parent 10, so a filter that wrongly
// matched parent ids would keep extra processes. Only process 20 has a thread: thread 7 with calls
// 0 and 1, and only call 0 has features.
std::shared_ptr<InMemoryDynamicFeatureExtractor> three_processes() {
  auto ex = std::make_shared<InMemoryDynamicFeatureExtractor>(SampleHashes::from_bytes("trace"));
  ex->extractor_name = "CapeExtractor";
  ex->file_features = {{String("file"), NO_ADDRESS}};
  ex->add_process(10, 1, "parent.exe", {{String("p10"), ProcessAddress(10, 1)}});
  auto& child = ex->add_process(20, 10, "child.exe");
  // t.address is the thread address (process 20, parent 10, thread 7); the call address below is
  // built from it with call id 0.
  auto& t = child.add_thread(7, {{String("t7"), ThreadAddress(ProcessAddress(20, 10), 7)}});
  t.add_call(0, "CreateFileA(a) -> 1", {{API("CreateFileA"), DynamicCallAddress(t.address, 0)}});
  t.add_call(1, "CloseHandle(1) -> 1");
  ex->add_process(1, 10, "odd.exe");
  return ex;
}

// pids reads the pid from each process handle's address, ignoring the parent.
std::vector<uint64_t> pids(const std::vector<ProcessHandle>& ps) {
  std::vector<uint64_t> out;
  for (const auto& p : ps) out.push_back(p.address.pid());
  return out;
}

TEST(ProcessFilter, KeepsProcessesByPidWhateverTheParent) {
  const std::vector<std::pair<std::set<uint64_t>, std::vector<uint64_t>>> cases = {
      {{10}, {10}},      // not pid 20, whose parent is 10
      {{1}, {1}},        // not pid 10, whose parent is 1
      {{20, 1}, {20, 1}},
      {{99}, {}},
  };
  // A fresh inner extractor per case; the last check shows the filter leaves it with all three
  // processes.
  for (const auto& [keep, expected] : cases) {
    auto inner = three_processes();
    ProcessFilter filtered(inner, keep);
    EXPECT_EQ(pids(filtered.get_processes()), expected);
    EXPECT_EQ(filtered.get_processes(), filtered.get_processes());
    EXPECT_EQ(filtered.name(), "CapeExtractor");
    EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_file_features(s); }), inner->file_features);
    EXPECT_EQ(inner->get_processes().size(), 3u);
  }
}

TEST(ProcessFilter, ForwardsUnitOperations) {
  // Keeping pid 20 leaves only child.exe, the one process with a thread and calls.
  ProcessFilter filtered(three_processes(), {20});
  const auto ps = filtered.get_processes();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(filtered.get_process_name(ps[0]), "child.exe");
  const auto ts = filtered.get_threads(ps[0]);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].address, ThreadAddress(ProcessAddress(20, 10), 7));
  // The single thread feature is String("t7"), stored on thread 7.
  EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_thread_features(ps[0], ts[0], s); }).size(), 1u);
  const auto cs = filtered.get_calls(ps[0], ts[0]);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs, filtered.get_calls(ps[0], ts[0]));
  // cs[1] is call 1, whose name was stored as given when it was added.
  EXPECT_EQ(filtered.get_call_name(ps[0], ts[0], cs[1]), "CloseHandle(1) -> 1");
  EXPECT_EQ(collect_features([&](FeatureSink s) { filtered.extract_call_features(ps[0], ts[0], cs[0], s); }),
            (std::vector<FeaturePair>{{API("CreateFileA"), DynamicCallAddress(ts[0].address, 0)}}));
  // child.exe was added without features, so its process scope yields nothing.
  EXPECT_TRUE(collect_features([&](FeatureSink s) { filtered.extract_process_features(ps[0], s); }).empty());
}

}  // namespace
}  // namespace velk::features::extractors
