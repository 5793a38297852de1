// The result document: records, building a document from engine results and rebuilding
// engine results from a document. The JSON reader and writer are in result_document_json.cpp.
#include "velk/render/result_document.h"

#include "velk/render/match_walk.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <memory>
#include <unordered_set>

namespace velk::render {

// ---------------------------------------------------------------------------------------
// Metadata

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, because it indexes DAYS directly. parse checks the month range before it
// calls this, and the || short-circuits, so a month of 0 or 13 never reaches the table.
int days_in_month(int y, int m) {
  static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

// Exactly n decimal digits at text[pos..]; -1 otherwise.
int digits(std::string_view text, size_t pos, size_t n) {
  // Returns -1 both when the text is too short and when a character is not a digit. Callers treat
  // any negative value as a failure. At most six digits are ever read, so v cannot overflow an
  // int.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Splits the microseconds since the epoch into whole seconds and a remainder in 0 to 999999, then
// converts the seconds to local calendar fields. The zone itself is not kept.
Timestamp Timestamp::now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto since_epoch = duration_cast<microseconds>(now.time_since_epoch()).count();
  int64_t seconds = since_epoch / 1'000'000;
  int64_t micros = since_epoch % 1'000'000;
  // Integer division truncates toward zero, so a time before the epoch yields a negative
  // remainder. For example, -1500000 µs gives seconds -1 and micros -500000, which this corrects
  // to seconds -2 and micros 500000.
  if (micros < 0) {
    micros += 1'000'000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  Timestamp ts;
  // tm_year counts years since 1900 and tm_mon counts months from 0, so both are shifted to
  // calendar values.
  ts.year = tm.tm_year + 1900;
  ts.month = tm.tm_mon + 1;
  ts.day = tm.tm_mday;
  ts.hour = tm.tm_hour;
  ts.minute = tm.tm_min;
  // A leap second shows as 60 in some C libraries; the text form has no room for it.
  ts.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  ts.microsecond = static_cast<int>(micros);
  return ts;
}

std::string Timestamp::str() const {
  // Every field is zero-padded, so the separators always sit at offsets 4, 7, 10, 13 and 16, where
  // parse expects them.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
  // A zero microsecond is left out. Parsing a 19-character text leaves microsecond at 0, so str
  // and parse round-trip.
  if (microsecond != 0) out += fmt::format(".{:06d}", microsecond);
  return out;
}

// Accepts exactly the fixed 19-character form, optionally followed by "." and one to six digits.
// Everything else, including a trailing zone, yields nullopt.
std::optional<Timestamp> Timestamp::parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  Timestamp ts;
  ts.year = digits(text, 0, 4);
  ts.month = digits(text, 5, 2);
  ts.day = digits(text, 8, 2);
  ts.hour = digits(text, 11, 2);
  ts.minute = digits(text, 14, 2);
  ts.second = digits(text, 17, 2);
  // A -1 from digits fails every one of these checks, since each lower bound is at least 0. The
  // month bounds come before days_in_month, which keeps its table index in range. Day 29 is
  // accepted in February only in a leap year.
  if (ts.year < 1 || ts.month < 1 || ts.month > 12 || ts.day < 1 || ts.day > days_in_month(ts.year, ts.month) ||
      ts.hour < 0 || ts.hour > 23 || ts.minute < 0 || ts.minute > 59 || ts.second < 0 || ts.second > 59)
    return std::nullopt;
  if (text.size() == 19) return ts;
  // The text is at least 20 characters long here, so the subtraction cannot wrap. n counts the
  // characters after the '.'.
  size_t n = text.size() - 20;
  // A bare trailing "." (n = 0) and more than six fraction digits are both refused.
  if (text[19] != '.' || n < 1 || n > 6) return std::nullopt;
  int fraction = digits(text, 20, n);
  if (fraction < 0) return std::nullopt;
  // Scales the fraction to six digits. ".5" gives n = 1, so 5 becomes 500000. ".123" becomes
  // 123000.
  for (size_t i = n; i < 6; ++i) fraction *= 10;
  ts.microsecond = fraction;
  return ts;
}

// Any value other than STATIC reads as "dynamic".
std::string_view flavor_name(Flavor flavor) { return flavor == Flavor::STATIC ? "static" : "dynamic"; }

// The flavor is set from the kind of analysis passed in, so it always agrees with the variant.
// Readers rely on that.
Metadata StaticMetadata(Timestamp timestamp, std::string version, std::optional<std::vector<std::string>> argv,
                        Sample sample, StaticAnalysis analysis) {
  return Metadata{timestamp, std::move(version), std::move(argv), std::move(sample), Flavor::STATIC,
                  std::move(analysis)};
}

Metadata DynamicMetadata(Timestamp timestamp, std::string version, std::optional<std::vector<std::string>> argv,
                         Sample sample, DynamicAnalysis analysis) {
  return Metadata{timestamp, std::move(version), std::move(argv), std::move(sample), Flavor::DYNAMIC,
                  std::move(analysis)};
}

// ---------------------------------------------------------------------------------------
// Statements and nodes

std::string_view statement_type(const StatementRecord& statement) {
  // A compound record carries its own type text; the other three kinds have a fixed name.
  struct Visitor {
    std::string_view operator()(const CompoundStatement& s) const { return s.type; }
    std::string_view operator()(const SomeStatement&) const { return "some"; }
    std::string_view operator()(const RangeStatement&) const { return "range"; }
    std::string_view operator()(const SubscopeStatement&) const { return "subscope"; }
  };
  return std::visit(Visitor{}, statement);
}

// Maps engine statement kinds to records. Range and subscope keep their extra data (bounds with
// child feature, and scope) in the record.
StatementRecord statement_from_velk(const Statement& statement) {
  const auto& description = statement.description();
  switch (statement.kind()) {
    case Statement::Kind::AND:
      return CompoundStatement{"and", description};
    case Statement::Kind::OR:
      return CompoundStatement{"or", description};
    case Statement::Kind::NOT:
      return CompoundStatement{"not", description};
    case Statement::Kind::SOME: {
      const auto& some = static_cast<const Some&>(statement);
      // A Some with count 0 is recorded as the compound "optional", and node_to_velk turns
      // "optional" back into Some(0, ...). A count of 2, by contrast, becomes SomeStatement with
      // count 2.
      if (some.count() == 0) return CompoundStatement{"optional", description};
      return SomeStatement{description, some.count()};
    }
    case Statement::Kind::RANGE: {
      const auto& range = static_cast<const Range&>(statement);
      return RangeStatement{description, range.min(), range.max(), range.child()};
    }
    case Statement::Kind::SUBSCOPE:
      return SubscopeStatement{description, static_cast<const Subscope&>(statement).scope()};
  }
  // Reached only for a kind value outside the six enumerators handled above.
  throw RuntimeError(fmt::format("unexpected statement kind: {}", statement.name()));
}

NodeRecord node_from_velk(const Node& node) {
  // A node holding a feature is recorded as that feature; otherwise its statement is dereferenced
  // and must be present.
  if (const Feature* feature = node.feature()) return FeatureNode{*feature};
  return StatementNode{statement_from_velk(*node.statement())};
}

NodeRecord node_from_velk(const Result& result) {
  if (const Feature* feature = result.feature()) return FeatureNode{*feature};
  return StatementNode{statement_from_velk(*result.get_statement())};
}

namespace {

[[noreturn]] void conversion_error(std::string_view problem) {
  throw ResultDocumentError(fmt::format("invalid result document: {}", problem));
}

// Moves out only the front child; any further children are dropped with the vector. An empty list
// throws and names the statement type.
Node first_child(std::vector<Node>& children, std::string_view type) {
  if (children.empty()) conversion_error(fmt::format("a \"{}\" statement needs a child", type));
  return std::move(children.front());
}

}  // namespace

Node node_to_velk(const NodeRecord& node, std::vector<Node> children) {
  // A feature record ignores children entirely.
  if (const auto* feature_node = std::get_if<FeatureNode>(&node)) return Node(feature_node->feature);
  const StatementRecord& statement = std::get<StatementNode>(node).statement;
  if (const auto* compound = std::get_if<CompoundStatement>(&statement)) {
    const std::string& type = compound->type;
    if (type == "and") return Node(std::make_unique<And>(std::move(children), compound->description));
    if (type == "or") return Node(std::make_unique<Or>(std::move(children), compound->description));
    if (type == "not") return Node(std::make_unique<Not>(first_child(children, type), compound->description));
    // An "optional" record is restored as Some with count 0, matching statement_from_velk.
    if (type == "optional") return Node(std::make_unique<Some>(0, std::move(children), compound->description));
    // conversion_error never returns, so an unknown compound type cannot fall through to the cases
    // below.
    conversion_error(fmt::format("unexpected statement type \"{}\"", type));
  }
  if (const auto* some = std::get_if<SomeStatement>(&statement))
    return Node(std::make_unique<Some>(some->count, std::move(children), some->description));
  if (const auto* range = std::get_if<RangeStatement>(&statement))
    return Node(std::make_unique<Range>(range->child, range->min, range->max, range->description));
  // The three other alternatives were handled above, so the variant must hold a SubscopeStatement
  // here.
  const auto& subscope = std::get<SubscopeStatement>(statement);
  return Node(std::make_unique<Subscope>(subscope.scope, first_child(children, "subscope"), subscope.description));
}

// ---------------------------------------------------------------------------------------
// Rule index

RuleIndex::RuleIndex(std::span<const rules::Rule* const> rules) {
  order_.reserve(rules.size());
  for (const rules::Rule* rule : rules) add(rule);
}

RuleIndex::RuleIndex(const std::vector<rules::Rule>& rules) {
  order_.reserve(rules.size());
  for (const rules::Rule& rule : rules) add(&rule);
}

// by_name_ is keyed by a view of rule->name, so the rule must outlive the index. emplace does not
// overwrite, so with a duplicate name the first rule added is the one find returns. Every
// namespace the rule belongs to gets the rule appended, in insertion order.
void RuleIndex::add(const rules::Rule* rule) {
  order_.push_back(rule);
  by_name_.emplace(rule->name, rule);
  for (std::string_view ns : get_rule_namespaces(*rule)) {
    auto it = namespaces_.find(ns);
    if (it == namespaces_.end()) it = namespaces_.emplace(std::string(ns), std::vector<const rules::Rule*>{}).first;
    it->second.push_back(rule);
  }
}

const rules::Rule* RuleIndex::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

// The pointer refers into namespaces_ and is valid while the index is unchanged.
const std::vector<const rules::Rule*>* RuleIndex::namespace_rules(std::string_view ns) const {
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------
// Building match trees

namespace {

// Keeps the iteration order of the address set.
std::vector<FrozenAddress> freeze_all(const AddressSet& addresses) {
  std::vector<FrozenAddress> out;
  out.reserve(addresses.size());
  for (const Address& a : addresses) out.push_back(freeze::from_velk(a));
  return out;
}

// Builds the trees of one document, each checked first (detail::MatchWalk). The tree of a
// result that references name is built once, and every reference shares it; building stops
// past MAX_DOCUMENT_MATCH_NODES nodes built.
class TreeBuilder {
 public:
  TreeBuilder(const RuleIndex& rules, const MatchResults& matches) : walk_(rules, matches) {}

  // Both users call check on a result before build; build reads the walk's view of that result.
  void check(const Result& result) { walk_.check(result); }

  // The tree of a checked result. The trees its references name are built once and shared.
  Match build(const Result& result) {
    // Counting happens before the children are built, so an oversized tree throws as soon as the
    // total passes 2^24 nodes.
    count_nodes(1);
    Match match;
    match.success = result.success;
    match.node = walk_.node_of(result);
    match.children.reserve(result.children.size());
    for (const Result& child : result.children) match.children.push_back(build(child));
    // Locations are kept only where detail::shows_locations allows for this node and outcome.
    if (detail::shows_locations(match.node, result.success)) match.locations = freeze_all(result.locations);
    // Captures are copied only for substring or regex results that carry a match map.
    if ((result.is_matched_substring() || result.is_matched_regex()) && result.matches) {
      for (const auto& entry : *result.matches) match.captures.emplace_back(entry.text.str(), freeze_all(entry.addresses));
    }
    // Referenced trees are appended after the node's own children. This keeps MatchChildren's rule
    // that owned children come first and shared ones follow.
    if (detail::is_reference(result))
      walk_.for_each_reference(result, [&](const Result& referenced) { match.children.push_back(shared(referenced)); });
    return match;
  }

 private:
  // The one tree of a result that references point to.
  const MatchChildren::Shared& shared(const Result& result) {
    // On a cache hit, the existing tree is returned without counting its nodes again. That is how
    // a tree used by a thousand references costs its nodes only once.
    if (auto it = shared_.find(&result); it != shared_.end()) return it->second;
    MatchChildren::Shared tree = std::make_shared<Match>(build(result));
    // unordered_map keeps element references stable across rehashing, so the returned reference
    // stays valid while later trees are added.
    return shared_.emplace(&result, std::move(tree)).first->second;
  }

  void count_nodes(size_t n) {
    held_ += n;
    if (held_ > MAX_DOCUMENT_MATCH_NODES)
      throw RuntimeError(fmt::format("result document would hold more than {} match nodes", MAX_DOCUMENT_MATCH_NODES));
  }

  detail::MatchWalk walk_;
  // Keyed by the Result's address, so the results must not move while the builder is in use.
  std::unordered_map<const Result*, MatchChildren::Shared> shared_;
  size_t held_ = 0;  // nodes built
};

// Converts a tree bottom-up: each statement takes ownership of its children's nodes (which
// keeps their statements where the child results point).
std::pair<Node, Result> rebuild(const Match& match, std::vector<Node>& spare, size_t depth) {
  // The root is at depth 0, and every child adds one. A node at depth 1025 makes the whole
  // conversion fail.
  if (depth > MAX_MATCH_DEPTH) conversion_error(fmt::format("match tree nested deeper than {} levels", MAX_MATCH_DEPTH));
  AddressSet locations;
  for (const FrozenAddress& a : match.locations) locations.insert(freeze::to_velk(a));

  if (const auto* feature_node = std::get_if<FeatureNode>(&match.node)) {
    const Feature& feature = feature_node->feature;
    std::shared_ptr<const MatchedStrings> captured;
    // Only substring and regex features get a capture map; other features get a null pointer.
    if (feature.kind() == FeatureKind::Substring || feature.kind() == FeatureKind::Regex) {
      auto strings = std::make_shared<MatchedStrings>();
      for (const auto& [text, addresses] : match.captures) {
        AddressSet set;
        for (const FrozenAddress& a : addresses) set.insert(freeze::to_velk(a));
        strings->add(intern(text), set);
      }
      captured = std::move(strings);
    }
    // A feature node is a leaf: any children in the record are not rebuilt.
    return {Node(feature), Result(match.success, feature, std::move(locations), std::move(captured))};
  }

  std::vector<Node> child_nodes;
  std::vector<Result> child_results;
  child_nodes.reserve(match.children.size());
  child_results.reserve(match.children.size());
  // Children are converted first, so each statement can take ownership of its child nodes. The
  // child results are kept in full.
  for (const Match& child : match.children) {
    auto [node, result] = rebuild(child, spare, depth + 1);
    child_nodes.push_back(std::move(node));
    child_results.push_back(std::move(result));
  }
  // not and subscope keep their first child only; range none. The others' statements must
  // live on as long as the results that point at them.
  const StatementRecord& statement = std::get<StatementNode>(match.node).statement;
  // For example, a "not" with three child records keeps one node and moves two to spare. A "range"
  // moves all of them. Spare nodes keep alive the statements that the child results still point
  // at.
  size_t kept = child_nodes.size();
  std::string_view type = statement_type(statement);
  if (type == "not" || type == "subscope") kept = std::min<size_t>(kept, 1);
  if (type == "range") kept = 0;
  for (size_t i = kept; i < child_nodes.size(); ++i) spare.push_back(std::move(child_nodes[i]));
  child_nodes.resize(kept);

  Node node = node_to_velk(match.node, std::move(child_nodes));
  // node_to_velk heap-allocates the statement, so moving node into the returned pair leaves the
  // result's pointer valid.
  Result result(match.success, node.statement(), std::move(child_results), std::move(locations));
  return {std::move(node), std::move(result)};
}

}  // namespace

// Uses a fresh builder, so sharing and the node limit cover this one tree only.
Match Match::from_velk(const RuleIndex& rules, const MatchResults& matches, const Result& result) {
  TreeBuilder builder(rules, matches);
  builder.check(result);
  return builder.build(result);
}

Result Match::to_velk(std::vector<Node>& statements) const {
  // Child statements that were not adopted land in `statements` first, then the root after them.
  auto [node, result] = rebuild(*this, statements, 0);
  statements.push_back(std::move(node));
  return std::move(result);
}

// ---------------------------------------------------------------------------------------
// The document

ResultDocument ResultDocument::from_velk(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches) {
  ResultDocument doc;
  doc.meta = meta;
  // A single builder serves the whole document, so a shared tree is reused across rules and the
  // 2^24 node limit counts every rule's trees together.
  TreeBuilder builder(rules, matches);
  for (const auto& entry : matches) {
    const rules::Rule* rule = rules.find(entry.name);
    // A name in the results with no rule in the index stops the build.
    if (!rule) throw RuntimeError(fmt::format("rule \"{}\" of the match results is not in the rule set", entry.name));
    // Rules lifted from subscopes are left out; their matches appear as subscope statements inside
    // the rules that use them.
    if (rule->is_subscope_rule()) continue;
    RuleMatches rule_matches;
    rule_matches.meta = RuleMetadata::from_velk(*rule);
    rule_matches.source = rule->definition();
    rule_matches.matches.reserve(entry.matches.size());
    for (const auto& [address, result] : entry.matches) {
      builder.check(result);
      rule_matches.matches.emplace_back(freeze::from_velk(address), builder.build(result));
    }
    doc.rules.emplace_back(entry.name, std::move(rule_matches));
  }
  return doc;
}

RebuiltResults ResultDocument::to_velk() const {
  RebuiltResults out;
  out.meta = meta;
  out.rules.reserve(rules.size());
  for (const auto& [name, rule_matches] : rules) {
    try {
      // A parse failure is rethrown with the rule's name and the source member as its location.
      out.rules.push_back(rules::Rule::from_yaml(rule_matches.source));
    } catch (const Error& e) {
      throw ResultDocumentError(fmt::format("invalid result document: rules[\"{}\"].source: {}", name, e.what()));
    }
    // The list is looked up by name and extended, so a name that appears twice in the document
    // adds its matches to the same list.
    auto& list = out.matches[name];
    list.reserve(list.size() + rule_matches.matches.size());
    for (const auto& [address, match] : rule_matches.matches)
      list.emplace_back(freeze::to_velk(address), match.to_velk(out.statements));
  }
  return out;
}

RebuiltResults read_result_document(const std::filesystem::path& path, const RuleIndex& rules) {
  // The file's path doubles as the document's name in error messages.
  return read_result_document(ResultDocument::from_file(path), path.string(), rules);
}

RebuiltResults read_result_document(const ResultDocument& document, std::string_view name, const RuleIndex& rules) {
  // The whole document is rebuilt first; the first rule name missing from this run's index then
  // throws.
  RebuiltResults results = document.to_velk();
  for (const auto& entry : results.matches)
    if (!rules.find(entry.name))
      throw ResultDocumentError(fmt::format(
          "result document {} names the rule \"{}\", which is not among the rules loaded for this run", name,
          entry.name));
  return results;
}

// A linear search that returns the first entry with a matching name.
const RuleMatches* ResultDocument::find(std::string_view name) const {
  for (const auto& [n, rule_matches] : rules)
    if (n == name) return &rule_matches;
  return nullptr;
}

}  // namespace velk::render
