// Sets our outbound beside a peer's own client, both as processes of their own in front of
// the same server on loopback, and measures them in one run:
//
//   driver -> client process (ours or the peer's) -> server -> target
//
// Our client process is this bench program run again with --relay: the outbound built from
// its proxy entry by the proxy parser, on the kernel's runtime (one I/O thread per core),
// each accepted connection dialled through it and relayed as the tunnel relays. The target
// (this program run with --target) sinks uploads, sources downloads and holds idle
// connections; the driver moves the bytes over plain blocking sockets on threads of its own,
// the same for both clients, so only the client in between differs. Sources send one file in
// memory with sendfile(2) and sinks drop what they receive unread, so that the ends cost little
// beside the path between them.
//
// For each direction and stream count the two clients run in alternation, several rounds;
// the report gives the median throughput and the CPU time (user + system) that the client
// and the server processes spent per GiB, with the ratios ours / peer, the measured process's
// peak resident set during a run (median of the rounds), and the resident memory each client
// process adds per 1,000 open connections. Each round also moves the bytes from the driver
// straight to the target, and a row whose direct rate is below 3x either path says
// "origin-bound": its ratio is the target's, not the clients'. The load average is printed
// with every table, so a figure taken on a busy machine reads as such.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/common/testing/peer_process.h"

namespace zelk::bench {

// A client the driver can send through: traffic enters at 127.0.0.1:port, with a SOCKS5
// CONNECT to the target first when socks is set.
struct ClientEntry {
  std::string label;
  int port = 0;
  bool socks = false;
  pid_t pid = -1;
  // The processes counted as this path's far side, when they are its own (a comparison of
  // servers behind one kind of client); else the comparison's servers.
  std::vector<pid_t> others;
  // Further entries of this path (more client processes in front of one server), which the
  // connections take in turn with `port`, so that a server can be loaded past one client.
  std::vector<int> more_ports;
  int PortFor(int connection) const;
};

// Bytes moved by one run, whatever the number of streams; --bytes MiB overrides it.
struct Plan {
  size_t bytes = 256u << 20;
  int rounds = 5;
  std::vector<int> streams = {1, 4, 16};
  bool upload = true, download = true;
  bool memory = true;
  // Server processes sharing the server's port (SO_REUSEPORT), for single-threaded servers
  // that would otherwise cap both clients alike once several streams run.
  int servers = 1;
  // Our client's I/O threads; 0 is the kernel's default (one per core).
  unsigned relay_threads = 0;
  // Client processes in front of each server, in a comparison of servers.
  int clients = 1;
  // CPUs of the measured processes alone (--measured-cpus 0,1): every other process of the
  // run (driver, target, servers) keeps to the rest, so that neither competes with the
  // measured one for a core and a server with more cores than its client is not the limit.
  // Empty: all share the CPUs the bench was started on.
  std::vector<int> measured_cpus;
};

// While it lives, the processes the calling thread starts begin on plan.measured_cpus (when
// any are given), so that they size their thread pools by the CPUs they are measured on rather
// than by the ones the bench keeps for the rest.
class StartOnMeasured {
 public:
  explicit StartOnMeasured(const Plan& plan);
  ~StartOnMeasured();
  StartOnMeasured(const StartOnMeasured&) = delete;
  StartOnMeasured& operator=(const StartOnMeasured&) = delete;

 private:
  cpu_set_t saved_{};
  bool switched_ = false;
};

// What the comparisons of one bench program share: the options and the traffic target.
struct Bench {
  Plan plan;
  int target_port = 0;
  std::unique_ptr<testing::PeerProcess> target;
};

// Handles the --target and --relay roles and the options (--bytes N, --rounds N, --streams a,b,c,
// --relay-threads N, --servers N, --clients N, --measured-cpus a,b, --upload-only, --download-only, --no-memory),
// then starts the target.
// Returns an exit status when this process was one of the roles, the options were wrong or the
// target did not start; else -1, with bench filled.
int StartBench(int argc, char** argv, Bench& bench);

// plan.servers processes of one server program (argv, started with its port shared through
// SO_REUSEPORT), ready once the port accepts; their pids, for their CPU time.
struct ServerGroup {
  std::vector<std::unique_ptr<testing::PeerProcess>> processes;
  std::vector<pid_t> Pids() const;
};
ServerGroup StartServers(const Plan& plan, const std::vector<std::string>& argv, int port);

// A v2ray inbound on 127.0.0.1:port that sends every connection to 127.0.0.1:to (v2ray's
// clients take their traffic here, as ours does at its relay port).
std::string DokodemoDoor(int port, int to);

// Our client alone (this program again, with --relay): listens on listen_port and relays every
// connection to 127.0.0.1:target_port through the outbound of the YAML proxy entry; null when it
// did not start. For a comparison of two of our outbounds, the second one's client.
std::unique_ptr<testing::PeerProcess> StartOurRelay(int listen_port, int target_port, const std::string& entry,
                                                    unsigned threads);

// Starts our client with the outbound of the YAML proxy entry (this program again, with
// --relay), runs it against the peer's client by bench.plan and prints the tables; servers are
// the processes whose CPU time counts as the server's. False when our client did not start.
bool CompareWithOurs(const Bench& bench, const std::string& title, const std::string& our_label,
                     const std::string& entry, const ClientEntry& peer, const std::vector<pid_t>& servers);

// Two clients started by the caller (the real core, say) in front of the same servers, whose
// processes count as the server's CPU.
void CompareClients(const Bench& bench, const std::string& title, const ClientEntry& ours, const ClientEntry& peer,
                    const std::vector<pid_t>& servers);

// Two paths that differ in their server (our inbound or the peer's, behind the same client
// program): the entries' pid is their server, whose CPU and memory the tables report in the
// measured columns, and their `others` the client in front of it.
void CompareServers(const Bench& bench, const std::string& title, const ClientEntry& ours, const ClientEntry& peer);

}  // namespace zelk::bench
