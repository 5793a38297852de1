/*
 * Turns one decoded CAPE call into features and into one line of text. The two extractors each
 * walk part of the call and pass every feature to the sink at the call's address. They return
 * false as soon as the sink does, so the caller stops running further handlers. render_call_name
 * builds the api(args) -> return text and uses append_hex for integers that have no pretty form.
 */
#include "velk/features/extractors/cape/call.h"

#include <fmt/format.h>

#include "velk/features/extractors/helpers.h"

namespace velk::features::extractors::cape {

namespace {

void append_hex(std::string& out, const NumberValue& n) {
  // 0 - u64() negates in wrapping unsigned arithmetic, so only the magnitude is printed after the
  // minus sign: -7 becomes "-0x7".
  if (n.is_negative()) fmt::format_to(std::back_inserter(out), "-0x{:x}", 0 - n.u64());
  else fmt::format_to(std::back_inserter(out), "0x{:x}", n.u64());
}

}  // namespace

bool extract_call_arguments(const Call& call, const Address& address, FeatureSink out) {
  for (auto it = call.arguments.rbegin(); it != call.arguments.rend(); ++it) {
    const ArgumentValue& v = it->value;
    if (v.kind == ArgumentValue::Kind::STRING) {
      if (!out(String(v.string), address)) return false;
    } else if (v.kind == ArgumentValue::Kind::INTEGER) {
      if (!out(Number(v.integer), address)) return false;
    }
  }
  return true;
}

bool extract_call_api(const Call& call, const Address& address, FeatureSink out) {
  for (std::string_view name : generate_symbols("", call.api))
    if (!out(API(name), address)) return false;
  return true;
}

std::string render_call_name(const Call& call) {
  std::string out(call.api);
  out += '(';
  // Puts the ", " separator only between arguments, never before the first one.
  bool first = true;
  for (const Argument& arg : call.arguments) {
    if (!first) out += ", ";
    first = false;
    out += arg.name;
    out += '=';
    // A list argument without a pretty_value still writes "name=" followed by no value.
    if (arg.pretty_value && !arg.pretty_value->empty()) {
      out += *arg.pretty_value;
    } else if (arg.value.kind == ArgumentValue::Kind::INTEGER) {
      append_hex(out, arg.value.integer);
    } else if (arg.value.kind == ArgumentValue::Kind::STRING) {
      out += '"';
      out += arg.value.string;
      out += '"';
    }
  }
  out += ") -> ";
  if (call.pretty_return && !call.pretty_return->empty()) out += *call.pretty_return;
  else append_hex(out, call.return_);
  return out;
}

}  // namespace velk::features::extractors::cape
