/*
 * Turns the textual options into ranges, keys and placements, and uses them to fill requests and
 * response headers. The GetNormalized methods supply the defaults, and the rest of the code reads
 * options mostly through them. A request is filled in a fixed order: headers, then padding, then
 * session id and sequence number, since building the headers replaces the whole map.
 * ExtractMetaFromRequest reads back what ApplyMetaToRequest wrote, so a change to one needs the
 * matching change to the other.
 */
#include "kernel/transport/xhttp/config.h"

#include <openssl/rand.h>

#include <array>
#include <map>

#include <fmt/format.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/transport/xhttp/browser.h"
#include "kernel/transport/xhttp/padding.h"

namespace zelk::xhttp {
namespace {

Result<Range> Wrapped(std::string_view text, std::string_view def, std::string_view key) {
  auto r = ParseRange(text, def);
  if (!r) return Fail(Errorf("invalid {}: {}", key, r.error()));
  return r;
}

Result<Range> Positive(std::string_view text, std::string_view def, std::string_view key) {
  auto r = Wrapped(text, def, key);
  // Only the upper end is checked, so a range from 0 to 30 passes and a draw from it may still be
  // 0.
  if (r && r->Max <= 0) return Failf("invalid {}: must be greater than zero", key);
  return r;
}

// Names are case-sensitive: "HEX" and "hex" select different alphabets, and a spelling not listed
// here is taken by GetGenerateSessionID as the alphabet itself.
const std::map<std::string, std::string, std::less<>>& SessionAlphabets() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"HEX", "0123456789ABCDEF"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
      {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"hex", "0123456789abcdef"},
      {"number", "0123456789"},
  };
  return table;
}

std::string DefaultKey(std::string_view placement, std::string_view lower, std::string_view header) {
  if (placement == "query" || placement == "cookie") return std::string(lower);
  if (placement == "header") return std::string(header);
  // A path placement works by position and needs no key.
  return {};
}

void Attach(Request& req, std::string_view placement, const std::string& key, const std::string& value) {
  if (placement == "path") {
    // The slash is added only where it is missing: "/p/" with "abc" becomes "/p/abc", and a
    // following "3" makes it "/p/abc/3".
    if (req.Url.Path.empty() || req.Url.Path.back() != '/') req.Url.Path += '/';
    req.Url.Path += value;
  } else if (placement == "query") {
    auto q = ParseQuery(req.Url.RawQuery);
    // Replaces earlier values of this key and keeps the other parameters.
    q[key] = {value};
    req.Url.RawQuery = EncodeQuery(q);
  } else if (placement == "cookie") {
    AddCookie(req.Headers, {key, value});
  } else if (placement == "header") {
    HeaderSet(req.Headers, key, value);
  }
}

// A missing value and an empty one both come back as an empty string. Path placement is not
// handled here, because it depends on segment order, which ExtractMetaFromRequest tracks.
std::string Read(const Request& req, std::string_view placement, const std::string& key) {
  if (placement == "query") {
    auto q = ParseQuery(req.Url.RawQuery);
    auto it = q.find(key);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
  }
  if (placement == "cookie") {
    if (key.empty()) return {};
    for (const auto& c : ParseCookies(req.Headers))
      if (c.Name == key) return c.Value;
    return {};
  }
  if (placement == "header") return HeaderGet(req.Headers, key);
  return {};
}

// Pieces of the encoded payload, each of a length drawn anew from the chunk range.
std::vector<std::string> Chunks(std::string_view payload, Range chunk) {
  // The range counts encoded characters, not payload bytes. A payload of 3000 bytes encodes to
  // 4000 characters; with a range of 2048 to 3072 and a first draw of 2500, the pieces hold 2500
  // and 1500. An empty payload gives no pieces.
  std::string text = convert::EncodeBase64(payload, convert::Alphabet::kURL, false);
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    // At least one character per round, otherwise a draw of 0 would loop forever.
    size_t n = size_t(std::max<int64_t>(1, chunk.Rand()));
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace

Result<std::pair<Range, Range>> ResolveManagerConfig(const ReuseConfig* c) {
  // No reuse settings is not an error: the caller gets default-constructed ranges.
  if (!c) return std::pair<Range, Range>{};
  auto conc = Wrapped(c->MaxConcurrency, "0", "max-concurrency");
  if (!conc) return Fail(conc.error());
  auto conns = Wrapped(c->MaxConnections, "0", "max-connections");
  if (!conns) return Fail(conns.error());
  return std::pair{*conc, *conns};
}

Result<std::tuple<Range, Range, Range>> ResolveEntryConfig(const ReuseConfig* c) {
  if (!c) return std::tuple<Range, Range, Range>{};
  auto reuse = Wrapped(c->CMaxReuseTimes, "0", "c-max-reuse-times");
  if (!reuse) return Fail(reuse.error());
  auto requests = Wrapped(c->HMaxRequestTimes, "0", "h-max-request-times");
  if (!requests) return Fail(requests.error());
  auto secs = Wrapped(c->HMaxReusableSecs, "0", "h-max-reusable-secs");
  if (!secs) return Fail(secs.error());
  return std::tuple{*reuse, *requests, *secs};
}

std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }

// A mode set explicitly is returned unchecked, and Client::New refuses those it cannot dial.
// "auto" gives packet-up without reality; with it, stream-up if there is a separate download
// configuration and stream-one otherwise.
std::string Config::EffectiveMode(bool reality) const {
  auto mode = NormalizedMode();
  if (mode != "auto") return mode;
  if (!reality) return "packet-up";
  return DownloadConfig ? "stream-up" : "stream-one";
}

std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p.insert(p.begin(), '/');
  // Since both placements default to the path, "ech" normally becomes "/ech/". With session and
  // sequence both placed elsewhere it stays "/ech". The closing slash lets this path serve as the
  // prefix in front of the first metadata segment.
  if ((GetNormalizedSessionPlacement() == "path" || GetNormalizedSeqPlacement() == "path") && p.back() != '/') p += '/';
  return p;
}

std::string Config::GetNormalizedUplinkHTTPMethod() const {
  return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod;
}
std::string Config::GetNormalizedSessionPlacement() const {
  return SessionPlacement.empty() ? "path" : SessionPlacement;
}
std::string Config::GetNormalizedSeqPlacement() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}
// The default follows the placement: "x_session" for query and cookie, "X-Session" for a header,
// empty for the path.
std::string Config::GetNormalizedSessionKey() const {
  return SessionKey.empty() ? DefaultKey(GetNormalizedSessionPlacement(), "x_session", "X-Session") : SessionKey;
}
std::string Config::GetNormalizedSeqKey() const {
  return SeqKey.empty() ? DefaultKey(GetNormalizedSeqPlacement(), "x_seq", "X-Seq") : SeqKey;
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Wrapped(XPaddingBytes, "100-1000", "x-padding-bytes");
}
// Checked with Wrapped and not Positive, so zero is accepted here, unlike for the three settings
// below.
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Wrapped(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs");
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Positive(ScMaxBufferedPosts, "30", "sc-max-buffered-posts");
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Positive(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes");
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Positive(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms");
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto r = Wrapped(UplinkChunkSize, "0", "uplink-chunk-size");
  if (!r) return r;
  // Each end is raised to at least 64: 10 to 100 becomes 64 to 100, and 10 to 20 becomes exactly
  // 64. An upper end of zero or less counts as unset and falls through to the defaults by
  // placement.
  if (r->Max > 0) return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
  auto placement = GetNormalizedUplinkDataPlacement();
  if (placement == "cookie") return Range{2048, 3072};
  if (placement == "header") return Range{3072, 4096};
  return GetNormalizedScMaxEachPostBytes();
}

Header Config::GetRequestHeader() const {
  Header h;
  for (const auto& [name, value] : Headers) HeaderSet(h, name, value);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

Header Config::GetRequestHeaderWithPayload(std::string_view payload, Range chunk) const {
  Header h = GetRequestHeader();
  auto pieces = Chunks(payload, chunk);
  // The number in the name preserves the order of the pieces: key-0, key-1 and so on. The cookie
  // variant below joins with an underscore instead.
  for (size_t i = 0; i < pieces.size(); ++i) HeaderSet(h, fmt::format("{}-{}", UplinkDataKey, i), pieces[i]);
  return h;
}

std::vector<Cookie> Config::GetRequestCookiesWithPayload(std::string_view payload, Range chunk) const {
  std::vector<Cookie> out;
  auto pieces = Chunks(payload, chunk);
  for (size_t i = 0; i < pieces.size(); ++i) out.push_back({fmt::format("{}_{}", UplinkDataKey, i), pieces[i]});
  return out;
}

void Config::ApplyMetaToRequest(Request& req, const std::string& sessionID, const std::string& seq) const {
  // The session must come before the sequence number: when both sit in the path, each appends a
  // segment, and ExtractMetaFromRequest expects them in this order.
  if (!sessionID.empty()) Attach(req, GetNormalizedSessionPlacement(), GetNormalizedSessionKey(), sessionID);
  if (!seq.empty()) Attach(req, GetNormalizedSeqPlacement(), GetNormalizedSeqKey(), seq);
}

std::pair<std::string, std::string> Config::ExtractMetaFromRequest(const Request& req, std::string_view prefix) const {
  const auto sp = GetNormalizedSessionPlacement(), qp = GetNormalizedSeqPlacement();
  std::vector<std::string> segments;
  if (sp == "path" || qp == "path") {
    std::string_view rest = req.Url.Path;
    // With prefix "/ech/", the path "/ech/abc/3" splits into "abc" and "3". If the prefix does not
    // match, the whole path is split and its leading slash yields an empty first segment, so a
    // session placed in the path reads as empty.
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    for (;;) {
      size_t slash = rest.find('/');
      segments.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  size_t next = 0;
  std::string session, seq;
  if (sp == "path") {
    if (next < segments.size()) session = segments[next];
    ++next;
  } else {
    session = Read(req, sp, GetNormalizedSessionKey());
  }
  if (qp == "path") {
    // next is 1 if the session took the first segment and 0 if it travels elsewhere. A segment
    // that is absent leaves seq empty.
    if (next < segments.size()) seq = segments[next];
  } else {
    seq = Read(req, qp, GetNormalizedSeqKey());
  }
  return {session, seq};
}

Result<void> Config::ApplyRequestPadding(Request& req) const {
  auto bytes = GetNormalizedXPaddingBytes();
  if (!bytes) return Fail(bytes.error());
  XPaddingConfig p;
  // The length is drawn anew for every request. RawURL is the URL as it stands at this call; both
  // Fill methods attach the metadata afterwards, so session id and sequence number are not in it.
  p.Length = bytes->Rand();
  p.Placement.RawURL = req.Url.String();
  if (XPaddingObfsMode) {
    p.Placement.Placement = XPaddingPlacement;
    p.Placement.Key = XPaddingKey;
    p.Placement.Header = XPaddingHeader;
    p.Method = XPaddingMethod;
  } else {
    p.Placement.Placement = "queryInHeader";
    p.Placement.Key = "x_padding";
    p.Placement.Header = "Referer";
  }
  ApplyXPaddingToRequest(req, p);
  return {};
}

Result<void> Config::FillStreamRequest(Request& req, const std::string& sessionID) const {
  // Replaces whatever headers the request had, so callers must add their own after this call. The
  // body, by contrast, must be attached before it, for the HasBody() test below.
  req.Headers = GetRequestHeader();
  if (auto r = ApplyRequestPadding(req); !r) return r;
  ApplyMetaToRequest(req, sessionID, "");
  if (req.HasBody() && !NoGRPCHeader) HeaderSet(req.Headers, "Content-Type", "application/grpc");
  return {};
}

Result<void> Config::FillPacketRequest(Request& req, const std::string& sessionID, const std::string& seq,
                                       std::string payload) const {
  const auto placement = GetNormalizedUplinkDataPlacement();
  // Any earlier body is dropped first, so with cookie or header placement the payload travels in
  // the headers alone and the request has no body.
  req.BodyStream = nullptr;
  req.Body.reset();
  if (placement == "body" || placement == "auto") {
    req.Headers = GetRequestHeader();
    req.Body = std::move(payload);
  } else if (placement == "cookie") {
    req.Headers = GetRequestHeader();
    auto chunk = GetNormalizedUplinkChunkSize();
    if (!chunk) return Fail(chunk.error());
    for (const auto& c : GetRequestCookiesWithPayload(payload, *chunk)) AddCookie(req.Headers, c);
  } else if (placement == "header") {
    auto chunk = GetNormalizedUplinkChunkSize();
    if (!chunk) return Fail(chunk.error());
    req.Headers = GetRequestHeaderWithPayload(payload, *chunk);
  }
  if (auto r = ApplyRequestPadding(req); !r) return r;
  ApplyMetaToRequest(req, sessionID, seq);
  return {};
}

void Config::WriteResponseHeader(Header& reply, std::string_view method, const Header& request) const {
  std::string origin = HeaderGet(request, "Origin");
  // The caller's origin is echoed because browsers do not accept "*" for requests with
  // credentials, which the cookie placements below call for.
  HeaderSet(reply, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (GetNormalizedSessionPlacement() == "cookie" || GetNormalizedSeqPlacement() == "cookie" ||
      XPaddingPlacement == "cookie" || GetNormalizedUplinkDataPlacement() == "cookie") {
    HeaderSet(reply, "Access-Control-Allow-Credentials", "true");
  }
  // A preflight gets back the method and headers it asked for, or "*" where it named none.
  if (method == "OPTIONS") {
    std::string m = HeaderGet(request, "Access-Control-Request-Method");
    std::string h = HeaderGet(request, "Access-Control-Request-Headers");
    HeaderSet(reply, "Access-Control-Allow-Methods", m.empty() ? "*" : m);
    HeaderSet(reply, "Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

Result<std::function<std::string()>> Config::GetGenerateSessionID() const {
  if (SessionTable.empty()) {
    return std::function<std::string()>([] {
      std::array<unsigned char, 16> b{};
      // Normally 16 random bytes become 32 hex digits; if the random source fails, a UUID takes
      // their place.
      if (RAND_bytes(b.data(), int(b.size())) != 1) return utils::NewUUIDV4().String();
      std::string out;
      for (unsigned char c : b) out += fmt::format("{:02x}", c);
      return out;
    });
  }
  // SessionLength is not consulted for this choice or for the default above.
  if (SessionTable == "uuid") return std::function<std::string()>([] { return utils::NewUUIDV4().String(); });
  auto it = SessionAlphabets().find(SessionTable);
  std::string alphabet = it == SessionAlphabets().end() ? SessionTable : it->second;
  auto length = ParseRange(SessionLength, "16-32");
  if (!length) return Fail(Errorf("invalid session-length: {}", length.error()));
  // The number of possible ids, summed only until it reaches 2^31.
  constexpr uint64_t kNeed = uint64_t(1) << 31;
  uint64_t room = 0;
  const uint64_t n = alphabet.size();
  // Adds up alphabet size to the power k for every permitted length k. Ten digits at length 9 give
  // 1,000,000,000, below 2^31 (2,147,483,648), and are refused; length 10 passes. Sixteen hex
  // digits pass from length 8 on.
  for (int64_t k = std::max<int64_t>(length->Min, 0); k <= length->Max && room < kNeed && n > 0; ++k) {
    uint64_t p = 1;
    // Stopping once p reaches the target also keeps the product from overflowing when lengths are
    // large.
    for (int64_t i = 0; i < k && p < kNeed; ++i) p *= n;
    room += p;
    // With a single character each length adds just one id, so a huge range would loop for very
    // long before reaching the target; leaving early ends in the refusal below.
    if (n == 1 && k > 64) break;
  }
  if (room < kNeed) return Fail(Error("session-table or session-length is too small"));
  // A range starting at 0 can have room enough, yet it could draw an empty id, which
  // ApplyMetaToRequest would leave out.
  if (length->Min <= 0) return Fail(Error("session-length must be greater than 0"));
  // Ids are picked byte by byte, which would cut multi-byte characters apart.
  for (unsigned char c : alphabet)
    if (c >= 128) return Fail(Error("session-table must contain only ASCII characters"));
  Range r = *length;
  // The generator holds its own alphabet and range, so it keeps working after the Config has been
  // moved, as Client::New does.
  return std::function<std::string()>([alphabet, r] {
    std::string id;
    int64_t len = r.Rand();
    Range pick{0, int64_t(alphabet.size()) - 1};
    for (int64_t i = 0; i < len; ++i) id += alphabet[size_t(pick.Rand())];
    return id;
  });
}

}  // namespace zelk::xhttp
