// Test-only: a CHNOPS layout for the text writer (Hill columns with and
// without carbon) and the formulas of that alphabet near a mass, for the
// text writer's test and benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/candidate_text.hpp"
#include "core/composition_query.hpp"
#include "core/element_table.hpp"

namespace sumforms {
namespace testing {

enum TextColumn { kTextC, kTextH, kTextN, kTextO, kTextP, kTextS, kTextColumns };

inline TextLayout chnopsTextLayout() {
  TextLayout layout;
  layout.alphabet = Alphabet({{"C", massOf(kC), 4},
                              {"H", massOf(kH), 1},
                              {"N", massOf(kN), 3},
                              {"O", massOf(kO), 2},
                              {"P", massOf(kP), 3},
                              {"S", massOf(kS), 2}});
  layout.withCarbon = {kTextC, kTextH, kTextN, kTextO, kTextP, kTextS};
  layout.withoutCarbon = {kTextH, kTextN, kTextO, kTextP, kTextS, kTextC};
  layout.carbon = {kTextC};
  return layout;
}

// Every formula in C0-60 N0-10 O0-20 P0-3 S0-4 with the H count (0-120) that
// brings its mass nearest `mass`, kept when within `window` u of it.
inline RowBuffer chnopsRowsNear(const Alphabet& alphabet, double mass, double window) {
  RowBuffer rows(kTextColumns);
  int32_t n[kTextColumns] = {};
  const double hydrogen = alphabet[kTextH].mass;
  for (n[kTextC] = 0; n[kTextC] <= 60; ++n[kTextC])
    for (n[kTextN] = 0; n[kTextN] <= 10; ++n[kTextN])
      for (n[kTextO] = 0; n[kTextO] <= 20; ++n[kTextO])
        for (n[kTextP] = 0; n[kTextP] <= 3; ++n[kTextP])
          for (n[kTextS] = 0; n[kTextS] <= 4; ++n[kTextS]) {
            n[kTextH] = 0;
            n[kTextH] = static_cast<int32_t>(std::lround((mass - alphabet.mass(n)) / hydrogen));
            if (n[kTextH] < 0 || n[kTextH] > 120 || std::fabs(alphabet.mass(n) - mass) > window) continue;
            rows.append(n);
          }
  return rows;
}

}  // namespace testing
}  // namespace sumforms
