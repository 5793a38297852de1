// Speed of the YAML reader on rule files. The baseline is libyaml's event parser alone on
// the same text (what any reader built on it must pay); the reader's cost above it is the
// tree, the typing and the positions. The large-document cases show that time grows
// linearly with the input (bytes per second stay flat from 1 MiB to 50 MiB).
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>

#include "velk/rules/yaml.h"

namespace {

// A rule file of the usual shape: meta with scopes and references, and a features tree of
// about thirty entries with nested statements, counts, descriptions and quoted strings.
std::string make_rule(int n) {
  std::string id = std::to_string(n);
  std::string text;
  text += "rule:\n";
  text += "  meta:\n";
  text += "    name: create TCP socket via variant " + id + "\n";
  text += "    namespace: communication/socket/tcp/create\n";
  text += "    authors:\n";
  text += "      - someone@example.com\n";
  text += "      - another.person@example.com\n";
  text += "    description: checks for socket creation with the TCP protocol # variant " + id + "\n";
  text += "    scopes:\n";
  text += "      static: basic block\n";
  text += "      dynamic: call\n";
  text += "    att&ck:\n";
  text += "      - Command and Control::Application Layer Protocol [T1071]\n";
  text += "    mbc:\n";
  text += "      - Communication::Socket Communication::Create TCP Socket [C0001.011]\n";
  text += "    references:\n";
  text += "      - https://learn.microsoft.com/en-us/windows/win32/api/winsock2/nf-winsock2-socket\n";
  text += "    examples:\n";
  text += "      - 0123456789abcdef0123456789abcdef:0x401000\n";
  text += "  features:\n";
  text += "    - or:\n";
  text += "      - and:\n";
  text += "        - number: 6 = IPPROTO_TCP\n";
  text += "        - number: 1 = SOCK_STREAM\n";
  text += "        - number: 2 = AF_INET\n";
  text += "        - or:\n";
  text += "          - api: ws2_32.socket\n";
  text += "          - api: ws2_32.WSASocketA\n";
  text += "          - api: ws2_32.WSASocketW\n";
  text += "          - api: socket\n";
  text += "      - and:\n";
  text += "        - count(mnemonic(xor)): 2 or more\n";
  text += "        - count(basic blocks): (2, 10)\n";
  text += "        - offset: 0x30 = PEB\n";
  text += "        - operand[1].number: 0xFF\n";
  text += "        - characteristic: nzxor\n";
  text += "        - optional:\n";
  text += "          - string: \"/socket\\\\(.*\\\\)/i\"\n";
  text += "            description: regular expression\n";
  text += "          - substring: 'tcp://'\n";
  text += "      - and:\n";
  text += "        - instruction:\n";
  text += "          - mnemonic: mov\n";
  text += "          - operand[0].offset: -0x10\n";
  text += "          - number: 0x" + std::to_string(1000 + n) + "\n";
  text += "        - bytes: 4D 5A 90 00 03 00 00 00 = header\n";
  text += "        - not:\n";
  text += "          - match: host-interaction/process/create\n";
  text += "        - 2 or more:\n";
  text += "          - import: kernel32.CreateProcessA\n";
  text += "          - export: DllRegisterServer\n";
  text += "          - section: .text\n";
  text += "          - property/read: System.Net.Sockets.Socket::ProtocolType\n";
  text += "          - com/class: InternetExplorer\n";
  return text;
}

// Many rules in one document (a sequence of rule mappings) of at least `bytes` bytes.
std::string make_large(size_t bytes) {
  std::string text = "rules:\n";
  for (int n = 0; text.size() < bytes; ++n) {
    std::string rule = make_rule(n);
    // Indent the rule as an item of the sequence.
    text += "  - ";
    bool first = true;
    size_t begin = 0;
    while (begin < rule.size()) {
      size_t end = rule.find('\n', begin);
      if (!first) text += "    ";
      text.append(rule, begin, end - begin + 1);
      first = false;
      begin = end + 1;
    }
  }
  return text;
}

void events_only(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_event_t event;
  while (yaml_parser_parse(&parser, &event)) {
    bool done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (done) break;
  }
  yaml_parser_delete(&parser);
}

void BM_LibyamlEventsOnly_Rule(benchmark::State& state) {
  const std::string text = make_rule(1);
  for (auto _ : state) events_only(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlEventsOnly_Rule)->Unit(benchmark::kMicrosecond);

void BM_Parse_Rule(benchmark::State& state) {
  const std::string text = make_rule(1);
  for (auto _ : state) {
    auto root = velk::yaml::parse(text);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes_per_file"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Parse_Rule)->Unit(benchmark::kMicrosecond);

void BM_LibyamlEventsOnly_Large(benchmark::State& state) {
  const std::string text = make_large(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) events_only(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlEventsOnly_Large)->Arg(1)->Arg(8)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_Parse_Large(benchmark::State& state) {
  const std::string text = make_large(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto root = velk::yaml::parse(text);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse_Large)->Arg(1)->Arg(8)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
