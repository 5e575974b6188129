#include "kernel/transport/hysteria/faketcp/drop_rule.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>

#include "kernel/api/metadata.h"
#include "kernel/common/cmd/cmd.h"
#include "kernel/transport/hysteria/faketcp/segment.h"

extern char** environ;

namespace zelk::hysteria::faketcp {

namespace {

// Reads one line from us; unless it is the word that we removed the rule, removes it. The
// rule's words reach the tool as arguments, never through the shell's parser.
constexpr const char* kKeeperScript = "read -r said; [ \"$said\" = removed ] || exec \"$@\" >/dev/null 2>&1";
constexpr const char* kRemovedWord = "removed\n";

std::vector<std::string> Command(const DropRule& r, const char* op) {
  std::vector<std::string> argv = {r.v6 ? "ip6tables" : "iptables", "-t", "filter", op, "OUTPUT"};
  argv.insert(argv.end(), r.match.begin(), r.match.end());
  return argv;
}

std::string Key(const DropRule& r) {
  std::string k = r.v6 ? "6" : "4";
  for (const auto& w : r.match) k += " " + w;
  return k;
}

// The keeper: a shell in a session of its own (a signal to our process group spares it),
// whose standard input is the read end of the pipe. Returns its pid and our write end.
std::pair<pid_t, int> StartKeeper(const DropRule& rule) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  std::vector<std::string> args = {"/bin/sh", "-c", kKeeperScript, "faketcp-rule-keeper"};
  for (auto& w : Command(rule, "-D")) args.push_back(std::move(w));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // It lives as long as the rule: a connection or listener of ours it inherited would stay
  // open with it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return {-1, -1};
  }
  return {pid, fds[1]};
}

}  // namespace

class RuleHold {
 public:
  explicit RuleHold(std::string key) : key_(std::move(key)) {}
  ~RuleHold();

 private:
  std::string key_;
};

namespace {

struct Entry {
  DropRule rule;
  int holders = 0;
  bool added = false;  // by us: removed by the last holder, or by the keeper
  pid_t keeper = -1;
  int pipe = -1;
};

// The shares of this process, by rule. Counted under the lock, which is also held across the
// tools, so that the removal by a last holder and the addition for a next one keep their order.
std::mutex g_mu;
std::map<std::string, Entry>& Held() {
  static std::map<std::string, Entry> m;
  return m;
}

bool Run(const std::vector<std::string>& argv) { return cmd::Exec(argv).has_value(); }

}  // namespace

RuleHold::~RuleHold() {
  std::lock_guard lock(g_mu);
  auto it = Held().find(key_);
  if (it == Held().end() || --it->second.holders > 0) return;
  Entry e = std::move(it->second);
  Held().erase(it);
  if (!e.added) return;
  (void)Run(Command(e.rule, "-D"));
  if (e.pipe >= 0) {
    (void)!::write(e.pipe, kRemovedWord, std::char_traits<char>::length(kRemovedWord));
    ::close(e.pipe);
  }
  if (e.keeper > 0) ::waitpid(e.keeper, nullptr, 0);
}

DropRule ClientDropRule(const netio::IPAddr& server, uint16_t port) {
  const auto ip = api::Unmap(server);
  const bool v6 = ip.is_v6();
  return {v6,
          {"-m", v6 ? "hl" : "ttl", v6 ? "--hl-eq" : "--ttl-eq", "1", "-p", "tcp", "-d", ip.to_string(), "--dport",
           std::to_string(port), "-j", "DROP"}};
}

DropRule ServerDropRule(const netio::IPAddr& local, uint16_t port) {
  const auto ip = api::Unmap(local);
  const bool v6 = ip.is_v6();
  DropRule r{v6, {"-m", v6 ? "hl" : "ttl", v6 ? "--hl-eq" : "--ttl-eq", "1", "-p", "tcp"}};
  if (!ip.is_unspecified()) {
    r.match.push_back("-s");
    r.match.push_back(ip.to_string());
  }
  for (std::string w : {std::string("--sport"), std::to_string(port), std::string("-j"), std::string("DROP")})
    r.match.push_back(std::move(w));
  return r;
}

bool DropRulePresent(const DropRule& rule) { return Run(Command(rule, "-C")); }

std::shared_ptr<RuleHold> HoldDropRule(const DropRule& rule) {
  std::lock_guard lock(g_mu);
  const std::string key = Key(rule);
  Entry& e = Held()[key];
  if (e.holders++ == 0) {
    e.rule = rule;
    if (!Run(Command(rule, "-C")) && Run(Command(rule, "-A"))) {
      e.added = true;
      std::tie(e.keeper, e.pipe) = StartKeeper(rule);
    }
  }
  return std::make_shared<RuleHold>(key);
}

}  // namespace zelk::hysteria::faketcp
