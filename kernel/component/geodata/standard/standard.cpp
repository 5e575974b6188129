/*
 * Loads one site list or one country's address blocks from a geo data file or from bytes already
 * in memory. The path variants read the whole file through ReadAssetOf and then share loadSite or
 * loadIP with the byte variants, so both report a missing entry alike. Errors travel up as Result
 * values.
 */
#include "kernel/component/geodata/standard/standard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/api/path.h"

namespace zelk::geodata::standard {
namespace {

Result<std::vector<router::Domain>> loadSite(std::string_view bytes, std::string_view list) {
  auto entry = router::DecodeGeoSiteListEntry(bytes, list);
  if (!entry) return Fail(entry.error());
  // A decode without an error can still find no entry; this turns that into a failure, with the
  // name as the caller spelt it.
  if (!*entry) return Failf("list {} not found", list);
  return std::move((*entry)->Domain);
}

Result<std::vector<router::CIDR>> loadIP(std::string_view bytes, std::string_view code) {
  auto entry = router::DecodeGeoIPListEntry(bytes, code);
  if (!entry) return Fail(entry.error());
  if (!*entry) return Failf("country {} not found", code);
  return std::move((*entry)->Cidr);
}

// Puts the name as asked for in front of the reason, which carries the resolved path.
Result<std::string> ReadAssetOf(std::string_view filename) {
  auto bytes = ReadAsset(filename);
  if (!bytes) {
    return Failf("failed to open file: {}, base error: {}", filename, bytes.error().Message());
  }
  return bytes;
}

}  // namespace

Error OpenError(std::string_view path, int errnum) { return Errorf("open {}: {}", path, std::strerror(errnum)); }

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError(path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation: the loop below reads until end of file, so a file
  // that reports size 0 is still read in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is saved first.
      const int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadAsset(std::string_view file) { return ReadFile(api::Path().Resolve(file)); }

Result<std::vector<router::Domain>> standardLoader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  auto bytes = ReadAssetOf(filename);
  if (!bytes) return Fail(bytes.error());
  return loadSite(*bytes, list);
}

Result<std::vector<router::Domain>> standardLoader::LoadSiteByBytes(std::string_view bytes, std::string_view list) {
  return loadSite(bytes, list);
}

Result<std::vector<router::CIDR>> standardLoader::LoadIPByPath(std::string_view filename, std::string_view code) {
  auto bytes = ReadAssetOf(filename);
  if (!bytes) return Fail(bytes.error());
  return loadIP(*bytes, code);
}

Result<std::vector<router::CIDR>> standardLoader::LoadIPByBytes(std::string_view bytes, std::string_view code) {
  return loadIP(bytes, code);
}

std::unique_ptr<router::LoaderImplementation> NewStandardLoader() { return std::make_unique<standardLoader>(); }

}  // namespace zelk::geodata::standard
