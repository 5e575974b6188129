/*
 * Reorders proxy groups so that each one follows the groups it lists, and reports the groups
 * involved when a loop makes that impossible. The groups become a graph in which a name's indegree
 * counts how often it is listed. Names nobody lists are taken off one by one, and the result is
 * filled from the back. Whatever cannot be taken off contains a loop, and a second pass in the
 * opposite direction trims it down for the error text.
 */
#include "kernel/config/proxy_groups.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/adapter/outboundgroup/option.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::config {
namespace {

namespace outboundgroup = adapter::outboundgroup;

using outboundgroup::GroupCommonOption;

struct GraphNode {
  int indegree = 0;
  // Points into the caller's vector, which must stay unchanged until the sort has copied the
  // entries out.
  const Mapping* data = nullptr;  // absent for a name that is only listed
  int outdegree = 0;
  std::optional<GroupCommonOption> option;
  std::vector<std::string> from;  // the groups listing this name, while locating a loop
};

using Graph = std::map<std::string, GraphNode>;

Result<Graph> BuildGraph(const std::vector<Mapping>& groups) {
  Graph graph;
  for (const Mapping& mapping : groups) {
    GroupCommonOption option;
    if (auto r = structure::GroupDecoder().Decode(mapping, &option); !r) {
      return Failf("ProxyGroup {}: {}", option.Name, r.error().Message());
    }
    // The node may already exist because an earlier group listed this name; only a node with data
    // means a second declaration.
    auto [it, created] = graph.try_emplace(option.Name);
    GraphNode& node = it->second;
    if (!created && node.data != nullptr) {
      return Failf("ProxyGroup {}: duplicate group name", option.Name);
    }
    node.data = &mapping;
    // This may insert new nodes, but references into a std::map stay valid, so `node` can still be
    // used below.
    for (const std::string& member : option.Proxies) ++graph[member].indegree;
    node.option = std::move(option);
  }
  return graph;
}

// Strips the nodes that lead to no loop (their members are all outside one), so that what stays
// is the loops and the groups caught between them.
std::vector<std::string> LoopMembers(Graph& graph) {
  for (auto& [name, node] : graph) {
    if (!node.option) continue;
    // The members are still in the graph: the sort removes a name only after all its listers are
    // gone, so the lookup below inserts nothing while the map is being walked.
    for (const std::string& member : node.option->Proxies) {
      ++node.outdegree;
      graph[member].from.push_back(name);
    }
  }
  std::deque<std::string> queue;
  for (const auto& [name, node] : graph) {
    if (node.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    auto it = graph.find(queue.front());
    queue.pop_front();
    for (const std::string& lister : it->second.from) {
      // With a listing b, and b listing a and d, removing d takes b from 2 to 1. It never reaches
      // 0, so a and b remain.
      if (--graph[lister].outdegree == 0) queue.push_back(lister);
    }
    graph.erase(it);
  }
  std::vector<std::string> names;
  names.reserve(graph.size());
  for (const auto& [name, node] : graph) names.push_back(name);
  return names;
}

}  // namespace

Result<void> proxyGroupsDagSort(std::vector<Mapping>& groups) {
  auto built = BuildGraph(groups);
  if (!built) return Fail(std::move(built.error()));
  Graph& graph = *built;

  std::deque<std::string> queue;
  // The map is walked in name order, so the result does not depend on hash or insertion order.
  for (const auto& [name, node] : graph) {
    if (node.indegree == 0) queue.push_back(name);
  }
  // The first group taken is listed by nobody, so it goes last.
  std::vector<Mapping> sorted(groups.size());
  std::size_t taken = 0;
  while (!queue.empty()) {
    auto it = graph.find(queue.front());
    queue.pop_front();
    GraphNode& node = it->second;
    // A plain proxy or built-in name has no option and takes no slot. For a listing b listing c, a
    // goes to index 2, b to 1 and c to 0.
    if (node.option) {
      ++taken;
      sorted[groups.size() - taken] = *node.data;
      for (const std::string& member : node.option->Proxies) {
        auto m = graph.find(member);
        if (--m->second.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }

  // In a loop each name keeps at least one lister, so none of its nodes was ever queued.
  if (!graph.empty()) {
    return Failf("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                 fmt::join(LoopMembers(graph), " "));
  }
  // Assigned only on success; after an error the caller's vector is as it was.
  groups = std::move(sorted);
  return {};
}

}  // namespace zelk::config
