// Padding of XHTTP requests and replies: a random-length filler so that sizes vary from
// request to request, placed in a header, a URL query inside a header, the query or a cookie.
// The receiver rejects requests whose padding is missing or out of range.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/transport/xhttp/config.h"

namespace zelk::xhttp {

struct XPaddingPlacement {
  std::string Placement;  // "header", "queryInHeader", "query", "cookie"
  std::string Key;        // query or cookie name
  std::string Header;     // header name
  std::string RawURL;     // the URL a "queryInHeader" padding is carried in
};

// "tokenish", or anything else for repeated "X".
using PaddingMethod = std::string;

struct XPaddingConfig {
  int64_t Length = 0;
  XPaddingPlacement Placement;
  PaddingMethod Method;
};

std::string GeneratePadding(std::string_view method, int64_t length);
// Base62 text whose HPACK Huffman size is within 2 bytes of length; empty when the random
// source fails.
std::string GenerateTokenishPaddingBase62(int64_t length);
std::optional<std::string> randStringFromCharset(int64_t count, std::string_view alphabet);
// (sum of HPACK Huffman code lengths + 7) / 8.
int64_t HuffmanSize(std::string_view text);

void ApplyPaddingToQuery(URL& url, std::string_view key, std::string_view value);
void ApplyXPaddingToHeader(Header* h, const XPaddingConfig& config);
void ApplyXPaddingToRequest(Request& req, const XPaddingConfig& config);
void ApplyXPaddingToResponse(Header& reply, const XPaddingConfig& config);

std::string ExtractXPaddingFromRequest(const Config& cfg, const Request& req, bool obfsMode);
bool IsPaddingValid(const Config& cfg, std::string_view padding, int64_t min, int64_t max, std::string_view method);

}  // namespace zelk::xhttp
