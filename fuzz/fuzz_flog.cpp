// VMRay function logs from arbitrary bytes: the XML model validates them or refuses them
// with a VMRayValidationError; every call of a log it accepts gives its features (at least
// its API names) and its text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velk/features/extractors/vmray/call.h"
#include "velk/features/extractors/vmray/models.h"

using namespace velk::features::extractors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vmray::Flog flog;
  try {
    flog = vmray::Flog::from_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vmray::VMRayValidationError&) {
    return 0;
  }
  size_t features = 0;
  auto count = [&](const velk::Feature&, const velk::Address&) { ++features; };
  for (const vmray::FunctionCall& call : flog.function_calls) {
    const size_t before = features;
    for (vmray::CallHandler handler : vmray::CALL_HANDLERS) handler(call, velk::NO_ADDRESS, count);
    if (features == before && !call.name.empty()) std::abort();
    (void)vmray::render_call_name(call);
  }
  return 0;
}
