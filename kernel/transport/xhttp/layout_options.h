// The XHTTP keys both ends read alike: the path and host, the mode, the padding and where the
// session id, the sequence number and the uploaded data travel. The client's and the server's
// option records embed it, and the transport's settings record starts with it, so a key is
// declared once.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/structure/decoder.h"

namespace zelk::xhttp {

// Plain data plus the table that maps it to configuration keys. Everything but XPaddingObfsMode is
// kept as text, sizes included, so nothing is checked or converted here; code that uses a value
// must parse it and handle bad input.
struct LayoutOptions {
  // An empty string stands for a key that was not given; no defaults are filled in at this level.
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  // A plain bool has no third state: a key left out and an explicit false look the same
  // afterwards.
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  // Sizes stay strings as well, so a malformed one is not noticed in this record.
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;

  using L = LayoutOptions;
  static constexpr std::string_view kTypeName = "XHTTPLayoutOptions";
  // Pairs each key with its member. A new member must be added here too, or the key will not reach
  // it. The key strings are what users write in their configuration, so renaming one breaks
  // existing files, while renaming a member needs only its pointer changed.
  static constexpr auto kFields =
      structure::Fields(structure::Field("path", &L::Path, structure::kOmitEmpty),
                        structure::Field("host", &L::Host, structure::kOmitEmpty),
                        structure::Field("mode", &L::Mode, structure::kOmitEmpty),
                        structure::Field("x-padding-bytes", &L::XPaddingBytes, structure::kOmitEmpty),
                        structure::Field("x-padding-obfs-mode", &L::XPaddingObfsMode, structure::kOmitEmpty),
                        structure::Field("x-padding-key", &L::XPaddingKey, structure::kOmitEmpty),
                        structure::Field("x-padding-header", &L::XPaddingHeader, structure::kOmitEmpty),
                        structure::Field("x-padding-placement", &L::XPaddingPlacement, structure::kOmitEmpty),
                        structure::Field("x-padding-method", &L::XPaddingMethod, structure::kOmitEmpty),
                        structure::Field("uplink-http-method", &L::UplinkHTTPMethod, structure::kOmitEmpty),
                        structure::Field("session-placement", &L::SessionPlacement, structure::kOmitEmpty),
                        structure::Field("session-key", &L::SessionKey, structure::kOmitEmpty),
                        structure::Field("seq-placement", &L::SeqPlacement, structure::kOmitEmpty),
                        structure::Field("seq-key", &L::SeqKey, structure::kOmitEmpty),
                        structure::Field("uplink-data-placement", &L::UplinkDataPlacement, structure::kOmitEmpty),
                        structure::Field("uplink-data-key", &L::UplinkDataKey, structure::kOmitEmpty),
                        structure::Field("uplink-chunk-size", &L::UplinkChunkSize, structure::kOmitEmpty),
                        structure::Field("sc-max-each-post-bytes", &L::ScMaxEachPostBytes, structure::kOmitEmpty));
  // Compares all members, including ones added later, and compares them as text: "100" and "0100"
  // are different even though the numbers are equal.
  friend bool operator==(const LayoutOptions&, const LayoutOptions&) = default;
};

}  // namespace zelk::xhttp
