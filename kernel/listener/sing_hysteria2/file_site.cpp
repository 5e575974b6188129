/*
 * Answers an HTTP request with a file from a directory. ServeSiteFile settles the method on the
 * calling coroutine, then runs Read on the blocking pool, where the path is resolved, checked
 * against the root and loaded whole into the response. Failures on the way become the same
 * not-found answer, so the client is not told the reason.
 */
#include "kernel/listener/sing_hysteria2/file_site.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/common/convert/url.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::listener::sing_hysteria2 {

namespace fs = std::filesystem;

namespace {

// The extension is compared as written, so "a.html" is HTML but "a.HTML" falls through to
// octet-stream.
std::string ContentType(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
  };
  const std::string ext = file.extension().string();
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

hysteria2::MasqueradeResponse NotFound() { return {}; }

// On the blocking pool: the file below root that the request path names, or 404.
hysteria2::MasqueradeResponse Read(const std::string& root, const std::string& target, bool head) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return NotFound();
  // Cut before unescaping, so an encoded %3F stays part of the file name instead of starting a
  // query.
  std::string path = target.substr(0, target.find_first_of("?#"));
  auto unescaped = convert::PathUnescape(path);
  if (!unescaped) return NotFound();
  // relative_path drops the leading slash; joined with an absolute path, base would be replaced
  // altogether.
  fs::path file = fs::weakly_canonical(base / fs::path(*unescaped).relative_path(), ec);
  if (ec) return NotFound();
  // Below the root only, whatever the path's dot segments or links say.
  auto [rootEnd, fileAt] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  // The comparison goes by path component, so with root /srv/site the path /srv/site2/a does not
  // match.
  if (rootEnd != base.end()) return NotFound();
  if (fs::is_directory(file, ec)) file /= "index.html";
  if (!fs::is_regular_file(file, ec)) return NotFound();
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxSiteFile) return NotFound();
  hysteria2::MasqueradeResponse out{200, {{"content-type", ContentType(file)}}, {}};
  if (head) return out;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  // A file that cannot be opened fails here without eof. An empty one marks only body as failed,
  // so it is still answered 200.
  if (!in && !in.eof()) return NotFound();
  out.body = std::move(body).str();
  return out;
}

}  // namespace

netio::Task<hysteria2::MasqueradeResponse> ServeSiteFile(std::string root, quic::http3::ServerRequest request) {
  if (request.method != "GET" && request.method != "HEAD") {
    co_return hysteria2::MasqueradeResponse{
        405, {{"content-type", "text/plain; charset=utf-8"}}, "405 method not allowed\n"};
  }
  const bool head = request.method == "HEAD";
  co_return co_await RunBlocking(
      [root = std::move(root), path = std::move(request.path), head] { return Read(root, path, head); });
}

}  // namespace zelk::listener::sing_hysteria2
