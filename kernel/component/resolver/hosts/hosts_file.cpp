/*
 * Answers a name with the address texts a hosts file lists for it, out of a map built by cutting
 * the file into lines. A lookup takes the lock, lets the refresh decide whether the map still
 * holds, then searches it under the same normalised key the parser stored. The refresh goes from
 * cheap to costly: the clock, then a stat, then a full read.
 */
#include "kernel/component/resolver/hosts/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/common/netio/addr.h"

namespace zelk::resolver::hosts {
namespace {

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr size_t kBufferSize = 65536;

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends the line's address to every name after it, so a name on several lines gathers its
// addresses in file order, repeats included. A line without a name, or whose first field is no
// address, adds nothing.
void ParseLine(std::string_view line, std::unordered_map<std::string, std::vector<std::string>>& byName) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSeparator(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2) return;
  auto ip = netio::ParseIP(fields[0]);
  if (!ip) return;
  const std::string addr = ip->to_string();
  for (size_t k = 1; k < fields.size(); ++k) byName[AbsDomainName(fields[k])].push_back(addr);
}

}  // namespace

std::string AbsDomainName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A dot found means the text is not empty, so back() is valid here.
  if (out.find('.') != std::string::npos && out.back() != '.') out += '.';
  return out;
}

HostsFile::HostsFile(std::string path, std::function<Clock::time_point()> now)
    : path_(std::move(path)), now_(std::move(now)) {}

void HostsFile::refreshLocked() {
  const auto now = now_();
  // An empty map is not served on the clock alone, so names show up as soon as a missing file
  // appears.
  if (now < expire_ && path_read_ == path_ && !by_name_.empty()) return;

  struct stat st {};
  const bool examined = ::stat(path_.c_str(), &st) == 0;
  const int64_t mtime = examined ? int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
  const int64_t size = examined ? int64_t{st.st_size} : 0;
  if (examined && path_read_ == path_ && mtime == mtime_ns_ && size == size_) {
    expire_ = now + kCacheMaxAge;
    return;
  }

  std::unordered_map<std::string, std::vector<std::string>> byName;
  int64_t bytesRead = 0;
  bool consistent = true;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or forbidden file empties the map; any other failure leaves the old names and the
  // old expiry in place.
  if (fd < 0 && errno != ENOENT && errno != EACCES) return;  // tried again on the next lookup
  if (fd >= 0) {
    // Lines are cut from a 64 KiB buffer; a line that does not fit ends the reading.
    std::string buf;
    buf.reserve(kBufferSize);
    char chunk[kBufferSize];
    bool done = false;
    while (!done) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytesRead += n;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; !done && (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start >= kBufferSize)
          done = true;
        else
          ParseLine(std::string_view(buf).substr(start, nl - start), byName);
      }
      buf.erase(0, start);
      if (buf.size() >= kBufferSize) done = true;
    }
    // The last line may lack its line feed; after an overlong line the rest of the buffer is
    // dropped instead.
    if (!done && !buf.empty()) ParseLine(buf, byName);
    // A file rewritten between the stat and the read (or during it) must not be remembered
    // under the stat's time and size: the next lookup reads it again.
    struct stat after {};
    const bool same = ::fstat(fd, &after) == 0 &&
                      int64_t{after.st_mtim.tv_sec} * 1'000'000'000 + after.st_mtim.tv_nsec == mtime &&
                      int64_t{after.st_size} == size;
    consistent = same && (done || bytesRead == size);
    ::close(fd);
  }
  by_name_ = std::move(byName);
  path_read_ = path_;
  // A stat time from the epoch onwards cannot equal -1, so the next examination is bound to read
  // the file again; names already cached still serve until the expiry.
  mtime_ns_ = consistent ? mtime : -1;
  size_ = size;
  expire_ = now + kCacheMaxAge;
}

std::vector<std::string> HostsFile::Lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (by_name_.empty()) return {};
  auto it = by_name_.find(AbsDomainName(name));
  return it == by_name_.end() ? std::vector<std::string>{} : it->second;
}

HostsFile& SystemHostsFile() {
  static HostsFile file("/etc/hosts");
  return file;
}

}  // namespace zelk::resolver::hosts
