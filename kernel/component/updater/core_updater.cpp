// The kernel self-updater.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#include "kernel/api/features/features.h"
#include "kernel/api/version.h"
#include "kernel/common/context/context.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/http/http.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/updater/core_internal.h"
#include "kernel/component/updater/fetch.h"
#include "kernel/component/updater/files.h"
#include "kernel/component/updater/unpack.h"
#include "kernel/component/updater/updater.h"

namespace zelk::updater {
namespace {

namespace fs = std::filesystem;

constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr auto kDigestTimeout = std::chrono::seconds(5);
constexpr auto kPackageTimeout = std::chrono::seconds(90);

// Guards channels_. Readers take a copy through GetReleaseChannels, so the lock is not held while
// a request runs.
std::mutex channels_mu_;
// Each URL ends in a slash because file names are appended to it as they are: channelDir +
// "version.txt".
ReleaseChannels channels_{
    .Alpha = "https://github.com/pardus-kernel/pardus/releases/download/Prerelease-Alpha/",
    .Release = "https://github.com/pardus-kernel/pardus/releases/latest/download/",
};

// Only the built-in CA bundle vouches for a release server.
std::vector<http::OptionFunc> releaseOptions() {
  ca::Option o;
  o.ZeroTrust = true;
  return {http::WithCAOption(o)};
}

// Quotes a path for an error message: a quote or backslash gets a backslash before it, and a
// control byte becomes \x with two hex digits, so a line feed reads \x0a. The loop variable is
// unsigned so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and land in
// the control branch.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// High four bits first, so 0xAF gives "af". verifyDigest compares this with a digest it has
// lowered, so the digits must stay lower case.
std::string toHex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// The published digest: the first field of the digest file, 64 hex digits.
netio::Task<Result<void>> verifyDigest(std::string digestUrl, std::string packagePath) {
  auto [ctx, release] = WithTimeout(Context::Background(), kDigestTimeout);
  auto resp = co_await http::HttpRequest(ctx, digestUrl, "GET", {}, {}, releaseOptions());
  if (!resp) co_return Fail(Errorf("get package digest: {}", resp.error()));
  if (resp->StatusCode() != 200) co_return Failf("get package digest: {}", resp->Status());
  auto body = co_await resp->ReadBody(4096);
  if (!body) co_return Fail(Errorf("get package digest: {}", body.error()));
  // Takes a bare digest as well as "digest  name". Without white space find_first_of gives npos
  // and substr keeps the whole body; leading white space leaves an empty string, which the length
  // check below refuses.
  std::string expected = body->substr(0, body->find_first_of(" \t\r\n"));
  for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos) {
    co_return Failf("invalid package digest from {}", digestUrl);
  }
  // Hashes the file read back from disk, the same one unpack opens next. It runs as blocking work
  // because reading and hashing up to 32 MiB would hold up the I/O thread.
  auto actual = co_await RunBlocking([packagePath]() -> Result<std::string> {
    auto bytes = resource::ReadFile(packagePath);
    if (!bytes) return Fail(bytes.error());
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), md);
    return toHex(md, sizeof md);
  });
  if (!actual) co_return Fail(actual.error());
  if (*actual != expected) {
    co_return Failf("package digest mismatch: expected {}, got {}", expected, *actual);
  }
  co_return Result<void>{};
}

Result<void> backup(const std::string& currentPath, const std::string& backupPath, const std::string& backupDir) {
  log::Infoln("updater: backing up current ExecFile:{} to {}", currentPath, backupPath);
  std::error_code ec;
  // The directory normally exists from the second update on. Errors here are dropped because a
  // directory that cannot be used makes copyFile fail, and that error is returned.
  fs::create_directory(backupDir, ec);
  fs::permissions(backupDir, fs::perms(0755), ec);
  return copyFile(currentPath, backupPath);
}

Result<void> clean(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Failf("remove {}: {}", dir, ec.message());
  return {};
}

// Steps 8 to 13: download, check, unpack, back up, replace.
netio::Task<Result<void>> install(std::string currentPath, mode_t mode, std::string channelDir, std::string latest) {
  const std::string base = coreBaseName();
  const std::string packageName = base + "-" + latest + ".gz";
  const std::string packageUrl = channelDir + packageName;
  log::Infoln("updater: updating using url: {}", packageUrl);
  log::Infoln("updateExeName: {}", base);
  const fs::path dir = fs::path(currentPath).parent_path();
  const std::string updateDir = (dir / "prime-update").string();
  const std::string backupDir = (dir / "prime-backup").string();
  const std::string packagePath = (fs::path(updateDir) / packageName).string();
  // replaceFile opens this name, which has no version in it, so the package must unpack to exactly
  // the base name. For a .gz that means a header name whose last element is the base name.
  const std::string unpackedPath = (fs::path(updateDir) / base).string();
  const std::string backupPath = (fs::path(backupDir) / fs::path(currentPath).filename()).string();
  // Removes the update directory on every way out, early returns included. That covers a mkdir
  // that failed on a leftover directory, so the next attempt can start afresh.
  struct Clean {
    std::string dir;
    ~Clean() { (void)clean(dir); }
  } cleaner{updateDir};

  if (auto r = co_await download(updateDir, packagePath, packageUrl); !r) {
    co_return Fail(Errorf("downloading: {}", r.error()));
  }
  if (auto r = co_await verifyDigest(packageUrl + ".sha256", packagePath); !r) co_return r;
  // The order keeps the executable usable: just the last step touches it, and by then the new file
  // is unpacked and the old one copied. Capturing by reference works because this coroutine's
  // frame stays suspended until the work ends.
  co_return co_await RunBlocking([&]() -> Result<void> {
    if (auto r = unpack(updateDir, packagePath, mode); !r) return Fail(Errorf("unpacking: {}", r.error()));
    if (auto r = backup(currentPath, backupPath, backupDir); !r) return Fail(Errorf("backuping: {}", r.error()));
    if (auto r = replaceFile(unpackedPath, currentPath); !r) return Fail(Errorf("replacing: {}", r.error()));
    return {};
  });
}

}  // namespace

// Both URLs change together. An update that has already chosen its channel directory keeps the old
// one to its end.
void SetReleaseChannels(ReleaseChannels channels) {
  std::lock_guard lock(channels_mu_);
  channels_ = std::move(channels);
}

ReleaseChannels GetReleaseChannels() {
  std::lock_guard lock(channels_mu_);
  return channels_;
}

std::string chooseChannel(std::string_view channel, std::string_view kernelVersion) {
  std::string lower(channel);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const ReleaseChannels ch = GetReleaseChannels();
  if (lower == "alpha") return ch.Alpha;
  if (lower == "release") return ch.Release;
  // substr cuts at the end of a short version, so "alph" or an empty string simply compares
  // unequal and gives the release channel. Unlike the channel name, this prefix is matched with
  // its case.
  return kernelVersion.substr(0, 5) == "alpha" ? ch.Alpha : ch.Release;
}

std::string coreBaseName() {
  return fmt::format("{}-{}-{}-{}", api::Name, "linux", "amd64", api::features::AMD64Level);
}

netio::Task<Result<std::string>> getLatestVersion(std::string url) {
  auto body = co_await downloadForBytes(url, kVersionTimeout, releaseOptions());
  if (!body) co_return Fail(body.error());
  // The text is compared with the kernel version and becomes part of the package name, so a line
  // feed left at the end would break both.
  std::string v = std::move(*body);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  co_return v;
}

netio::Task<Result<void>> download(std::string updateDir, std::string packagePath, std::string url) {
  auto [ctx, release] = WithTimeout(Context::Background(), kPackageTimeout);
  auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, {}, releaseOptions());
  if (!resp) co_return Fail(Errorf("http request failed: {}", resp.error()));
  log::Debugln("updateDir {}", updateDir);
  // Plain mkdir makes an existing directory an error instead of mixing this download with old
  // files. It comes after the request, so a failed request leaves no directory behind.
  if (::mkdir(updateDir.c_str(), 0755) != 0) {
    co_return Fail(Errorf("mkdir error: {}", pathError("mkdir", updateDir, errno)));
  }
  // The body is held in memory (at most 32 MiB) and written off the I/O thread.
  std::string body;
  for (;;) {
    auto chunk = co_await resp->ReadChunk();
    if (!chunk) co_return Fail(chunk.error());
    if (chunk->empty()) break;
    // body is below the limit at the top of each round, so room is at least 1 and cannot wrap.
    // With 33554000 bytes held and a chunk of 1000, 432 are appended, the size reaches 33554432
    // and the package is refused; 33554431 bytes is the largest that passes.
    const size_t room = static_cast<size_t>(kMaxPackageSize) - body.size();
    body.append(*chunk, 0, std::min(room, chunk->size()));
    if (body.size() == static_cast<size_t>(kMaxPackageSize)) {
      co_return Failf("attempted to read more than {} bytes", kMaxPackageSize);
    }
  }
  log::Debugln("updater: saving package to file {}", packagePath);
  auto saved = co_await RunBlocking([&]() -> Result<void> {
    auto out = StagedFile::Create(packagePath, 0755);
    if (!out) return Fail(out.error());
    if (auto w = out->Write(body); !w) return w;
    return out->Commit();
  });
  if (!saved) co_return saved;
  log::Debugln("updater: downloaded package to file {}", packagePath);
  co_return Result<void>{};
}

// The lock is held for the whole update, because two updates of one executable would share the
// same working directory. The executable is checked before the first request.
netio::Task<Result<void>> CoreUpdater::Update(std::string currentExePath, std::string channel, bool force) {
  auto guard = co_await ScopedLock(mu_);
  struct stat st {};
  if (::stat(currentExePath.c_str(), &st) != 0) {
    co_return Fail(
        Errorf("check currentExePath {}: {}", quoteText(currentExePath), pathError("stat", currentExePath, errno)));
  }
  const std::string kernelVersion(api::Version);
  const std::string channelDir = chooseChannel(channel, kernelVersion);
  auto latest = co_await getLatestVersion(channelDir + "version.txt");
  if (!latest) co_return Fail(Errorf("get latest version: {}", latest.error()));
  log::Infoln("current version {}, latest version {}", kernelVersion, *latest);
  // Equality is the test, not order: a different version is installed even when it is older, as
  // after a change of channel.
  if (*latest == kernelVersion && !force) {
    co_return Failf("update error: already using latest version {}", kernelVersion);
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100751
  // becomes 0751.
  auto r = co_await install(currentExePath, st.st_mode & 07777, channelDir, *latest);
  if (r)
    log::Infoln("updater: finished");
  else
    log::Errorln("updater: failed: {}", r.error().Message());
  co_return r;
}

// Callers share this one object and so its lock. It is never deleted, so it stays valid while the
// process exits.
CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater* u = new CoreUpdater;
  return *u;
}

}  // namespace zelk::updater
