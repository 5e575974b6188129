// The slot of the `tuic-server` key: an equal record keeps the running server and logs
// nothing new, a changed one replaces it, a failed start leaves none running, and the
// completed record of the running server is what GetTuicConf reports.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kernel/listener/listener.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/tunnel/test_doubles.h"

namespace zelk::listener {
namespace {

using testing::FakeTunnel;

// One I/O thread whose context outlives the listeners' sockets (they end with the process),
// while the thread itself stops with the case: a thread still running handlers while the
// process's statics are destroyed crashed its exit.
class LeakedContextLoop {
 public:
  LeakedContextLoop()
      : io_(new boost::asio::io_context()), guard_(io_->get_executor()), thread_([io = io_] { io->run(); }) {}
  ~LeakedContextLoop() {
    guard_.reset();
    io_->stop();
    thread_.join();
  }
  boost::asio::any_io_executor Executor() { return io_->get_executor(); }

 private:
  boost::asio::io_context* io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};
using tunnel::testing::LogCapture;

TEST(TuicServerSlot, KeepsEqualRecordsAndReportsTheRunningOne) {
  LeakedContextLoop loop;
  SetExecutor(loop.Executor());
  auto fake = std::make_shared<FakeTunnel>(loop.Executor());
  LogCapture logs;
  config::TuicServer conf;
  conf.Enable = true;
  conf.Listen = "127.0.0.1:0";
  conf.Token = {"t"};
  for (int i = 0; i < 2; ++i) ReCreateTuic(conf, fake);
  auto running = GetTuicConf();
  EXPECT_TRUE(running.Enable);
  EXPECT_EQ(running.MaxIdleTime, 15000);
  EXPECT_EQ(running.AuthenticationTimeout, 1000);
  EXPECT_EQ(running.MaxUdpRelayPacketSize, 1400 - 27);
  EXPECT_EQ(LastTuicConf(), conf);  // as given, not completed
  ASSERT_TRUE(logs.WaitFor("Tuic proxy listening at: 127.0.0.1:"));

  config::TuicServer broken = conf;
  broken.Certificate = broken.PrivateKey = "not a file";
  ReCreateTuic(broken, fake);
  ASSERT_TRUE(logs.WaitFor("Start Tuic server error: "));
  EXPECT_FALSE(GetTuicConf().Enable);
  EXPECT_EQ(LastTuicConf(), broken);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: "), 1u);  // the second equal record started nothing

  config::TuicServer off;
  ReCreateTuic(off, fake);
  EXPECT_FALSE(GetTuicConf().Enable);
  StopListener();
}

}  // namespace
}  // namespace zelk::listener
