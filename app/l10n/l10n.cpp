#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

AppLocalizations& Current() {
  static AppLocalizations* current = new AppLocalizations();
  return *current;
}

}  // namespace

void AppLocalizations::load(std::string_view locale) { Current().locale_ = locale.empty() ? "en" : std::string(locale); }

const AppLocalizations& AppLocalizations::of() { return Current(); }

std::string AppLocalizations::label(PageLabel page) const {
  switch (page) {
    case PageLabel::dashboard: return "Home";
    case PageLabel::proxies: return "Proxies";
    case PageLabel::profiles: return "Profiles";
    case PageLabel::tools: return "Tools";
    case PageLabel::logs: return "Logs";
    case PageLabel::requests: return "Requests";
    case PageLabel::resources: return "Resources";
    case PageLabel::connections: return "Connections";
    case PageLabel::plans: return "Plans";
    case PageLabel::profile: return "My Profile";
    case PageLabel::more: return "More";
  }
  return std::string(Name(page));
}

std::string userFacingErrorMessage(const ui::Error& error) {
  const auto& l = AppLocalizations::of();
  if (error.IsTimeout()) return l.networkException();
  if (error.Message().empty()) return l.unknownNetworkError();
  return error.Message();
}

}  // namespace zelk::app
