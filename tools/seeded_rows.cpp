// Prints the legacy searches' rows on seeded random queries: each query (its fields
// in hexadecimal floating point) and then its rows, for both paths of the
// core (with and without the shortcut for the two innermost loops). Built
// for 64-bit and for 32-bit x86, the two outputs must be equal byte for byte:
// `./dev test` compares them. (The exact search's own differential test runs
// in the 32-bit build too.)
//
//   seeded_rows [queries per search]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/composition_query.hpp"
#include "core/searches.hpp"
#include "core/testing/random_queries.hpp"

namespace {

using namespace sumforms;

template <class Query, class Search>
void printRows(const char* name, int index, int width, const Query& query, Search search) {
  std::printf("%s %d: %s\n", name, index, testing::describe(query).c_str());
  for (bool withoutPairShortcut : {false, true}) {
    RowBuffer rows(width);
    SearchControl control;
    control.withoutPairShortcut = withoutPairShortcut;
    if (search(query, rows, control) != SearchStatus::Complete) {
      std::printf("  search did not complete\n");
      continue;
    }
    std::string line;
    for (std::size_t i = 0; i < rows.rows(); ++i) {
      line.assign(" ");
      for (int j = 0; j < rows.width(); ++j) line += " " + std::to_string(rows.row(i)[j]);
      std::printf("%s\n", line.c_str());
    }
    std::printf("  %zu rows%s\n", rows.rows(), withoutPairShortcut ? " without the pair shortcut" : "");
  }
}

// The seeds of the core's differential tests.
template <class Generate, class Search>
void printSearch(const char* name, uint64_t seed, int queries, int width, Generate generate, Search search) {
  testing::QueryGenerator generator(seed);
  for (int i = 0; i < queries; ++i) printRows(name, i, width, generate(generator), search);
}

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 1000;
  printSearch("fourteen-field", 1401, queries, FourteenFieldQuery::kRows, [](testing::QueryGenerator& g) { return g.fourteenField(); },
              searchFourteenField);
  printSearch("twelve-field", 1202, queries, TwelveFieldQuery::kRows, [](testing::QueryGenerator& g) { return g.twelveField(); },
              searchTwelveField);
  printSearch("seven-rules", 703, queries, SevenRulesQuery::kRows, [](testing::QueryGenerator& g) { return g.sevenRules(); },
              searchSevenRules);
  return 0;
}
