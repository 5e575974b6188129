// The remote configuration's reader: a source's body in any of its forms (JSON, Base64, the
// AES envelope), the record read from it, and the user-facing error texts. What decodes must
// decode again, unchanged, from its cache form and from its envelope.
#include <cstdint>
#include <string>

#include "app/common/print/print.h"
#include "app/remoteconfig/codec.h"
#include "app/remoteconfig/error_text.h"
#include "app/remoteconfig/remote_config.h"
#include "fuzz/check.h"

namespace {

using zelk::app::EnvelopeKey;
using zelk::app::RemoteConfig;
using zelk::ui::Json;

const EnvelopeKey kKey = *EnvelopeKey::FromTexts("0123456789abcdef", "fedcba9876543210");

void CheckUserText(const std::string& text) {
  std::string t = zelk::app::sanitizeUserFacingError(text);
  ZELK_FUZZ_CHECK(!t.empty(), "user-facing text is never empty");
  ZELK_FUZZ_CHECK(t.front() != ' ' && t.back() != ' ', "user-facing text is trimmed");
  ZELK_FUZZ_CHECK(t.find("  ") == std::string::npos, "no run of blanks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    zelk::ui::commonPrint().SetStderrLevel(zelk::ui::PrintLevel::error);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  CheckUserText(text);

  std::string decoded = zelk::app::decodeOssRemotePayload(text, kKey);
  auto doc = zelk::app::parseOssRemoteJson(Json(text), kKey);
  if (!doc) return 0;
  ZELK_FUZZ_CHECK(doc->is_object(), "a document is an object");
  ZELK_FUZZ_CHECK(Json::parse(decoded, nullptr, false) == *doc, "the payload decodes to the document");

  // Every form of the same document reads the same.
  std::string json = doc->dump(-1, ' ', false, Json::error_handler_t::replace);
  auto sealed = zelk::app::parseOssRemoteJson(Json(zelk::app::EncodeOssEnvelope(json, kKey)), kKey);
  ZELK_FUZZ_CHECK(sealed && *sealed == Json::parse(json), "the envelope of a document reads back");
  auto base64 = zelk::app::parseOssRemoteJson(Json(zelk::ui::Base64Encode(json)), kKey);
  ZELK_FUZZ_CHECK(base64 && *base64 == Json::parse(json), "the Base64 form reads back");

  auto config = RemoteConfig::fromJson(*doc);
  if (!config) return 0;
  auto again = RemoteConfig::fromJson(config->toOssCacheJson());
  ZELK_FUZZ_CHECK(again.has_value(), "the cache form reads back");
  ZELK_FUZZ_CHECK(again->hosts == config->hosts && again->type == config->type &&
                      again->subscribeUa == config->subscribeUa && again->subPath == config->subPath,
                  "the cache form keeps the fields");
  ZELK_FUZZ_CHECK(!zelk::app::ossSubscriptionSyncFieldsChanged(&*config, *again), "same fields, no sync");
  for (const auto& host : config->hosts) CheckUserText(host);
  return 0;
}
