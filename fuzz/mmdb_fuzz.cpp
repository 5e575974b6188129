// Country and ASN database files (MaxMind DB) over arbitrary bytes: opening checks what it
// reads and refuses with a reason; lookups of fixed addresses and of one taken from the input
// end, and their results keep the shapes the readers promise.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/log/log.h"
#include "kernel/component/mmdb/mmdb.h"

namespace mmdb = zelk::mmdb;

namespace {

// The bytes as a file that only this process sees.
class MemFile {
 public:
  // A write may take fewer bytes than asked, so the loop resumes at done until all are in. If
  // memfd_create fails, fd_ is negative and nothing is written.
  MemFile(const uint8_t* data, size_t size) : fd_(::memfd_create("mmdb-fuzz", MFD_CLOEXEC)) {
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Names the open descriptor, so the path leads to these bytes only while this object lives; it
  // must outlast every open by path.
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  bool Ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once per process, so the level is set on the first input only.
  static const bool quiet = [] {
    zelk::log::SetLevel(zelk::log::LogLevel::Silent);  // "Unsupported ASN type" on most inputs
    return true;
  }();
  (void)quiet;
  MemFile file(data, size);
  // Without a descriptor there is nothing to open, so the input is passed over rather than
  // reported as a failure.
  if (!file.Ok()) return 0;
  auto country = mmdb::IPReader::Open(file.Path());
  auto asn = mmdb::ASNReader::Open(file.Path());
  ZELK_FUZZ_CHECK(country.has_value() == asn.has_value(), "both readers judge a file alike");
  ZELK_FUZZ_CHECK(mmdb::Verify(file.Path()) == country.has_value(), "Verify agrees with Open");
  if (!country) {
    ZELK_FUZZ_CHECK(!country.error().Message().empty(), "a refused file says why");
    return 0;
  }
  // Inputs under 16 bytes leave the tail zero: the bytes 9, 8, 7 give the IPv4 address 9.8.7.0.
  uint8_t fromInput[16] = {};
  for (size_t i = 0; i < 16 && i < size; ++i) fromInput[i] = data[i];
  const uint8_t v4[][4] = {{1, 0, 1, 1}, {0, 0, 0, 0}, {255, 255, 255, 255}, {8, 8, 8, 8}};
  const uint8_t v6[][16] = {{0x20, 0x01, 0x0d, 0xb8}, {0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 0, 1, 1}};
  std::vector<std::span<const uint8_t>> addresses = {std::span<const uint8_t>(fromInput, 4),
                                                     std::span<const uint8_t>(fromInput, 16)};
  for (const auto& a : v4) addresses.emplace_back(a, 4);
  for (const auto& a : v6) addresses.emplace_back(a, 16);
  for (auto ip : addresses) {
    auto codes = (*country)->LookupCode(ip);
    if ((*country)->Kind() == mmdb::DatabaseKind::MaxMind) {
      ZELK_FUZZ_CHECK(codes.size() <= 1, "a MaxMind record has one country");
      for (const auto& c : codes) {
        // isupper is undefined for negative values other than EOF, hence the cast for bytes of
        // 0x80 and up.
        for (char ch : c)
          ZELK_FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(ch)), "MaxMind codes are lower-cased");
      }
    }
    if ((*country)->Kind() == mmdb::DatabaseKind::SingGeoip) {
      ZELK_FUZZ_CHECK(codes.size() <= 1 && (codes.empty() || !codes[0].empty()), "one non-empty code");
    }
    auto [number, org] = (*asn)->LookupASN(ip);
    const auto& type = (*asn)->DatabaseType();
    if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
      // Checked first because the digit loop below passes on an empty string.
      ZELK_FUZZ_CHECK(!number.empty(), "a GeoLite2 number is always written");
      for (char ch : number) ZELK_FUZZ_CHECK(ch >= '0' && ch <= '9', "the number is decimal");
      // The largest 32-bit value, 4294967295, has 10 digits.
      ZELK_FUZZ_CHECK(number.size() <= 10, "the number fits 32 bits");
    }
  }
  return 0;
}
