// Benchmark of the three searches: the plain loop nest of the test tree, the
// pruned search, and the pruned search without its pair shortcut, side by
// side on a fixed query set, followed by scaling tables and the peak memory of
// the largest query. A harness of its own rather than a benchmark library, so
// that one run prints one table and the long literal runs happen only once.
//
//   core_benchmark                 every table
//   core_benchmark --json FILE     the same, and the figures as JSON for
//                                  bench/run.py, which adds the Python calls
//   core_benchmark --no-literal    the pruned search only (seconds instead
//                                  of a minute), for quick comparisons
//   core_benchmark --peak-memory NAME
//                                  (internal) run one query in this process
//                                  and print its peak resident set size
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/composition_query.hpp"
#include "core/alphabet.hpp"
#include "core/element_table.hpp"
#include "core/exact_search.hpp"
#include "core/searches.hpp"
#include "core/testing/literal_reference.hpp"

namespace {

using namespace sumforms;
using Clock = std::chrono::steady_clock;

bool runLiteralNest = true;

// ---- Queries ------------------------------------------------------------------

enum class Search { Twelve, Fourteen, Seven };

// The name each search has in the Python modules.
const char* callName(Search s) {
  switch (s) {
    case Search::Twelve: return "totalelcomp";
    case Search::Fourteen: return "elcomp";
    case Search::Seven: return "elcompSevenRules";
  }
  return "?";
}

// One query for all searches: ranges by slot (rows a search does not count
// are left out of its query), absolute tolerance.
struct QueryCase {
  std::string name;
  std::array<ElementRange, 14> ranges{};
  float mass = 0.0f;
  float tolerance = 0.0f;
  float dbeMin = -10.0f;
  float dbeMax = 100.0f;
  int32_t charge = 0;
};

struct Range {
  int slot;
  int32_t min, max;
};

QueryCase makeCase(std::string name, float mass, float tolerance, std::initializer_list<Range> ranges, int32_t charge = 0) {
  QueryCase s;
  s.name = std::move(name);
  s.mass = mass;
  s.tolerance = tolerance;
  s.charge = charge;
  for (const Range& r : ranges) s.ranges[static_cast<std::size_t>(r.slot)] = {r.min, r.max};
  return s;
}

template <int Rows>
CompositionQuery<Rows> queryOf(const QueryCase& s) {
  CompositionQuery<Rows> q;
  for (int i = 0; i < Rows; ++i) q.ranges[static_cast<std::size_t>(i)] = s.ranges[static_cast<std::size_t>(i)];
  q.mass = s.mass;
  q.tolerance = s.tolerance;
  q.dbeMin = s.dbeMin;
  q.dbeMax = s.dbeMax;
  q.charge = s.charge;
  return q;
}

// Combinations the plain nest visits: the product of the range sizes of the
// rows the search counts.
double combinations(const QueryCase& s, Search search) {
  const int rows = search == Search::Fourteen ? 14 : search == Search::Twelve ? 12 : 7;
  double product = 1.0;
  for (int i = 0; i < rows; ++i) {
    const ElementRange& r = s.ranges[static_cast<std::size_t>(i)];
    product *= r.empty() ? 0.0 : static_cast<double>(int64_t{r.max} - r.min + 1);
  }
  return product;
}

QueryCase q1() { return makeCase("Q1", 180.0634f, 0.001f, {{kC, 0, 10}, {kH, 0, 20}, {kO, 0, 10}}); }
QueryCase q2() {
  return makeCase("Q2", 500.2f, 0.001f, {{kC, 0, 40}, {kH, 0, 80}, {kO, 0, 20}, {kN, 0, 10}, {kP, 0, 3}, {kS, 0, 3}});
}
QueryCase q3() {
  return makeCase("Q3", 900.5f, 0.005f, {{kC, 0, 80}, {kH, 0, 160}, {kO, 0, 40}, {kN, 0, 20}, {kP, 0, 5}, {kS, 0, 5}});
}
QueryCase q4() {
  return makeCase("Q4", 1500.7f, 0.002f,
                  {{kC, 0, 120}, {kH, 0, 250}, {kO, 0, 60}, {kN, 0, 30}, {kP, 0, 5}, {kS, 0, 5}, {kNa, 0, 2},
                   {kCl, 0, 4}, {kC13, 0, 2}},
                  1);
}
QueryCase q5() {
  return makeCase("Q5", 400.1f, 0.002f,
                  {{kC, 0, 30}, {kH, 0, 60}, {kO, 0, 15}, {kN, 0, 8}, {kP, 0, 2}, {kS, 0, 2}, {kNa, 0, 1},
                   {kD, 0, 2}, {kC13, 0, 1}, {kCl, 0, 2}, {kLi, 0, 1}, {kN15, 0, 1}, {kF, 0, 6},
                   {kDbeShift, 0, 2}});
}

// Q4 with every row outside the four innermost loops (N, O, C, H) fixed at
// 0: the same arithmetic per visit, small enough to run the plain nest.
QueryCase q4Slice() {
  QueryCase s = q4();
  s.name = "Q4 slice";
  for (int slot : {kP, kS, kNa, kCl, kC13}) s.ranges[static_cast<std::size_t>(slot)] = {0, 0};
  return s;
}

// ---- Running one search ---------------------------------------------------------

int widthOf(Search s) { return s == Search::Fourteen ? 14 : s == Search::Twelve ? 12 : 7; }

SearchStatus runPruned(const QueryCase& s, Search search, RowBuffer& out, SearchControl control) {
  out.clear();
  switch (search) {
    case Search::Twelve: return searchTwelveField(queryOf<12>(s), out, control);
    case Search::Fourteen: return searchFourteenField(queryOf<14>(s), out, control);
    case Search::Seven: return searchSevenRules(queryOf<7>(s), out, control);
  }
  return SearchStatus::Complete;
}

// The rows of the plain nest, flattened in the layout of a RowBuffer.
std::vector<int32_t> runLiteral(const QueryCase& s, Search search) {
  std::vector<int32_t> flat;
  const auto append = [&flat](const auto& rows) {
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  };
  switch (search) {
    case Search::Twelve: append(literal::twelveField(queryOf<12>(s))); break;
    case Search::Fourteen: append(literal::fourteenField(queryOf<14>(s))); break;
    case Search::Seven: append(literal::sevenRules(queryOf<7>(s))); break;
  }
  return flat;
}

std::vector<int32_t> flatten(const RowBuffer& buffer) {
  std::vector<int32_t> flat;
  for (std::size_t i = 0; i < buffer.rows(); ++i) {
    flat.insert(flat.end(), buffer.row(i), buffer.row(i) + buffer.width());
  }
  return flat;
}

bool sameRows(const RowBuffer& buffer, const std::vector<int32_t>& flat) {
  const std::size_t width = static_cast<std::size_t>(buffer.width());
  if (buffer.rows() * width != flat.size()) return false;
  for (std::size_t i = 0; i < buffer.rows(); ++i) {
    if (!std::equal(buffer.row(i), buffer.row(i) + width, flat.data() + i * width)) return false;
  }
  return true;
}

// ---- Timing -----------------------------------------------------------------------

struct Timing {
  double best = 0.0;  // seconds
  double median = 0.0;
  int runs = 0;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work` until at least `budget` seconds and `minRuns` runs have passed
// (at most `maxRuns`); a first run longer than `once` is not repeated.
Timing timeIt(const std::function<void()>& work, double budget = 0.25, int minRuns = 5, int maxRuns = 100000,
              double once = 0.5) {
  std::vector<double> times;
  const Clock::time_point total = Clock::now();
  do {
    const Clock::time_point start = Clock::now();
    work();
    times.push_back(secondsSince(start));
    if (times.size() == 1 && times[0] > once) break;
  } while (static_cast<int>(times.size()) < maxRuns &&
           (static_cast<int>(times.size()) < minRuns || secondsSince(total) < budget));
  std::sort(times.begin(), times.end());
  Timing t;
  t.runs = static_cast<int>(times.size());
  t.best = times.front();
  t.median = times[times.size() / 2];
  return t;
}

// A short untimed run first, so that the timed runs do not pay for first
// page faults of the row buffer.
Timing timePruned(const QueryCase& s, Search search, SearchControl control, RowBuffer& out) {
  runPruned(s, search, out, control);
  return timeIt([&] { runPruned(s, search, out, control); });
}

std::string formatTime(double seconds) {
  char text[32];
  if (seconds < 1e-3) {
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
  } else if (seconds < 1.0) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

std::string formatRatio(double ratio) {
  char text[32];
  if (ratio >= 100.0) {
    std::snprintf(text, sizeof text, "%.0fx", ratio);
  } else {
    std::snprintf(text, sizeof text, "%.2fx", ratio);
  }
  return text;
}

// ---- JSON output for the driver ---------------------------------------------------

class Json {
 public:
  void begin(const char* key) {
    separator();
    text_ += "\"" + std::string(key) + "\": [";
    first_ = true;
  }
  void end() {
    text_ += "]";
    first_ = false;
  }
  void record(std::initializer_list<std::pair<const char*, std::string>> fields) {
    separator();
    text_ += "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
      text_ += (first ? "\"" : ", \"") + std::string(key) + "\": " + value;
      first = false;
    }
    text_ += "}";
  }
  static std::string str(const std::string& v) { return "\"" + v + "\""; }
  static std::string num(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
  }
  std::string finish() const { return "{" + text_ + "}\n"; }

 private:
  void separator() {
    if (!first_) text_ += ", ";
    first_ = false;
  }
  std::string text_;
  bool first_ = true;
};

// ---- Peak memory in a child process -----------------------------------------------

struct Spawned {
  QueryCase queryCase;
  Search search;
};

// Queries whose memory is measured, by name.
std::vector<std::pair<std::string, Spawned>> memoryCases() {
  QueryCase wide = q4();
  wide.name = "Q4, C0-10^9";
  wide.ranges[kC] = {0, 1000000000};
  return {
      {"Q4/totalelcomp", {q4(), Search::Twelve}},
      {"Q4/elcomp", {q4(), Search::Fourteen}},
      {"Q4-C1e9/elcomp", {wide, Search::Fourteen}},
  };
}

// The peak resident set size of this process image (VmHWM). Unlike the
// maximum of getrusage, it starts afresh at exec and does not carry over
// the size of the process that forked the child.
long maxResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Child side: the peak resident set before and after one search, the rows
// and the bytes of their buffer.
int peakMemoryChild(const std::string& name) {
  for (const auto& [caseName, c] : memoryCases()) {
    if (caseName != name) continue;
    RowBuffer out(widthOf(c.search));
    const long before = maxResidentKiB();
    const Clock::time_point start = Clock::now();
    runPruned(c.queryCase, c.search, out, {});
    const double seconds = secondsSince(start);
    const long after = maxResidentKiB();
    std::printf("%ld %ld %zu %.9g\n", before, after, out.rows(), seconds);
    return 0;
  }
  std::fprintf(stderr, "unknown memory case %s\n", name.c_str());
  return 2;
}

struct MemoryFigures {
  long beforeKiB = 0, afterKiB = 0;
  std::size_t rows = 0;
  double seconds = 0.0;
  bool ok = false;
};

// Parent side: a fresh process per query, so that nothing this process has
// allocated before counts towards the peak.
MemoryFigures measureInChild(const std::string& name) {
  MemoryFigures m;
  int fds[2];
  if (pipe(fds) != 0) return m;
  const pid_t pid = fork();
  if (pid < 0) return m;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    char self[] = "/proc/self/exe";
    char flag[] = "--peak-memory";
    std::vector<char> arg(name.begin(), name.end());
    arg.push_back('\0');
    char* argv[] = {self, flag, arg.data(), nullptr};
    execv(self, argv);
    _exit(127);
  }
  close(fds[1]);
  char text[256] = {};
  std::size_t used = 0;
  ssize_t got;
  while (used + 1 < sizeof text && (got = read(fds[0], text + used, sizeof text - 1 - used)) > 0) {
    used += static_cast<std::size_t>(got);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(text, "%ld %ld %zu %lg", &m.beforeKiB, &m.afterKiB, &m.rows, &m.seconds) == 4;
  return m;
}

// ---- The tables ---------------------------------------------------------------------

struct Planned {
  QueryCase queryCase;
  std::vector<Search> searches;
  bool literalEstimated = false;
};

void sideBySide(Json& json) {
  const std::vector<Planned> plan = {
      {q1(), {Search::Twelve, Search::Fourteen}},
      {q2(), {Search::Twelve, Search::Fourteen, Search::Seven}},
      {q3(), {Search::Twelve, Search::Fourteen, Search::Seven}},
      {q4(), {Search::Twelve, Search::Fourteen}, true},
      {q5(), {Search::Fourteen}},
  };
  std::printf("Literal nest against the pruned search (best of repeated runs; a literal run over 0.5 s runs once)\n\n");
  std::printf("%-4s %-17s %7s %13s %11s %11s %11s %10s  %s\n", "", "search", "rows", "combinations", "literal",
              "pruned", "no pair", "lit/pruned", "check");
  json.begin("queries");
  for (const Planned& p : plan) {
    for (Search search : p.searches) {
      const double visits = combinations(p.queryCase, search);
      RowBuffer out(widthOf(search));
      const Timing pruned = timePruned(p.queryCase, search, {}, out);
      SearchControl noPair;
      noPair.withoutPairShortcut = true;
      RowBuffer outNoPair(widthOf(search));
      const Timing plain = timePruned(p.queryCase, search, noPair, outNoPair);

      double literalSeconds = 0.0;
      std::string check;
      if (!runLiteralNest) {
        check = sameRows(out, flatten(outNoPair)) ? "pruned = no pair" : "ROWS DIFFER";
      } else if (p.literalEstimated) {
        // Visits per second of the plain nest on a slice of the same query
        // with the same arithmetic per visit, scaled to every combination.
        const QueryCase slice = q4Slice();
        std::vector<int32_t> flat;
        const Timing t = timeIt([&] { flat = runLiteral(slice, search); }, 0.5, 3, 5);
        const double rate = combinations(slice, search) / t.best;
        literalSeconds = visits / rate;
        RowBuffer sliceOut(widthOf(search));
        runPruned(slice, search, sliceOut, {});
        char text[160];
        std::snprintf(text, sizeof text, "literal estimated (%.3g visits/s); %s on the slice", rate,
                      sameRows(sliceOut, flat) ? "rows equal" : "ROWS DIFFER");
        check = text;
      } else {
        std::vector<int32_t> flat;
        literalSeconds = timeIt([&] { flat = runLiteral(p.queryCase, search); }, 0.25, 3, 200).best;
        const bool equal = sameRows(out, flat) && sameRows(outNoPair, flat);
        check = equal ? "rows equal" : "ROWS DIFFER";
      }
      const std::string literalText =
          !runLiteralNest ? "-" : (p.literalEstimated ? "~" : "") + formatTime(literalSeconds);
      const std::string ratioText = !runLiteralNest ? "-" : formatRatio(literalSeconds / pruned.best);
      std::printf("%-4s %-17s %7zu %13.3g %11s %11s %11s %10s  %s\n", p.queryCase.name.c_str(), callName(search),
                  out.rows(), visits, literalText.c_str(), formatTime(pruned.best).c_str(),
                  formatTime(plain.best).c_str(), ratioText.c_str(),
                  check.c_str());
      std::fflush(stdout);
      json.record({{"query", Json::str(p.queryCase.name)},
                   {"call", Json::str(callName(search))},
                   {"rows", Json::num(static_cast<double>(out.rows()))},
                   {"combinations", Json::num(visits)},
                   {"literal", runLiteralNest ? Json::num(literalSeconds) : "null"},
                   {"literal_estimated", p.literalEstimated ? "true" : "false"},
                   {"pruned", Json::num(pruned.best)},
                   {"pruned_median", Json::num(pruned.median)},
                   {"no_pair", Json::num(plain.best)},
                   {"check", Json::str(check)}});
    }
  }
  json.end();
  std::printf("\n");
}

const Search kAll[] = {Search::Twelve, Search::Fourteen, Search::Seven};

void massScaling(Json& json) {
  std::printf("Pruned search against the target mass (ranges of Q3, tolerance 0.005)\n\n");
  std::printf("%8s", "mass");
  for (Search s : kAll) std::printf(" %17s %7s", callName(s), "rows");
  std::printf("\n");
  json.begin("mass_scaling");
  for (float mass : {200.1f, 400.1f, 600.1f, 800.1f, 1000.1f, 1200.1f, 1500.1f, 2000.1f}) {
    QueryCase s = q3();
    s.mass = mass;
    std::printf("%8.1f", static_cast<double>(mass));
    for (Search search : kAll) {
      RowBuffer out(widthOf(search));
      const Timing t = timePruned(s, search, {}, out);
      std::printf(" %17s %7zu", formatTime(t.best).c_str(), out.rows());
      json.record({{"mass", Json::num(mass)},
                   {"call", Json::str(callName(search))},
                   {"rows", Json::num(static_cast<double>(out.rows()))},
                   {"pruned", Json::num(t.best)}});
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  json.end();
  std::printf("\n");
}

void rowScaling(Json& json) {
  std::printf("Pruned search against the number of accepted rows (Q3, tolerance widened)\n\n");
  std::printf("%9s", "tolerance");
  for (Search s : kAll) std::printf(" %17s %7s %10s", callName(s), "rows", "per row");
  std::printf("\n");
  json.begin("row_scaling");
  for (float tolerance : {0.0005f, 0.005f, 0.05f, 0.2f, 0.5f}) {
    QueryCase s = q3();
    s.tolerance = tolerance;
    std::printf("%9g", static_cast<double>(tolerance));
    for (Search search : kAll) {
      RowBuffer out(widthOf(search));
      const Timing t = timePruned(s, search, {}, out);
      const std::string perRow = out.rows() != 0 ? formatTime(t.best / static_cast<double>(out.rows())) : "-";
      std::printf(" %17s %7zu %10s", formatTime(t.best).c_str(), out.rows(), perRow.c_str());
      json.record({{"tolerance", Json::num(tolerance)},
                   {"call", Json::str(callName(search))},
                   {"rows", Json::num(static_cast<double>(out.rows()))},
                   {"pruned", Json::num(t.best)}});
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  json.end();
  std::printf("\n");
}

// Q3 with its maxima widened. Widening to 1000 admits more rows than Q3's
// own ranges (more oxygens, more hydrogens), so the fair baseline for "ranges
// wider than the mass allows" is Q3 with every maximum at what the target
// mass allows, floor(mass / m): the same rows as the widened query.
void wideRanges(Json& json) {
  std::printf("Ranges wider than the mass allows: every maximum of Q3 raised to 1000 and to 10^9,\n"
              "against Q3 itself and against Q3 with each maximum at floor(mass / m) (same rows as 1000)\n\n");
  std::printf("%-17s %10s %10s %10s %10s %9s %9s %9s %15s  %s\n", "search", "Q3", "mass cap", "max 1000",
              "max 10^9", "1000/Q3", "1000/cap", "10^9/cap", "rows Q3/cap", "check");
  json.begin("wide_ranges");
  for (Search search : kAll) {
    const QueryCase base = q3();
    QueryCase capped = base, wide = base, huge = base;
    for (int slot : {kC, kH, kO, kN, kP, kS}) {
      const auto i = static_cast<std::size_t>(slot);
      capped.ranges[i].max = static_cast<int32_t>(static_cast<double>(base.mass + base.tolerance) / massOf(slot));
      wide.ranges[i].max = 1000;
      huge.ranges[i].max = 1000000000;
    }
    RowBuffer out(widthOf(search)), outCapped(widthOf(search)), outWide(widthOf(search)), outHuge(widthOf(search));
    const Timing t = timePruned(base, search, {}, out);
    const Timing tCapped = timePruned(capped, search, {}, outCapped);
    const Timing tWide = timePruned(wide, search, {}, outWide);
    const Timing tHuge = timePruned(huge, search, {}, outHuge);
    const std::vector<int32_t> rowsCapped = flatten(outCapped);
    const bool same = sameRows(outWide, rowsCapped) && sameRows(outHuge, rowsCapped);
    char rows[48];
    std::snprintf(rows, sizeof rows, "%zu/%zu", out.rows(), outCapped.rows());
    std::printf("%-17s %10s %10s %10s %10s %9.2f %9.2f %9.2f %15s  %s\n", callName(search),
                formatTime(t.best).c_str(), formatTime(tCapped.best).c_str(), formatTime(tWide.best).c_str(),
                formatTime(tHuge.best).c_str(), tWide.best / t.best, tWide.best / tCapped.best,
                tHuge.best / tCapped.best, rows, same ? "cap = 1000 = 10^9 rows" : "ROWS DIFFER");
    std::fflush(stdout);
    json.record({{"call", Json::str(callName(search))},
                 {"pruned", Json::num(t.best)},
                 {"mass_cap", Json::num(tCapped.best)},
                 {"max_1000", Json::num(tWide.best)},
                 {"max_1e9", Json::num(tHuge.best)},
                 {"rows", Json::num(static_cast<double>(out.rows()))},
                 {"rows_1000", Json::num(static_cast<double>(outWide.rows()))},
                 {"same_rows", same ? "true" : "false"}});
  }
  json.end();
  std::printf("\n");
}

void peakMemory(Json& json) {
  std::printf("Peak memory of the largest queries (fresh process; peak resident set before and after the search)\n\n");
  std::printf("%-16s %8s %12s %12s %12s %11s\n", "query", "rows", "row bytes", "rss before", "rss peak", "time");
  json.begin("memory");
  for (const auto& [name, c] : memoryCases()) {
    const MemoryFigures m = measureInChild(name);
    if (!m.ok) {
      std::printf("%-16s (child failed)\n", name.c_str());
      continue;
    }
    const double rowBytes = static_cast<double>(m.rows) * widthOf(c.search) * 4.0;
    std::printf("%-16s %8zu %10.0f B %9ld KiB %9ld KiB %11s\n", name.c_str(), m.rows, rowBytes, m.beforeKiB,
                m.afterKiB, formatTime(m.seconds).c_str());
    json.record({{"query", Json::str(name)},
                 {"rows", Json::num(static_cast<double>(m.rows))},
                 {"row_bytes", Json::num(rowBytes)},
                 {"rss_before_kib", Json::num(static_cast<double>(m.beforeKiB))},
                 {"rss_peak_kib", Json::num(static_cast<double>(m.afterKiB))}});
  }
  json.end();
  std::printf("\n");
}

}  // namespace

// ---- The exact search over an alphabet --------------------------------------------

// The table's thirteen massive rows with the queries' ranges, as an exact
// query: the double window mass +- tolerance, no rule, the default nest.
ExactQuery exactOf(const QueryCase& s) {
  ExactQuery q;
  q.ranges.assign(s.ranges.begin(), s.ranges.begin() + 13);
  q.massLow = static_cast<double>(s.mass) - static_cast<double>(s.tolerance);
  q.massHigh = static_cast<double>(s.mass) + static_cast<double>(s.tolerance);
  return q;
}

Alphabet thirteenRows() {
  std::vector<Element> elements;
  for (std::size_t slot = 0; slot < 13; ++slot) elements.push_back(legacyAlphabet()[slot]);
  return Alphabet(std::move(elements));
}

// Thirteen elements of the halogen, silicon and selenium chemistry, most
// abundant isotopes (AME2020 masses), at 500 Da and 5 ppm.
std::pair<Alphabet, ExactQuery> thirteenElements() {
  Alphabet alphabet({{"C", 12.0, 4}, {"H", 1.00782503223, 1}, {"N", 14.00307400443, 3}, {"O", 15.99491461957, 2},
                     {"P", 30.97376199842, 3}, {"S", 31.9720711744, 2}, {"F", 18.99840316273, 1},
                     {"Cl", 34.968852682, 1}, {"Br", 78.9183376, 1}, {"I", 126.9044719, 1},
                     {"Si", 27.97692653465, 4}, {"B", 11.0093054, 3}, {"Se", 79.9165218, 2}});
  ExactQuery q;
  q.ranges = {{0, 90}, {0, 180}, {0, 15}, {0, 25}, {0, 3}, {0, 4}, {0, 20}, {0, 4}, {0, 4}, {0, 4}, {0, 6},
              {0, 2}, {0, 2}};
  q.massLow = 500.0 - 500.0 * 5e-6;
  q.massHigh = 500.0 + 500.0 * 5e-6;
  return {std::move(alphabet), std::move(q)};
}

void exactSearch(Json& json) {
  std::printf("Exact search (double precision, default nest, no rule): the table's 13 rows, and 13 elements\n\n");
  std::printf("%-28s %8s %12s\n", "query", "rows", "pruned");
  json.begin("exact");
  const Alphabet legacy = thirteenRows();
  std::vector<std::pair<std::string, std::pair<Alphabet, ExactQuery>>> cases;
  for (const QueryCase& s : {q2(), q3(), q4()}) cases.push_back({s.name + " ranges", {legacy, exactOf(s)}});
  cases.push_back({"CHNOPSFClBrISiBSe 500 Da", thirteenElements()});
  for (const auto& [name, c] : cases) {
    RowBuffer out(static_cast<int>(c.first.size()));
    const Timing pruned = timeIt([&] {
      out.clear();
      searchExact(c.first, c.second, out);
    });
    std::printf("%-28s %8zu %12s\n", name.c_str(), out.rows(), formatTime(pruned.best).c_str());
    json.record({{"query", Json::str(name)},
                 {"rows", Json::num(static_cast<double>(out.rows()))},
                 {"pruned", Json::num(pruned.best)}});
    std::fflush(stdout);
  }
  json.end();
  std::printf("\n");
}

int main(int argc, char** argv) {
  std::string jsonPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--peak-memory" && i + 1 < argc) return peakMemoryChild(argv[i + 1]);
    if (arg == "--json" && i + 1 < argc) {
      jsonPath = argv[++i];
    } else if (arg == "--no-literal") {
      runLiteralNest = false;
    } else {
      std::fprintf(stderr, "usage: %s [--json FILE] [--no-literal]\n", argv[0]);
      return 2;
    }
  }
  // Warm-up, untimed: the first fraction of a second of a process runs
  // slower (clock ramp-up, first page faults), which would fall on Q1.
  {
    RowBuffer out(12);
    timeIt([&] { runPruned(q1(), Search::Twelve, out, {}); }, 0.3);
  }
  Json json;
  sideBySide(json);
  massScaling(json);
  rowScaling(json);
  wideRanges(json);
  peakMemory(json);
  exactSearch(json);
  if (!jsonPath.empty()) {
    FILE* f = std::fopen(jsonPath.c_str(), "w");
    if (f == nullptr) {
      std::perror(jsonPath.c_str());
      return 1;
    }
    std::fputs(json.finish().c_str(), f);
    std::fclose(f);
  }
  return 0;
}
