// Whether a Shadowsocks cipher accepts a password: the method must be known, and the 2022
// methods take base64 keys of their key size (one per ":"-separated part).
#pragma once

#include <string_view>

namespace zelk::convert {

bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password);

}  // namespace zelk::convert
