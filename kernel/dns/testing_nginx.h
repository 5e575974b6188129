// Test support: nginx run in the foreground from a configuration the test writes into its PKI
// directory, waited for until every port it serves accepts, and stopped with the test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"

namespace zelk::dns::testing {

inline constexpr const char* kNginx = "/usr/sbin/nginx";
inline constexpr const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

inline bool HaveNginx() { return zelk::testing::HaveProgram(kNginx); }
inline bool HaveNginxStream() { return HaveNginx() && ::access(kStreamModule, R_OK) == 0; }

class Nginx {
 public:
  // name: a file-name stem for this run's files; modules: the dynamic modules to load; body:
  // the configuration after the lines every run needs (user, process, pid, error log, events).
  Nginx(tls::testing::TestPki& pki, const std::string& name, const std::vector<std::string>& modules,
        const std::string& body, const std::vector<int>& ports) {
    const std::string dir = pki.Dir().string();
    const std::string errorLog = dir + "/" + name + "-error.log";
    std::string conf;
    // Modules load before anything that could use them.
    for (const auto& m : modules) conf += "load_module " + m + ";\n";
    conf += "user root; worker_processes 1; daemon off; pid " + dir + "/" + name + ".pid;\n";
    conf += "error_log " + errorLog + ";\nevents { worker_connections 64; }\n" + body;
    const std::string path = pki.Write(name + ".conf", conf);
    process_.emplace(std::vector<std::string>{kNginx, "-e", errorLog, "-p", dir, "-c", path});
    bool up = process_->Started();
    for (int p : ports) up = up && zelk::testing::WaitTcpListening(p);
    if (!up) Stop();
  }

  // Ends nginx and with it every connection it holds.
  void Stop() { process_.reset(); }
  bool Running() const { return process_.has_value(); }

 private:
  std::optional<zelk::testing::PeerProcess> process_;
};

}  // namespace zelk::dns::testing
