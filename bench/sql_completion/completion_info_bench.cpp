// Completion information for long scripts of about 245 KB against the
// tokenizer alone over the same text, the floor any scan of it pays: one of
// statements that each name their own tables and aliases, one of a single
// statement naming as many tables as fit. Medians of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "figure.hpp"
#include "sql_parser/completion_info.hpp"
#include "sql_parser/tokenizer.hpp"

using namespace veltrane;

namespace {

constexpr size_t kTargetBytes = 245 * 1024;
constexpr int kRuns = 5;

std::string statements() {
  std::string s;
  for (int i = 0; s.size() < kTargetBytes; ++i) {
    const std::string n = std::to_string(i);
    s += "SELECT o" + n + ".id, c" + n + ".name, sales.orders_" + n + ".total FROM sales.orders_" + n + " o" + n +
         " JOIN crm.customers_" + n + " AS c" + n + " ON c" + n + ".id = o" + n + ".customer_id WHERE o" + n +
         ".total > " + n + ";\n";
  }
  return s;
}

std::string one_wide_statement() {
  std::string s = "SELECT *\nFROM ";
  for (int i = 0; s.size() < kTargetBytes; ++i) {
    const std::string n = std::to_string(i);
    s += "s.t" + n + " a" + n + ", ";
  }
  return s + "s.last";
}

template <class F>
double median_seconds(F&& f) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void measure(const char* what, const std::string& script) {
  size_t identifiers = 0;
  const double ours = median_seconds([&] {
    identifiers = sql_parser::get_completion_info(script, "postgresql", 1, 1).identifiers.size();
  });
  const double floor = median_seconds([&] {
    (void)sql_parser::tokenize(script, sql_parser::dialect_from_name("postgresql"));
  });
  std::printf("%s: %zu bytes, %zu identifiers: completion info %.3f s, tokenizer alone %.3f s\n", what,
              script.size(), identifiers, ours, floor);
  print_figure(what, ours, floor, "s");
}

}  // namespace

int main() {
  measure("completion info, 245 KB of statements", statements());
  measure("completion info, one 245 KB statement", one_wide_statement());
  return 0;
}
