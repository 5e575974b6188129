/*
 * Pins down how tolerant the ppanel readers are: which codes pass, which values count as numbers
 * or as true, and how a site configuration becomes the flat v2board map. The first tests take the
 * small readers by themselves; the last one runs them together through
 * siteConfigDataToLegacyCommConfig and looks at the flags it writes.
 */
#include "app/panel/davive_adapters.h"

#include <gtest/gtest.h>

#include "app/remoteconfig/remote_config.h"

namespace zelk::app::davive {
namespace {

using ui::Json;

// A missing or null code passes, as do 200.0 and " 200 ", while 201 is refused although HTTP would
// call it a success. A body that is not an object is refused.
TEST(DaviveEnvelope, SuccessCodesAndPayloads) {
  struct Case {
    Json body;
    bool ok;
  } codes[] = {
      {{{"code", 0}}, true},       {{{"code", 1}}, true},    {{{"code", 200}}, true},     {{{"code", 200.0}}, true},
      {{{"code", " 200 "}}, true}, {Json::object(), true},   {{{"code", nullptr}}, true}, {{{"code", 2}}, false},
      {{{"code", 201}}, false},    {{{"code", 500}}, false}, {{{"code", "ok"}}, false},   {"text", false},
  };
  for (const auto& c : codes) EXPECT_EQ(isOkEnvelope(c.body), c.ok) << c.body;

  // The rows lie under a name the reader does not know and are found by the scan, which passes
  // over the number in "total".
  Json records = {{"data", {{"total", 2}, {"records", {{{"id", 1}}, {{"id", 2}}}}}}};
  EXPECT_EQ(listFromEnvelope(records)->size(), 2u);
  // "list" wins over an array of objects beside it, although its own element is a plain number.
  Json both = {{"data", {{"other", {{{"id", 9}}}}, {"list", Json::array({1})}}}};
  EXPECT_EQ(*listFromEnvelope(both), Json::array({1}));
  // A refused code hides the data, even when it is a good list.
  EXPECT_EQ(listFromEnvelope({{"code", 500}, {"data", Json::array({1})}}), std::nullopt);
  EXPECT_EQ(listFromEnvelope({{"data", {{"numbers", {1, 2}}}}}), std::nullopt);
  EXPECT_EQ(mapFromEnvelope({{"code", 0}, {"data", {{"a", 1}}}}), (Json{{"a", 1}}));
  // An empty list is not taken for an empty map.
  EXPECT_EQ(mapFromEnvelope({{"code", 0}, {"data", Json::array()}}), std::nullopt);
}

TEST(DaviveReaders, TolerantNumbersAndTruth) {
  EXPECT_EQ(ni("12"), 12);
  EXPECT_EQ(ni(12.9), 12);
  // Fractions are cut towards zero, so -3.7 gives -3 and not -4.
  EXPECT_EQ(ni(-3.7), -3);
  EXPECT_EQ(ni(true), 1);
  // A text must be a whole number, unlike the fractions above, which are cut.
  EXPECT_EQ(ni("1.5"), std::nullopt);
  EXPECT_EQ(ni(nullptr), std::nullopt);
  EXPECT_EQ(ni(1e300), std::nullopt);
  EXPECT_EQ(ni(Json::array()), std::nullopt);
  EXPECT_TRUE(truthy("On"));
  EXPECT_TRUE(truthy(2));
  EXPECT_FALSE(truthy("0"));
  EXPECT_FALSE(truthy(Json::array()));
  EXPECT_FALSE(truthy(nullptr));
}

TEST(DaviveUrls, ThePathPrefixOfABase) {
  EXPECT_EQ(apiPathPrefixFromBase("site.example/v1/"), "/v1");
  EXPECT_EQ(apiPathPrefixFromBase("https://site.example/"), "");
}

// The second site names Turnstile but has no key, and the third has a key but another type, so
// both get the picture. The fourth has key and type but no switch, so neither flag is set.
TEST(DaviveSiteConfig, CaptchaFlagsAndSuffixes) {
  struct Case {
    Json site;
    bool loginPicture, loginTurnstile;
  } cases[] = {
      {{{"verify", {{"enable_login_verify", true}, {"turnstile_site_key", " k "}, {"captcha_type", "Turnstile"}}}},
       false,
       true},
      {{{"verify", {{"enable_login_verify", true}, {"captcha_type", "turnstile"}}}}, true, false},
      {{{"verify", {{"enable_user_login_captcha", "1"}, {"turnstile_site_key", "k"}, {"captcha_type", "image"}}}},
       true,
       false},
      {{{"verify", {{"turnstile_site_key", "k"}, {"captcha_type", "turnstile"}}}}, false, false},
  };
  for (const auto& c : cases) {
    Json legacy = siteConfigDataToLegacyCommConfig(c.site);
    EXPECT_EQ(legacy["enable_login_local_captcha"], c.loginPicture ? 1 : 0) << c.site;
    EXPECT_EQ(legacy["enable_login_turnstile"], c.loginTurnstile ? 1 : 0) << c.site;
  }
  Json site = {
      {"auth",
       {{"email",
         {{"enable_verify", true},
          {"enable_domain_suffix", "yes"},
          {"domain_suffix_list", " a.com,b.org;\nc.net\r\n"}}}}},
      {"invite", {{"forced_invite", 1}}},
      {"verify", {{"enable_register_verify", true}, {"captcha_type", "Cloudflare"}, {"turnstile_site_key", "k"}}}};
  // The suffixes are split at commas, semicolons and line ends and come out trimmed. The type
  // "Cloudflare" is lowercased and, with a key, selects Turnstile for registration, which leaves
  // the picture flag at 0.
  Json legacy = siteConfigDataToLegacyCommConfig(site);
  EXPECT_EQ(legacy["email_whitelist_suffix"], (Json{"a.com", "b.org", "c.net"}));
  EXPECT_EQ(legacy["is_email_verify"], 1);
  EXPECT_EQ(legacy["is_invite_force"], 1);
  EXPECT_EQ(legacy["enable_register_turnstile"], 1);
  EXPECT_EQ(legacy["enable_register_local_captcha"], 0);
  EXPECT_EQ(legacy["davive_captcha_type"], "cloudflare");
  EXPECT_EQ(legacy["turnstile_site_key"], "k");
  // Input that is not an object still gives the full map with its flags at 0, so pages can read
  // the keys without checking; just the captcha type is left out.
  Json bare = siteConfigDataToLegacyCommConfig("not an object");
  EXPECT_EQ(bare["email_whitelist_suffix"], Json::array());
  EXPECT_EQ(bare["is_email_verify"], 0);
  EXPECT_FALSE(bare.contains("davive_captcha_type"));
  // The flag at the top of the site works without an "auth" section.
  EXPECT_EQ(siteConfigDataToLegacyCommConfig({{"is_email_verify", 1}})["is_email_verify"], 1);
}

}  // namespace
}  // namespace zelk::app::davive
