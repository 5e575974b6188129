/*
 * Tests the socket-owner lookup from its separate steps up to the whole path. Hand-built bytes
 * check the netlink request layout and the choice among reply records without asking the kernel.
 * Live tests then open sockets in the test process and look them up, so its own uid, socket inode
 * and executable path are the expected answers. The /proc scan runs on a fake tree under the temp
 * directory, where owners, links and gaps can be arranged. The package resolver is state shared by
 * the process, so the test that sets it also clears it.
 */
#include "kernel/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kernel/api/metadata.h"
#include "kernel/common/testing/process_runtime.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using testing::RunOnProcessRuntime;

TEST(FindProcessModeTest, ParsesCaseInsensitively) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"strict", 0}, {"STRICT", 0}, {"Always", 1}, {"ALWAYS", 1}, {"off", 2}, {"Off", 2}};
  for (const auto& c : cases) {
    // Starts from 5, which no text maps to, so a Set that reports success without storing anything
    // fails the check even for "strict", whose value 0 is the default.
    FindProcessMode m{5};
    ASSERT_TRUE(m.Set(c.text).has_value()) << c.text;
    EXPECT_EQ(m.value, c.value) << c.text;
    FindProcessMode u;
    ASSERT_TRUE(u.UnmarshalText(c.text).has_value());
    EXPECT_EQ(u, m);
  }
}

TEST(FindProcessModeTest, RejectsUnknownTextAndKeepsValue) {
  // Starts from Off, since with strict a failed Set that reset the value to 0 would go unseen.
  FindProcessMode m = FindProcessOff;
  // The trailing space in "strict " shows that Set lower-cases the text but does not trim it.
  for (const char* text : {"never", "", "strict "}) {
    auto r = m.Set(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), "invalid find process mode");
    EXPECT_EQ(m, FindProcessOff);
  }
}

// Printing has no error path, so 7 and -1 come out as "strict"; such a mode, printed and parsed
// again, turns into 0.
TEST(FindProcessModeTest, PrintsUnknownValuesAsStrict) {
  EXPECT_EQ(FindProcessMode{0}.String(), "strict");
  EXPECT_EQ(FindProcessMode{1}.String(), "always");
  EXPECT_EQ(FindProcessMode{2}.MarshalText(), "off");
  EXPECT_EQ(FindProcessMode{7}.String(), "strict");
  EXPECT_EQ(FindProcessMode{-1}.MarshalText(), "strict");
}

// Gives plain integers, because std::byte does not compare with the integer literals the layout
// checks use.
std::vector<uint8_t> Bytes(const std::array<std::byte, kInetDiagRequestSize>& a) {
  std::vector<uint8_t> out;
  for (auto b : a) out.push_back(std::to_integer<uint8_t>(b));
  return out;
}

TEST(InetDiagRequestTest, LayoutForIPv4) {
  // The name says tcp6 but the address is IPv4: the family byte must follow the address, and the
  // name supplies just the protocol. Port 0x1F90 has two different bytes, so a swapped order would
  // show as 90 1F.
  auto req = inetDiagRequest("tcp6", make_address("192.0.2.7"), 0x1F90);
  ASSERT_TRUE(req.has_value());
  auto b = Bytes(*req);
  EXPECT_EQ(b[0], 2);  // AF_INET
  EXPECT_EQ(b[1], 6);  // TCP
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  // The mask of socket states, one bit for each: with all 32 set, the dump is not narrowed by
  // state.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(b[i], 0xFF);
  EXPECT_EQ(b[8], 0x1F);  // port, big-endian
  EXPECT_EQ(b[9], 0x90);
  // The destination port stays zero: the request carries no far end, and peers are compared later,
  // in pickSocketRecord.
  EXPECT_EQ(b[10], 0);
  EXPECT_EQ(b[11], 0);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 12, b.begin() + 16)), (std::vector<uint8_t>{192, 0, 2, 7}));
  // An IPv4 address fills 4 bytes of the 16-byte source field (12 to 27). What follows up to byte
  // 47 is the destination address and the interface index, both left zero.
  for (int i = 16; i < 48; ++i) EXPECT_EQ(b[i], 0) << i;
  // The socket cookie; all ones is INET_DIAG_NOCOOKIE, meaning that the caller has none to match.
  for (int i = 48; i < 56; ++i) EXPECT_EQ(b[i], 0xFF) << i;
}

// Expected families are 10 for AF_INET6 and 2 for AF_INET, protocols 17 for UDP and 6 for TCP. The
// first row crosses name and address: "udp4" with an IPv6 address still gives 10, so the digit in
// the name has no say.
TEST(InetDiagRequestTest, FamilyAndProtocol) {
  struct Case {
    const char* network;
    std::optional<netio::IPAddr> ip;
    uint8_t family;
    uint8_t protocol;
  } cases[] = {
      {"udp4", make_address("2001:db8::1"), 10, 17},
      {"udp", make_address("::ffff:192.0.2.1"), 10, 17},  // mapped stays IPv6
      {"tcp", std::nullopt, 10, 6},
      {"tcp4", make_address("127.0.0.1"), 2, 6},
  };
  for (const auto& c : cases) {
    auto req = inetDiagRequest(c.network, c.ip, 53);
    ASSERT_TRUE(req.has_value()) << c.network;
    auto b = Bytes(*req);
    EXPECT_EQ(b[0], c.family) << c.network;
    EXPECT_EQ(b[1], c.protocol) << c.network;
  }
  // An IPv6 address takes the whole source field, bytes 12 to 27, in network order. Without an
  // address the same bytes are zero, and the request still goes out as IPv6.
  auto v6 = Bytes(*inetDiagRequest("tcp", make_address("2001:db8::1"), 1));
  auto want = make_address("2001:db8::1").to_v6().to_bytes();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), v6.begin() + 12));
  auto none = Bytes(*inetDiagRequest("tcp", std::nullopt, 1));
  for (int i = 12; i < 28; ++i) EXPECT_EQ(none[i], 0);
}

TEST(InetDiagRequestTest, InvalidNetworkBeforeAnySocket) {
  for (const char* n : {"all", "invalid", "", "ip"}) {
    auto req = inetDiagRequest(n, make_address("127.0.0.1"), 1);
    ASSERT_FALSE(req.has_value()) << n;
    EXPECT_EQ(req.error().Message(), "invalid network");
    // The whole lookup must give the same message as the request step, so that a caller can tell a
    // bad network name from a socket that was not found.
    auto r = FindProcessName(n, make_address("127.0.0.1"), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid network");
  }
}

// One inet_diag_msg payload as the kernel writes it.
std::vector<std::byte> Record(uint8_t family, const std::string& ip, uint16_t port, uint32_t uid, uint32_t inode,
                              size_t size = kInetDiagMsgSize) {
  // Built at full size even for a short record, as the copies below write up to byte 71. The
  // resize at the end then cuts it: with size 40 the port and address survive, but uid and inode
  // are gone.
  std::vector<std::byte> p(std::max(size, kInetDiagMsgSize));
  p[0] = std::byte{family};
  // The port is in network order, high byte first: 80 is stored as 00 50.
  p[4] = std::byte{static_cast<uint8_t>(port >> 8)};
  p[5] = std::byte{static_cast<uint8_t>(port)};
  auto a = make_address(ip);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(&p[8], b.data(), b.size());
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(&p[8], b.data(), b.size());
  }
  // Unlike port and address, uid and inode are in host byte order, so they are copied just as they
  // lie in memory.
  std::memcpy(&p[64], &uid, 4);
  std::memcpy(&p[68], &inode, 4);
  p.resize(size);
  return p;
}

TEST(PickSocketRecordTest, ChoosesRecords) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> payloads;
    std::optional<std::string> ip;
    uint16_t port;
    uint32_t uid, inode;
  } cases[] = {
      {"exact match wins over later records",
       {Record(2, "10.0.0.1", 80, 1, 11), Record(2, "127.0.0.1", 80, 2, 22), Record(2, "10.0.0.2", 80, 3, 33)},
       "127.0.0.1",
       80,
       2,
       22},
      {"exact match wins over an earlier wildcard socket",
       {Record(2, "0.0.0.0", 80, 1, 11), Record(2, "127.0.0.1", 80, 2, 22)},
       "127.0.0.1",
       80,
       2,
       22},
      {"no exact match gives the last wildcard socket of the port",
       {Record(2, "0.0.0.0", 80, 1, 11), Record(2, "0.0.0.0", 80, 4, 44), Record(2, "0.0.0.0", 81, 6, 66),
        Record(2, "10.0.0.9", 80, 5, 55), Record(2, "0.0.0.0", 80, 7, 77, 40)},
       "127.0.0.1",
       80,
       4,
       44},
      {"an IPv6 wildcard socket holds a mapped address",
       {Record(10, "2001:db8::1", 53, 1, 11), Record(10, "::", 53, 3, 33)},
       "::ffff:127.0.0.1",
       53,
       3,
       33},
      {"without an address any socket of the port",
       {Record(10, "2001:db8::1", 53, 1, 11), Record(10, "::1", 54, 3, 33)},
       std::nullopt,
       53,
       1,
       11},
      {"mapped reply address equals the IPv4 query",
       {Record(10, "::ffff:127.0.0.1", 53, 7, 77), Record(2, "10.0.0.2", 53, 8, 88)},
       "127.0.0.1",
       53,
       7,
       77},
      {"mapped query equals an IPv4 reply",
       {Record(2, "127.0.0.1", 53, 7, 77), Record(10, "::1", 53, 8, 88)},
       "::ffff:127.0.0.1",
       53,
       7,
       77},
      {"a record no socket holds is passed over",
       {Record(2, "127.0.0.1", 80, 0, 0), Record(2, "127.0.0.1", 80, 2, 22), Record(2, "127.0.0.1", 80, 0, 0)},
       "127.0.0.1",
       80,
       2,
       22},
  };
  for (const auto& c : cases) {
    std::optional<netio::IPAddr> ip;
    // A row without an address leaves ip empty, and then the port alone decides: 2001:db8::1 on 53
    // is taken, ::1 on 54 is not.
    if (c.ip) ip = make_address(*c.ip);
    auto r = pickSocketRecord(c.payloads, ip, c.port);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->uid, c.uid) << c.name;
    EXPECT_EQ(r->inode, c.inode) << c.name;
  }
}

// Another connection's socket is never taken for the owner: a rule on the process would then
// match a program that has nothing to do with the connection.
TEST(PickSocketRecordTest, OtherSocketsAreNotFound) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> payloads;
    std::string ip;
    uint16_t port;
  } cases[] = {
      {"only short records", {Record(2, "127.0.0.1", 80, 1, 1, 71), {}}, "127.0.0.1", 80},
      {"sockets of other ports",
       {Record(2, "127.0.0.1", 81, 1, 11), Record(2, "0.0.0.0", 8080, 2, 22)},
       "127.0.0.1",
       80},
      {"sockets of the port on other addresses",
       {Record(2, "127.0.0.1", 40000, 1, 11), Record(2, "10.0.0.2", 40000, 2, 22)},
       "192.168.1.5",
       40000},
      {"only records no socket holds",
       {Record(2, "127.0.0.1", 80, 0, 0), Record(2, "0.0.0.0", 80, 0, 0)},
       "127.0.0.1",
       80},
      {"an unknown family", {Record(99, "127.0.0.1", 53, 9, 99)}, "127.0.0.1", 53},
  };
  for (const auto& c : cases) {
    auto r = pickSocketRecord(c.payloads, make_address(c.ip), c.port);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), "process not found") << c.name;
  }
  // With no address to match the pick is at its loosest, yet an empty reply must still be an error
  // and not an owner with uid 0.
  EXPECT_FALSE(pickSocketRecord({}, std::nullopt, 80).has_value());
}

// A socket of this process, closed at the end of the test.
struct Socket {
  // Takes the result of ::socket directly, so -1 also stands for a failed call and is not closed.
  // Build the struct in place: a copy would close the same descriptor number a second time.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Tests bind to port 0 and learn here which port the kernel chose. A family other than AF_INET is
// read as IPv6, so pass only inet sockets that are already bound or connected.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Read from the running process, so the expected path does not depend on where the test binary
// lies.
std::string SelfExe() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(FindProcessNameTest, FindsOwnTcpConnection) {
  Socket listener{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  // The address is already loopback, so filling in the port that bind chose turns the same struct
  // into the target of connect.
  sa.sin_port = htons(LocalPort(listener.fd));
  Socket client{::socket(AF_INET, SOCK_STREAM, 0)};
  // The kernel completes the handshake through the listen backlog, so no accept is needed. This
  // call also gives the client its source port, which the lookup below needs.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  auto r = FindProcessName("tcp", make_address("127.0.0.1"), LocalPort(client.fd));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->uid, ::getuid());
  EXPECT_EQ(r->path, SelfExe());
}

TEST(FindProcessNameTest, FindsOwnUdpSocket) {
  Socket s{::socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto r = FindProcessName("udp4", make_address("127.0.0.1"), LocalPort(s.fd));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->uid, ::getuid());
  EXPECT_EQ(r->path, SelfExe());

  // The netlink step on its own: its inode must equal the one fstat gives for the descriptor, as
  // that number is what the /proc scan looks for in the "socket:[inode]" links.
  auto owner = resolveSocketByNetlink("udp", make_address("127.0.0.1"), LocalPort(s.fd));
  ASSERT_TRUE(owner.has_value());
  struct stat st {};
  ASSERT_EQ(::fstat(s.fd, &st), 0);
  EXPECT_EQ(owner->inode, st.st_ino);
}

TEST(FindProcessNameTest, AsyncOnTheBlockingPool) {
  Socket s{::socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Read up front and captured by value, so the coroutine does not touch the socket. The socket
  // itself must stay open until the result is back, or there would be no record to find.
  const uint16_t port = LocalPort(s.fd);
  auto r = RunOnProcessRuntime<Result<ProcessOwner>>([port]() -> boost::asio::awaitable<Result<ProcessOwner>> {
    co_return co_await FindProcessNameAsync("udp", make_address("127.0.0.1"), port);
  });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->path, SelfExe());
}

TEST(FindProcessNameTest, WildcardSocketFoundByLastRecord) {
  Socket s{::socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto r = FindProcessName("udp", make_address("127.0.0.1"), LocalPort(s.fd));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->path, SelfExe());
}

// A connection from another address (a host of the network) has no socket here; this
// process's socket of the same port number is not its owner.
TEST(FindProcessNameTest, ASocketOfTheSamePortOnAnotherAddressIsNotTheOwner) {
  Socket s{::socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto r = FindProcessName("udp", make_address("192.0.2.7"), LocalPort(s.fd));
  ASSERT_FALSE(r.has_value()) << r->path;
  EXPECT_EQ(r.error().Message(), "process not found");
}

// On loopback Linux gives connect() sockets one source port for different destinations: a
// client of the core's port and one of the core's own connections can share 127.0.0.1:P.
// The address the inbound accepted the connection on picks the client's socket.
TEST(FindProcessNameTest, SocketsThatShareASourceAreToldApartByTheirFarEnd) {
  auto loopback = [](uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  };
  Socket listeners[2] = {{::socket(AF_INET, SOCK_STREAM, 0)}, {::socket(AF_INET, SOCK_STREAM, 0)}};
  for (auto& l : listeners) {
    auto sa = loopback(0);
    ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(l.fd, 1), 0);
  }
  // Two sockets bound to one source, as the kernel's port choice gives them; each connects
  // to its own listener.
  Socket clients[2] = {{::socket(AF_INET, SOCK_STREAM, 0)}, {::socket(AF_INET, SOCK_STREAM, 0)}};
  // Zero on the first pass, so the kernel picks the port; the second client then binds to that
  // same number.
  uint16_t source = 0;
  for (int i = 0; i < 2; ++i) {
    const int on = 1;
    // Both sockets need this before bind: Linux lets two TCP sockets share an address and port if
    // each has SO_REUSEADDR and neither is listening.
    ASSERT_EQ(::setsockopt(clients[i].fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    auto sa = loopback(source);
    ASSERT_EQ(::bind(clients[i].fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    source = LocalPort(clients[i].fd);
    auto to = loopback(LocalPort(listeners[i].fd));
    // Both connects can succeed from one source because the listeners' ports differ, which keeps
    // the two connections distinct.
    ASSERT_EQ(::connect(clients[i].fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  }
  ASSERT_EQ(LocalPort(clients[0].fd), LocalPort(clients[1].fd));
  // Looks up each client in turn. A pick that ignored the peers would return the same inode both
  // times and so fail for one of the two.
  for (int i = 0; i < 2; ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(clients[i].fd, &st), 0);
    const uint16_t far = LocalPort(listeners[i].fd);
    // Port 1 stands for a far end that neither client has. Placed first in the last row, it shows
    // that the search goes on to the next peer.
    const PeerAddr nowhere{make_address("127.0.0.1"), 1};
    const struct {
      const char* name;
      std::vector<PeerAddr> peers;
    } rows[] = {
        {"its far end", {{make_address("127.0.0.1"), far}}},
        // as a dual-stack listener reports it
        {"its far end IPv4-mapped", {{make_address("::ffff:127.0.0.1"), far}}},
        // a transparent inbound: its own address is no socket's far end, the destination is
        {"its far end after one no socket has", {nowhere, {make_address("127.0.0.1"), far}}},
    };
    for (const auto& row : rows) {
      // Stops at the netlink step, because both clients belong to this process: uid and path would
      // be equal, and only the inode tells them apart.
      auto r = resolveSocketByNetlink("tcp", make_address("127.0.0.1"), source, row.peers);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->inode, st.st_ino) << "the client of listener " << i << ": " << row.name;
    }
  }
  // A far end that none of them has leaves the first socket of the source, as before.
  const PeerAddr nowhere[] = {{make_address("127.0.0.1"), 1}};
  // Checks only that a socket is found, as the order in which the kernel lists the two clients is
  // not fixed.
  EXPECT_TRUE(resolveSocketByNetlink("tcp", make_address("127.0.0.1"), source, nowhere).has_value());
}

TEST(FindProcessNameTest, FindsOwnIPv6Socket) {
  Socket s{::socket(AF_INET6, SOCK_DGRAM, 0)};
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // On a host without IPv6 the socket call may fail as well; bind on descriptor -1 then fails too,
  // so both cases end in the skip.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) GTEST_SKIP() << "no IPv6 loopback";
  auto r = FindProcessName("udp6", make_address("::1"), LocalPort(s.fd));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->uid, ::getuid());
  EXPECT_EQ(r->path, SelfExe());
}

// A fake process directory: each process has an owner (its directory's uid), descriptors
// that link to sockets, and an exe link.
class ProcSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test binaries that run at the same time apart; the removal that
    // follows clears what an aborted run with the same pid may have left.
    root_ = fs::temp_directory_path() / fs::path("proc-search-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Link targets need not exist: a symlink just stores its text, so reading one gives
  // "socket:[4242]" as under the real /proc. The directories belong to the user running the test,
  // which is why the searches pass ::getuid(). Call it once for each pid, as creating the exe link
  // again would throw.
  void AddProcess(const std::string& pid, const std::vector<std::string>& links, const std::string& exe) {
    fs::create_directories(root_ / pid / "fd");
    for (size_t i = 0; i < links.size(); ++i) {
      fs::create_symlink(links[i], root_ / pid / "fd" / std::to_string(i));
    }
    fs::create_symlink(exe, root_ / pid / "exe");
  }

  fs::path root_;
};

// Text order puts "1000" before "1234" before "999", so 1234 wins although 999 is the smaller
// number. Process 1000 holds inode 424, the beginning of 4242, so the link must match as a whole.
// "self" has the right link but is not a pid, and 55 is a plain file.
TEST_F(ProcSearchTest, FirstProcessInTextOrderWins) {
  AddProcess("999", {"/dev/null", "socket:[4242]"}, "/usr/bin/nine");
  AddProcess("1234", {"pipe:[1]", "socket:[4242]"}, "/usr/bin/one");
  AddProcess("1000", {"socket:[424]"}, "/usr/bin/other");
  fs::create_directories(root_ / "self" / "fd");
  fs::create_symlink("socket:[4242]", root_ / "self" / "fd" / "0");
  std::ofstream(root_ / "55") << "not a directory";

  auto r = resolveProcessNameByProcSearch(4242, ::getuid(), root_.string());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "/usr/bin/one");
}

TEST_F(ProcSearchTest, ProcessOfOtherUserIsNotFound) {
  AddProcess("77", {"socket:[5]"}, "/usr/bin/x");
  // The fake directory belongs to the running user, so one uid higher cannot own it: the inode
  // matches and the process must still be passed over.
  const uint32_t other = ::getuid() + 1;
  auto r = resolveProcessNameByProcSearch(5, other, root_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), fmt::format("process of uid({}),inode(5) not found", other));
}

TEST_F(ProcSearchTest, UnreadableDescriptorsAreSkipped) {
  // "10" sorts before "11", so the scan meets the directory it cannot list first and has to carry
  // on.
  fs::create_directories(root_ / "10");  // no fd directory
  AddProcess("11", {"socket:[9]"}, "/bin/found");
  auto r = resolveProcessNameByProcSearch(9, ::getuid(), root_.string());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "/bin/found");
}

// The descriptor matches, so the owner is known and only its path is missing. The readlink failure
// must come back as it is, not as a process that was not found.
TEST_F(ProcSearchTest, MissingExeIsTheError) {
  fs::create_directories(root_ / "12" / "fd");
  fs::create_symlink("socket:[3]", root_ / "12" / "fd" / "4");
  auto r = resolveProcessNameByProcSearch(3, ::getuid(), root_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), fmt::format("readlink {}/12/exe: no such file or directory", root_.string()));
}

// An unreadable root has its own error, which names the directory, so it cannot be mistaken for a
// search that found nobody.
TEST_F(ProcSearchTest, MissingRootFails) {
  auto r = resolveProcessNameByProcSearch(3, 0, (root_ / "absent").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), fmt::format("open {}/absent: no such file or directory", root_.string()));
}

TEST(FindPackageNameTest, NoResolverOnLinux) {
  api::Metadata m;
  auto r = FindPackageName(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "not support on this platform");

  // Builds its answer from the Process field, which proves that the caller's metadata reaches the
  // resolver.
  SetPackageNameResolver([](const api::Metadata& md) -> Result<std::string> { return "pkg." + md.Process; });
  m.Process = "curl";
  EXPECT_EQ(FindPackageName(m).value_or(""), "pkg.curl");
  // A null function must count as no resolver: FindPackageName has to return the error again, not
  // call the empty function.
  SetPackageNameResolver(nullptr);
  EXPECT_FALSE(FindPackageName(m).has_value());
}

// Only the characters count, so a leading zero passes. The empty name needs its own refusal, as a
// test that every character is a digit would accept it.
TEST(IsPidTest, DigitsOnly) {
  EXPECT_TRUE(isPid("1"));
  EXPECT_TRUE(isPid("0123"));
  EXPECT_FALSE(isPid("self"));
  EXPECT_FALSE(isPid("12a"));
  EXPECT_FALSE(isPid(""));
  EXPECT_FALSE(isPid("-1"));
}

}  // namespace
}  // namespace zelk::process
