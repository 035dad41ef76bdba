// Candidates written as delimited text (CSV or TSV lines), straight from the
// rows of a search: mass and dbe (the alphabet's), m/z, errors and formula
// (candidate_values.hpp) as the package's candidates have them, and the
// numbers printed with fixed decimals. Runs without any interpreter, so that a batch's output can be
// made on many threads.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/candidate_rows.hpp"
#include "core/candidate_values.hpp"

namespace sumforms {

struct TextLayout {
  Alphabet alphabet;
  // Columns in Hill order with and without carbon, and the carbon columns.
  std::vector<int> withCarbon, withoutCarbon, carbon;
  char delimiter = ',';
  bool ionColumns = false;  // adduct and m/z columns
  CandidateSelection selection;  // its Hill columns are withCarbon
  int massDecimals = 6, errorDecimals = 6, mdaDecimals = 3, ppmDecimals = 3, dbeDecimals = 1;
};

namespace candidate_text_detail {

// Decimals beyond this are not written.
constexpr int kMaxDecimals = 20;
// The longest fixed text: a sign, the largest double's 309 integer digits, the
// point and the decimals.
constexpr std::size_t kFixedCapacity = 1 + 309 + 1 + kMaxDecimals;

// 10^0 .. 10^15, each exact in a double.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr int kQuickDecimals = 15;

// "00" .. "99": integers are written two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight digits of v < 10^8 (zeros in front) at `first`: two halves of
// two pairs each, none waiting on another's division.
inline void writeEightDigits(char* first, uint32_t v) {
  const uint32_t high = v / 10000, low = v % 10000;
  std::memcpy(first, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(first + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(first + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(first + 6, kDigitPairs + 2 * (low % 100), 2);
}

// 10^0 .. 10^19.
constexpr uint64_t kIntegerPowersOfTen[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                            10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                            100000000000ull, 1000000000000ull, 10000000000000ull,
                                            100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                            100000000000000000ull, 1000000000000000000ull,
                                            10000000000000000000ull};

// How many decimal digits n has (0 for zero): from its bit length, without
// a branch per digit (each cell's count differs, and a miss costs more
// than the digits).
inline int digitCount(uint64_t n) {
#if defined(__GNUC__)
  const int bits = 64 - __builtin_clzll(n | 1);
  const int guess = (bits * 1233) >> 12;  // 1233 / 4096 ~ log10(2): floor(log10(n)) or one less
  return guess + (n >= kIntegerPowersOfTen[guess]);
#else
  int count = 0;
  while (count < 20 && n >= kIntegerPowersOfTen[count]) ++count;
  return count;
#endif
}

// writeFixed for the values a candidate's cells hold, without the general
// conversion: |value| * 10^decimals is formed with one rounding, which moves
// it by at most half an ulp, y * 2^-53; when the product lies farther than
// that from every half-integer, its nearest integer is the correctly rounded
// count of units, written with the point put in. Returns nullptr where that
// cannot be decided (near a tie, too large, not finite): the caller converts.
inline char* writeFixedQuick(char* first, double value, int decimals) {
  if (decimals < 0 || decimals > kQuickDecimals) return nullptr;
  const double scaled = std::fabs(value) * kPowersOfTen[decimals];
  if (!(scaled < 0x1p52)) return nullptr;
  // The floor of scaled + 0.5 (exact: it is below 2^53), by truncation.
  const auto n = static_cast<uint64_t>(scaled + 0.5);
  // scaled - n is exact (the two are within one of each other).
  if (!(std::fabs(scaled - static_cast<double>(n)) < 0.5 - scaled * 0x1p-52)) return nullptr;
  // A value rounding to zero is written without its minus sign (the sign of
  // an error is a coin toss: written without a branch).
  *first = '-';
  first += static_cast<int>(std::signbit(value)) & static_cast<int>(n != 0);
  // n < 2^52 has at most 16 digits, as has decimals + 1: they are written
  // as two blocks of eight that do not wait on each other, and the text
  // starts at the first that counts. Each part moves with one copy of 16,
  // which may write past the text (within the caller's kFixedCapacity, the
  // rest of which it overwrites or drops).
  constexpr int kMostDigits = 16;
  constexpr uint32_t kBlock = 100000000;  // 10^8
  char digits[2 * kMostDigits];
  const int length = std::max(digitCount(n), decimals + 1);
  // The first block only where the text reaches it: most cells are errors, shorter.
  if (length > 8) writeEightDigits(digits, static_cast<uint32_t>(n / kBlock));
  writeEightDigits(digits + 8, static_cast<uint32_t>(n % kBlock));
  std::memcpy(first, digits + kMostDigits - length, kMostDigits);
  first += length - decimals;
  if (decimals == 0) return first;
  *first++ = '.';
  std::memcpy(first, digits + kMostDigits - decimals, kMostDigits);
  return first + decimals;
}

// Writes `value` as Python's f"{value:.{decimals}f}" does (correctly rounded
// from the binary value; "inf", "-inf", "nan"), with a negative zero, and a
// negative value that rounds to zero, written without its minus sign. As
// printf, a NaN with its sign bit set is "-nan". Needs kFixedCapacity
// characters at `first`; returns the end of the text.
inline char* writeFixed(char* first, double value, int decimals) {
  if (char* const quick = writeFixedQuick(first, value, decimals)) return quick;
  char* const last = std::to_chars(first, first + kFixedCapacity, value, std::chars_format::fixed,
                                   std::min(decimals, kMaxDecimals)).ptr;
  if (*first == '-' && std::all_of(first + 1, last, [](char c) { return c == '0' || c == '.'; })) {
    std::memmove(first, first + 1, static_cast<std::size_t>(last - first - 1));
    return last - 1;
  }
  return last;
}

// A dbe, dbeOf(numerator), as writeFixed writes it, from its integer: the
// half-integer (numerator + 2) / 2 is exact in a double, so that to one
// decimal or more its text needs no rounding (the first decimal 5 or 0, the
// others 0). Otherwise, and for counts beyond a double's integers, through
// writeFixed. Needs kFixedCapacity characters at `first`.
inline char* writeDbe(char* first, int64_t numerator, int decimals) {
  constexpr int64_t kExact = int64_t{1} << 52;
  if (decimals < 1 || decimals > kMaxDecimals || numerator <= -kExact || numerator >= kExact)
    return writeFixed(first, dbeOf(numerator), decimals);
  const int64_t halves = numerator + 2;
  *first = '-';
  first += halves < 0;
  const auto magnitude = static_cast<uint64_t>(halves < 0 ? -halves : halves);
  first = std::to_chars(first, first + kFixedCapacity, magnitude / 2).ptr;
  *first++ = '.';
  *first++ = (magnitude & 1) != 0 ? '5' : '0';
  for (int decimal = 1; decimal < decimals; ++decimal) *first++ = '0';
  return first;
}

// The most number cells of a line, and room for them: each cell after a
// delimiter, then the line's end.
constexpr std::size_t kNumberCells = 6;
constexpr std::size_t kNumberCellsCapacity = kNumberCells * (1 + kFixedCapacity) + 1;

// The cells after the formula and adduct: mass, [m/z,] error in u and in mDa,
// ppm and dbe, each after a delimiter, then the line's end. Needs
// kNumberCellsCapacity characters at `first`; returns the text's end.
inline char* writeNumberCells(char* first, const TextLayout& layout, const CandidateRow& line) {
  const auto cell = [&](double value, int decimals) {
    *first++ = layout.delimiter;
    first = writeFixed(first, value, decimals);
  };
  cell(line.mass, layout.massDecimals);
  if (layout.ionColumns) {
    *first++ = layout.delimiter;
    // A neutral search has no m/z: its cell stays empty.
    if (!line.ion->name.empty()) first = writeFixed(first, line.mz, layout.massDecimals);
  }
  cell(line.error, layout.errorDecimals);
  cell(line.error * 1e3, layout.mdaDecimals);
  cell(ppmOf(line.error, line.mz), layout.ppmDecimals);
  *first++ = layout.delimiter;
  first = writeDbe(first, layout.alphabet.dbeNumerator(line.counts), layout.dbeDecimals);
  *first++ = '\n';
  return first;
}

// A hint that `address` is read soon; no effect on what is computed.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// The text of each count below kSmallCountTexts in two bytes (a one-digit
// count's second byte is overwritten or dropped), and its length: none for
// counts of zero and one, which the formula does not write.
constexpr int kSmallCountTexts = 100;
struct CountTexts {
  char text[kSmallCountTexts][2];
  unsigned char length[kSmallCountTexts];
};
constexpr CountTexts countTexts() {
  CountTexts texts{};
  for (int count = 0; count < kSmallCountTexts; ++count) {
    texts.text[count][0] = static_cast<char>('0' + (count < 10 ? count : count / 10));
    texts.text[count][1] = static_cast<char>('0' + count % 10);
    texts.length[count] = static_cast<unsigned char>(count <= 1 ? 0 : count < 10 ? 1 : 2);
  }
  return texts;
}
constexpr CountTexts kCountTexts = countTexts();

// The Hill formula of a row as writeHillFormula writes it, without a branch
// per element (whether a count is zero, one or of two digits differs from
// row to row, and a missed guess costs more than the writing): each
// element's symbol (packed in eight bytes) and count (two bytes) are
// written, and the text advances past them only as far as they count.
class HillText {
 public:
  explicit HillText(const TextLayout& layout)
      : layout_(layout),
        packed_(pack(layout.withCarbon, withCarbon_) && pack(layout.withoutCarbon, withoutCarbon_)) {}

  // Needs lineCapacity's room for the formula at `first`; returns the text's end.
  char* write(char* first, const int32_t* counts) const {
    if (!packed_)
      return writeHillFormula(first, layout_.alphabet, layout_.withCarbon, layout_.withoutCarbon, layout_.carbon,
                              counts);
    bool hasCarbon = false;
    for (int column : layout_.carbon) hasCarbon = hasCarbon || counts[column] != 0;
    const Elements& order = hasCarbon ? withCarbon_ : withoutCarbon_;
    for (std::size_t i = 0; i < order.count; ++i) {
      const Element& element = order.elements[i];
      const int32_t count = counts[element.column];
      std::memcpy(first, element.symbol, sizeof element.symbol);
      if (count < 0 || count >= kSmallCountTexts) {
        // Rare: counts of three digits and more, written as they come.
        first = std::to_chars(first + element.length, first + element.length + kCountCapacity, count).ptr;
        continue;
      }
      std::memcpy(first + element.length, kCountTexts.text[count], 2);
      // Past the symbol only when the count is not zero (a mask, not a branch).
      first += (element.length & (std::size_t{0} - static_cast<std::size_t>(count != 0))) + kCountTexts.length[count];
    }
    return first;
  }

 private:
  struct Element {
    int column;
    char symbol[8];
    std::size_t length;
  };
  // In place, not on the heap: a writer is made for each value's lines,
  // most of which are few. Larger alphabets are written as they come.
  static constexpr std::size_t kMostElements = 32;
  struct Elements {
    Element elements[kMostElements];
    std::size_t count = 0;
  };

  // False when there are more columns, or a symbol is longer, than there is room for.
  bool pack(const std::vector<int>& columns, Elements& out) const {
    if (columns.size() > kMostElements) return false;
    for (int column : columns) {
      const std::string& symbol = layout_.alphabet[static_cast<std::size_t>(column)].symbol;
      Element& element = out.elements[out.count++];
      if (symbol.size() > sizeof element.symbol) return false;
      element.column = column;
      element.length = symbol.size();
      std::copy(symbol.begin(), symbol.end(), element.symbol);
    }
    return true;
  }

  const TextLayout& layout_;
  Elements withCarbon_, withoutCarbon_;
  const bool packed_;
};

// A text written into many lines (a value's prefix, an ion's adduct): one
// move of a fixed size where it is short, not a library call per line; the
// bytes moved past its end are written over by what follows.
class RepeatedText {
 public:
  static constexpr std::size_t kShort = 32;

  explicit RepeatedText(const std::string& text) : text_(&text), short_(text.size() <= kShort) {
    if (short_) std::copy(text.begin(), text.end(), padded_);
  }

  // The room write() needs.
  std::size_t room() const { return std::max(text_->size(), kShort); }

  char* write(char* to) const {
    if (!short_) return std::copy(text_->begin(), text_->end(), to);
    std::memcpy(to, padded_, kShort);
    return to + text_->size();
  }

 private:
  const std::string* text_;
  char padded_[kShort] = {};
  bool short_;
};

// The adduct cell of each ion of a value's lines.
class AdductTexts {
 public:
  explicit AdductTexts(const std::vector<IonRows>& found) {
    for (const IonRows& part : found)
      if (std::none_of(texts_.begin(), texts_.end(), [&](const Entry& e) { return e.first == part.ion; }))
        texts_.emplace_back(part.ion, RepeatedText(part.ion->name));
  }

  std::size_t room() const {
    std::size_t most = 0;
    for (const Entry& entry : texts_) most = std::max(most, entry.second.room());
    return most;
  }

  // `ion`: one of the value's (few) ions.
  char* write(char* to, const CandidateIon* ion) const {
    for (const Entry& entry : texts_)
      if (entry.first == ion) return entry.second.write(to);
    return std::copy(ion->name.begin(), ion->name.end(), to);
  }

 private:
  using Entry = std::pair<const CandidateIon*, RepeatedText>;
  std::vector<Entry> texts_;
};

// Room for any line's text after its prefix: formula, [adduct,] numbers.
inline std::size_t lineCapacity(const TextLayout& layout, const AdductTexts& adducts) {
  const std::size_t formula = std::max(hillFormulaCapacity(layout.alphabet, layout.withCarbon),
                                       hillFormulaCapacity(layout.alphabet, layout.withoutCarbon));
  return formula + (layout.ionColumns ? 1 + adducts.room() : 0) + kNumberCellsCapacity;
}

// The line of `line` after its prefix, into `text` (lineCapacity); returns
// the text's end.
inline char* writeLine(char* text, const TextLayout& layout, const HillText& formula, const AdductTexts& adducts,
                       const CandidateRow& line) {
  text = formula.write(text, line.counts);
  if (layout.ionColumns) {
    *text++ = layout.delimiter;
    text = adducts.write(text, line.ion);
  }
  return writeNumberCells(text, layout, line);
}

}  // namespace candidate_text_detail

// The text of many lines, written in place: room is made ahead of the
// writing and the length set after it, without the zero fill of a
// std::string's resize. The block comes from std::malloc and grows by
// std::realloc, which moves a large block's pages instead of copying them;
// a caller may hand in a block that held earlier text and take the block
// back (release), so that a batch's text does not fault fresh pages in for
// every chunk.
class TextBuffer {
 public:
  TextBuffer() = default;
  // Adopts `block` (of std::malloc, or null) of `capacity` bytes; empty.
  TextBuffer(char* block, std::size_t capacity) noexcept : data_(block), capacity_(block ? capacity : 0) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(data_); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string str() const { return std::string(data_, size_); }
  void clear() { size_ = 0; }

  // Room for at least `total` bytes in all; a growth takes at least half as
  // much again, so that text appended value by value is seldom moved.
  // Throws std::bad_alloc.
  void reserve(std::size_t total) {
    if (total <= capacity_) return;
    const std::size_t grown = std::max(total, capacity_ + capacity_ / 2);
    if (size_ == 0) {
      // Nothing to keep: a new block, not a copy of the old one's bytes.
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
    }
    char* const block = static_cast<char*>(std::realloc(data_, grown));
    if (block == nullptr) throw std::bad_alloc();
    data_ = block;
    capacity_ = grown;
  }
  // Where the text ends: the caller writes there, within the room reserved,
  // and then says where it stopped.
  char* end() { return data_ + size_; }
  void setEnd(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
  void append(const char* text, std::size_t length) {
    reserve(size_ + length);
    if (length != 0) std::memcpy(end(), text, length);
    size_ += length;
  }

  // The block (std::free's or the caller's to keep); the buffer is empty.
  char* release() noexcept {
    char* const block = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Appends one line per candidate of `found` to `out`: prefix, rank (1 for
// the first in the layout's order), formula, [adduct,] mass, [m/z,] error in u
// and in mDa, ppm, dbe; ordered in `buffers`. Throws std::bad_alloc, and
// SearchCancelled when the control's poll asks to stop.
inline void appendCandidateLines(const TextLayout& layout, const std::string& prefix, double measured,
                                 const std::vector<IonRows>& found, TextBuffer& out, CandidateOrderBuffers& buffers,
                                 SearchControl control = {}) {
  using namespace candidate_text_detail;
  const std::vector<CandidateRow>& lines =
      orderedCandidates(layout.alphabet, layout.selection, measured, found, buffers);
  if (lines.empty()) return;
  const RepeatedText prefixText(prefix);
  const AdductTexts adducts(found);
  // The most text of one line: prefix, rank (any std::size_t), delimiter, the rest.
  const std::size_t lineRoom = prefixText.room() + 21 + lineCapacity(layout, adducts);
  // About the length of a line, so that the text rarely grows.
  constexpr std::size_t kLineLength = 64;
  // The lines are written in place: `out` holds room for a whole line past
  // its end.
  const std::size_t start = out.size();
  out.reserve(start + lines.size() * (prefix.size() + kLineLength) + lineRoom);
  const HillText formula(layout);
  CancelPoll poll(control);
  for (std::size_t rank = 0; rank < lines.size(); ++rank) {
    poll();
    // The rows come in the order of the lines, not of memory: their counts
    // are fetched a few lines ahead, as the text takes longer than a miss.
    constexpr std::size_t kAhead = 8;
    if (rank + kAhead < lines.size()) {
      // A row may span two cache lines.
      prefetch(lines[rank + kAhead].counts);
      prefetch(lines[rank + kAhead].counts + layout.alphabet.size() - 1);
    }
    if (out.capacity() - out.size() < lineRoom) {
      // Room for the lines left at the length of those so far.
      const std::size_t lineLength = (out.size() - start) / std::max<std::size_t>(rank, 1) + 1;
      out.reserve(out.size() + (lines.size() - rank) * lineLength + lineRoom);
    }
    char* text = prefixText.write(out.end());
    text = std::to_chars(text, text + 21, rank + 1).ptr;
    *text++ = layout.delimiter;
    out.setEnd(writeLine(text, layout, formula, adducts, lines[rank]));
  }
}

// appendCandidateLines ordering in memory of its own.
inline void appendCandidateLines(const TextLayout& layout, const std::string& prefix, double measured,
                                 const std::vector<IonRows>& found, TextBuffer& out, SearchControl control = {}) {
  CandidateOrderBuffers buffers;
  appendCandidateLines(layout, prefix, measured, found, out, buffers, control);
}

}  // namespace sumforms
