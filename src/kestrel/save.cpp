// Saved workspaces. Layout: the magic "KESTRELW", a format version (u32), the SHA-256 of
// the input's bytes (32 bytes), then one zlib-compressed body holding, in order: format,
// architecture, file metadata, memory maps, segments, imports, exports, symbols,
// functions, blocks, the function-block index, successors, jump tables, cross references,
// the code maps and the calls that never return. Integers are little-endian; strings and
// arrays carry a u64 length. A file of another version or of other input bytes is not
// loaded (load_saved returns nullptr) and the caller analyses again.
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrel/loader.h"
#include "kestrel/workspace.h"
#include "velk/util/inflate.h"
#include "velk/util/reader.h"

namespace kestrel {

namespace {

// The eight bytes at offset 0 of every saved file; load_saved compares them before reading
// anything else.
constexpr char MAGIC[8] = {'K', 'E', 'S', 'T', 'R', 'E', 'L', 'W'};
constexpr uint32_t VERSION = 3;  // 2: code maps mark the instructions that end a block; 3: ELF load bias
// A saved body larger than this is refused (the workspace of a 256 MiB program fits).
constexpr uint64_t MAX_SAVED_BODY = 4ull << 30;

// Collects the body or the head in one string. put appends the raw bytes of a value as they lie in
// memory. str and vec write a u64 count first, then the bytes, matching In::str and In::vec.
struct Out {
  std::string buf;
  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    buf.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void str(const std::string& s) {
    put<uint64_t>(s.size());
    buf += s;
  }
  template <typename V>
  void vec(const V& v) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*v.data())>>;
    put<uint64_t>(v.size());
    // Writes the elements as one block of sizeof(T) * size bytes. An empty vector writes only its
    // zero count.
    buf.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
};

// The body's reader: every read bounded by the body, every length by the bytes that remain.
struct In {
  // Reads from the inflated body only. In::get throws on fewer than sizeof(T) remaining bytes, so
  // a short body ends the load.
  velk::util::Reader r;
  template <typename T>
  T get() {
    if (r.remaining() < sizeof(T)) throw velk::ParseError("truncated workspace file");
    return r.le<T>();
  }
  // A count of elements of at least `elem` bytes each, which the remaining bytes must hold.
  uint64_t count(size_t elem) {
    uint64_t n = get<uint64_t>();
    // Rejects any count whose elements could not fit in the remaining bytes. With 100 bytes left
    // and elem 8, a count of 12 passes and 13 throws. This also keeps n * elem from overflowing in
    // vec. A zero elem skips the check.
    if (elem && n > r.remaining() / elem) throw velk::ParseError("bad length in workspace file");
    return n;
  }
  std::string str() {
    // count(1) bounds a string's length by the bytes left, so the following bytes() call stays
    // inside the body.
    auto b = r.bytes(count(1));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  template <typename T, typename A = std::allocator<T>>
  std::vector<T, A> vec() {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint64_t n = count(sizeof(T));
    auto b = r.bytes(n * sizeof(T));
    std::vector<T, A> v(n);
    // memcpy is skipped for zero elements.
    if (n) std::memcpy(v.data(), b.data(), b.size());
    return v;
  }
};

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> h{};
  SHA256(bytes.data(), bytes.size(), h.data());
  return h;
}

}  // namespace

class WorkspaceSerializer {
 public:
  // Writes the fields in exactly the order read() consumes them; any change to one side must be
  // made to the other and needs a new VERSION. The input's bytes are not written, only their hash
  // in the head, so load_saved must supply them again.
  static void write(const Workspace& ws, Out& o) {
    o.put<uint8_t>(static_cast<uint8_t>(ws.format_));
    o.put<uint8_t>(static_cast<uint8_t>(ws.arch_));
    const FileInfo& f = ws.file_;
    o.str(f.path);
    o.put(f.image_base);
    o.put(f.entry_point);
    o.put(f.got_base);
    o.put(f.load_bias);
    o.put<uint8_t>(f.big_endian);
    o.put<uint32_t>(f.bits);
    // Every list below gets a u64 count followed by its entries.
    o.put<uint64_t>(f.forwarded_exports.size());
    for (const auto& e : f.forwarded_exports) {
      o.put(e.rva);
      o.str(e.forwarder);
      o.str(e.name);
    }
    o.put<uint64_t>(f.sections.size());
    for (const auto& s : f.sections) {
      o.str(s.name);
      o.put(s.name_offset); o.put(s.type); o.put(s.link); o.put(s.info);
      o.put(s.flags); o.put(s.address); o.put(s.offset); o.put(s.size); o.put(s.entry_size);
    }
    o.put<uint64_t>(ws.memory_.maps().size());
    for (const auto& m : ws.memory_.maps()) {
      o.put(m.start); o.put(m.size); o.put(m.perms); o.str(m.name); o.vec(m.bytes);
    }
    o.put<uint64_t>(ws.memory_.segments().size());
    for (const auto& s : ws.memory_.segments()) {
      o.put(s.start); o.put(s.size); o.str(s.name);
    }
    o.put<uint64_t>(ws.imports_.size());
    for (const auto& i : ws.imports_) {
      o.put(i.slot); o.str(i.module); o.str(i.symbol); o.put<uint8_t>(i.delay_load); o.str(i.name);
    }
    o.put<uint64_t>(ws.exports_.size());
    for (const auto& e : ws.exports_) {
      o.put(e.address); o.str(e.name); o.put(e.ordinal);
    }
    o.put<uint64_t>(ws.symbols_.size());
    for (const auto& s : ws.symbols_) {
      o.put(s.address); o.put(s.size); o.str(s.name); o.put(s.info);
    }
    o.put<uint64_t>(ws.functions_.size());
    for (const auto& fn : ws.functions_) {
      o.put(fn.entry); o.put(fn.flags); o.put(fn.block_first); o.put(fn.block_count);
      o.str(fn.name); o.str(fn.library_name); o.str(fn.thunk_import);
    }
    // Written as raw element blocks; read() checks their indices against each other after loading.
    o.vec(ws.blocks_);
    o.vec(ws.function_blocks_);
    o.vec(ws.successors_);
    o.put<uint64_t>(ws.jump_tables_.size());
    // Each entry takes exactly 16 bytes (8-byte jump address, two u32s), which is why read()
    // counts them with count(16).
    for (const auto& [jmp, r] : ws.jump_tables_) {
      o.put(jmp); o.put(r.first); o.put(r.second);
    }
    o.vec(ws.jump_table_targets_);
    o.vec(ws.xrefs_);
    o.put<uint64_t>(ws.code_maps_.size());
    for (const auto& c : ws.code_maps_) {
      o.put(c.start); o.vec(c.bytes);
    }
    o.vec(ws.noreturn_calls_);
  }

  // Rebuilds a workspace from the body and throws on anything malformed. Before returning, it
  // checks every stored index against the array it points into, so later queries such as blocks(),
  // successors() and jump_table() index in range.
  static std::unique_ptr<Workspace> read(In& in) {
    auto format = static_cast<Format>(in.get<uint8_t>());
    auto arch = static_cast<Arch>(in.get<uint8_t>());
    // Only the two known architectures are accepted, since the decoder is built from this value.
    if (arch != Arch::I386 && arch != Arch::AMD64) throw velk::ParseError("bad architecture");
    auto ws = std::make_unique<Workspace>(format, arch);
    FileInfo& f = ws->file_;
    f.path = in.str();
    f.image_base = in.get<Addr>();
    f.entry_point = in.get<Addr>();
    f.got_base = in.get<Addr>();
    f.load_bias = in.get<Addr>();
    f.big_endian = in.get<uint8_t>();
    f.bits = in.get<uint32_t>();
    // count(8) is a lower bound: every entry of these lists begins with at least 8 bytes (an
    // address, a u64 or a string's u64 length).
    for (uint64_t n = in.count(8); n--;) {
      ForwardedExport e;
      e.rva = in.get<uint64_t>(); e.forwarder = in.str(); e.name = in.str();
      f.forwarded_exports.push_back(std::move(e));
    }
    for (uint64_t n = in.count(8); n--;) {
      FileSection s;
      s.name = in.str();
      s.name_offset = in.get<uint32_t>(); s.type = in.get<uint32_t>(); s.link = in.get<uint32_t>();
      s.info = in.get<uint32_t>(); s.flags = in.get<uint64_t>(); s.address = in.get<uint64_t>();
      s.offset = in.get<uint64_t>(); s.size = in.get<uint64_t>(); s.entry_size = in.get<uint64_t>();
      f.sections.push_back(std::move(s));
    }
    for (uint64_t n = in.count(8); n--;) {
      MemoryMap m;
      m.start = in.get<Addr>(); m.size = in.get<uint64_t>(); m.perms = in.get<uint8_t>();
      m.name = in.str(); m.bytes = in.vec<uint8_t>();
      // add_map, add_segment and the add_ calls below go through the workspace's own adders, which
      // apply their caps.
      ws->memory_.add_map(std::move(m));
    }
    for (uint64_t n = in.count(8); n--;) {
      Segment s;
      s.start = in.get<Addr>(); s.size = in.get<uint64_t>(); s.name = in.str();
      ws->memory_.add_segment(std::move(s));
    }
    for (uint64_t n = in.count(8); n--;) {
      Import i;
      i.slot = in.get<Addr>(); i.module = in.str(); i.symbol = in.str();
      i.delay_load = in.get<uint8_t>(); i.name = in.str();
      ws->add_import(std::move(i));
    }
    for (uint64_t n = in.count(8); n--;) {
      Export e;
      e.address = in.get<Addr>(); e.name = in.str(); e.ordinal = in.get<uint32_t>();
      ws->add_export(std::move(e));
    }
    for (uint64_t n = in.count(8); n--;) {
      Symbol s;
      s.address = in.get<Addr>(); s.size = in.get<uint64_t>(); s.name = in.str(); s.info = in.get<uint8_t>();
      ws->add_symbol(std::move(s));
    }
    for (uint64_t n = in.count(8); n--;) {
      Function fn;
      fn.entry = in.get<Addr>(); fn.flags = in.get<uint32_t>(); fn.block_first = in.get<uint32_t>();
      fn.block_count = in.get<uint32_t>(); fn.name = in.str(); fn.library_name = in.str();
      fn.thunk_import = in.str();
      // function_index_ and library_function_count_ are not saved, so they are rebuilt here from
      // each function in order.
      ws->function_index_.emplace(fn.entry, static_cast<uint32_t>(ws->functions_.size()));
      if (fn.is_library()) ++ws->library_function_count_;
      ws->functions_.push_back(std::move(fn));
    }
    // These arrays are taken whole and only checked after all sections are read.
    ws->blocks_ = in.vec<BasicBlock, velk::util::LargeAllocator<BasicBlock>>();
    ws->function_blocks_ = in.vec<uint32_t, velk::util::LargeAllocator<uint32_t>>();
    ws->successors_ = in.vec<Addr, velk::util::LargeAllocator<Addr>>();
    for (uint64_t n = in.count(16); n--;) {
      Addr jmp = in.get<Addr>();
      uint32_t first = in.get<uint32_t>(), count = in.get<uint32_t>();
      ws->jump_tables_[jmp] = {first, count};
    }
    ws->jump_table_targets_ = in.vec<Addr>();
    ws->xrefs_ = in.vec<Xref, velk::util::LargeAllocator<Xref>>();
    for (uint64_t n = in.count(8); n--;) {
      Workspace::CodeMap c;
      c.start = in.get<Addr>();
      c.bytes = in.vec<uint8_t, velk::util::LargeAllocator<uint8_t>>();
      ws->code_maps_.push_back(std::move(c));
    }
    ws->noreturn_calls_ = in.vec<Addr>();
    // Every index must stay inside its array.
    for (const auto& fn : ws->functions_)
      if (uint64_t{fn.block_first} + fn.block_count > ws->function_blocks_.size())
        throw velk::ParseError("bad function in workspace file");
    for (uint32_t b : ws->function_blocks_)
      if (b >= ws->blocks_.size()) throw velk::ParseError("bad block index in workspace file");
    for (const auto& b : ws->blocks_)
      if (uint64_t{b.succ_first} + b.succ_count > ws->successors_.size())
        throw velk::ParseError("bad block in workspace file");
    // Functions start in code only, as analysis makes them.
    for (const auto& fn : ws->functions_)
      if (!ws->code_map_at(fn.entry)) throw velk::ParseError("function outside code in workspace file");
    for (const auto& [j, r] : ws->jump_tables_)
      if (uint64_t{r.first} + r.second > ws->jump_table_targets_.size())
        throw velk::ParseError("bad jump table in workspace file");
    // The xref page table and the by-target index are not saved; index_xrefs rebuilds them and
    // also sorts and deduplicates the loaded list.
    ws->index_xrefs();
    ws->analyzed_ = true;
    return ws;
  }
};

std::string Workspace::saved_path_for(const std::string& input_path) { return input_path + ".kws"; }

void Workspace::save(const std::string& path) const {
  Out body;
  WorkspaceSerializer::write(*this, body);
  // compressBound gives the worst-case output size. compress2 then shrinks zsize to the bytes it
  // actually wrote.
  uLongf zsize = compressBound(body.buf.size());
  std::string z(zsize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(body.buf.data()),
                body.buf.size(), Z_BEST_SPEED) != Z_OK)
    throw velk::IOError("cannot compress workspace");
  z.resize(zsize);
  Out head;
  head.buf.append(MAGIC, sizeof MAGIC);
  // Head: magic, version, SHA-256 of the input (32 bytes), then the uncompressed body size (u64),
  // 52 bytes in all; load_saved reads them at offsets 0, 8, 12 and 44.
  head.put(VERSION);
  auto h = sha256(file_bytes_);
  head.buf.append(reinterpret_cast<const char*>(h.data()), h.size());
  head.put<uint64_t>(body.buf.size());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw velk::IOError("cannot write " + path);
  out.write(head.buf.data(), static_cast<std::streamsize>(head.buf.size()));
  out.write(z.data(), static_cast<std::streamsize>(z.size()));
  // The stream's state after both writes covers a failure in either of them.
  if (!out) throw velk::IOError("cannot write " + path);
}

// Returns nullptr instead of throwing for an unreadable file, a wrong magic or version, a hash
// that differs from input_bytes, an oversized or broken body, or one that fails to parse. In each
// case the caller analyses again.
std::unique_ptr<Workspace> Workspace::load_saved(const std::string& path, std::span<const uint8_t> input_bytes) {
  std::vector<uint8_t> bytes;
  try {
    bytes = read_file(path);
  } catch (const velk::IOError&) {
    return nullptr;
  }
  const velk::util::Reader file(bytes);
  const size_t head = sizeof MAGIC + 4 + 32 + 8;
  // The size check comes first so the fixed offsets read below lie inside the file.
  if (file.size() < head || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) return nullptr;
  if (file.u32_at(8) != VERSION) return nullptr;
  auto h = sha256(input_bytes);
  // A saved workspace made from other input bytes fails here even when the path matches.
  if (std::memcmp(file.bytes_at(12, 32).data(), h.data(), 32) != 0) return nullptr;
  const uint64_t size = file.u64_at(44);
  if (size > MAX_SAVED_BODY) return nullptr;
  // The body holds exactly the size the head gives; anything after its stream is not read.
  std::string body;
  try {
    body = velk::util::inflate_bounded(file.bytes_at(head, file.size() - head), static_cast<size_t>(size),
                                       {.trailing = velk::util::InflateTrailing::IGNORE});
  } catch (const velk::util::InflateError&) {
    return nullptr;
  }
  // A stream that inflates to fewer bytes than the head declares is refused.
  if (body.size() != size) return nullptr;
  try {
    In reader{velk::util::Reader(body)};
    auto ws = WorkspaceSerializer::read(reader);
    MapBytes copy;
    copy.assign(input_bytes.begin(), input_bytes.end());
    ws->set_file_bytes(std::move(copy));
    return ws;
  } catch (const velk::Error&) {
    return nullptr;
  }
}

}  // namespace kestrel
