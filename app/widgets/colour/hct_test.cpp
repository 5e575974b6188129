// The colour science checked against vectors produced once by the reference colour library.
#include "app/widgets/colour/hct.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/widgets/colour/scheme.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app::colour {
namespace {

const nlohmann::json& Vectors() {
  // Parsed once and shared by the tests below. If the file cannot be read the stream yields
  // nothing and parse throws, so the tests fail instead of passing over an empty list.
  static const nlohmann::json v = [] {
    std::ifstream in(::zelk::testing::SourcePath("app/widgets/colour/material_vectors.json"));
    return nlohmann::json::parse(in);
  }();
  return v;
}

// Drops the first character and reads the rest as hex. The solver's results are opaque, so the
// texts compared with them need eight digits with FF in front.
Argb ParseArgb(const std::string& hex) { return static_cast<Argb>(std::stoul(hex.substr(1), nullptr, 16)); }

TEST(Hct, HueChromaAndToneOfSrgbColours) {
  for (const auto& v : Vectors()["hct"]) {
    Hct h = Hct::FromArgb(ParseArgb(v["argb"]));
    SCOPED_TRACE(v["argb"].get<std::string>());
    EXPECT_NEAR(h.chroma(), v["chroma"].get<double>(), 1e-6);
    EXPECT_NEAR(h.tone(), v["tone"].get<double>(), 1e-6);
    // Near grey the hue is the angle of an almost zero vector, and tiny rounding differences can
    // turn it anywhere, so it is compared only where there is some chroma.
    if (v["chroma"].get<double>() > 1e-3) EXPECT_NEAR(h.hue(), v["hue"].get<double>(), 1e-6);
  }
}

TEST(Hct, SolvesHueChromaAndToneToTheSameSrgbColour) {
  for (const auto& v : Vectors()["solve"]) {
    SCOPED_TRACE(v.dump());
    // Compares the packed integers exactly: being one step off in a single component fails,
    // whichever of the solver's paths gave the colour.
    EXPECT_EQ(SolveHct(v["hue"], v["chroma"], v["tone"]), ParseArgb(v["argb"]));
  }
}

TEST(TonalPalette, EveryToneMatches) {
  for (const auto& p : Vectors()["palettes"]) {
    // One palette serves all its tones, so a tone that depended on those asked for earlier would
    // show up too.
    TonalPalette palette(p["hue"], p["chroma"]);
    for (const auto& [tone, argb] : p["tones"].items()) {
      SCOPED_TRACE(p["hue"].dump() + "/" + p["chroma"].dump() + " tone " + tone);
      // JSON object keys are strings, so the tone has to be parsed back into a number.
      EXPECT_EQ(palette.tone(std::stod(tone)), ParseArgb(argb));
    }
  }
}

TEST(ColorScheme, EveryRoleOfEveryVariantMatches) {
  int checked = 0;
  for (const auto& s : Vectors()["schemes"]) {
    auto variant = SchemeVariantNamed(s["variant"].get<std::string>());
    // Stops the test at an unknown variant name, as the next line dereferences the optional.
    ASSERT_TRUE(variant.has_value()) << s["variant"];
    ColorScheme scheme = ColorScheme::FromSeed(ParseArgb(s["seed"]), *variant, s["dark"]);
    const nlohmann::json& r = s["roles"];
    // Pairs each role's name in the vectors with the field that must hold it. The pointers refer
    // to the `scheme` of this round, so the table is rebuilt for each one. A new role needs a row
    // here and a new count below.
    const std::pair<const char*, const Color*> roles[] = {
        {"primary", &scheme.primary},
        {"onPrimary", &scheme.onPrimary},
        {"primaryContainer", &scheme.primaryContainer},
        {"onPrimaryContainer", &scheme.onPrimaryContainer},
        {"secondary", &scheme.secondary},
        {"onSecondary", &scheme.onSecondary},
        {"secondaryContainer", &scheme.secondaryContainer},
        {"onSecondaryContainer", &scheme.onSecondaryContainer},
        {"tertiary", &scheme.tertiary},
        {"onTertiary", &scheme.onTertiary},
        {"tertiaryContainer", &scheme.tertiaryContainer},
        {"onTertiaryContainer", &scheme.onTertiaryContainer},
        {"error", &scheme.error},
        {"onError", &scheme.onError},
        {"errorContainer", &scheme.errorContainer},
        {"onErrorContainer", &scheme.onErrorContainer},
        {"surface", &scheme.surface},
        {"onSurface", &scheme.onSurface},
        {"surfaceVariant", &scheme.surfaceVariant},
        {"onSurfaceVariant", &scheme.onSurfaceVariant},
        {"outline", &scheme.outline},
        {"outlineVariant", &scheme.outlineVariant},
        {"inverseSurface", &scheme.inverseSurface},
        {"inverseOnSurface", &scheme.inverseOnSurface},
        {"inversePrimary", &scheme.inversePrimary},
        {"surfaceDim", &scheme.surfaceDim},
        {"surfaceBright", &scheme.surfaceBright},
        {"surfaceContainerLowest", &scheme.surfaceContainerLowest},
        {"surfaceContainerLow", &scheme.surfaceContainerLow},
        {"surfaceContainer", &scheme.surfaceContainer},
        {"surfaceContainerHigh", &scheme.surfaceContainerHigh},
        {"surfaceContainerHighest", &scheme.surfaceContainerHighest},
        {"surfaceTint", &scheme.surfaceTint},
    };
    for (const auto& [name, colour] : roles) {
      EXPECT_EQ(colour->argb(), ParseArgb(r[name]))
          << s["seed"] << " " << s["variant"] << (s["dark"] ? " dark " : " light ") << name;
      ++checked;
    }
  }
  // 70 schemes with 33 roles each make 2310 comparisons. The count catches a vector file that is
  // cut short or empty, for which the loops alone would pass.
  EXPECT_EQ(checked, 70 * 33);
}

}  // namespace
}  // namespace zelk::app::colour
