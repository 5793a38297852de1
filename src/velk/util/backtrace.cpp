// The wrapper replaces the runtime's __cxa_throw for the whole program (a definition in the
// executable takes precedence over the shared C++ runtime) and forwards to the original.
// Sanitizer runtimes wrap the same routine, so sanitized builds go without throw traces.
#include "velk/util/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_NO_THROW_TRACES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELK_NO_THROW_TRACES 1
#endif

namespace velk::util {

namespace {
constexpr int MAX_FRAMES = 64;
std::atomic<bool> g_capture{false};
thread_local void* t_frames[MAX_FRAMES];
thread_local int t_frame_count = 0;
// Which exception the frames belong to: its object address and type.
thread_local const void* t_thrown = nullptr;
thread_local const std::type_info* t_type = nullptr;

// "file(mangled+0x1f) [0xaddr]" with the symbol demangled where possible.
std::string format_frame(const char* symbol) {
  std::string s = symbol;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return s;
  return s.substr(0, open + 1) + demangled.get() + s.substr(plus);
}

void record_throw_trace(const void* thrown, const std::type_info* type) {
  if (!g_capture.load(std::memory_order_relaxed)) {
    t_thrown = nullptr;
    return;
  }
  t_frame_count = backtrace(t_frames, MAX_FRAMES);
  t_thrown = thrown;
  t_type = type;
}
}  // namespace

void set_capture_throw_traces(bool on) {
  if (on) {
    // The first stack walk loads the unwinder; do it now rather than inside a throw.
    void* probe[1];
    backtrace(probe, 1);
  }
  g_capture.store(on, std::memory_order_relaxed);
}

bool capture_throw_traces() { return g_capture.load(std::memory_order_relaxed); }

std::string throw_trace(const std::exception& error) {
  if (t_frame_count <= 1 || t_thrown == nullptr || t_type == nullptr) return {};
  if (dynamic_cast<const void*>(&error) != t_thrown || typeid(error) != *t_type) return {};
  char** symbols = backtrace_symbols(t_frames, t_frame_count);
  std::string out;
  for (int i = 1; i < t_frame_count; ++i) {
    out += "  #" + std::to_string(i - 1) + " ";
    out += symbols ? format_frame(symbols[i]) : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

}  // namespace velk::util

#ifndef VELK_NO_THROW_TRACES
namespace __cxxabiv1 {
extern "C" {
// Same declaration as in <cxxabi.h>.
void __cxa_throw(void* thrown, std::type_info* type, void (_GLIBCXX_CDTOR_CALLABI* destructor)(void*)) {
  using CxaThrow = void (*)(void*, std::type_info*, void (_GLIBCXX_CDTOR_CALLABI*)(void*));
  velk::util::record_throw_trace(thrown, type);
  static CxaThrow original = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!original) std::abort();
  original(thrown, type, destructor);
  __builtin_unreachable();
}
}
}  // namespace __cxxabiv1
#endif
