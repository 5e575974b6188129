/*
 * Fetches subscription documents, decodes and validates them, and keeps them encrypted in one file
 * per profile id. update downloads and fills in the label and usage data, then hands the body to
 * saveFile, which does the checks and the write. checkAndUpdateAndCopy runs that path only for a
 * profile that has a URL and no file yet. Failures travel back as results, and the first one ends
 * the chain.
 */
#include "app/profile/profile_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/common/utils/text.h"
#include "app/common/utils/utf8.h"
#include "app/configcrypt/config_writer.h"
#include "app/http/request.h"
#include "app/profile/profile_paths.h"
#include "app/profile/subscription_decoder.h"
#include "app/remoteconfig/config_service.h"

namespace zelk::app {
namespace fs = std::filesystem;
namespace {

// Only the header's own name is lowered, so `name` must be given in lower case. The first match
// wins.
std::optional<std::string> Header(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (ui::Lower(k) == name) return v;
  }
  return std::nullopt;
}

// Decodes complete two-digit escapes and copies anything else as it stands: "a%20b%2" becomes "a
// b%2".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The service is captured by reference and must outlive the returned function. Loading is skipped
// once a configuration with a non-blank subscribeUa is present.
std::function<ui::Task<void>()> SubscriptionUserAgentLoader(ConfigService& service) {
  return [&service]() -> ui::Task<void> {
    if (!service.current() || ui::Trim(service.current()->subscribeUa).empty())
      co_await service.ensureOssConfigLoaded();
  };
}

// The download function keeps a reference to `request`, and the user agent loader one to
// `service`, so both must outlive the environment.
ProfileDocumentEnv ProfileDocumentEnv::ForApp(std::string profilesDir, Request& request, ConfigService& service,
                                              SecurePreferences& secure) {
  ProfileDocumentEnv env;
  env.profilesDir = std::move(profilesDir);
  env.download = [&request](std::string url) { return request.getFileResponseForUrl(std::move(url)); };
  env.ensureSubscriptionUserAgent = SubscriptionUserAgentLoader(service);
  env.decrypt = SubscriptionDecoder(secure);
  return env;
}

// The extended form wins wherever it stands; otherwise the first plain name is used. For
// `attachment; filename="a.yaml"; filename*=UTF-8''b%20c.yaml` the result is "b c.yaml".
std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::optional<std::string> plain;
  size_t start = 0;
  while (start < value->size()) {
    size_t semi = value->find(';', start);
    std::string part =
        ui::Trim(std::string_view(*value).substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    // After the last part `start` becomes the full size, which ends the loop.
    start = semi == std::string::npos ? value->size() : semi + 1;
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string name = ui::Lower(ui::Trim(part.substr(0, eq)));
    std::string v = ui::Trim(part.substr(eq + 1));
    if (name == "filename*") {
      // The encoded name follows the two quotes; a value without them is passed over, and a plain
      // name can still be used.
      size_t quotes = v.find("''");
      if (quotes != std::string::npos) return PercentDecode(v.substr(quotes + 2));
    } else if (name == "filename" && !plain) {
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      plain = v;
    }
  }
  return plain;
}

ui::Task<ui::Result<std::optional<std::string>>> ProfileFiles::getFile(Profile profile, bool create) {
  // The worker's lambda gets its own copies, so it touches neither this object nor the profile
  // from another thread.
  std::string dir = env_.profilesDir;
  int64_t id = profile.id;
  co_return co_await ui::OnWorker([dir, id, create]() -> ui::Result<std::optional<std::string>> {
    // Must come before the lookup, so that a file it moves into place is found instead of being
    // reported missing or created empty.
    if (auto moved = migrateLegacySubscriptionProfileFiles(dir); !moved) return ui::Fail(moved.error());
    std::string path = profileDiskPath(dir, id);
    std::error_code ec;
    if (fs::exists(path, ec)) return std::optional<std::string>(path);
    if (!create) return std::optional<std::string>();
    fs::create_directories(dir, ec);
    // Without O_TRUNC, a file that appeared since the check keeps its content. The mode limits a
    // new one to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ui::Fail(ui::Error::FromErrno("create " + path, errno));
    ::close(fd);
    return std::optional<std::string>(path);
  });
}

ui::Task<ui::Result<std::string>> ProfileFiles::file(Profile profile) {
  auto path = co_await getFile(std::move(profile), true);
  if (!path) co_return ui::Fail(path.error());
  // The inner optional always holds a path here, because getFile returns none only when `create`
  // is false.
  co_return **path;
}

ui::Task<ui::Result<Profile>> ProfileFiles::update(Profile profile, ConfigValidator validator) {
  if (env_.ensureSubscriptionUserAgent) co_await env_.ensureSubscriptionUserAgent();
  auto response = co_await env_.download(profile.url);
  if (!response) co_return ui::Fail(response.error());
  Profile next = profile;
  std::string label = ui::Trim(profile.label);
  // A blank label falls back to the server's file name, then to the id, so profile 7 may end up
  // labelled "7".
  if (label.empty()) label = getFileNameForDisposition(Header(*response, "content-disposition")).value_or("");
  if (label.empty()) label = std::to_string(profile.id);
  next.label = label;
  next.subscriptionInfo = SubscriptionInfo::formHString(Header(*response, "subscription-userinfo"));
  co_return co_await saveFile(std::move(next), std::move(response->body), std::move(validator));
}

// The file is not touched until decoding, the UTF-8 check and the validator have passed, so a bad
// document leaves the previous one in place.
ui::Task<ui::Result<Profile>> ProfileFiles::saveFile(Profile profile, std::string bytes, ConfigValidator validator) {
  std::string plain = co_await env_.decrypt(std::move(bytes));
  // Empty text is taken as failed decryption, so an empty document is refused too.
  if (plain.empty()) co_return ui::Fail(ui::Error::Format("subscription decrypt failed"));
  if (!ui::IsValidUtf8(plain)) co_return ui::Fail(ui::Error::Format("subscription document is not UTF-8 text"));
  // The validator answers with an error message; an empty one means the document is accepted.
  std::string error = co_await validator(plain);
  if (!error.empty()) co_return ui::Fail(ui::Error::Format(std::move(error)));
  auto path = co_await file(profile);
  if (!path) co_return ui::Fail(path.error());
  auto written = co_await writeEncryptedConfigFile(*path, std::move(plain));
  if (!written) co_return ui::Fail(written.error());
  // Stamped only after the write succeeded; `nowMillis`, when set, replaces the system clock.
  profile.lastUpdateDate =
      env_.nowMillis
          ? env_.nowMillis()
          : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  co_return profile;
}

ui::Task<ui::Result<std::optional<Profile>>> ProfileFiles::checkAndUpdateAndCopy(Profile profile,
                                                                                 ConfigValidator validator) {
  auto existing = co_await getFile(profile, false);
  if (!existing) co_return ui::Fail(existing.error());
  // None here means there was nothing to do, which callers can tell from a failure. Only the
  // file's existence counts, not its content.
  if (*existing || profile.url.empty()) co_return std::optional<Profile>();
  auto updated = co_await update(std::move(profile), std::move(validator));
  if (!updated) co_return ui::Fail(updated.error());
  co_return std::optional<Profile>(std::move(*updated));
}

}  // namespace zelk::app
