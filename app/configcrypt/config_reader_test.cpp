/*
 * Builds documents in each form with the test key file and checks what the decoder makes of them.
 * Sealed, Envelope and Scrambled act as the sending side and use the same keys that the code under
 * test loads. Those keys are cached for the process, so each test calls TestKeys before it decodes
 * anything. The table covers decryptConfigBytes, which answers with an empty string when it
 * refuses; the last test covers decryptConfig, which returns its input instead.
 */
#include "app/configcrypt/config_reader.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/configcrypt/config_keys.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app {
namespace {

// A fixed time, passed in explicitly, keeps the expiry cases independent of the clock.
constexpr int64_t kNow = 1800000000;
const std::string kYaml = "mixed-port: 7890\nproxies:\n  - {name: a, type: direct}\n";

const ConfigCryptKeys& TestKeys() {
  ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
  // The variable set above counts only if this is the first use of the keys in the process. The
  // reference returned below stays valid because the keys live in a static.
  auto keys = configCryptKeys();
  if (!keys) {
    ADD_FAILURE() << "test keys unreadable: " << keys.error().Text();
    // There is no object to return a reference to, so the run cannot go on.
    std::abort();
  }
  return **keys;
}

std::string Sealed(const ui::Key32& key, const std::string& plain) {
  return ui::Base64Encode(*ui::AesGcmSeal(key, plain));
}

std::string Envelope(int64_t expiry, const std::string& user, const std::string& plain) {
  return "SN2." + std::to_string(expiry) + "." + Sealed(TestKeys().EnvelopeKey(user), plain);
}

// Base64 of the text written in the key file's scrambled alphabet.
std::string Scrambled(const std::string& plain) {
  static const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = ui::Base64Encode(plain);
  for (char& c : text) {
    size_t at = standard.find(c);
    // Padding is not in the standard alphabet and stays as it is, matching the decoder, which
    // leaves it alone too.
    if (at != std::string::npos) c = TestKeys().alphabet[at];
  }
  return text;
}

TEST(ConfigReader, EveryFormDecodesToThePlainDocumentAndNothingElsePasses) {
  const ConfigCryptKeys& keys = TestKeys();
  // The alphabet is optional in a key file, and Scrambled indexes it with positions up to 63, so
  // its size is checked before the table is built.
  ASSERT_EQ(keys.alphabet.size(), 64u);
  const std::optional<std::string> user = "user-7";
  // An empty expected text means refused. The expiry rows mark the border: kNow still opens, kNow
  // - 1 does not. In the row with 600 newlines the first 512 characters are all blank, so the
  // trimmed text is returned, and trimming also removes the final newline of kYaml; hence the
  // substr that drops one character.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> user;
    std::string expected;
  } cases[] = {
      {"plain YAML", kYaml, user, kYaml},
      {"YAML with a few blank lines stays as it is", "\n\n" + kYaml, user, "\n\n" + kYaml},
      {"YAML whose markers only blanks push out of the head comes back trimmed", std::string(600, '\n') + kYaml, user,
       kYaml.substr(0, kYaml.size() - 1)},
      {"JSON without a YAML marker in its head", R"({"proxies": [], "rules": []})", user, ""},
      {"envelope of the user", Envelope(kNow + 60, "user-7", kYaml), user, kYaml},
      {"envelope with blanks around the id", Envelope(kNow, "user-7", kYaml), " user-7 ", kYaml},
      {"envelope past its expiry", Envelope(kNow - 1, "user-7", kYaml), user, ""},
      {"envelope without a signed-in user", Envelope(kNow + 60, "user-7", kYaml), std::nullopt, ""},
      {"envelope of another user", Envelope(kNow + 60, "user-8", kYaml), user, ""},
      {"envelope with a malformed expiry", "SN2.12x." + Sealed(keys.EnvelopeKey("user-7"), kYaml), user, ""},
      {"sealed under the preference key", Sealed(keys.preference, kYaml), std::nullopt, kYaml},
      {"sealed text that is no configuration", Sealed(keys.preference, "just some words"), std::nullopt, ""},
      {"sealed under another key", Sealed(keys.disk, kYaml), std::nullopt, ""},
      {"scrambled Base64", Scrambled(kYaml), std::nullopt, kYaml},
      {"plain Base64 is not a form", ui::Base64Encode(kYaml), std::nullopt, ""},
      {"two plain words", "hello world", std::nullopt, ""},
      {"invalid UTF-8", "proxies:\xff\xfe\n  - a", std::nullopt, ""},
      {"empty", "", user, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decryptConfigBytes(c.bytes, c.user, kNow), c.expected) << c.what;
  }
}

TEST(ConfigReader, DecryptConfigGivesTheInputBackWhenNoFormApplies) {
  // The keys are read once per process: the key file must be named before the first decryption.
  const ConfigCryptKeys& keys = TestKeys();
  // The blanks at both ends must survive: the input comes back, not its trimmed copy.
  EXPECT_EQ(decryptConfig("  hello world \n", std::nullopt, kNow), "  hello world \n");
  // "{}" is too short to count as YAML, yet its brackets make it a valid configuration, so the
  // decoded text is accepted.
  EXPECT_EQ(decryptConfig(Sealed(keys.preference, "{}"), std::nullopt, kNow), "{}");
  EXPECT_EQ(decryptConfig("", std::nullopt, kNow), "");
}

}  // namespace
}  // namespace zelk::app
