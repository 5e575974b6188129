// The XHTTP client of a VLESS entry with network "xhttp": its settings from "xhttp-opts", the
// HTTP transports that dial the server through the adapter's dialer and TLS layer, and the
// separate download side of "download-settings".
#pragma once

#include <memory>

#include "kernel/adapter/outbound/v2stream/layers.h"
#include "kernel/adapter/outbound/vless/option.h"
#include "kernel/transport/xhttp/client.h"

namespace zelk::outbound::vless {

// The XHTTP settings of the entry (the download ones in DownloadConfig).
Result<xhttp::Config> XHTTPConfigOf(const VlessOption& option);

// Errors: "xhttp mode \"stream-one\" cannot be used with download-settings", the download
// security texts, the download records' parse errors and the client's own.
Result<std::shared_ptr<xhttp::Client>> NewXHTTPClient(const VlessOption& option, const v2stream::Layers& layers,
                                                      std::shared_ptr<api::Dialer> dialer);

}  // namespace zelk::outbound::vless
