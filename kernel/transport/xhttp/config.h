// The XHTTP settings record and the wire layout that follows from it alone: normalised
// values and limits, where the session id, the sequence number and post data travel, the
// headers every request carries, how requests are filled and the cross-origin reply headers.
// The client writes requests this way and the server handler reads them back the same way.
// Read-only once built; every operation may run on any number of tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/transport/xhttp/layout_options.h"
#include "kernel/transport/xhttp/message.h"
#include "kernel/transport/xhttp/range.h"

namespace zelk::xhttp {

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};

// (concurrency, connections); two zero ranges for an absent record.
Result<std::pair<Range, Range>> ResolveManagerConfig(const ReuseConfig* c);
// (reuse times, request times, reusable seconds); zero ranges for an absent record.
Result<std::tuple<Range, Range, Range>> ResolveEntryConfig(const ReuseConfig* c);

class ResponseWriter;

// The layout keys, then what only one end reads.
struct Config : LayoutOptions {
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string SessionTable;
  std::string SessionLength;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMinPostsIntervalMs;
  std::shared_ptr<const ReuseConfig> Reuse;
  std::shared_ptr<const Config> DownloadConfig;

  std::string NormalizedMode() const;
  std::string EffectiveMode(bool reality) const;
  std::string NormalizedPath() const;

  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedUplinkDataPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqKey() const;

  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;

  Header GetRequestHeader() const;
  Header GetRequestHeaderWithPayload(std::string_view payload, Range chunk) const;
  std::vector<Cookie> GetRequestCookiesWithPayload(std::string_view payload, Range chunk) const;

  void ApplyMetaToRequest(Request& req, const std::string& sessionID, const std::string& seq) const;
  // (session id, sequence text); missing values are empty.
  std::pair<std::string, std::string> ExtractMetaFromRequest(const Request& req, std::string_view prefix) const;

  Result<void> FillStreamRequest(Request& req, const std::string& sessionID) const;
  Result<void> FillDownloadRequest(Request& req, const std::string& sessionID) const {
    return FillStreamRequest(req, sessionID);
  }
  Result<void> FillPacketRequest(Request& req, const std::string& sessionID, const std::string& seq,
                                 std::string payload) const;

  void WriteResponseHeader(Header& reply, std::string_view method, const Header& request) const;

  Result<std::function<std::string()>> GetGenerateSessionID() const;

 private:
  Result<void> ApplyRequestPadding(Request& req) const;
};

}  // namespace zelk::xhttp
