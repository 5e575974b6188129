// The creators behind the protocol registries, and the pieces the framing plugins share.
#pragma once

#include "kernel/transport/ssr/protocol/auth_data.h"

namespace zelk::ssr::protocol {

// `server` makes the side that reads the client's frames and answers.
ProtocolPtr NewOrigin();
ProtocolPtr NewAuthSHA1V4(const Base& base, bool server);
ProtocolPtr NewAuthAES128(const Base& base, bool sha1, bool server);
ProtocolPtr NewAuthChain(const Base& base, bool chain_b, bool server);

// The random-data section: r < 128 as one byte r + 1, else FF and the 16-bit r + 3 (big-endian
// for auth_sha1_v4), then r random bytes.
void AppendRandSection(Bytes& out, size_t r, bool big_endian);
// Where the payload starts behind a section at `at` of a frame whose payload ends at `end`;
// nothing when the section claims more than the frame holds.
std::optional<size_t> SkipRandSection(View frame, size_t at, size_t end, bool big_endian);

// auth_chain_b's two ascending lists of frame sizes, drawn from the key alone.
struct DataSizes {
  std::vector<uint64_t> list1, list2;
};
DataSizes InitDataSize(View key);

// Drops the first n bytes of b.
inline void Consume(Bytes& b, size_t n) { b.erase(b.begin(), b.begin() + long(n)); }

// The non-cryptographic uniform draws of the plugins: [0, n).
inline size_t RandN(size_t n) { return size_t(tools::RandIntN(int64_t(n))); }

}  // namespace zelk::ssr::protocol
