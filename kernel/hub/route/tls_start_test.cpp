// The TLS server's start with key pair files that give their bytes late (FIFOs whose writer
// comes after a while, as a slow disk or a network file system would).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "kernel/component/ca/keypair.h"
#include "kernel/hub/route/test_server.h"

namespace zelk::route {
namespace {

using namespace std::chrono_literals;
using testing::Curl;

// Key pair files made FIFOs: a read of one waits until the case gives its bytes. However the
// case ends, the readers still waiting are let go (each reads an empty file), so no thread of
// the process stays blocked in one.
class LateFiles {
 public:
  explicit LateFiles(const std::filesystem::path& dir) : cert(dir / "late.crt"), key(dir / "late.key") {
    EXPECT_EQ(::mkfifo(cert.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(key.c_str(), 0600), 0);
  }
  ~LateFiles() {
    for (int& fd : writers_) {
      if (fd >= 0) ::close(fd);
    }
    // A reader let go from one file goes on to the next: until none has come for a while.
    auto quiet = std::chrono::steady_clock::now() + 200ms;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < quiet && std::chrono::steady_clock::now() < until) {
      for (const auto& p : {cert, key}) {
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        quiet = std::chrono::steady_clock::now() + 200ms;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits (10 s at most) until the file is being read; its bytes are still held back.
  bool Read(const std::filesystem::path& p) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        Writer(p) = fd;
        return true;
      }
      if (errno != ENXIO) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Gives the file's bytes to its reader, once there is one, and ends the file.
  bool Give(const std::filesystem::path& p, const std::string& text) {
    if (Writer(p) < 0 && !Read(p)) return false;
    int& fd = Writer(p);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    fd = -1;
    return ok;
  }

  const std::filesystem::path cert, key;

 private:
  int& Writer(const std::filesystem::path& p) { return writers_[p == cert ? 0 : 1]; }
  int writers_[2] = {-1, -1};
};

std::future<std::optional<Error>> AnswerOf(ServersBound bound, boost::asio::any_io_executor ex) {
  auto p = std::make_shared<std::promise<std::optional<Error>>>();
  auto f = p->get_future();
  boost::asio::co_spawn(
      ex, [bound, p]() -> boost::asio::awaitable<void> { p->set_value(co_await bound.Wait()); }, boost::asio::detached);
  return f;
}

// Whether every I/O thread of the runtime runs what is posted to it within `limit`.
bool EveryIoThreadAnswers(Runtime& rt, std::chrono::milliseconds limit) {
  std::vector<std::future<void>> marks;
  for (const auto& ex : IoExecutorsOf(rt.Executor())) {
    auto done = std::make_shared<std::promise<void>>();
    marks.push_back(done->get_future());
    boost::asio::post(ex, [done] { done->set_value(); });
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto& m : marks)
    if (m.wait_until(until) != std::future_status::ready) return false;
  return !marks.empty();
}

class TlsStartTest : public testing::ServerFixture {};

// A TLS server on any loopback port with the key pair of the files.
Config TlsFrom(const LateFiles& files) {
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Certificate = files.cert.string();
  cfg.PrivateKey = files.key.string();
  return cfg;
}

// While the files hold their bytes back, every I/O thread goes on serving and the plain server
// answers; the re-creation's answer waits for the files, and then the TLS server serves with
// the pair they gave.
TEST_F(TlsStartTest, KeyPairFilesThatComeLateLeaveTheIoThreadsServing) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  LateFiles files(dir_);
  Config cfg = TlsFrom(files);
  cfg.Addr = "127.0.0.1:0";
  auto answer = AnswerOf(ReCreateServer(cfg, rt_.Executor()), rt_.Executor());
  addr_ = testing::WaitListen(ServerKind::kPlain);
  ASSERT_FALSE(addr_.empty());

  ASSERT_TRUE(files.Read(files.cert)) << "the certificate file was never read";
  EXPECT_TRUE(EveryIoThreadAnswers(rt_, 5000ms)) << "an I/O thread waits for the file";
  EXPECT_EQ(Curl({Url("/version")}).status, 200);
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout) << "answered before the files were read";
  EXPECT_EQ(ListenAddr(ServerKind::kTLS), "");

  ASSERT_TRUE(files.Give(files.cert, pair->CertPEM));
  ASSERT_TRUE(files.Give(files.key, pair->KeyPEM));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto failure = answer.get();
  EXPECT_FALSE(failure) << failure->Message();
  tls_addr_ = testing::WaitListen(ServerKind::kTLS);
  ASSERT_FALSE(tls_addr_.empty());
  auto got = Curl({"-k", "https://" + tls_addr_ + "/version"});
  EXPECT_EQ(got.status, 200);
}

// A pair that proves bad once it arrives fails the start with the words a bad pair in ordinary
// files gives.
TEST_F(TlsStartTest, ABadPairThatComesLateFailsAsABadPairInFilesDoes) {
  const std::string junk = "not a certificate\n";
  Config cfg;
  std::optional<Error> late;
  {
    LateFiles files(dir_);
    cfg = TlsFrom(files);
    auto answer = AnswerOf(ReCreateServer(cfg, rt_.Executor()), rt_.Executor());
    ASSERT_TRUE(files.Give(files.cert, junk));
    ASSERT_TRUE(files.Give(files.key, junk));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    late = answer.get();
    std::filesystem::remove(files.cert);
    std::filesystem::remove(files.key);
  }
  std::ofstream(cfg.Certificate) << junk;
  std::ofstream(cfg.PrivateKey) << junk;
  auto plain = AnswerOf(ReCreateServer(cfg, rt_.Executor()), rt_.Executor());
  ASSERT_EQ(plain.wait_for(10s), std::future_status::ready);
  auto inFiles = plain.get();
  ASSERT_TRUE(late);
  ASSERT_TRUE(inFiles);
  EXPECT_EQ(late->Message(), inFiles->Message());
  EXPECT_TRUE(late->Message().starts_with("External controller tls listen error: parse certificate failed"))
      << late->Message();
  EXPECT_EQ(ListenAddr(ServerKind::kTLS), "");
}

// A re-creation made while an earlier one still waits for its files takes effect, and the
// earlier one, once its files arrive, opens nothing behind it.
TEST_F(TlsStartTest, ALaterStartWinsOverOneThatStillWaitsForItsFiles) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  LateFiles files(dir_);
  const Config slow = TlsFrom(files);
  auto first = AnswerOf(ReCreateServer(slow, rt_.Executor()), rt_.Executor());
  ASSERT_TRUE(files.Read(files.cert));

  Config quick = slow;
  quick.Certificate = pair->CertPEM;
  quick.PrivateKey = pair->KeyPEM;
  auto second = AnswerOf(ReCreateServer(quick, rt_.Executor()), rt_.Executor());
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  tls_addr_ = testing::WaitListen(ServerKind::kTLS);
  ASSERT_FALSE(tls_addr_.empty());

  ASSERT_TRUE(files.Give(files.cert, pair->CertPEM));
  ASSERT_TRUE(files.Give(files.key, pair->KeyPEM));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  DrainIoThreads();
  EXPECT_EQ(ListenAddr(ServerKind::kTLS), tls_addr_) << "the earlier start replaced the later one";
  EXPECT_EQ(Curl({"-k", "https://" + tls_addr_ + "/version"}).status, 200);
}

// A start that a later one superseded opened nothing: its re-creation answers with what the
// later start made of it, its failure too, and waits for it when the later one is still
// reading its own files. The earlier start's own files are good in every case.
TEST_F(TlsStartTest, ASupersededStartAnswersWithTheLaterStartsOutcome) {
  const std::string junk = "not a certificate\n";
  struct Case {
    std::string name;
    bool laterLate;  // the later start's files give their bytes after the earlier one's
  };
  for (const Case& c : {Case{"the later start has its answer first", false},
                        Case{"the later start still reads its files", true}}) {
    SCOPED_TRACE(c.name);
    auto pair = ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair);
    const auto earlierDir = dir_ / (c.laterLate ? "late-earlier" : "quick-earlier");
    const auto laterDir = dir_ / (c.laterLate ? "late-later" : "quick-later");
    std::filesystem::create_directories(earlierDir);
    std::filesystem::create_directories(laterDir);
    LateFiles earlierFiles(earlierDir);
    auto first = AnswerOf(ReCreateServer(TlsFrom(earlierFiles), rt_.Executor()), rt_.Executor());
    ASSERT_TRUE(earlierFiles.Read(earlierFiles.cert));

    std::optional<LateFiles> laterFiles;
    Config later = TlsFrom(earlierFiles);
    if (c.laterLate) {
      laterFiles.emplace(laterDir);
      later = TlsFrom(*laterFiles);
    } else {
      later.Certificate = (laterDir / "bad.crt").string();
      later.PrivateKey = (laterDir / "bad.key").string();
      std::ofstream(later.Certificate) << junk;
      std::ofstream(later.PrivateKey) << junk;
    }
    auto second = AnswerOf(ReCreateServer(later, rt_.Executor()), rt_.Executor());
    if (c.laterLate) {
      ASSERT_TRUE(laterFiles->Read(laterFiles->cert));
    } else {
      ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    }

    ASSERT_TRUE(earlierFiles.Give(earlierFiles.cert, pair->CertPEM));
    ASSERT_TRUE(earlierFiles.Give(earlierFiles.key, pair->KeyPEM));
    if (c.laterLate) {
      DrainIoThreads();
      EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "answered before the later start had";
      ASSERT_TRUE(laterFiles->Give(laterFiles->cert, junk));
      ASSERT_TRUE(laterFiles->Give(laterFiles->key, junk));
      ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    }
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto earlier = first.get(), latest = second.get();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->Message().starts_with("External controller tls listen error: parse certificate failed"))
        << latest->Message();
    ASSERT_TRUE(earlier) << "the superseded start answered success though nothing listens";
    EXPECT_EQ(earlier->Message(), latest->Message());
    DrainIoThreads();
    EXPECT_EQ(ListenAddr(ServerKind::kTLS), "");
  }
}

}  // namespace
}  // namespace zelk::route
