#include "kernel/component/geodata/memconservative/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/common/protowire/reader.h"
#include "kernel/common/structure/scalar.h"
#include "kernel/component/geodata/standard/standard.h"

namespace zelk::geodata::memconservative {
namespace {

constexpr uint8_t kEntryTag = 0x0A;

// Reads of exact sizes at a position that the scan moves; tag and length bytes come through a
// small window so that a byte-at-a-time varint costs no system call per byte.
class FileScan {
 public:
  FileScan(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t Pos() const { return pos_; }
  void Seek(uint64_t pos) { pos_ = pos; }

  Result<uint8_t> ReadByte() {
    if (pos_ < window_start_ || pos_ >= window_start_ + window_len_) {
      if (pos_ >= size_) return Fail(Error(std::string(kCodeNotFound)));
      auto n = PreadFull(window_, sizeof window_, pos_);
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(Error(std::string(kCodeNotFound)));
      window_start_ = pos_;
      window_len_ = *n;
    }
    return static_cast<uint8_t>(window_[pos_++ - window_start_]);
  }

  // Exactly n bytes: past the end "code not found", fewer than n "failed to read expected
  // length of bytes". A stated length is never allocated beyond what the file holds.
  Result<std::string> ReadExact(uint64_t n) {
    if (n == 0) return std::string();
    const uint64_t left = pos_ < size_ ? size_ - pos_ : 0;
    if (left == 0) return Fail(Error(std::string(kCodeNotFound)));
    if (left < n) return Fail(Error(std::string(kFailedToReadExpectedLength)));
    std::string out(n, '\0');
    auto got = PreadFull(out.data(), n, pos_);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(Error(std::string(kCodeNotFound)));
    if (*got < n) return Fail(Error(std::string(kFailedToReadExpectedLength)));
    pos_ += n;
    return out;
  }

  // A varint read byte by byte up to its last byte; the count of bytes it took in `length`.
  Result<uint64_t> ReadVarint(size_t& length) {
    char raw[protowire::kMaxVarintLength];
    length = 0;
    for (;;) {
      auto b = ReadByte();
      if (!b) return Fail(b.error());
      if (length < sizeof raw) raw[length] = static_cast<char>(*b);
      ++length;
      if (*b < 0x80) break;
    }
    if (length > sizeof raw) return Fail(Error(std::string(kInvalidGeodataVarint)));
    const auto v = protowire::ConsumeVarint(std::string_view(raw, length));
    if (!v) return Fail(Error(std::string(kInvalidGeodataVarint)));
    return v->Value;
  }

 private:
  Result<uint64_t> PreadFull(char* out, uint64_t n, uint64_t at) {
    uint64_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error(std::string(kFailedToReadBytes)));
      if (r == 0) break;
      got += static_cast<uint64_t>(r);
    }
    return got;
  }

  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  char window_[4096];
  uint64_t window_start_ = 0;
  uint64_t window_len_ = 0;
};

// The scan: tag, entry length, code tag, code length, code; the matching entry is read whole,
// any other is stepped over.
Result<std::string> emitBytes(FileScan& f, std::string_view code) {
  for (;;) {
    auto tag = f.ReadByte();
    if (!tag) return Fail(tag.error());
    if (*tag != kEntryTag) return Fail(Error(std::string(kInvalidGeodataFile)));
    size_t lengthBytes = 0;
    auto entryLen = f.ReadVarint(lengthBytes);
    if (!entryLen) return Fail(entryLen.error());
    const uint64_t entryStart = f.Pos();
    auto codeTag = f.ReadByte();
    if (!codeTag) return Fail(codeTag.error());
    if (*codeTag != kEntryTag) return Fail(Error(std::string(kInvalidGeodataFile)));
    auto codeLen = f.ReadVarint(lengthBytes);
    if (!codeLen) return Fail(codeLen.error());
    auto entryCode = f.ReadExact(*codeLen);
    if (!entryCode) return Fail(entryCode.error());
    if (structure::EqualFold(*entryCode, code)) {
      f.Seek(entryStart);
      return f.ReadExact(*entryLen);
    }
    // The next entry's tag; an end past the file ends the scan at its next read.
    const uint64_t next = entryStart + *entryLen;
    f.Seek(next < entryStart ? UINT64_MAX : next);
  }
}

}  // namespace

bool IsLayoutError(const Error& err) {
  const std::string& m = err.Message();
  return m == kFailedToReadBytes || m == kFailedToReadExpectedLength || m == kInvalidGeodataFile ||
         m == kInvalidGeodataVarint;
}

Result<std::string> Decode(const std::string& path, std::string_view code) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Failf("failed to open file: {}, base error: {}", path, standard::OpenError(path, errno).Message());
  }
  struct stat st {};
  const uint64_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  FileScan scan(fd, size);
  auto entry = emitBytes(scan, code);
  ::close(fd);
  return entry;
}

}  // namespace zelk::geodata::memconservative
