/*
 * Checks the text fields of requests and builds JSON replies. The validators return an error
 * message, or nullopt when the input is valid. Address checks first cut the text into host and
 * port and then judge each half, while the client's address is brought to one canonical spelling.
 * Error replies pass through writeErr, writeJSON and encodeJSON in turn. The functions share no
 * state and can be called in any order.
 */
#include "kernel/listener/hysteria2_realm/fields.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "kernel/common/utils/hex.h"
#include "kernel/common/utils/text.h"

namespace zelk::hysteria2_realm {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80a" stops early and fails, and "70000" fails on its value.
  // Port 0 passes.
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

// An IPv4 address as a.b.c.d, or (bracketed) an IPv6 address.
bool ValidAddrPort(std::string_view text) {
  if (text.empty()) return false;
  bool bracketed = text.front() == '[';
  std::string_view host, port;
  if (!SplitHostPort(text, host, port) || !ValidPort(port)) return false;
  boost::system::error_code ec;
  if (bracketed) {
    boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  return !ec;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host part when the text splits as host:port, else the text.
std::string_view HostOf(std::string_view text) {
  std::string_view host, port;
  if (SplitHostPort(text, host, port)) return host;
  return text;
}

}  // namespace

std::optional<std::string> validateAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "at least one address required";
  if (addresses.size() > kMaxAddresses) return fmt::format("too many addresses (max {})", kMaxAddresses);
  for (const auto& a : addresses) {
    if (!ValidAddrPort(a)) return fmt::format("invalid address: {}", a);
  }
  return std::nullopt;
}

std::optional<std::string> validateHexField(std::string_view name, std::string_view value, size_t length) {
  // The length counts characters, two for each encoded byte.
  if (value.size() != length) return fmt::format("{} must be {} hex characters", name, length);
  for (char c : value) {
    if (!IsHex(c)) return fmt::format("{} must be valid hex", name);
  }
  return std::nullopt;
}

// Returns "" both for another scheme and for an empty token, so callers must treat "" as no token.
std::string bearer(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return "";
  return std::string(authorization.substr(kPrefix.size()));
}

bool tokenEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the tokens differ. It needs equal lengths, hence
  // the size check first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string clientIP(std::string_view proxyHeaderValue, std::string_view remoteAddr) {
  if (!proxyHeaderValue.empty()) {
    auto first = Trim(proxyHeaderValue.substr(0, proxyHeaderValue.find(',')));
    if (auto ip = CanonicalIP(HostOf(first))) return *ip;
  }
  auto host = HostOf(remoteAddr);
  if (auto ip = CanonicalIP(host)) return *ip;
  return std::string(host);
}

std::string encodeJSON(const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8; with the default one dump would throw.
  return utils::EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Reply writeJSON(int status, const nlohmann::json& value) { return Reply{status, encodeJSON(value) + "\n"}; }

Reply writeErr(int status, std::string_view code, std::string_view message) {
  return writeJSON(status, nlohmann::json{{"error", code}, {"message", message}});
}

std::string randToken() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no random source: nothing is safe
  return utils::EncodeHex(bytes);
}

}  // namespace zelk::hysteria2_realm
