/*
 * Finds which process owns a local socket on Linux, given the network, source address and port. A
 * socket-diagnostics dump over netlink yields the socket's inode and uid; a scan of the process
 * directories then looks for a descriptor that links to that inode and returns the executable's
 * path. The asynchronous form hands the same blocking lookup to RunBlocking. Package names take a
 * separate route, through a resolver installed at run time and guarded by a mutex.
 */
#include "kernel/component/process/process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "kernel/common/posix/unique_fd.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::process {

namespace {

// "<op> <path>: <reason>" with the reason in the lower-case form the kernel's texts use.
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg = path.empty() ? fmt::format("{}: {}", op, reason) : fmt::format("{} {}: {}", op, path, reason);
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  // EAGAIN is what a receive reports when SO_RCVTIMEO runs out, so a netlink exchange that gets no
  // answer in time is classed as a timeout.
  if (err == EAGAIN || err == ETIMEDOUT) kind = ErrorKind::kTimeout;
  return Error(std::move(msg), kind);
}

using Fd = posix::UniqueFd;

// The seed comes from the clock, so separate runs are unlikely to start at the same number.
// Relaxed order is enough because callers need distinct values, not ordering between threads; the
// counter wraps at 32 bits.
uint32_t NextSequence() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
T Load(const std::byte* p) {
  // Copying avoids a misaligned read, as p may point anywhere in a byte buffer. The value is taken
  // in host byte order, and the caller must have checked that enough bytes are there.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Ports in the records are in network byte order: the bytes 0x00 0x35 give 53.
uint16_t LoadBE16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<uint16_t>(p[0]) << 8) | std::to_integer<uint16_t>(p[1]));
}

netio::IPAddr Unmap(const netio::IPAddr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The address of a socket-diagnostics record at p (16 bytes, of which IPv4 uses the first 4),
// IPv4-mapped IPv6 as IPv4.
netio::IPAddr RecordAddr(uint8_t family, const std::byte* p) {
  if (family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p, b.size());
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, b.size());
  return Unmap(boost::asio::ip::address_v6(b));
}

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Lists a directory sorted by name in byte order; d_type is trusted where the file system
// reports one (without following links).
Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(SysError("open", path, errno));
  // Closes the directory on each way out, including the error returns inside the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and only
    // if it was cleared before the call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(SysError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    // Some file systems report no type, so the entry is examined directly. If that fails, it stays
    // marked as not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((path + "/" + entry.name).c_str(), &st) == 0) entry.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// readlink cuts long text without saying so, so only a result shorter than the buffer is known to
// be whole. Otherwise the buffer doubles, 256 then 512 and so on, up to limit; at the limit,
// whatever fits is returned.
Result<std::string> ReadLink(const std::string& path, size_t limit) {
  std::string buf(std::min<size_t>(limit, 256), '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size() || buf.size() >= limit) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(std::min(limit, buf.size() * 2));
  }
}

// A local static is built on first use, so a resolver can be installed even while other globals
// are still being initialised.
std::mutex& ResolverMutex() {
  static std::mutex mu;
  return mu;
}

PackageNameResolver& Resolver() {
  static PackageNameResolver resolver;
  return resolver;
}

}  // namespace

// Matches without regard to case. On unknown text it returns an error and leaves the current value
// as it was.
Result<void> FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "strict") {
    value = FindProcessStrict.value;
  } else if (lower == "always") {
    value = FindProcessAlways.value;
  } else if (lower == "off") {
    value = FindProcessOff.value;
  } else {
    return Fail(Error("invalid find process mode", ErrorKind::kInvalidArgument));
  }
  return {};
}

std::string FindProcessMode::String() const {
  switch (value) {
    case FindProcessAlways.value:
      return "always";
    case FindProcessOff.value:
      return "off";
    // Covers strict and any value that is none of the named modes.
    default:
      return "strict";
  }
}

Error ErrInvalidNetwork() { return Error("invalid network", ErrorKind::kInvalidArgument); }
Error ErrNotFound() { return Error("process not found", ErrorKind::kNotFound); }
Error ErrPlatformNotSupport() { return Error("not support on this platform", ErrorKind::kUnsupported); }

void SetPackageNameResolver(PackageNameResolver resolver) {
  std::lock_guard lock(ResolverMutex());
  Resolver() = std::move(resolver);
}

Result<std::string> FindPackageName(const api::Metadata& metadata) {
  PackageNameResolver resolver;
  {
    std::lock_guard lock(ResolverMutex());
    // The resolver is copied under the lock and called after it is released, so a slow one blocks
    // nobody and one that calls SetPackageNameResolver does not deadlock.
    resolver = Resolver();
  }
  if (!resolver) return Fail(ErrPlatformNotSupport());
  return resolver(metadata);
}

// Fills an inet_diag request by byte offset: family at 0, protocol at 1, state mask at 4, source
// port at 8, source address at 12 and the cookie at 48. Bytes not written stay zero. The network
// is matched by prefix, so "tcp", "tcp4" and "tcp6" all select TCP.
Result<std::array<std::byte, kInetDiagRequestSize>> inetDiagRequest(std::string_view network,
                                                                    const std::optional<netio::IPAddr>& src_ip,
                                                                    uint16_t src_port) {
  uint8_t protocol = 0;
  if (network.starts_with("tcp")) {
    protocol = IPPROTO_TCP;
  } else if (network.starts_with("udp")) {
    protocol = IPPROTO_UDP;
  } else {
    return Fail(ErrInvalidNetwork());
  }
  std::array<std::byte, kInetDiagRequestSize> req{};
  // Without a source address this is false, and the request asks for the IPv6 family.
  const bool v4 = src_ip && src_ip->is_v4();
  req[0] = std::byte{static_cast<uint8_t>(v4 ? AF_INET : AF_INET6)};
  req[1] = std::byte{protocol};
  const uint32_t all_states = 0xFFFFFFFF;
  std::memcpy(&req[4], &all_states, 4);
  // The port goes in high byte first whatever the host's order: 53000 is 0xCF08, stored as 0xCF
  // then 0x08.
  req[8] = std::byte{static_cast<uint8_t>(src_port >> 8)};
  req[9] = std::byte{static_cast<uint8_t>(src_port & 0xFF)};
  if (src_ip) {
    if (v4) {
      auto b = src_ip->to_v4().to_bytes();
      std::memcpy(&req[12], b.data(), b.size());
    } else {
      auto b = src_ip->to_v6().to_bytes();
      std::memcpy(&req[12], b.data(), b.size());
    }
  }
  const uint32_t no_cookie = 0xFFFFFFFF;
  // All bits set in both halves means no cookie, so the kernel does not tie the request to one
  // particular socket.
  std::memcpy(&req[48], &no_cookie, 4);
  std::memcpy(&req[52], &no_cookie, 4);
  return req;
}

// Chooses one record in this order: a source match whose far end is the first peer, or any source
// match if no peers are given; then the source match with the best-ranked peer; then the first
// source match; then the last wildcard match. With peers A and B and records for B and then A, B
// is kept at rank 1 until A arrives at rank 0 and is returned at once.
Result<SocketOwner> pickSocketRecord(const std::vector<std::vector<std::byte>>& payloads,
                                     const std::optional<netio::IPAddr>& src_ip, uint16_t src_port,
                                     std::span<const PeerAddr> peers) {
  std::optional<netio::IPAddr> wanted;
  // Both sides of the comparison are unmapped, here and in RecordAddr, so a mapped and a plain
  // IPv4 address count as equal.
  if (src_ip) wanted = Unmap(*src_ip);
  // The rank of a record's far end among the peers, peers.size() for none.
  auto rankOf = [&](uint8_t family, const std::byte* p) {
    const uint16_t port = LoadBE16(&p[6]);
    const netio::IPAddr addr = RecordAddr(family, &p[24]);
    size_t rank = 0;
    while (rank < peers.size() && !(peers[rank].port == port && Unmap(peers[rank].ip) == addr)) ++rank;
    return rank;
  };
  // A socket bound to the wildcard address holds every address of its port; any other socket
  // of the reply belongs to another connection, often of another program, and naming that
  // program would let a rule on the process match a connection it does not own.
  std::optional<SocketOwner> exact;
  std::optional<SocketOwner> best;
  size_t best_rank = peers.size();
  std::optional<SocketOwner> wildcard;
  for (const auto& p : payloads) {
    // The fixed offsets below reach up to the inode at byte 68, so a shorter payload is skipped
    // before any of them is read.
    if (p.size() < kInetDiagMsgSize) continue;
    // No process holds a socket without an inode (TIME_WAIT, orphaned): under load an earlier
    // connection from the same address and port is often still there.
    if (Load<uint32_t>(&p[68]) == 0) continue;
    if (LoadBE16(&p[4]) != src_port) continue;
    const SocketOwner owner{Load<uint32_t>(&p[64]), Load<uint32_t>(&p[68])};
    const auto family = std::to_integer<uint8_t>(p[0]);
    if (family != AF_INET && family != AF_INET6) continue;
    const netio::IPAddr addr = RecordAddr(family, &p[8]);
    if (wanted && addr == *wanted) {
      if (peers.empty()) return owner;
      // Sockets that share a source on loopback differ by their far end.
      const size_t rank = rankOf(family, p.data());
      if (rank == 0) return owner;
      // best_rank starts at peers.size(), the rank that means no match, so a record that fits no
      // peer never becomes best and counts only as exact.
      if (rank < best_rank) best = owner, best_rank = rank;
      if (!exact) exact = owner;
      continue;
    }
    // With no source address to compare, any record on the port is a candidate. A later one
    // replaces an earlier one.
    if (!wanted || addr.is_unspecified()) wildcard = owner;
  }
  if (best) return *best;
  if (exact) return *exact;
  if (!wildcard) return Fail(ErrNotFound());
  return *wildcard;
}

// Sends one dump request and collects the body of each record the kernel returns, copied out
// because the receive buffer is reused. The outer loop takes datagrams, the inner one the messages
// packed in each. An error part-way discards what was gathered, so callers never see a partial
// list.
Result<std::vector<std::vector<std::byte>>> netlinkDump(std::span<const std::byte, kInetDiagRequestSize> request) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.Get() < 0) return Fail(SysError("netlink dial: socket", "", errno));
  // The kernel answers at once; a bound keeps a wedged exchange from hanging a lookup.
  timeval tv{5, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // The replies carry this number back, which is how they are matched to this request.
  const uint32_t seq = NextSequence();
  std::array<std::byte, NLMSG_HDRLEN + kInetDiagRequestSize> msg{};
  nlmsghdr hdr{};
  hdr.nlmsg_len = msg.size();
  hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  hdr.nlmsg_seq = seq;
  hdr.nlmsg_pid = 0;
  std::memcpy(msg.data(), &hdr, sizeof hdr);
  std::memcpy(msg.data() + NLMSG_HDRLEN, request.data(), request.size());

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n =
        ::sendto(fd.Get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    // A signal interrupted the call before anything was sent, so the same message can go out
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("netlink send: sendmsg", "", errno));
    if (static_cast<size_t>(n) != msg.size()) return Fail(Error("netlink send: short write"));
    break;
  }

  std::vector<std::vector<std::byte>> payloads;
  constexpr size_t kBufSize = 64 * 1024;
  auto storage = std::make_unique<std::byte[]>(kBufSize);
  std::byte* buf = storage.get();
  bool done = false;
  while (!done) {
    sockaddr_nl from{};
    iovec iov{buf, kBufSize};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd.Get(), &mh, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("netlink receive: recvmsg", "", errno));
    // A cut datagram has lost records, and the missing one could be the socket being looked for.
    if (mh.msg_flags & MSG_TRUNC) return Fail(Error("netlink receive: message truncated"));
    if (from.nl_pid != 0) continue;  // only the kernel answers
    size_t off = 0;
    const size_t len = static_cast<size_t>(n);
    bool multi = false;
    while (off + NLMSG_HDRLEN <= len) {
      nlmsghdr h;
      std::memcpy(&h, buf + off, sizeof h);
      // Checked before the length is used: a value below the header size would make the
      // subtraction below wrap around, and one above the remainder would read past the received
      // bytes.
      if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len - off) {
        return Fail(Error("netlink receive: malformed message"));
      }
      const std::byte* payload = buf + off + NLMSG_HDRLEN;
      const size_t payload_len = h.nlmsg_len - NLMSG_HDRLEN;
      // Messages start on 4-byte boundaries, so one of 18 bytes moves the offset by 20. After the
      // last message the offset may pass len, which ends the loop.
      off += NLMSG_ALIGN(h.nlmsg_len);
      if (h.nlmsg_seq != seq) continue;  // a stale answer to someone else's request
      // A multi-part reply can span several datagrams, so receiving goes on until NLMSG_DONE.
      if (h.nlmsg_flags & NLM_F_MULTI) multi = true;
      if (h.nlmsg_type == NLMSG_DONE) {
        // A dump that failed part-way reports the errno in its end message.
        if (payload_len >= sizeof(int32_t)) {
          int32_t code = Load<int32_t>(payload);
          if (code < 0) return Fail(SysError("netlink receive", "", -code));
        }
        done = true;
        break;
      }
      if (h.nlmsg_type == NLMSG_ERROR) {
        if (payload_len < sizeof(int32_t)) return Fail(Error("netlink receive: malformed message"));
        int32_t code = Load<int32_t>(payload);
        // The kernel sends errors as negative errno values, and SysError needs the positive
        // number.
        if (code != 0) return Fail(SysError("netlink receive", "", code < 0 ? -code : code));
        continue;  // an acknowledgement
      }
      if (h.nlmsg_type == NLMSG_NOOP) continue;
      if (h.nlmsg_type == NLMSG_OVERRUN) return Fail(Error("netlink receive: overrun"));
      payloads.emplace_back(payload, payload + payload_len);
    }
    if (!multi) done = true;
  }
  return payloads;
}

Result<SocketOwner> resolveSocketByNetlink(std::string_view network, const std::optional<netio::IPAddr>& src_ip,
                                           uint16_t src_port, std::span<const PeerAddr> peers) {
  auto req = inetDiagRequest(network, src_ip, src_port);
  if (!req) return Fail(req.error());
  auto payloads = netlinkDump(*req);
  if (!payloads) return Fail(payloads.error());
  return pickSocketRecord(*payloads, src_ip, src_port, peers);
}

// The test for an empty name is needed because all_of is true for an empty range.
bool isPid(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Walks the numeric directories under proc_root and returns the executable of the first process
// holding the socket. Names are in byte order, so "10" comes before "9"; when several processes
// share the socket, for example after a fork, that order decides which is named.
Result<std::string> resolveProcessNameByProcSearch(uint32_t inode, uint32_t uid, const std::string& proc_root) {
  auto entries = ReadDir(proc_root);
  if (!entries) return Fail(entries.error());
  // Links of socket descriptors read like socket:[12345], so comparing the whole text identifies
  // the inode.
  const std::string wanted = fmt::format("socket:[{}]", inode);
  for (const auto& e : *entries) {
    if (!e.is_dir || !isPid(e.name)) continue;
    const std::string dir = proc_root + "/" + e.name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      // A process that exited since the listing is simply not the owner.
      if (errno == ENOENT || errno == ESRCH) continue;
      return Fail(SysError("lstat", dir, errno));
    }
    // Skipping other users' processes spares reading all their descriptors.
    if (st.st_uid != uid) continue;
    auto fds = ReadDir(dir + "/fd");
    // The process may have exited or may not allow access. Another process can still match, so the
    // search goes on.
    if (!fds) continue;
    for (const auto& fd : *fds) {
      auto link = ReadLink(dir + "/fd/" + fd.name, 4096);
      if (!link || *link != wanted) continue;
      // Once the owner is found the search is over: if its executable link cannot be read, that
      // error is the result.
      return ReadLink(dir + "/exe", 1 << 16);
    }
  }
  return Failf("process of uid({}),inode({}) not found", uid, inode);
}

// The two stages are not atomic. If the socket closes after the dump, its inode is no longer found
// among the descriptors and the second stage returns an error.
Result<ProcessOwner> FindProcessName(std::string_view network, const std::optional<netio::IPAddr>& src_ip,
                                     uint16_t src_port, std::span<const PeerAddr> peers) {
  auto owner = resolveSocketByNetlink(network, src_ip, src_port, peers);
  if (!owner) return Fail(owner.error());
  auto path = resolveProcessNameByProcSearch(owner->inode, owner->uid);
  if (!path) return Fail(path.error());
  return ProcessOwner{owner->uid, std::move(*path)};
}

// Takes its arguments by value, unlike FindProcessName, because a view or span held across the
// suspension could outlive the caller's data.
boost::asio::awaitable<Result<ProcessOwner>> FindProcessNameAsync(std::string network,
                                                                  std::optional<netio::IPAddr> src_ip,
                                                                  uint16_t src_port, std::vector<PeerAddr> peers) {
  // The closure owns the string and the vector, and the view and span passed on point into it, so
  // they stay valid for the whole blocking call.
  auto work = [network = std::move(network), src_ip, src_port, peers = std::move(peers)] {
    return FindProcessName(network, src_ip, src_port, peers);
  };
  auto owner = co_await RunBlocking(std::move(work));
  co_return owner;
}

}  // namespace zelk::process
