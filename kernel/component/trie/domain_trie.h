// DomainTrie: a mutable tree from domain patterns (domain.h) to values, looked up with the
// wildcards, most specific first: at every level an exact label wins over "*", and "*" over
// the dot wildcard. Labels are kept from the top-level label down, so most nodes of a real
// domain tree have one child; a node keeps such a child inline and only builds a map when a
// second one arrives. Built by one task, compacted with Optimize, then read by any number of
// tasks without a lock; a live table is replaced as a whole, never changed.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/trie/domain.h"
#include "kernel/component/trie/domain_set.h"

namespace zelk::trie {

inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kDotWildcard = "";
inline constexpr std::string_view kComplexWildcard = "+";

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  // The entry's value; meaningful only when Inited().
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>>;

  const Node* getChild(std::string_view label) const {
    if (child_node_) return child_str_ == label ? child_node_.get() : nullptr;
    if (!child_map_) return nullptr;
    auto it = child_map_->find(label);
    return it == child_map_->end() ? nullptr : it->second.get();
  }

  Node* getOrNewChild(std::string_view label) {
    if (auto* found = const_cast<Node*>(getChild(label))) return found;
    auto child = std::make_unique<Node>();
    Node* raw = child.get();
    if (!child_node_ && !child_map_) {
      child_str_ = std::string(label);
      child_node_ = std::move(child);
      return raw;
    }
    if (child_node_) {
      child_map_ = std::make_unique<ChildMap>();
      child_map_->emplace(std::move(child_str_), std::move(child_node_));
      child_str_.clear();
    }
    child_map_->emplace(std::string(label), std::move(child));
    return raw;
  }

  // Children in map form; a single child is reported as one entry.
  template <class F>
  bool eachChild(F&& f) const {
    if (child_node_) return f(std::string_view(child_str_), *child_node_);
    if (child_map_) {
      for (const auto& [label, child] : *child_map_) {
        if (child && !f(std::string_view(label), *child)) return false;
      }
    }
    return true;
  }

  void setData(T data) {
    data_ = std::move(data);
    inited_ = true;
  }

  bool isEmpty() const { return !child_node_ && (!child_map_ || child_map_->empty()); }

  void optimize() {
    if (child_node_) {
      child_str_.shrink_to_fit();
      child_node_->optimize();
      return;
    }
    if (!child_map_) return;
    std::erase_if(*child_map_, [](const auto& kv) { return kv.second == nullptr; });
    if (child_map_->empty()) {
      child_map_.reset();
      return;
    }
    if (child_map_->size() == 1) {
      auto node = child_map_->extract(child_map_->begin());
      child_str_ = std::move(node.key());
      child_node_ = std::move(node.mapped());
      child_map_.reset();
      optimize();
      return;
    }
    child_map_->rehash(0);  // exact size for what it holds
    for (auto& [label, child] : *child_map_) child->optimize();
  }

  std::unique_ptr<Node> child_node_;
  std::string child_str_;
  std::unique_ptr<ChildMap> child_map_;
  bool inited_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() = default;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Stores the value under the pattern; a "+.x" pattern stores it under x and under ".x".
  // An invalid pattern is refused with its validation error and nothing is stored.
  Result<void> Insert(std::string_view pattern, T value) {
    std::string lowered;
    std::vector<std::string_view> labels;
    if (auto ok = ValidAndSplitDomainInto(pattern, lowered, labels); !ok) return ok;
    if (labels.front() == kComplexWildcard) {
      insertLabels(std::span(labels).subspan(1), value);
      labels.front() = kDotWildcard;
    }
    insertLabels(labels, std::move(value));
    return {};
  }

  // The most specific node holding an entry for the name, or nullptr. A name that does not
  // validate (trailing dot, empty inner label...) or starts with "." finds nothing.
  const Node<T>* Search(std::string_view domain) const {
    thread_local std::string lowered;
    thread_local std::vector<std::string_view> labels;
    if (!ValidAndSplitDomainInto(domain, lowered, labels)) return nullptr;
    if (labels.front().empty()) return nullptr;
    const Node<T>* n = searchLabels(&root_, labels);
    return (n && n->Inited()) ? n : nullptr;
  }

  // Compacts the tree after loading: single children go inline, maps shrink to their size.
  void Optimize() { root_.optimize(); }

  // Calls the visitor once per stored entry (order not fixed) until it answers false. A dot
  // wildcard entry is reported as "+.x"; "*" labels as "*".
  void Foreach(const std::function<bool(const std::string&, const T&)>& visit) const {
    std::vector<std::string_view> path;
    root_.eachChild([&](std::string_view label, const Node<T>& child) {
      path.assign(1, label);
      if (!recursion(child, path, visit)) return false;
      if (child.Inited() && !visit(std::string(label), child.Data())) return false;
      return true;
    });
  }

  bool IsEmpty() const { return root_.isEmpty(); }

  // A succinct set of every key Foreach reports; nullptr for a trie without entries.
  DomainSetPtr NewDomainSet() const {
    std::vector<std::string> keys;
    Foreach([&](const std::string& domain, const T&) {
      keys.push_back(ReverseDomain(domain));
      return true;
    });
    return DomainSetFromReversedKeys(std::move(keys));
  }

 private:
  void insertLabels(std::span<const std::string_view> labels, T value) {
    Node<T>* node = &root_;
    for (size_t i = labels.size(); i-- > 0;) node = node->getOrNewChild(labels[i]);
    node->setData(std::move(value));
  }

  static const Node<T>* searchLabels(const Node<T>* node, std::span<const std::string_view> labels) {
    if (labels.empty()) return node;
    const std::string_view last = labels.back();
    const auto rest = labels.first(labels.size() - 1);
    if (const Node<T>* child = node->getChild(last)) {
      if (const Node<T>* r = searchLabels(child, rest); r && r->Inited()) return r;
    }
    if (const Node<T>* child = node->getChild(kWildcard)) {
      if (const Node<T>* r = searchLabels(child, rest); r && r->Inited()) return r;
    }
    return node->getChild(kDotWildcard);
  }

  // path holds the labels from the root's child down to `node`.
  static bool recursion(const Node<T>& node, std::vector<std::string_view>& path,
                        const std::function<bool(const std::string&, const T&)>& visit) {
    return node.eachChild([&](std::string_view label, const Node<T>& child) {
      path.push_back(label);
      bool go = true;
      if (child.Inited()) go = visit(joinDomain(path), child.Data());
      if (go) go = recursion(child, path, visit);
      path.pop_back();
      return go;
    });
  }

  static std::string joinDomain(const std::vector<std::string_view>& path) {
    std::string out;
    for (size_t i = path.size(); i-- > 0;) {
      out.append(path[i]);
      if (i != 0) out += '.';
    }
    if (!out.empty() && out.front() == '.') out.insert(out.begin(), '+');
    return out;
  }

  Node<T> root_;
};

template <class T>
DomainTrie<T> New() {
  return DomainTrie<T>();
}

}  // namespace zelk::trie
