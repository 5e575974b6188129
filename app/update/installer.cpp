/*
 * Judges update links, derives a local file name from them, downloads the file and hands it to the
 * desktop. The link functions share ParseLink, which splits a link once into scheme, raw path and
 * decoded query. The download writes to a partial file, checks it and only then moves it to its
 * final name, so a file at that name has passed every check asked for. Launching and opening the
 * folder run on a worker, because they wait for other programs.
 */
#include "app/update/installer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/common/crypto/crypto.h"
#include "app/common/process/process.h"
#include "app/common/utils/text.h"

extern char** environ;

namespace zelk::app {
namespace fs = std::filesystem;
namespace {

// Entries must be lower case, since they are compared with lowered text, and keep their dot, so
// that "setupexe" does not match.
constexpr std::array<std::string_view, 8> kExtensions = {".exe", ".msi",      ".apk", ".pkg",
                                                         ".dmg", ".appimage", ".deb", ".rpm"};
// The order is a priority: the first key that yields a usable name decides it.
constexpr std::array<const char*, 4> kNameKeys = {"filename", "file", "name", "download"};

bool EndsWithInstallerExtension(const std::string& text) {
  std::string lower = ui::Lower(text);
  for (auto ext : kExtensions) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// Gives an empty string when decoding fails. The result is built from the reported length, so a
// decoded "%00" stays visible to later checks. For length 0 curl measures the text itself, so the
// argument must be null-terminated, as the std::string callers pass is.
std::string Unescape(std::string_view s) {
  int n = 0;
  char* out = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &n);
  if (!out) return {};
  std::string r(out, static_cast<size_t>(n));
  curl_free(out);
  return r;
}

// The parts of a link that the choice of the file needs.
struct Link {
  std::string scheme;
  std::string path;                                        // as written (percent-encoded)
  std::vector<std::pair<std::string, std::string>> query;  // decoded
};

std::optional<Link> ParseLink(const std::string& text) {
  std::string trimmed = ui::Trim(text);
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Link> link;
  // The flag accepts schemes that this curl cannot transfer, so parsing succeeds for them and the
  // caller has to check the scheme.
  if (curl_url_set(u, CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    link.emplace();
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) link->scheme = ui::Lower(part);
    // Resetting part to null means that a later free never sees the same string twice, even if the
    // next lookup fails.
    curl_free(std::exchange(part, nullptr));
    if (curl_url_get(u, CURLUPART_PATH, &part, 0) == CURLUE_OK) link->path = part;
    curl_free(std::exchange(part, nullptr));
    if (curl_url_get(u, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      std::string_view q = part;
      while (!q.empty()) {
        std::string_view pair = q.substr(0, q.find('&'));
        // Drops the pair and its "&": "a=1&b" loses 4 characters and leaves "b". The minimum
        // covers the last pair, which has no "&" after it.
        q.remove_prefix(std::min(q.size(), pair.size() + 1));
        size_t eq = pair.find('=');
        std::string key = eq == std::string_view::npos ? std::string(pair) : std::string(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        // Plus signs become spaces before percent decoding, so an encoded plus survives: "a+b%2Bc"
        // gives "a b+c".
        for (char& c : value) c = c == '+' ? ' ' : c;
        link->query.emplace_back(Unescape(key), Unescape(value));
      }
    }
    curl_free(part);
  }
  curl_url_cleanup(u);
  return link;
}

// The first of several equal keys wins, and case matters. A key without a value gives an empty
// string, not nullopt.
std::optional<std::string> QueryValue(const Link& link, const char* key) {
  for (const auto& [k, v] : link.query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The last component of a path, trailing "/" ignored; none when it is empty, "." or "..", or
// not a single component of a file name.
std::optional<std::string> LastComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/dl/app.deb/" has become "/dl/app.deb" here and gives "app.deb"; "/" has become empty and
  // gives nothing.
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(last);
}

std::string HexSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ui::Key32 digest = ui::Sha256(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first, so the byte 0xAF becomes "af". The digits are lower case, which the
  // comparison in the download relies on.
  for (uint8_t b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

// Starts the program in a session of its own and does not wait for it (a thread reaps it, so
// that it leaves no zombie while the application still runs).
ui::Result<void> StartDetached(const std::string& path) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* args[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, args, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code instead of setting errno, so rc is what gets reported.
  if (rc != 0) return ui::Fail(ui::Error::FromErrno("start " + path, rc));
  std::thread([pid] {
    int status = 0;
    // waitpid blocks for as long as the program runs, hence the separate thread; an interrupting
    // signal only restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

ui::Result<void> InstallerExists(const std::string& path) {
  // With an error code, a missing path gives false instead of an exception. A directory is refused
  // as well.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return ui::Fail(ui::Error::Io("installer file not found: " + path));
  return {};
}

}  // namespace

bool isDirectInstallerUrl(const std::string& link) {
  auto l = ParseLink(link);
  if (!l || l->scheme != "https") return false;
  // The path is tested as written, still percent-encoded, while query values are tested decoded:
  // "/get?file=Setup.EXE" qualifies through its query.
  if (EndsWithInstallerExtension(l->path)) return true;
  for (const char* key : kNameKeys) {
    auto v = QueryValue(*l, key);
    if (v && !v->empty() && EndsWithInstallerExtension(*v)) return true;
  }
  return false;
}

std::string installerFileNameFromUrl(const std::string& link, const std::string& fallback) {
  auto l = ParseLink(link);
  if (!l) return fallback;
  for (const char* key : kNameKeys) {
    auto v = QueryValue(*l, key);
    if (!v) continue;
    // A value may itself be a path: "a/b/setup.deb" gives "setup.deb". One with no usable
    // component, such as "..", passes the turn to the next key.
    if (auto name = LastComponent(ui::Trim(*v))) return *name;
  }
  // The last component as written, then decoded: a "%2F" inside it never makes a path.
  auto last = LastComponent(l->path);
  if (!last) return fallback;
  std::string decoded = Unescape(*last);
  // The checks are repeated because decoding can create what LastComponent refused: "%2E%2E"
  // becomes ".." and "a%2Fb" becomes "a/b". Both give the fallback.
  if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos ||
      decoded.find('\0') != std::string::npos) {
    return fallback;
  }
  return decoded;
}

std::string installerFallbackName(const std::string& version) {
  std::string safe = version;
  // Works byte by byte: "1.2.0+5" becomes "1.2.0_5", and a character of three UTF-8 bytes becomes
  // three underscores.
  for (char& c : safe) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return "Zelk云_" + safe + ".AppImage";
}

ui::Task<ui::Result<std::string>> downloadInstallerFile(std::shared_ptr<CancelToken> token, InstallerProgress progress,
                                                        std::string fileName, std::string link,
                                                        InstallerDownload options) {
  // fileName is expected to be a single component, as installerFileNameFromUrl gives; joining an
  // absolute path would replace updatesDir.
  const std::string finalPath = (fs::path(options.updatesDir) / fileName).string();
  const std::string partial = finalPath + ".part";
  auto removePartial = [partial] {
    std::error_code ec;
    fs::remove(partial, ec);
  };
  {
    std::error_code ec;
    fs::create_directories(options.updatesDir, ec);
    if (ec) co_return ui::Fail(ui::Error::Io("create " + options.updatesDir + ": " + ec.message(), ec.value()));
  }
  // Starts as success, and each later step can only turn it into a failure, so one cleanup at the
  // end serves them all.
  ui::Result<std::string> outcome = finalPath;
  {
    HttpClient client;  // this download's own; closed (its transfer cancelled) when the block ends
    client.SetValidateStatus([](int64_t status) { return status >= 200 && status <= 399; });
    if (options.reader) {
      client.SetProxyCallback(
          [reader = options.reader](const HttpRequest& r) { return findProxyForReader(reader, r.url); });
    }
    HttpRequest request;
    request.url = ui::Trim(link);
    request.SetHeader("User-Agent", options.userAgent);
    request.connectTimeout = options.connectTimeout;
    request.receiveTimeout = options.receiveTimeout;
    request.maxRedirects = 8;
    request.httpsRedirectsOnly = true;
    request.cancelToken = token;
    request.bodyFile = partial;
    if (progress) {
      request.onReceiveProgress = [progress](int64_t received, int64_t total) {
        progress(received, total < 0 ? 0 : total);
      };
    }
    auto response = co_await client.send(std::move(request));
    if (!response) outcome = ui::Fail(response.error());
  }
  std::error_code ec;
  if (outcome && !fs::exists(partial, ec))
    outcome = ui::Fail(ui::Error::State("download finished but temp file missing"));
  // The published value is trimmed and lowered to match HexSha256. The check comes before the
  // rename, so a mismatching file never gets the final name; without a published value it is
  // skipped.
  if (outcome && options.sha256 && ui::Lower(ui::Trim(*options.sha256)) != HexSha256(partial)) {
    outcome = ui::Fail(ui::Error::Format("the downloaded installer does not match its published SHA-256"));
  }
  if (outcome) {
    // Clears away an earlier download of the same name. The rename overwrites ec, so only its own
    // result decides; both paths share a directory, so no data is copied.
    fs::remove(finalPath, ec);
    fs::rename(partial, finalPath, ec);
    if (ec) outcome = ui::Fail(ui::Error::Io("rename " + partial + ": " + ec.message(), ec.value()));
  }
  if (!outcome) removePartial();
  co_return outcome;
}

ui::Task<ui::Result<void>> launchDownloadedInstaller(std::string path) {
  co_return co_await ui::OnWorker([path]() -> ui::Result<void> {
    if (auto exists = InstallerExists(path); !exists) return exists;
    if (ui::Lower(path).ends_with(".appimage")) {
      (void)ui::RunAndWait({"chmod", "+x", path});
      // The result of chmod is ignored: if the file still cannot be executed, the start fails and
      // reports it.
      return StartDetached(path);
    }
    auto ran = ui::RunAndWait({"xdg-open", path});
    // Two different failures: xdg-open could not be run at all, or it ran and returned a nonzero
    // status, in which case its error text is passed on.
    if (!ran) return ui::Fail(ran.error());
    if (ran->status != 0) return ui::Fail(ui::Error::Io("xdg-open failed: " + ran->stderrText));
    return {};
  });
}

ui::Task<ui::Result<void>> openInstallerContainingFolder(std::string path) {
  co_return co_await ui::OnWorker([path]() -> ui::Result<void> {
    // The file itself must exist, although only its parent directory is handed to xdg-open.
    if (auto exists = InstallerExists(path); !exists) return exists;
    auto ran = ui::RunAndWait({"xdg-open", fs::path(path).parent_path().string()});
    if (!ran) return ui::Fail(ran.error());
    return {};
  });
}

}  // namespace zelk::app
