#include "app/pages/settings/resources_view.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"

namespace zelk::app::settings_pages {
namespace {

TEST(GeoResourceDialogs, TheIntervalMustBeAWholeNumberAboveZero) {
  AppLocalizations::load("en");
  struct Case {
    const char* text;
    std::optional<std::string> message;
  } cases[] = {
      {"", "Auto Update Interval cannot be empty"},
      {"0", "Auto update interval must be greater than 0"},
      {"-3", "Auto update interval must be greater than 0"},
      {"1.5", "Auto Update Interval must be a number"},
      {"12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateGeoInterval(c.text), c.message) << c.text;
}

TEST(GeoResourceDialogs, AnAddressNeedsAnHttpHttpsOrFtpSchemeAndAHost) {
  AppLocalizations::load("en");
  struct Case {
    const char* text;
    std::optional<std::string> message;
  } cases[] = {
      {"", "cannot be empty"},
      {"not an address", "must be a url"},
      {"https://", "must be a url"},
      {"file:///etc/passwd", "must be a url"},
      {"ftp://mirror.example/geo.dat", std::nullopt},
      {"http://127.0.0.1:8080/asn.mmdb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateGeoUrl(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace zelk::app::settings_pages
