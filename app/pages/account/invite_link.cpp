/*
 * Builds the link behind an invitation code and the page's money text. generateInviteLink tries
 * its sources in order: a configured link, the origin of the panel's API base, the first three
 * pieces of that base when it has no usable host, and last the bare code. The link depends only on
 * the input, while prices take the currency symbol in use.
 */
#include "app/pages/account/invite_link.h"

#include <glib.h>

#include <vector>

#include "app/panel/shop_money.h"

namespace zelk::app::account {
namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find('/', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The first three pieces of the base between slashes, as a root to hang the page on.
std::optional<std::string> FirstThreePieces(const std::string& base) {
  const auto pieces = SplitSlash(base);
  if (pieces.size() < 3) return std::nullopt;
  std::string root = pieces[0] + "/" + pieces[1] + "/" + pieces[2];
  // "a/b/" has an empty third piece and becomes "a/b", as the caller adds its own slash.
  if (root.ends_with('/')) root.pop_back();
  return root;
}

int DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  // An unknown scheme has no default port, so an explicit one is kept in the link.
  return -1;
}

}  // namespace

std::string generateInviteLink(const InviteLinkInput& in, const std::string& code) {
  const bool ppanel = in.configured && in.ppanel;
  const std::string param = ppanel ? "invite" : "code";
  if (in.configured && !in.inviteLink.empty()) {
    const std::string& l = in.inviteLink;
    if (l.find("code=") != std::string::npos || l.find("invite=") != std::string::npos || l.ends_with('='))
      return l + code;
    return l + (l.find('?') != std::string::npos ? "&" : "?") + param + "=" + code;
  }
  const std::string& base = in.apiBase;
  if (base.empty()) return code;
  const std::string tail = "#/" + std::string(ppanel ? "auth" : "register") + "?" + param + "=" + code;
  GUri* uri = g_uri_parse(base.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) {
    auto root = FirstThreePieces(base);
    return root ? *root + "/" + tail : code;
  }
  // The strings belong to the GUri, so they are copied before it is released.
  const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "https";
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (host.empty()) {
    auto root = FirstThreePieces(base);
    return root ? *root + "/" + tail : code;
  }
  // GLib hands over an IPv6 host without brackets; a colon in the host marks that case, and the
  // brackets are put back.
  std::string origin = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  // Port 443 on https is dropped and 8443 is written out; GLib gives -1 when the base names no
  // port.
  if (port > 0 && port != DefaultPort(scheme)) origin += ":" + std::to_string(port);
  return origin + "/" + tail;
}

std::string formatInvitePrice(int64_t cents) { return currentCurrencySymbol() + formatAmount(cents); }

}  // namespace zelk::app::account
