/*
 * Wraps libmaxminddb: Open maps the file, Lookup finds where an address's record starts, and the
 * typed reads decode values from that offset. A Record is a bare offset, so it has meaning only
 * with the Database that produced it. Absent data, a wrong type and a decoding error all come back
 * as nothing. Results are copied out of the mapping, so they may outlive the Database.
 */
#include "kernel/component/mmdb/database.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <maxminddb.h>

namespace zelk::mmdb {

// Closes the database only once Open has set the flag, so an early return after a failed open does
// not close it twice.
struct Database::Handle {
  MMDB_s db{};
  bool open = false;  // a failed MMDB_open has cleaned up after itself
  ~Handle() {
    if (open) MMDB_close(&db);
  }
};

namespace {

// MMDB_aget_value wants a NULL-terminated list of keys.
bool Value(const MMDB_s& db, Database::Record r, std::initializer_list<const char*> path, MMDB_entry_data_s& out) {
  // One slot is kept for the closing NULL, so a path holds at most seven keys; a longer one reads
  // as absent.
  const char* keys[8];
  if (path.size() >= std::size(keys)) return false;
  size_t n = 0;
  for (const char* k : path) keys[n++] = k;
  keys[n] = nullptr;
  MMDB_entry_s entry{&db, r.offset};
  return MMDB_aget_value(&entry, &out, keys) == MMDB_SUCCESS && out.has_data;
}

constexpr uint32_t kMaxListElements = 256;

// Strings in the file have no terminating NUL, so the length must come from data_size.
std::string Text(const MMDB_entry_data_s& d) { return std::string(d.utf8_string, d.data_size); }

}  // namespace

Database::Database(std::unique_ptr<Handle> h) : h_(std::move(h)) {
  // Read through h_, since h has already been moved from.
  const char* type = h_->db.metadata.database_type;
  database_type_ = type ? type : "";
}

// Defined here because destroying the unique_ptr needs the complete Handle.
Database::~Database() = default;

Result<std::shared_ptr<const Database>> Database::Open(const std::string& path) {
  auto h = std::make_unique<Handle>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &h->db);
  if (status != MMDB_SUCCESS) {
    std::string reason = MMDB_strerror(status);
    if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) {
      // The library does not keep errno; a second open tells why the file is unreadable.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        reason += fmt::format(": {}", std::strerror(errno));
      } else {
        ::close(fd);
      }
    }
    return Failf("{}: {}", path, reason);
  }
  h->open = true;
  return std::shared_ptr<const Database>(new Database(std::move(h)));
}

std::optional<Database::Record> Database::Lookup(std::span<const uint8_t> ip) const {
  sockaddr_storage ss{};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, sizeof(kMapped)) == 0) {
    ip = ip.subspan(12);
  }
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  } else {
    return std::nullopt;
  }
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&h_->db, reinterpret_cast<const sockaddr*>(&ss), &err);
  // A failed lookup, such as an IPv6 address in an IPv4-only database, looks the same to the
  // caller as an address without a record.
  if (err != MMDB_SUCCESS || !res.found_entry) return std::nullopt;
  return Record{res.entry.offset};
}

std::optional<Database::Record> Database::Lookup(const netio::IPAddr& ip) const {
  auto bytes = AddressBytes(ip);
  return Lookup(std::span<const uint8_t>(bytes));
}

std::optional<std::string> Database::String(Record r, std::initializer_list<const char*> path) const {
  MMDB_entry_data_s d{};
  if (!Value(h_->db, r, path, d) || d.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return Text(d);
}

std::optional<uint64_t> Database::Unsigned(Record r, std::initializer_list<const char*> path) const {
  MMDB_entry_data_s d{};
  if (!Value(h_->db, r, path, d)) return std::nullopt;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16:
      return d.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return d.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return d.uint64;
    case MMDB_DATA_TYPE_INT32:
      // A negative value is refused because the cast would turn -1 into 2^64-1.
      if (d.int32 >= 0) return static_cast<uint64_t>(d.int32);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::string>> Database::Texts(Record r) const {
  MMDB_entry_data_s top{};
  if (!Value(h_->db, r, {}, top)) return std::nullopt;
  if (top.type == MMDB_DATA_TYPE_UTF8_STRING) return std::vector<std::string>{Text(top)};
  if (top.type != MMDB_DATA_TYPE_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  // Each element is found by walking the list from its start; the cap keeps that walk short
  // on a hostile file (real records list a handful of codes).
  const uint32_t n = std::min<uint32_t>(top.data_size, kMaxListElements);
  for (uint32_t i = 0; i < n; ++i) {
    // The library takes array indexes as decimal text in the key list; the named string keeps that
    // text alive during the call.
    const std::string index = std::to_string(i);
    MMDB_entry_data_s d{};
    if (!Value(h_->db, r, {index.c_str()}, d)) break;  // the list ends early on bad data
    if (d.type == MMDB_DATA_TYPE_UTF8_STRING) out.push_back(Text(d));
  }
  return out;
}

std::vector<uint8_t> AddressBytes(const netio::IPAddr& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = ip.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

}  // namespace zelk::mmdb
