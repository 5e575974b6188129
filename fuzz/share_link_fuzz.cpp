// The share-link converter over whole subscription documents. Checked beyond "no crash":
//  - every mapping has a text name and one of the produced types;
//  - a document that is not itself base64, sent base64-encoded, converts to the same names
//    and types;
//  - the input, base64-encoded with padding, decodes back through TryDecodeBase64.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/convert.h"
#include "kernel/common/log/log.h"

namespace {

std::string EncodeStd(std::string_view in) {
  return zelk::convert::EncodeBase64(in, zelk::convert::Alphabet::kStd, true);
}

std::vector<std::string> NamesAndTypes(const std::vector<zelk::structure::Map>& maps) {
  static const std::set<std::string> kTypes = {"ss",        "ssr",  "vmess",  "vless", "trojan", "hysteria",
                                               "hysteria2", "tuic", "anytls", "mieru", "http",   "socks5"};
  std::vector<std::string> out;
  for (const auto& m : maps) {
    const zelk::structure::Value* name = m.Find("name");
    const zelk::structure::Value* type = m.Find("type");
    ZELK_FUZZ_CHECK(name != nullptr && name->IsString(), "every mapping has a text name");
    ZELK_FUZZ_CHECK(type != nullptr && type->IsString() && kTypes.contains(type->AsString()),
                    "every mapping has a produced type");
    out.push_back(name->AsString() + "\n" + type->AsString());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zelk::log::SetLevel(zelk::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto plain = zelk::convert::ConvertsV2Ray(doc);
  if (plain) {
    const auto names = NamesAndTypes(*plain);
    if (!zelk::convert::tryDecodeBase64(doc)) {
      auto encoded = zelk::convert::ConvertsV2Ray(EncodeStd(doc));
      ZELK_FUZZ_CHECK(encoded.has_value() && NamesAndTypes(*encoded) == names,
                      "a base64 document converts like its plain text");
    }
  }
  auto back = zelk::convert::TryDecodeBase64(EncodeStd(doc));
  ZELK_FUZZ_CHECK(back.has_value() && *back == doc, "padded base64 decodes back");
  return 0;
}
