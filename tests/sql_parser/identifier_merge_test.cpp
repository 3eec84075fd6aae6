// The indexed merge against the plain quadratic one it replaced, kept here as
// the reference: both must give the same identifiers for any list of names.
// Names are drawn from a few parts and aliases so that covers, alias clashes
// and shared tails happen often.
#include "sql_parser/identifier_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace veltrane::sql_parser {
namespace {

bool same_tail(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 1; k <= n; ++k)
    if (a[a.size() - k] != b[b.size() - k]) return false;
  return true;
}

std::vector<Identifier> reference_merge(std::vector<IdentifierBuilder> names) {
  std::vector<Identifier> out;
  for (auto& b : names) {
    if (b.parts.empty()) continue;
    if (b.clause && (*b.clause == "SELECT" || *b.clause == "WHERE")) {
      std::vector<std::string> qualifier(b.parts.begin(), b.parts.end() - 1);
      if (qualifier.empty()) continue;
      const bool known =
          std::any_of(out.begin(), out.end(), [&](const Identifier& e) { return same_tail(e.identifier, qualifier); });
      if (!known) out.push_back({std::move(qualifier), std::nullopt});
      continue;
    }
    auto match = std::find_if(out.begin(), out.end(), [&](const Identifier& e) {
      const bool parts_covered = std::all_of(e.identifier.begin(), e.identifier.end(), [&](const std::string& p) {
        return std::find(b.parts.begin(), b.parts.end(), p) != b.parts.end();
      });
      const bool aliases_agree = !b.alias || !e.alias || *b.alias == *e.alias;
      return parts_covered && aliases_agree;
    });
    if (match != out.end()) {
      match->identifier = std::move(b.parts);
      if (b.alias) match->alias = std::move(b.alias);
    } else {
      out.push_back({std::move(b.parts), std::move(b.alias)});
    }
  }
  return out;
}

std::string describe(const std::vector<IdentifierBuilder>& names) {
  std::string s;
  for (const auto& n : names) {
    s += std::string(n.clause.value_or("-")) + " ";
    for (const auto& p : n.parts) s += p + ".";
    s += " " + n.alias.value_or("-") + "\n";
  }
  return s;
}

std::vector<IdentifierBuilder> random_names(std::mt19937& rng, size_t count) {
  static const std::vector<std::string> parts = {"a", "b", "c", "d", "e"};
  static const std::vector<std::string> aliases = {"x", "y", "z"};
  static const std::vector<std::optional<std::string_view>> clauses = {
      std::nullopt, "FROM", "JOIN", "INTO", "UPDATE", "SELECT", "WHERE"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<IdentifierBuilder> names(count);
  for (auto& n : names) {
    // Up to five parts, repeats allowed ("a.a"), and an occasional empty name.
    for (size_t k = pick(6); k > 0; --k) n.parts.push_back(parts[pick(parts.size())]);
    if (pick(2) == 0) n.alias = aliases[pick(aliases.size())];
    n.clause = clauses[pick(clauses.size())];
  }
  return names;
}

TEST(IdentifierMerge, AgreesWithTheQuadraticReference) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 3000; ++round) {
    const auto names = random_names(rng, 1 + round % 40);
    SCOPED_TRACE(describe(names));
    ASSERT_EQ(merge_identifiers(names), reference_merge(names));
  }
}

// Thousands of parts in one name, twice: the walk over the index stays off
// the stack and the second name lands on the first.
TEST(IdentifierMerge, AVeryLongNameMergesWithoutDeepRecursion) {
  IdentifierBuilder n;
  for (int i = 0; i < 100000; ++i) n.parts.push_back("p" + std::to_string(i));
  n.clause = "FROM";
  const auto out = merge_identifiers({n, n});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].identifier.size(), 100000u);
}

}  // namespace
}  // namespace veltrane::sql_parser
