/*
 * Gets an exception's dynamic type name for messages: it demangles the RTTI name, keeps the
 * mangled name if demangling fails, and strips the namespace qualifiers.
 */
#include "velk/exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velk {

std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop namespaces (and any template arguments' namespaces do not matter here).
  auto angle = name.find('<');
  // The search for '::' starts before the first '<', so a '::' inside template arguments is never
  // chosen.
  auto colon = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

}  // namespace velk
