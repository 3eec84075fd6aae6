// Two indexes kept beside the identifier list, updated whenever an identifier
// grows: a trie of each identifier's distinct parts in sorted order (the
// identifiers covered by a name's parts are the trie's nodes along subsets of
// those parts), and a hash of every tail of every identifier (a qualifier and
// an identifier share their tail when one is a tail of the other).
#include "sql_parser/identifier_merge.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace veltrane::sql_parser {

namespace {

using Alias = std::optional<std::string>;

std::optional<size_t> first_of(const std::set<size_t>& s) {
  return s.empty() ? std::nullopt : std::optional<size_t>(*s.begin());
}

std::optional<size_t> earlier(std::optional<size_t> a, std::optional<size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The distinct parts of a name, sorted: the set the subset rule compares.
std::vector<std::string_view> part_set(const std::vector<std::string>& parts) {
  std::vector<std::string_view> set(parts.begin(), parts.end());
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

class CoverIndex {
 public:
  CoverIndex() : nodes_(1) {}

  void add(size_t entry, const Identifier& id) {
    Node& n = nodes_[node_for(part_set(id.identifier))];
    n.all.insert(entry);
    (id.alias ? n.by_alias[*id.alias] : n.unaliased).insert(entry);
  }

  void remove(size_t entry, const Identifier& id) {
    Node& n = nodes_[node_for(part_set(id.identifier))];
    n.all.erase(entry);
    (id.alias ? n.by_alias[*id.alias] : n.unaliased).erase(entry);
  }

  // The earliest identifier whose parts all lie in `parts` and whose alias
  // agrees with `alias` (either absent, or both the same).
  std::optional<size_t> first_covered(const std::vector<std::string>& parts, const Alias& alias) const {
    const auto set = part_set(parts);
    std::unordered_map<std::string_view, size_t> position;
    for (size_t i = 0; i < set.size(); ++i) position.emplace(set[i], i);
    std::optional<size_t> best;
    // Iterative walk: a pathological name of thousands of parts must not
    // exhaust the stack. Each node is reached at most once (sorted paths).
    std::vector<std::pair<size_t, size_t>> pending{{0, 0}};  // node, next position in `set`
    while (!pending.empty()) {
      const auto [at, from] = pending.back();
      pending.pop_back();
      const Node& n = nodes_[at];
      if (at != 0) best = earlier(best, agreeing(n, alias));
      if (n.children.size() < set.size() - from) {
        for (const auto& [part, child] : n.children) {
          const auto p = position.find(part);
          if (p != position.end()) pending.emplace_back(child, p->second + 1);
        }
      } else {
        for (size_t j = from; j < set.size(); ++j) {
          const auto c = n.children.find(set[j]);
          if (c != n.children.end()) pending.emplace_back(c->second, j + 1);
        }
      }
    }
    return best;
  }

 private:
  struct Node {
    std::unordered_map<std::string_view, size_t> children;  // keys point into `parts_`
    std::set<size_t> all, unaliased;
    std::unordered_map<std::string, std::set<size_t>> by_alias;
  };

  static std::optional<size_t> agreeing(const Node& n, const Alias& alias) {
    if (!alias) return first_of(n.all);
    const auto a = n.by_alias.find(*alias);
    return earlier(first_of(n.unaliased), a == n.by_alias.end() ? std::nullopt : first_of(a->second));
  }

  size_t node_for(const std::vector<std::string_view>& set) {
    size_t at = 0;
    for (const auto part : set) {
      const auto c = nodes_[at].children.find(part);
      if (c != nodes_[at].children.end()) {
        at = c->second;
        continue;
      }
      const std::string_view key = *parts_.insert(std::string(part)).first;
      nodes_.emplace_back();
      nodes_[at].children.emplace(key, nodes_.size() - 1);
      at = nodes_.size() - 1;
    }
    return at;
  }

  std::vector<Node> nodes_;  // 0 is the root; indices, so no deep destructor chain
  std::unordered_set<std::string> parts_;
};

class TailIndex {
 public:
  void add(size_t entry, const Identifier& id) { update(entry, id.identifier, true); }
  void remove(size_t entry, const Identifier& id) { update(entry, id.identifier, false); }

  // Whether some identifier and `qualifier` agree over their common tail.
  bool shares_tail(const std::vector<Identifier>& out, const std::vector<std::string>& qualifier) const {
    const auto hashes = tail_hashes(qualifier);
    for (size_t len = 1; len <= qualifier.size(); ++len) {
      if (any_verified(wholes_, hashes[len - 1], [&](size_t e) {
            return ends_with(qualifier, out[e].identifier);
          }))
        return true;
    }
    return any_verified(tails_, hashes.back(), [&](size_t e) { return ends_with(out[e].identifier, qualifier); });
  }

 private:
  using Buckets = std::unordered_map<uint64_t, std::unordered_set<size_t>>;

  // hashes[k] is the hash of the last k + 1 parts.
  static std::vector<uint64_t> tail_hashes(const std::vector<std::string>& parts) {
    std::vector<uint64_t> out;
    out.reserve(parts.size());
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (size_t k = parts.size(); k-- > 0;) {
      h ^= std::hash<std::string>{}(parts[k]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h *= 0xff51afd7ed558ccdULL;
      out.push_back(h);
    }
    return out;
  }

  static bool ends_with(const std::vector<std::string>& whole, const std::vector<std::string>& tail) {
    return tail.size() <= whole.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
  }

  template <class Verify>
  static bool any_verified(const Buckets& b, uint64_t hash, Verify&& verify) {
    const auto it = b.find(hash);
    return it != b.end() && std::any_of(it->second.begin(), it->second.end(), verify);
  }

  void update(size_t entry, const std::vector<std::string>& parts, bool adding) {
    const auto hashes = tail_hashes(parts);
    auto apply = [&](Buckets& b, uint64_t h) {
      if (adding) {
        b[h].insert(entry);
        return;
      }
      const auto it = b.find(h);
      if (it == b.end()) return;
      it->second.erase(entry);
      if (it->second.empty()) b.erase(it);
    };
    for (const uint64_t h : hashes) apply(tails_, h);
    if (!hashes.empty()) apply(wholes_, hashes.back());
  }

  Buckets tails_;   // every tail of every identifier
  Buckets wholes_;  // every whole identifier
};

bool names_a_column(const IdentifierBuilder& n) { return n.clause && (*n.clause == "SELECT" || *n.clause == "WHERE"); }

}  // namespace

std::vector<Identifier> merge_identifiers(std::vector<IdentifierBuilder> names) {
  std::vector<Identifier> out;
  CoverIndex covers;
  TailIndex tails;
  auto append = [&](Identifier id) {
    covers.add(out.size(), id);
    tails.add(out.size(), id);
    out.push_back(std::move(id));
  };
  for (auto& n : names) {
    if (n.parts.empty()) continue;
    if (names_a_column(n)) {
      // A column's qualifier names a table (or its alias) itself.
      std::vector<std::string> qualifier(n.parts.begin(), n.parts.end() - 1);
      if (!qualifier.empty() && !tails.shares_tail(out, qualifier)) append({std::move(qualifier), std::nullopt});
      continue;
    }
    const auto match = covers.first_covered(n.parts, n.alias);
    if (!match) {
      append({std::move(n.parts), std::move(n.alias)});
      continue;
    }
    Identifier& e = out[*match];
    covers.remove(*match, e);
    tails.remove(*match, e);
    e.identifier = std::move(n.parts);
    if (n.alias) e.alias = std::move(n.alias);
    covers.add(*match, e);
    tails.add(*match, e);
  }
  return out;
}

}  // namespace veltrane::sql_parser
