// The spacings from IsoSpec's table, the one the extension hands in: the
// values preprocessing and the M+2 lookup were written with, and what a
// table that lacks an isotope gives.
#include "core/isotope_spacings.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/isotope_table.hpp"

namespace sumforms {
namespace {

// The spacings preprocessing once wrote down, to 1e-10 u. IsoSpec's masses
// give 13C - 12C and HF - H2O within 3.3e-10 u of them, 37Cl - 35Cl 2e-8 u
// above and 81Br - 79Br 1e-7 u below: at most a ten-thousandth of the
// narrowest fragment window (1 mDa).
TEST(IsotopeSpacings, IsoSpecsTableGivesTheSpacingsPreprocessingWasWrittenWith) {
  const IsotopePeakSpacings spacings = isotopePeakSpacings(findIsotope);
  ASSERT_EQ(spacings.halogens.size(), 2u);
  const struct {
    const char* name;
    double derived;
    double written;
    double agreement;
  } cases[] = {
      {"13C - 12C", spacings.carbon13, 1.0033548351, 5e-10},
      {"37Cl - 35Cl", spacings.halogens[0], 1.9970498900, 3e-8},
      {"81Br - 79Br", spacings.halogens[1], 1.9979521000, 1.5e-7},
      {"HF - H2O", spacings.fluorineForOxygen, 1.9956635109, 5e-10},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.derived, c.written, c.agreement) << c.name;
}

TEST(IsotopeSpacings, HalogenStepsAreTheHeavyIsotopesTwoUnitsUp) {
  // 37Cl - 35Cl and 81Br - 79Br (AME 2020), abundances 24.2/75.8 and 49.3/50.7 (IUPAC).
  const std::vector<HeavyIsotopeStep> steps = fragmentHalogenSteps(findIsotope);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].element, "Cl");
  EXPECT_NEAR(steps[0].spacing, 1.997050, 2e-6);
  EXPECT_NEAR(steps[0].ratio, 0.3200, 0.003);
  EXPECT_EQ(steps[1].element, "Br");
  EXPECT_NEAR(steps[1].spacing, 1.997953, 2e-6);
  EXPECT_NEAR(steps[1].ratio, 0.9728, 0.003);
}

// A halogen the table lacks has no step and no spacing; an isotope the
// other spacings need is an error that names it.
TEST(IsotopeSpacings, ATableWithoutAnIsotope) {
  const auto without = [](std::string_view element, int massNumber) {
    return [element, massNumber](std::string_view e, int n) {
      return e == element && n == massNumber ? nullptr : findIsotope(e, n);
    };
  };
  const std::vector<HeavyIsotopeStep> noBr81 = fragmentHalogenSteps(without("Br", 81));
  ASSERT_EQ(noBr81.size(), 1u);
  EXPECT_EQ(noBr81[0].element, "Cl");
  EXPECT_EQ(isotopePeakSpacings(without("Br", 81)).halogens, std::vector<double>{noBr81[0].spacing});
  const struct {
    std::string_view element;
    int massNumber;
    const char* named;
  } needed[] = {{"H", 1, "1H"}, {"C", 12, "12C"}, {"C", 13, "13C"}, {"O", 16, "16O"}, {"F", 19, "19F"}};
  for (const auto& n : needed) {
    try {
      isotopePeakSpacings(without(n.element, n.massNumber));
      ADD_FAILURE() << n.named << " missing, no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(n.named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sumforms
