/*
 * Runs one sample document through the codec in each accepted form, then through RemoteConfig, and
 * checks the panel kind, change flags and URLs derived from such records. The codec cases share
 * one key and one JSON text, so a different outcome comes from the form or the key alone. Refusals
 * stand beside the successes. All input is built in memory, without network or clock.
 */
#include "app/remoteconfig/codec.h"

#include <gtest/gtest.h>

#include "app/common/crypto/crypto.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

// Both texts are 16 characters long, so FromTexts gives a value and the optional may be
// dereferenced.
const EnvelopeKey kKey = *EnvelopeKey::FromTexts("0123456789abcdef", "fedcba9876543210");
const std::string kJson = R"({"hosts":["a.example","https://b.example/api/v1/"],"type":"davive","SubscribeUa":"ua/1"})";

TEST(RemoteCodec, EveryFormGivesTheSameConfiguration) {
  std::string base64 = ui::Base64Encode(kJson);
  // A line break and two spaces after the tenth character: white space inside the Base64 must not
  // spoil it.
  std::string wrapped = base64.substr(0, 10) + "\n  " + base64.substr(10);
  std::string envelope = EncodeOssEnvelope(kJson, kKey);
  for (const std::string& form :
       {kJson, "  \n" + kJson + "\n", base64, wrapped, envelope, envelope.substr(0, 7) + " \n" + envelope.substr(7)}) {
    // ui::Json(form) wraps the text as a JSON string and does not parse it; unwrapping is the
    // codec's work.
    auto doc = parseOssRemoteJson(ui::Json(form), kKey);
    ASSERT_TRUE(doc) << form;
    auto config = RemoteConfig::fromJson(*doc);
    ASSERT_TRUE(config) << form;
    EXPECT_EQ(config->hosts, (std::vector<std::string>{"a.example", "https://b.example/api/v1/"}));
    EXPECT_EQ(config->panelKind(), PanelKind::ppanel);
    EXPECT_EQ(config->subscribeUa, "ua/1");
  }
  // A map passes as it is; another value is read as its JSON text.
  EXPECT_EQ(parseOssRemoteJson(ui::Json::parse(kJson), kKey), ui::Json::parse(kJson));
  EXPECT_FALSE(parseOssRemoteJson(ui::Json::array({1, 2}), kKey));
}

TEST(RemoteCodec, RefusesWhatIsNoDocument) {
  // The ciphertext of the Base64 text without the inner padding.
  std::string inner = ui::Base64Encode(kJson);
  std::string unpadded = ui::Base64Encode(ui::Aes128CbcEncrypt(kKey.key, kKey.iv, inner));
  // Only the key differs from kKey; the vector is the same, so the refusal rests on the key.
  auto other = *EnvelopeKey::FromTexts("ffffffffffffffff", "fedcba9876543210");
  struct Case {
    std::string text;
    std::optional<EnvelopeKey> key;
  } cases[] = {
      {unpadded, kKey},
      {EncodeOssEnvelope(kJson, kKey), other},
      {EncodeOssEnvelope(kJson, kKey), std::nullopt},
      {"[1,2]", kKey},
      {ui::Base64Encode("[1]"), kKey},
      {ui::Base64Encode("\xff\xfe{"), kKey},
      {"not json at all", kKey},
      {"", kKey},
      {"{broken", kKey},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseOssRemoteJson(ui::Json(c.text), c.key)) << c.text;
  // Decoding never refuses: text in no known form comes back trimmed, and parseOssRemoteJson is
  // what turns it down.
  EXPECT_EQ(decodeOssRemotePayload("  plain  ", kKey), "plain");
  EXPECT_EQ(decodeOssRemotePayload(unpadded, kKey), unpadded);
}

TEST(RemoteCodec, NormalisesOnlyObjects) {
  EXPECT_EQ(normalizeStringKeyMap(ui::Json::array({1})), ui::Json::object());
  EXPECT_EQ(normalizeStringKeyMap(ui::Json("x")), ui::Json::object());
  ui::Json nested = ui::Json::parse(R"({"a":{"b":[{"c":1},2]}})");
  EXPECT_EQ(normalizeStringKeyMap(nested), nested);
}

TEST(RemoteConfigRecord, ReadsTheFieldsAndWritesTheCacheForm) {
  auto config = RemoteConfig::fromJson(
      ui::Json::parse(R"({"hosts":["h"],"type":"v2board","SubPath":"","TestUrl":"t","other":1})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->panelKind(), PanelKind::v2board);
  // The empty SubPath is dropped from the cache form, while the unknown field "other" is carried
  // through.
  EXPECT_EQ(config->toOssCacheJson(), ui::Json::parse(R"({"hosts":["h"],"type":"v2board","TestUrl":"t","other":1})"));
  for (const char* bad : {R"({"hosts":"h"})", R"({"type":1})", R"({"proxies":{}})", R"({"SubscribeUa":[]})", "[]"}) {
    EXPECT_FALSE(RemoteConfig::fromJson(ui::Json::parse(bad))) << bad;
  }
  // Case, outer spaces, hyphens and underscores are ignored, so " Da-vi_ve " reads as "davive".
  // The rest must match whole: "davive2" falls back to v2board.
  for (const char* kind : {"davive", " Da-vi_ve ", "DAVIVE"})
    EXPECT_EQ(panelKindFromOssType(kind), PanelKind::ppanel) << kind;
  for (const char* kind : {"", "ppanel", "davive2"}) EXPECT_EQ(panelKindFromOssType(kind), PanelKind::v2board) << kind;
  EXPECT_EQ(panelKindFromOssType(std::nullopt), PanelKind::v2board);

  auto a = *RemoteConfig::fromJson(ui::Json::parse(R"({"hosts":["h"],"SubscribeUa":"u"})"));
  auto b = *RemoteConfig::fromJson(ui::Json::parse(R"({"hosts":["h"],"SubscribeUa":"u","other":2})"));
  auto c = *RemoteConfig::fromJson(ui::Json::parse(R"({"hosts":["h"],"SubscribeUa":"v"})"));
  // Without a previous configuration nothing counts as changed; a difference in "other" does not
  // count either, but one in SubscribeUa does.
  EXPECT_FALSE(ossSubscriptionSyncFieldsChanged(nullptr, a));
  EXPECT_FALSE(ossSubscriptionSyncFieldsChanged(&a, b));
  EXPECT_TRUE(ossSubscriptionSyncFieldsChanged(&a, c));
}

TEST(PanelUrls, FormsTheRootsOfBothKinds) {
  // A bare origin gets "/v1/" and loses the default port 443, while 8443 stays. An address with
  // its own path keeps it and gains only the closing slash.
  EXPECT_EQ(normalizeDaviveApiBase(" https://p.example:8443 "), "https://p.example:8443/v1/");
  EXPECT_EQ(normalizeDaviveApiBase("https://p.example/"), "https://p.example/v1/");
  EXPECT_EQ(normalizeDaviveApiBase("https://p.example:443"), "https://p.example/v1/");
  EXPECT_EQ(normalizeDaviveApiBase("   "), "");
  EXPECT_EQ(normalizeDaviveApiBase("https://p.example/api/v1"), "https://p.example/api/v1/");
  EXPECT_EQ(daviveApiRootForOrigin("https://p.example//"), "https://p.example/v1");
  EXPECT_EQ(siteConfigUrl("https://p.example/v1/"), "https://p.example/v1/common/site/config");
  // A missing or null code counts as success, and a numeric text is trimmed and read as a number,
  // so " 1 " passes and "x" does not.
  for (const char* ok : {"{}", R"({"code":0})", R"({"code":200})", R"({"code":" 1 "})", R"({"code":null})"})
    EXPECT_TRUE(isOkEnvelope(ui::Json::parse(ok))) << ok;
  for (const char* bad : {R"({"code":500})", R"({"code":"x"})", "[]"})
    EXPECT_FALSE(isOkEnvelope(ui::Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace zelk::app
