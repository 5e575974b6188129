/*
 * Turns checkout replies of both panel kinds into a CheckoutResult, a type number plus a text, and
 * derives the origin, headers and return URL that go with a checkout. The v2board reader takes the
 * type from the reply, while the ppanel one also searches several fields for the link and infers a
 * missing type from it. The URL helpers build on urlOrigin, which answers none for input it cannot
 * split into scheme, host and port.
 */
#include "app/panel/checkout_records.h"

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_orders.h"
#include "app/panel/json_fields.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::TextForm;

ui::Error CheckoutFailure(std::string text) { return ui::Error::State(std::move(text)); }

bool IsCheckoutPaidWord(const std::string& text) {
  const std::string l = ui::Lower(text);
  return l == "true" || l == "1" || l == "success";
}

}  // namespace

// A paid order is told by the word in data, not by type, so the readers must keep that word
// unchanged.
bool CheckoutResult::paidAlready() const { return IsCheckoutPaidWord(data); }

std::optional<std::string> urlOrigin(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  const std::string scheme = ui::Lower(url.substr(0, sep));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const size_t start = sep + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  // Drops user information up to the last '@', so that its colon is not taken for the one before
  // the port.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority, port;
  // An IPv6 host has colons of its own, so the closing bracket marks its end: "[::1]:8080" splits
  // into "[::1]" and "8080".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // The length is checked before std::stoi, so the value is at most 99999 and cannot overflow an
  // int.
  if (port.size() > 5 || (!port.empty() && std::stoi(port) > 65535)) return std::nullopt;
  const bool defaultPort =
      port.empty() || (scheme == "http" && std::stoi(port) == 80) || (scheme == "https" && std::stoi(port) == 443);
  std::string origin = scheme + "://" + ui::Lower(host);
  // Going through a number drops leading zeros, so "08080" is written as 8080.
  if (!defaultPort) origin += ":" + std::to_string(std::stoi(port));
  return origin;
}

std::vector<std::pair<std::string, std::string>> checkoutContextHeaders(const std::string& apiBase) {
  auto origin = urlOrigin(ui::Trim(apiBase));
  if (!origin) return {};
  return {{"Origin", *origin}, {"Referer", *origin + "/"}};
}

ui::Result<CheckoutResult> v2boardCheckoutFromReply(int64_t status, const Json& body) {
  const auto& l = AppLocalizations::of();
  if (!body.is_object()) return ui::Fail(CheckoutFailure(l.submitPaymentFailedServerError()));
  const Json& message = panel_json::Field(body, "message");
  const Json& data = panel_json::Field(body, "data");
  // A message is a failure only without data or with a status other than 200. Beside data in a 200
  // reply it is ignored.
  if (!message.is_null() && (data.is_null() || status != 200)) return ui::Fail(CheckoutFailure(TextForm(message)));
  if (status != 200 || data.is_null()) return ui::Fail(CheckoutFailure(l.submitPaymentFailedServerError()));
  CheckoutResult r;
  const Json& type = panel_json::Field(body, "type");
  if (type.is_number_integer() || type.is_number_unsigned()) {
    r.type = type.get<int64_t>();
  } else if (type.is_string()) {
    const std::string& s = type.get_ref<const std::string&>();
    size_t used = 0;
    try {
      long long n = std::stoll(s, &used);
      // The text must be a number to its end: "1" sets the type, while "1a" stops after one
      // character and leaves the default.
      if (used == s.size()) r.type = n;
    } catch (const std::exception&) {
    }
  }
  r.data = TextForm(data);
  return r;
}

namespace davive {

int64_t checkoutTypeToInt(const Json& type, const std::string& text) {
  if (type.is_number_integer() || type.is_number_unsigned()) return type.get<int64_t>() == 0 ? 0 : 1;
  const std::string word = ui::Lower(ui::Trim(TextForm(type)));
  if (word == "0" || word == "qrcode" || word == "qr" || word == "qr_code" || word == "native") return 0;
  if (word == "link" || word == "url" || word == "redirect" || word == "stripe") return 1;
  if (!text.starts_with("http")) return 0;
  return text.find("qr") != std::string::npos ? 0 : 1;
}

// Has three outcomes: a failure with the panel's error text, an empty optional when the body holds
// nothing usable, or the result.
ui::Result<std::optional<CheckoutResult>> checkoutResultFromEnvelope(const Json& body) {
  if (!body.is_object()) return std::optional<CheckoutResult>();
  if (!isOkEnvelope(body)) {
    if (auto m = apiErrorFromBody(body)) return ui::Fail(CheckoutFailure(*m));
    return std::optional<CheckoutResult>();
  }
  const Json& data = panel_json::Field(body, "data");
  Json type = panel_json::Field(body, "type");
  if (type.is_null() && data.is_object()) type = panel_json::Field(data, "type");
  std::optional<std::string> text;
  if (data.is_object()) {
    for (const char* key : {"checkout_url", "check_url", "url", "qrcode", "qr_code"}) {
      // The first key that is not null wins and ends the search, even with an empty text. The
      // nested "stripe" object is then still tried.
      if (const Json& v = panel_json::Field(data, key); !v.is_null()) {
        text = TextForm(v);
        break;
      }
    }
    if ((!text || text->empty()) && panel_json::Field(data, "stripe").is_object()) {
      const Json& stripe = data["stripe"];
      const Json& url = panel_json::Field(stripe, "url");
      text = TextForm(url.is_null() ? panel_json::Field(stripe, "checkout_url") : url);
    }
  } else if (!data.is_null()) {
    text = TextForm(data);
  }
  if (!text || text->empty() || *text == "null") return std::optional<CheckoutResult>();
  // A paid word skips the type rules, which would give "success" without a type 0. The word stays
  // in data, where paidAlready looks for it.
  if (IsCheckoutPaidWord(*text)) return std::optional<CheckoutResult>(CheckoutResult{1, *text});
  return std::optional<CheckoutResult>(CheckoutResult{checkoutTypeToInt(type, *text), *text});
}

std::string portalOriginFromApiBase(const std::string& apiBase) {
  std::string t = ui::Trim(apiBase);
  if (t.empty()) return "";
  // urlOrigin needs a scheme, so a bare host such as "panel.example" is read as https.
  if (!t.starts_with("http://") && !t.starts_with("https://")) t = "https://" + t;
  return urlOrigin(normalizeDaviveApiBase(t)).value_or("");
}

std::optional<std::string> checkoutReturnUrl(const std::string& apiBase, const std::string& orderNo) {
  const std::string number = ui::Trim(orderNo);
  if (number.empty()) return std::nullopt;
  const std::string origin = portalOriginFromApiBase(apiBase);
  if (origin.empty()) return std::nullopt;
  // The order number is put in double quotes before encoding, so the quotes become part of the
  // parameter's value.
  return origin + "/#/payment?order_no=" + ui::PercentEncode("\"" + number + "\"");
}

std::optional<int64_t> resolvePurchaseQuantity(const std::string& period, std::optional<int64_t> quantity) {
  // A missing, zero or negative quantity is replaced by the one the period stands for.
  if (quantity && *quantity >= 1) return quantity;
  return periodTypeToQuantity(period);
}

}  // namespace davive
}  // namespace zelk::app
