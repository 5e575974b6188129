/*
 * The client and server sides of the enrollment check meet here, joined by a map of registered
 * connections held per primary key. On the server, registerEnrollment puts a connection into the
 * processor of its key once both handshake randoms are known, and the HTTP/2 handler looks the
 * same entry up when a control connection asks. On the client, verifyConnectionEnrollment sends
 * its own randoms through the dialer and succeeds only on a decoded yes. Both sides derive the map
 * key with the same label from the primary key and the randoms, so registering must come before
 * asking. A small protocol-buffers reader and writer carries the question and the answer.
 */
#include "kernel/transport/tlsmirror/enrollment.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/transport/http/h2_server.h"
#include "kernel/transport/tlsmirror/labels.h"
#include "kernel/transport/tlsmirror/traffic.h"

namespace zelk::tlsmirror {
namespace {

// One deadline shared by the control dial, the HTTP/2 setup and the round trip, not 30 seconds for
// each.
constexpr auto kEnrollmentTimeout = std::chrono::seconds(30);
// Groups inside groups are skipped recursively; a hostile body must not exhaust the stack.
constexpr int kMaxGroupDepth = 64;

// Copies by range, so zero bytes inside keys and randoms survive; a C-string conversion would cut
// them off there.
std::string AsText(ByteView b) { return std::string(b.begin(), b.end()); }

// A forward-only cursor over bytes it does not own: the viewed data must outlive the reader and
// the views Take returns. pos_ never passes the end. A failed read may already have consumed
// bytes, so callers stop at the first error.
class protoReader {
 public:
  explicit protoReader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }
  size_t Pos() const { return pos_; }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int i = 0;; ++i) {
      if (pos_ >= data_.size()) return Fail(ErrUnexpectedEOF());
      const uint8_t b = uint8_t(data_[pos_++]);
      // Seven bits a byte, lowest group first: 0x96 0x01 gives 0x16 + (1 << 7) = 150. In the tenth
      // byte the shift is 63, so only its lowest bit still fits.
      v |= uint64_t(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
      // Reached only when the tenth byte still asks for another. Stopping here also keeps the
      // shift below 64, beyond which it would be undefined.
      if (i == 9) return Fail(Error("tlsmirror: invalid protobuf varint"));
    }
  }
  // A field key: its number and wire type.
  Result<std::pair<uint64_t, uint64_t>> Key() {
    auto key = Varint();
    if (!key) return Fail(key.error());
    // A key below 8 has field number 0, which protocol buffers do not allow.
    if (*key < 8) return Fail(Error("tlsmirror: invalid protobuf field number"));
    // The low three bits are the wire type: 0x12 is 18, so field 2 with type 2.
    return std::pair{*key >> 3, *key & 7};
  }
  Result<std::string_view> Take(uint64_t n) {
    // Compares with what is left instead of adding n to pos_: n comes from the input and can be
    // near 2^64, where the sum would wrap and pass.
    if (data_.size() - pos_ < n) return Fail(ErrUnexpectedEOF());
    auto v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  // Passes over one value whose key has already been read. fieldNumber matters only for groups,
  // whose end key must carry the same number; depth counts the groups already open around this
  // value.
  Result<void> Skip(uint64_t fieldNumber, uint64_t wireType, int depth = 0) {
    switch (wireType) {
      case 0:
        if (auto v = Varint(); !v) return Fail(v.error());
        return {};
      case 1:
        if (auto v = Take(8); !v) return Fail(v.error());
        return {};
      case 2: {
        auto n = Varint();
        if (!n) return Fail(n.error());
        if (auto v = Take(*n); !v) return Fail(v.error());
        return {};
      }
      case 3:
        // The outermost group has depth 0, so 64 nested groups pass and the 65th is refused.
        if (depth >= kMaxGroupDepth) return Fail(Error("tlsmirror: protobuf groups nested too deeply"));
        for (;;) {
          auto key = Key();
          if (!key) return Fail(key.error());
          // The end key is handled before recursing, so the case for type 4 below is reached only
          // by an end that no open group is waiting for.
          if (key->second == 4) {
            if (key->first != fieldNumber) return Fail(Error("tlsmirror: mismatched protobuf end group"));
            return {};
          }
          if (auto r = Skip(key->first, key->second, depth + 1); !r) return r;
        }
      case 4:
        return Fail(Error("tlsmirror: unexpected protobuf end group"));
      case 5:
        if (auto v = Take(4); !v) return Fail(v.error());
        return {};
      default:
        return Failf("tlsmirror: unsupported enrollment protobuf wire type {}", wireType);
    }
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    // Setting the top bit loses nothing, because the shift is by seven and that bit of v comes out
    // again in the next byte. 300 becomes 0xAC, then 0x02.
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// The key is written as a single byte, which holds field numbers up to 15. Leaving out an empty
// value is lossless here, since the decoder starts with empty strings.
void AppendBytesField(std::string& out, uint8_t key, const std::string& value) {
  if (value.empty()) return;
  out.push_back(char(key));
  AppendVarint(out, value.size());
  out += value;
}

// End of file is the normal way out; another read error discards what was gathered, so callers
// never decode a truncated body.
netio::Task<Result<std::string>> ReadAllOf(netio::ConnPtr body) {
  std::string out;
  std::vector<std::byte> chunk(4096);
  for (;;) {
    auto n = co_await body->Read(chunk);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

struct ProcessorRegistry {
  xsync::Map<std::string, std::shared_ptr<enrollmentProcessor>> processors;
};
ProcessorRegistry& Registry() {
  // Allocated once and not freed, so the processors stay usable even while other static objects
  // are being destroyed.
  static auto* r = new ProcessorRegistry();
  return *r;
}

// Answers the questions of one control connection.
class enrollmentHandler final : public transport::http::H2Handler {
 public:
  explicit enrollmentHandler(std::shared_ptr<enrollmentProcessor> processor) : processor_(std::move(processor)) {}

  netio::Task<void> Serve(transport::http::H2Request req) override {
    auto body = co_await ReadAllOf(req.stream);
    // The status tells the cases apart: 400 for a body that does not decode, 500 for a failed read
    // or a failed verify. An unknown connection is no error and gets 200.
    if (!body) co_return co_await Reply(req, 500, "failed to read request body: " + body.error().Message());
    auto decoded = unmarshalEnrollmentConfirmationReq(*body);
    if (!decoded) co_return co_await Reply(req, 400, "failed to unmarshal request: " + decoded.error().Message());
    auto registered = processor_->verify(*decoded);
    if (!registered) {
      co_return co_await Reply(req, 500, "failed to verify connection enrollment: " + registered.error().Message());
    }
    // Field 1 as varint 1 means yes. A no is the empty message, the usual encoding of a false
    // field, and the client decodes it as such.
    const std::string answer = *registered ? std::string("\x08\x01", 2) : std::string();
    if (!req.stream->Respond(
            200, {{"content-type", "application/octet-stream"}, {"content-length", std::to_string(answer.size())}})) {
      co_return;
    }
    if (!answer.empty()) (void)co_await req.stream->Write(std::as_bytes(std::span(answer)));
    (void)req.stream->CloseWrite();
  }

 private:
  // A plain-text error answer.
  static netio::Task<void> Reply(const transport::http::H2Request& req, int status, std::string text) {
    // Added before the headers are built, so that content-length counts the newline.
    text += "\n";
    if (!req.stream->Respond(status, {{"content-type", "text/plain; charset=utf-8"},
                                      {"x-content-type-options", "nosniff"},
                                      {"content-length", std::to_string(text.size())}})) {
      co_return;
    }
    (void)co_await req.stream->Write(std::as_bytes(std::span(text)));
    (void)req.stream->CloseWrite();
  }

  std::shared_ptr<enrollmentProcessor> processor_;
};

}  // namespace

std::string encodeBase32Hex(ByteView data) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits wait from the byte before, so 12 bits matter at a time; older ones shift out
    // of the top or are masked off by the 31 below.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The leftover bits are padded with zeros on the right. For "f" (01100110) the loop emits 01100
  // = 'c', and the remaining 110 becomes 11000 = 'o'.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Result<std::string> ServerIdentifierHost(ByteView primaryKey) {
  auto s = deriveSecondaryKey(primaryKey, kServerIdentifierInfo);
  if (!s) return Fail(s.error());
  return encodeBase32Hex(*s) + std::string(kControlHostSuffix);
}

std::string marshalEnrollmentConfirmationReq(const enrollmentConfirmationReq& req) {
  std::string out;
  // Each key is the field number times 8 plus wire type 2, so 0x0A is field 1 and 0x2A is field 5.
  AppendBytesField(out, 0x0A, req.serverIdentifier);
  AppendBytesField(out, 0x12, req.clientRandom);
  AppendBytesField(out, 0x1A, req.serverRandom);
  AppendBytesField(out, 0x22, req.field4);
  AppendBytesField(out, 0x2A, req.field5);
  return out;
}

Result<enrollmentConfirmationReq> unmarshalEnrollmentConfirmationReq(std::string_view data) {
  enrollmentConfirmationReq req;
  protoReader r(data);
  while (!r.Done()) {
    auto key = r.Key();
    if (!key) return Fail(key.error());
    auto [number, type] = *key;
    // Even a known field number is skipped when its wire type is not length-delimited.
    if (type != 2) {
      if (auto s = r.Skip(number, type); !s) return Fail(s.error());
      continue;
    }
    auto n = r.Varint();
    if (!n) return Fail(n.error());
    auto value = r.Take(*n);
    if (!value) return Fail(value.error());
    // The value has been consumed by now, so an unknown number needs only a null slot to be passed
    // over.
    std::string* slot = number == 1   ? &req.serverIdentifier
                        : number == 2 ? &req.clientRandom
                        : number == 3 ? &req.serverRandom
                        : number == 4 ? &req.field4
                        : number == 5 ? &req.field5
                                      : nullptr;
    // Copies out of the view, so the result does not depend on data. A repeated field replaces the
    // earlier value, also when the later one is empty.
    if (slot) slot->assign(*value);
  }
  return req;
}

Result<bool> unmarshalEnrollmentConfirmationResp(std::string_view data) {
  bool confirmed = false;
  protoReader r(data);
  while (!r.Done()) {
    auto key = r.Key();
    if (!key) return Fail(key.error());
    auto [number, type] = *key;
    // Field 1 with another wire type falls through to Skip and leaves the answer as it was; of
    // several varints the last decides.
    if (number == 1 && type == 0) {
      auto v = r.Varint();
      if (!v) return Fail(v.error());
      confirmed = *v != 0;
      continue;
    }
    if (auto s = r.Skip(number, type); !s) return Fail(s.error());
  }
  return confirmed;
}

Result<size_t> skipProtoValue(std::string_view data, uint64_t fieldNumber, uint64_t wireType) {
  protoReader r(data);
  if (auto s = r.Skip(fieldNumber, wireType); !s) return Fail(s.error());
  // The reader began at 0, right behind the key, so its position is the length of the value.
  return r.Pos();
}

Result<std::function<void()>> enrollmentProcessor::add(const std::shared_ptr<Conn>& conn, const Random& clientRandom,
                                                       const Random& serverRandom) {
  auto key = deriveEncryptionKey(primary_key_, kEnrollmentLabel, clientRandom, serverRandom);
  if (!key) return Fail(key.error());
  std::string k = AsText(key->key);
  // Looking and storing are one step, so of two connections racing with the same randoms just one
  // wins. The map holds a weak pointer and does not keep conn alive.
  auto [existing, loaded] = active_.LoadOrStore(k, conn);
  (void)existing;
  if (loaded) return Fail(Error("tlsmirror: enrollment connection already exists"));
  // The action holds a bare this and must not outlive the processor. Processors from
  // enrollmentProcessorFor stay in the registry, which meets that.
  return std::function<void()>([this, k] { active_.Delete(k); });
}

Result<bool> enrollmentProcessor::verify(const enrollmentConfirmationReq& req) const {
  // Must come before the copies below, which read 32 bytes from each string whatever its length.
  if (req.clientRandom.size() != 32 || req.serverRandom.size() != 32) {
    return Fail(Error("tlsmirror: enrollment request is missing handshake random"));
  }
  Random c, s;
  std::memcpy(c.data(), req.clientRandom.data(), 32);
  std::memcpy(s.data(), req.serverRandom.data(), 32);
  auto key = deriveEncryptionKey(primary_key_, kEnrollmentLabel, c, s);
  if (!key) return Fail(key.error());
  return active_.Load(AsText(key->key)).second;
}

// Equal key bytes lead to the same instance, which is how a mirror's registration and a question
// on a separate control connection meet in one map.
std::shared_ptr<enrollmentProcessor> enrollmentProcessorFor(ByteView primaryKey) {
  Bytes key(primaryKey.begin(), primaryKey.end());
  return Registry()
      .processors.LoadOrStoreFn(AsText(primaryKey), [&] { return std::make_shared<enrollmentProcessor>(key); })
      .first;
}

netio::Task<Result<bool>> registerEnrollment(std::weak_ptr<Conn> weak, std::shared_ptr<bool> registered, record* rec) {
  auto conn = weak.lock();
  // conn is tested first because the next condition reads its configuration.
  if (!conn || !conn->config().ConnectionEnrolment || rec->recordType != kRecordHandshake || *registered) {
    co_return false;
  }
  auto randoms = conn->mirror()->handshakeRandom();
  // The flag stays unset, so a later handshake record tries again, as it does after a failed add.
  if (!randoms) co_return false;
  auto remove = enrollmentProcessorFor(conn->primaryKey())->add(conn, randoms->first, randoms->second);
  if (!remove) co_return false;
  // From here the connection owns the removal; without it the entry would remain and block another
  // registration under the same randoms.
  conn->setEnrollmentRemove(std::move(*remove));
  *registered = true;
  co_return false;
}

netio::Task<Result<void>> verifyConnectionEnrollment(std::shared_ptr<Conn> conn, Context ctx,
                                                     EnrollmentDialerPtr dialer) {
  if (!dialer) co_return Fail(Error("tlsmirror: connection enrolment requires an enrollment dialer"));
  auto randoms = conn->mirror()->handshakeRandom();
  if (!randoms) co_return Fail(randoms.error());
  auto secondary = deriveSecondaryKey(conn->primaryKey(), kServerIdentifierInfo);
  if (!secondary) co_return Fail(secondary.error());
  auto host = ServerIdentifierHost(conn->primaryKey());
  if (!host) co_return Fail(host.error());
  auto [tctx, cancel] = WithTimeout(ctx, kEnrollmentTimeout);
  DialMarks marks;
  // Keeps the control dial from starting an enrollment check of its own, which would need another
  // control dial, and so on.
  marks.EnrollmentBypass = true;
  // Needs a configuration with ConnectionEnrolment set, as it is dereferenced here.
  marks.LoopbackPrevention =
      std::pair{AsText(*secondary), !conn->config().ConnectionEnrolment->PrimaryEgressOutbound.empty()};
  const std::string address = (host->find(':') != std::string::npos ? "[" + *host + "]" : *host) + ":80";
  auto control = co_await dialer->DialContext(tctx, marks, "tcp", address);
  if (!control) co_return Fail(control.error());
  struct Closer {
    netio::ConnPtr c;
    // Closes the control connection on every return below. Declared before the transport, it is
    // destroyed after it, so the transport goes first.
    ~Closer() { (void)c->Close(); }
  } closer{*control};
  trafficRequest req;
  req.Method = "POST";
  req.Scheme = "http";
  req.Authority = *host;
  req.Target = "/";
  req.Body =
      marshalEnrollmentConfirmationReq({AsText(*secondary), AsText(randoms->first), AsText(randoms->second), {}, {}});
  auto transport = co_await newTrafficHTTPTransport(tctx, *control, "h2");
  if (!transport) co_return Fail(transport.error());
  auto resp = co_await (*transport)->RoundTrip(tctx, std::move(req));
  if (!resp) co_return Fail(resp.error());
  auto body = resp->Body;
  if (resp->Status != 200) {
    (void)body->Close();
    co_return Failf("tlsmirror: unexpected enrollment response status {}", resp->Status);
  }
  // The body is closed before the result is looked at, so both outcomes release it.
  auto answer = co_await ReadAllOf(body);
  (void)body->Close();
  if (!answer) co_return Fail(answer.error());
  auto confirmed = unmarshalEnrollmentConfirmationResp(*answer);
  if (!confirmed) co_return Fail(confirmed.error());
  // A server that does not know the carrier answers 200 with an empty body, so the refusal shows
  // only here and not in the status.
  if (!*confirmed) co_return Fail(Error("tlsmirror: connection enrollment failed"));
  co_return Result<void>{};
}

netio::Task<Result<void>> ServeEnrollmentControlConnection(Context ctx, netio::ConnPtr conn, std::string primaryKey) {
  auto key = DecodePrimaryKey(primaryKey);
  // Without a valid key there is no processor to ask, so the connection is closed before any
  // HTTP/2 is spoken.
  if (!key) {
    (void)conn->Close();
    co_return Fail(key.error());
  }
  auto handler = std::make_shared<enrollmentHandler>(enrollmentProcessorFor(*key));
  // The watcher ends with the serving as well as with the context.
  const AfterFuncGuard watch(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto served = co_await transport::http::ServeHTTP2(conn, std::move(handler));
  watch();
  (void)conn->Close();
  co_return served;
}

}  // namespace zelk::tlsmirror
