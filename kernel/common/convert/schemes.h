// The converters of the single link schemes. Each reads one whole line and appends what it
// produced; a link it cannot read leaves `out` unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/convert/names.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/structure/value.h"

namespace zelk::convert {

using Mappings = std::vector<structure::Map>;

void convertSS(NameRegister& names, std::string_view line, Mappings& out);
void convertSSR(NameRegister& names, std::string_view body, Mappings& out);
// The base64 JSON form when the body decodes, the URL form otherwise.
void convertVMess(NameRegister& names, std::string_view line, std::string_view body, Mappings& out);
void convertVLESS(NameRegister& names, std::string_view line, Mappings& out);
void convertTrojan(NameRegister& names, std::string_view line, Mappings& out);
void convertHysteria(NameRegister& names, std::string_view line, Mappings& out);
void convertHysteria2(NameRegister& names, std::string_view scheme, std::string_view line, Mappings& out);
void convertTUIC(NameRegister& names, std::string_view line, Mappings& out);
void convertAnyTLS(NameRegister& names, std::string_view line, Mappings& out);
void convertMieru(NameRegister& names, std::string_view line, Mappings& out);
// http, https, socks, socks5, socks5h.
void convertHTTPOrSocks(NameRegister& names, std::string_view scheme, std::string_view line, Mappings& out);

// The security, REALITY and transport keys shared by vless links and vmess links in URL form.
Result<void> handleVShareLink(NameRegister& names, const URL& url, std::string_view scheme, structure::Map& proxy);
// The XHTTP "extra" object (a decoded JSON object) into xhttp options.
void parseXHTTPExtra(const structure::Map& extra, structure::Map& opts);

// A query value cut at every ",".
structure::List SplitComma(std::string_view text);
// 1, t, T, true, TRUE, True.
bool ParseBool(std::string_view text);
// A decimal integer with an optional sign.
Result<int64_t> Atoi(std::string_view text);
std::string Lower(std::string_view text);

}  // namespace zelk::convert
