// The texts of the invitation page: an invitation code's link and the page's money and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk::app::account {

struct InviteLinkInput {
  bool configured = false;  // a remote configuration is loaded
  bool ppanel = false;      // it declares the ppanel kind
  std::string inviteLink;   // its "InviteLink"
  std::string apiBase;      // the panel API base in use
};

// The configured link with the code (after "code=", "invite=" or a final "=", else as a query
// parameter), or else the panel's sign-up page at the API base's origin ("#/register?code=",
// "#/auth?invite=" on a ppanel); the bare code when neither can be built.
std::string generateInviteLink(const InviteLinkInput& in, const std::string& code);

// The panel currency symbol, then the cents ÷ 100 with two decimals ("¥12.34", "¥-0.50").
std::string formatInvitePrice(int64_t cents);

}  // namespace zelk::app::account
