/*
 * Turns one function-log call into features and into display text. Both extractors stop at the
 * first false from the sink and return false, so the caller stops too.
 */
#include "velk/features/extractors/vmray/call.h"

#include "velk/features/extractors/helpers.h"
#include "velk/log.h"

namespace velk::features::extractors::vmray {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.vmray.call");
  return l;
}

// Collapses each pair of backslashes into one. A lone backslash is kept, and three in a row become
// two.
std::string single_backslashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

// Returns the sink's result for a number. A value that does not parse returns true, so it does not
// stop extraction.
bool number_of(std::string_view type, std::string_view value, const Address& address, FeatureSink out) {
  if (auto n = hexint(value)) return out(Number(*n), address);
  // A double or a text the monitor wrote for an integer type: no number.
  VELK_DEBUG(logger(), "skipping {} param value {}: not a hex-int", log::escape_markup(type), log::escape_markup(value));
  return true;
}

void append_params(std::string& out, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (i) out += ", ";
    out += p.name;
    out += ": ";
    // A deref value is shown instead of the parameter's own value. A parameter with neither shows
    // just "name: ".
    if (p.deref && p.deref->value) {
      if (is_param_type_str(p.deref->type)) {
        out += '"';
        out += *p.deref->value;
        out += '"';
      } else {
        out += *p.deref->value;
      }
    } else if (p.value) {
      out += *p.value;
    }
  }
}

}  // namespace

bool extract_call_parameters(const FunctionCall& call, const Address& address, FeatureSink out) {
  if (!call.params_in) return true;
  for (const Param& p : *call.params_in) {
    if (p.deref && p.deref->value) {
      if (is_param_type_int(p.deref->type)) {
        if (!number_of(p.deref->type, *p.deref->value, address, out)) return false;
      } else if (is_param_type_str(p.deref->type)) {
        if (!out(String(single_backslashes(*p.deref->value)), address)) return false;
      } else {
        VELK_DEBUG(logger(), "skipping deref param type {}", log::escape_markup(p.deref->type));
      }
    } else if (!p.deref && p.value && is_param_type_int(p.type)) {
      if (!number_of(p.type, *p.value, address, out)) return false;
    }
  }
  return true;
}

bool extract_call_api(const FunctionCall& call, const Address& address, FeatureSink out) {
  // No dll is passed, so only the names that generate_symbols builds from the call name are
  // emitted.
  for (std::string_view name : generate_symbols("", call.name))
    if (!out(API(name), address)) return false;
  return true;
}

std::string render_call_name(const FunctionCall& call) {
  std::string out(call.name);
  out += '(';
  if (call.params_in) append_params(out, *call.params_in);
  out += ')';
  if (call.params_out) {
    out += " -> ";
    append_params(out, *call.params_out);
  }
  return out;
}

}  // namespace velk::features::extractors::vmray
