// A profile's document on disk: finding (and creating) its file in the layout, and updating
// it by download: the bytes are decrypted for the signed-in user, checked by the validator
// (the core's configuration check) and only then written, encrypted at rest. Nothing is
// written when any step before the write fails, so a damaged download never replaces the
// working document.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/http/http_client.h"
#include "app/models/profile.h"

namespace zelk::app {

class ConfigService;
class Request;
class SecurePreferences;

// Document bytes to an error text, empty when the document is valid.
using ConfigValidator = std::function<ui::Task<std::string>(std::string bytes)>;

struct ProfileDocumentEnv {
  std::string profilesDir;
  // The file download with its one retry (Request::getFileResponseForUrl).
  std::function<ui::Task<ui::Result<HttpResponse>>(std::string url)> download;
  // Loads the remote configuration when it is missing or names no subscription User-Agent.
  std::function<ui::Task<void>()> ensureSubscriptionUserAgent;
  // The downloaded bytes as a plain document for the signed-in user; empty when they are none.
  std::function<ui::Task<std::string>(std::string bytes)> decrypt;
  std::function<int64_t()> nowMillis;

  // The application's own: downloads through the request's file download, the service's
  // subscription User-Agent, and the decoder for the cached user.
  static ProfileDocumentEnv ForApp(std::string profilesDir, Request& request, ConfigService& service,
                                   SecurePreferences& secure);
};

// ensureSubscriptionUserAgent over the configuration service.
std::function<ui::Task<void>()> SubscriptionUserAgentLoader(ConfigService& service);

// The file name of a "content-disposition" value: the decoded "filename*" (charset''name),
// else "filename", else none.
std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& value);

class ProfileFiles {
 public:
  explicit ProfileFiles(ProfileDocumentEnv env) : env_(std::move(env)) {}

  // The document's path, created (with its directories) when missing.
  ui::Task<ui::Result<std::string>> file(Profile profile);
  // Moves the subscription's older files first; none when missing and not created.
  ui::Task<ui::Result<std::optional<std::string>>> getFile(Profile profile, bool create = true);
  // Downloads the URL and stores the document; the record is not stored.
  ui::Task<ui::Result<Profile>> update(Profile profile, ConfigValidator validator);
  // Validates and stores a document; the record with lastUpdateDate now.
  ui::Task<ui::Result<Profile>> saveFile(Profile profile, std::string bytes, ConfigValidator validator);
  // update when the file is missing and the URL is set; none otherwise.
  ui::Task<ui::Result<std::optional<Profile>>> checkAndUpdateAndCopy(Profile profile, ConfigValidator validator);

 private:
  ProfileDocumentEnv env_;
};

}  // namespace zelk::app
