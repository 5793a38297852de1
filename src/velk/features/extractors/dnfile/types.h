// The program's own view of .NET metadata entries: DnType, a managed type or a member of
// one (method, field, property accessor, member reference), and DnUnmanagedMethod, the
// native function a P/Invoke declaration forwards to. Both know their text form, which is
// the value of the features made from them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/features/common.h"

namespace velk::features::extractors::dnfile {

// "Ns.Outer/Inner::member": class names joined by "/", "::" and the member when there is
// one, all after the namespace and "." when there is one.
std::string format_name(const std::vector<std::string>& class_, std::string_view namespace_ = {},
                        std::string_view member = {});

struct DnType {
  uint32_t token = 0;
  // Enclosing types first, outermost first; the type's own name last.
  std::vector<std::string> class_;
  std::string namespace_;
  // Method or field name; ".ctor" is stored as "ctor", ".cctor" as "cctor".
  std::string member;
  // Set for property accessors: read for a getter, write for a setter.
  std::optional<FeatureAccess> access;

  std::string str() const { return format_name(class_, namespace_, member); }
  bool operator==(const DnType&) const = default;
};

struct DnUnmanagedMethod {
  uint32_t token = 0;  // the MethodDef (or Field) that forwards to the native function
  std::string module;  // library name before its first "."; empty when none is named
  std::string method;

  std::string str() const { return module + "." + method; }
  bool operator==(const DnUnmanagedMethod&) const = default;
};

}  // namespace velk::features::extractors::dnfile

template <>
struct std::hash<velk::features::extractors::dnfile::DnType> {
  size_t operator()(const velk::features::extractors::dnfile::DnType& t) const noexcept;
};
template <>
struct std::hash<velk::features::extractors::dnfile::DnUnmanagedMethod> {
  size_t operator()(const velk::features::extractors::dnfile::DnUnmanagedMethod& m) const noexcept;
};
