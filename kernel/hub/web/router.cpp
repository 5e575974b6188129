/*
 * Keeps routes as lists of path segments and picks one for each request by trying them all. A
 * router and the sub-routers built from it add to one shared table, but each has its own prefix
 * and middleware list. Serving runs the root middlewares, then chooses the best entry for path and
 * method, then runs that entry's own middlewares and its handler. A middleware that returns
 * without calling next ends the request there.
 */
#include <algorithm>

#include "kernel/hub/web/http.h"

namespace zelk::web {

namespace {

// The numbers are ranks that Better compares: the lower one is the more specific.
enum class Seg { kLiteral = 0, kParam = 1, kStar = 2 };

struct PatternSeg {
  Seg kind = Seg::kLiteral;
  std::string text;  // the literal, or the parameter's name
};

// Empty segments are dropped, so "/a//b/" gives "a", "b". A trailing slash is lost here, which is
// why Dispatch looks for it separately.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinPattern(std::string_view prefix, std::string_view pattern) {
  // Trailing slashes go so that "/api/" and "/x" join to "/api/x"; an empty pattern then yields
  // the bare prefix.
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!pattern.empty() && pattern.front() != '/') out.push_back('/');
  out.append(pattern);
  return out;
}

struct Entry {
  // Empty accepts every method.
  std::string method;
  std::vector<PatternSeg> segs;
  std::vector<Middleware> chain;
  Handler handler;
};
using EntryPtr = std::shared_ptr<const Entry>;

struct Match {
  EntryPtr entry;
  // One rank for each pattern segment matched, a "*" included.
  std::vector<int> ranks;
  bool star = false;
  std::map<std::string, std::string, std::less<>> params;
  std::string rest;
};

std::optional<Match> MatchEntry(const EntryPtr& e, const std::vector<std::string_view>& segs) {
  Match m;
  m.entry = e;
  for (size_t i = 0; i < e->segs.size(); ++i) {
    const auto& p = e->segs[i];
    if (p.kind == Seg::kStar) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        if (!rest.empty()) rest.push_back('/');
        rest.append(segs[k]);
      }
      m.ranks.push_back(static_cast<int>(Seg::kStar));
      m.star = true;
      m.rest = std::move(rest);
      return m;
    }
    if (i >= segs.size()) return std::nullopt;
    if (p.kind == Seg::kLiteral) {
      if (segs[i] != p.text) return std::nullopt;
    } else {
      // The segment is stored as it stands in the path; getEscapeParam does the decoding.
      m.params[p.text] = std::string(segs[i]);
    }
    m.ranks.push_back(static_cast<int>(p.kind));
  }
  // Without a "*" the path may not have segments beyond the pattern's.
  if (segs.size() != e->segs.size()) return std::nullopt;
  return m;
}

// True when a is the better match. With a trailing slash a "*" that takes nothing wins over
// the exact pattern of its prefix ("/ui/" is the directory, "/ui" the redirect to it).
bool Better(const Match& a, const Match& b, bool trailingSlash) {
  size_t n = std::min(a.ranks.size(), b.ranks.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.ranks[i] != b.ranks[i]) return a.ranks[i] < b.ranks[i];
  }
  // A tie is not better, so Dispatch keeps the entry registered first.
  if (a.ranks.size() == b.ranks.size()) return false;
  bool aLonger = a.ranks.size() > b.ranks.size();
  // The longer one ends with a "*" that took nothing.
  return trailingSlash ? aLonger : !aLonger;
}

}  // namespace

struct Router::Table {
  std::vector<Middleware> root;
  std::vector<EntryPtr> entries;
};

Router::Router() : table_(std::make_shared<Table>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::Router(std::shared_ptr<Table> table, std::string prefix, std::vector<Middleware> chain)
    : table_(std::move(table)), prefix_(std::move(prefix)), chain_(std::move(chain)) {}

void Router::Use(Middleware m) { chain_.push_back(std::move(m)); }
// Goes into the shared table, so it covers the routes of all routers on it, whenever they were
// added, and also requests that match none.
void Router::UseRoot(Middleware m) { table_->root.push_back(std::move(m)); }

void Router::Handle(std::string method, std::string_view pattern, Handler h) {
  auto e = std::make_shared<Entry>();
  e->method = std::move(method);
  for (auto seg : SplitPath(JoinPattern(prefix_, pattern))) {
    PatternSeg p;
    if (seg == "*") {
      p.kind = Seg::kStar;
    } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      p.kind = Seg::kParam;
      p.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      p.text = std::string(seg);
    }
    e->segs.push_back(std::move(p));
  }
  // A copy: a middleware added with Use after this call does not apply to this route.
  e->chain = chain_;
  e->handler = std::move(h);
  table_->entries.push_back(std::move(e));
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& build) {
  // The sub-router starts with a copy of the chain, so what build adds with Use stays inside it.
  Router sub(table_, JoinPattern(prefix_, prefix), chain_);
  build(sub);
}

void Router::Group(const std::function<void(Router&)>& build) {
  Router sub(table_, prefix_, chain_);
  build(sub);
}

void Router::Mount(std::string_view prefix, Handler h) { Handle("", JoinPattern(prefix, "*"), std::move(h)); }

bool Router::HasPath(std::string_view rawPath) const {
  // The method is not considered: a path counts as known if any entry matches it.
  auto segs = SplitPath(rawPath);
  return std::ranges::any_of(table_->entries, [&](const EntryPtr& e) { return MatchEntry(e, segs).has_value(); });
}

namespace {

Task<void> RunChain(EntryPtr e, size_t i, ExchangePtr ex) {
  if (i == e->chain.size()) {
    co_await e->handler(std::move(ex));
    co_return;
  }
  // Each next holds the entry, which keeps its chain and handler alive while a middleware is
  // suspended.
  Handler next = [e, i](ExchangePtr x) { return RunChain(e, i + 1, std::move(x)); };
  co_await e->chain[i](std::move(ex), std::move(next));
}

Task<void> Dispatch(std::shared_ptr<const Router::Table> table, ExchangePtr ex);

Task<void> RunRoot(std::shared_ptr<const Router::Table> table, size_t i, ExchangePtr ex) {
  if (i == table->root.size()) {
    // Matching starts only now, so it sees the path and method as the root middlewares left them.
    co_await Dispatch(std::move(table), std::move(ex));
    co_return;
  }
  Handler next = [table, i](ExchangePtr x) { return RunRoot(table, i + 1, std::move(x)); };
  co_await table->root[i](std::move(ex), std::move(next));
}

Task<void> Dispatch(std::shared_ptr<const Router::Table> table, ExchangePtr ex) {
  auto& req = ex->req;
  auto segs = SplitPath(req.path);
  bool trailingSlash = req.path.size() > 1 && req.path.back() == '/';
  std::optional<Match> best;
  bool pathKnown = false;
  for (const auto& e : table->entries) {
    auto m = MatchEntry(e, segs);
    if (!m) continue;
    // Set before the method test, so that a known path with the wrong method gets 405 rather than
    // 404.
    pathKnown = true;
    if (!e->method.empty() && e->method != req.method) continue;
    // Only entries that accept the method compete: with GET "/a/b" and POST "/a/{id}", a POST to
    // "/a/b" goes to the second.
    if (!best || Better(*m, *best, trailingSlash)) best = std::move(m);
  }
  if (!best) {
    if (pathKnown) {
      ex->w->WriteHeader(405);
    } else {
      RenderPlain(*ex->w, 404, "404 page not found\n");
    }
    co_return;
  }
  // Filled in for the winner only, before its chain runs, so route middlewares can read them.
  req.params = std::move(best->params);
  req.wildcard = std::move(best->rest);
  co_await RunChain(best->entry, 0, std::move(ex));
}

}  // namespace

Task<void> Router::Serve(ExchangePtr ex) const { co_await RunRoot(table_, 0, std::move(ex)); }

}  // namespace zelk::web
