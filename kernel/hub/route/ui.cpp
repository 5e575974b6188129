/*
 * Serves the files of one directory below /ui. The handler from uiFiles percent-decodes the
 * wildcard, hands the disk work to ServeFile through RunBlocking, and copies the FileReply it gets
 * back into the response. ServeFile never sees the exchange, so all that the reply needs, the
 * redirect target included, travels in that struct.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/api/path.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/hub/route/mounts.h"

namespace zelk::route {

namespace {

// The extension comes with its dot and is compared case-sensitively: "app.js.map" arrives as
// ".map" and gives application/json, while ".PNG" matches nothing and gets the binary fallback.
std::string_view MimeType(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

// Both quote characters are escaped too, because the listing puts names inside a quoted href as
// well as in the link text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

struct FileReply {
  int status = 200;
  // An empty type or location means that uiFiles does not set that header.
  std::string type;
  std::string body;
  std::string location;
};

// Blocking: stat and read below the directory.
FileReply ServeFile(const std::string& dir, const std::string& rel, bool wantsDir) {
  namespace fs = std::filesystem;
  // Cleaned as an absolute path first, so ".." stops at the directory itself.
  auto clean = api::paths::Clean("/" + rel);
  // relative_path drops the leading slash, since appending an absolute path would replace dir. So
  // rel "../a.css" is cleaned to "/a.css" and becomes a.css inside dir.
  fs::path full = fs::path(dir) / fs::path(clean).relative_path();
  std::error_code ec;
  auto st = fs::status(full, ec);
  if (ec || !fs::exists(st)) return {404, "text/plain; charset=utf-8", "404 page not found\n", ""};
  if (fs::is_directory(st)) {
    // Without the final slash a browser would resolve the page's relative links one level too
    // high.
    if (!wantsDir) return {301, "", "", "/ui/" + rel + "/"};
    auto index = full / "index.html";
    if (fs::is_regular_file(index, ec)) {
      full = index;
    } else {
      std::string list = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(full, ec)) {
        auto name = e.path().filename().string();
        // The slash makes the link lead straight to the directory, without the redirect above.
        if (e.is_directory(ec)) name += "/";
        names.push_back(std::move(name));
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) list += "<a href=\"" + HtmlEscape(n) + "\">" + HtmlEscape(n) + "</a>\n";
      list += "</pre>\n";
      return {200, "text/html; charset=utf-8", std::move(list), ""};
    }
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) return {403, "text/plain; charset=utf-8", "403 Forbidden\n", ""};
  std::ostringstream body;
  // An empty file inserts nothing, which sets failbit on body, but str() still returns the empty
  // text.
  body << in.rdbuf();
  return {200, std::string(MimeType(full.extension().string())), body.str(), ""};
}

}  // namespace

web::Handler uiFiles(std::string dir) {
  return [dir = std::move(dir)](web::ExchangePtr ex) -> web::Task<void> {
    auto raw = ex->req.wildcard;
    // Decoding comes before ServeFile cleans the path, so an encoded "%2e%2e" is treated like a
    // plain "..".
    auto rel = convert::PathUnescape(raw);
    if (!rel) {
      web::RenderPlain(*ex->w, 400, "400 Bad Request\n");
      co_return;
    }
    bool wantsDir = ex->req.path.ends_with('/');
    auto reply = co_await RunBlocking([dir, r = *rel, wantsDir] { return ServeFile(dir, r, wantsDir); });
    if (!reply.location.empty()) ex->w->Header().Set("Location", reply.location);
    if (!reply.type.empty()) ex->w->Header().Set("Content-Type", reply.type);
    ex->w->WriteHeader(reply.status);
    ex->w->Write(reply.body);
  };
}

}  // namespace zelk::route
