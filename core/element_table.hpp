// The fixed data of the modules' searches: which rows can be counted, their
// monoisotopic masses and valences, the electron mass, the slot order in which
// counts go in and come out, the nest orders and the argument formats. As an
// Alphabet it is legacyAlphabet() (core/alphabet.hpp).
//
// Everything here is a constant. Each value is written once; the searches, the
// front ends and the tests all read it from this header.
#pragma once

#include <array>
#include <cstddef>

namespace sumforms {

// Slot of a row: its position among the argument pairs and in a result row.
// The twelve- and seven-slot searches count the first twelve and seven slots.
enum Slot : int {
  kC = 0,
  kH = 1,
  kO = 2,
  kN = 3,
  kP = 4,
  kS = 5,
  kNa = 6,
  kD = 7,
  kC13 = 8,
  kCl = 9,
  kLi = 10,
  kN15 = 11,
  kF = 12,
  kDbeShift = 13,
};

inline constexpr int kSlotCount = 14;

struct ElementRow {
  const char* key;  // the row's name as the modules know it
  double mass;      // monoisotopic mass in u; 0 for the massless dbeShift
  int valence;      // lowest common valence; 2 (no dbe term) for dbeShift
};

// Each mass is the double nearest to the decimal written; no search rounds it
// to single precision before use (12.0 is exact in every format).
inline constexpr std::array<ElementRow, kSlotCount> ElementTable = {{
    {"C", 12.0, 4},
    {"H", 1.0078250321, 1},
    {"O", 15.9949146221, 2},
    {"N", 14.0030740052, 3},
    {"P", 30.97376151, 3},
    {"S", 31.97207069, 2},
    {"Na", 22.98976967, 1},
    {"D", 2.014101778, 1},
    {"C13", 13.0033548378, 4},
    {"Cl", 34.968852, 1},
    {"Li", 7.016003, 1},
    {"N15", 15.0001088984, 3},
    {"F", 18.9984032, 1},
    {"dbeShift", 0.0, 2},
}};

inline constexpr double massOf(int slot) { return ElementTable[static_cast<std::size_t>(slot)].mass; }

// valence - 2 of each of the first Rows slots: the dbe numerator's coefficients.
template <std::size_t Rows>
constexpr std::array<int, Rows> dbeCoefficientsOfSlots() {
  std::array<int, Rows> coefficients{};
  for (std::size_t slot = 0; slot < Rows; ++slot) coefficients[slot] = ElementTable[slot].valence - 2;
  return coefficients;
}

// The electron term of every search is charge * -ELECTRON_MASS, formed in
// double and rounded once to single: a positive charge lowers the mass.
inline constexpr double ELECTRON_MASS = 0.00055;

// Nest order, outermost loop first; H varies fastest. Each search keeps the
// rows it counts, in this order.
inline constexpr std::array<int, 14> kFourteenFieldNest = {
    kDbeShift, kF, kCl, kLi, kN15, kC13, kD, kP, kS, kNa, kN, kO, kC, kH};
inline constexpr std::array<int, 12> kTwelveFieldNest = {
    kCl, kLi, kN15, kC13, kD, kP, kS, kNa, kN, kO, kC, kH};
inline constexpr std::array<int, 7> kSevenRulesNest = {kP, kS, kNa, kN, kO, kC, kH};

// Argument formats: one (minimum, maximum) pair per counted row in slot
// order, then mass, tolerance, dbeMin, dbeMax as singles, then the charge.
inline constexpr const char kFourteenFieldFormat[] = "iiiiiiiiiiiiiiiiiiiiiiiiiiiiffffi";
inline constexpr const char kTwelveFieldFormat[] = "iiiiiiiiiiiiiiiiiiiiiiiiffffi";
inline constexpr const char kSevenRulesFormat[] = "iiiiiiiiiiiiiiffffi";

}  // namespace sumforms
