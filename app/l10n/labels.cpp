/*
 * Maps the UI's own values to catalogue members, so their names follow the current language. Each
 * function fetches the catalogue through currentAppLocalizations(), which throws std::logic_error
 * before the first load. Nothing is cached, so a label has to be asked for again after the
 * language changes.
 */
#include "app/l10n/labels.h"

#include "app/l10n/l10n.h"

namespace zelk::app {

std::string PageLabelL10n::label(PageLabel page) {
  const auto& l = currentAppLocalizations();
  // No default case, so a compiler that warns about unhandled enumerators can point out a new
  // page. A value outside the cases falls through to its Name() below.
  switch (page) {
    case PageLabel::dashboard:
      return l.dashboard();
    case PageLabel::proxies:
      return l.proxies();
    case PageLabel::profiles:
      return l.profiles();
    case PageLabel::tools:
      return l.tools();
    case PageLabel::logs:
      return l.logs();
    case PageLabel::requests:
      return l.requests();
    case PageLabel::resources:
      return l.resources();
    case PageLabel::connections:
      return l.connections();
    case PageLabel::plans:
      return l.plans();
    case PageLabel::profile:
      // The profile page takes its label from profileDesc, not from a message called profile.
      return l.profileDesc();
    case PageLabel::more:
      return l.more();
  }
  return std::string(Name(page));
}

std::optional<std::string> PageLabelL10n::description(PageLabel page) {
  const auto& l = currentAppLocalizations();
  switch (page) {
    case PageLabel::logs:
      return l.logsDesc();
    case PageLabel::requests:
      return l.requestsDesc();
    case PageLabel::resources:
      return l.resourcesDesc();
    case PageLabel::connections:
      return l.connectionsDesc();
    case PageLabel::plans:
      return l.plansDesc();
    case PageLabel::more:
      return l.moreDesc();
    // Here a default is right: pages without a description give nullopt, and a new page does so
    // until it gets a case.
    default:
      return std::nullopt;
  }
}

std::string LocaleL10n::label(const Locale& locale) {
  const auto& l = currentAppLocalizations();
  const std::string text = localeText(locale);
  // The whole text form is compared, so "zh_Hant_TW" or "en_US" matches no line and is returned as
  // it is.
  if (text == "en") return l.en();
  if (text == "ja") return l.ja();
  if (text == "ru") return l.ru();
  // zhCN and zh_CN are different messages: in English they read "Simplified Chinese" and "中文简体".
  // This line uses the first, while the Taiwan line uses zh_TW.
  if (text == "zh_CN") return l.zhCN();
  if (text == "zh_TW") return l.zh_TW();
  if (text == "ko") return l.ko();
  if (text == "vi") return l.vi();
  return text;
}

std::string ModeL10n::label(Mode mode) {
  const auto& l = currentAppLocalizations();
  switch (mode) {
    case Mode::rule:
      return l.rule();
    case Mode::global:
      return l.global();
    case Mode::direct:
      return l.direct();
  }
  return std::string(Name(mode));
}

std::string DynamicSchemeVariantL10n::label(SchemeVariant variant) {
  const auto& l = currentAppLocalizations();
  switch (variant) {
    case SchemeVariant::tonalSpot:
      return l.tonalSpotScheme();
    case SchemeVariant::fidelity:
      return l.fidelityScheme();
    case SchemeVariant::monochrome:
      return l.monochromeScheme();
    case SchemeVariant::neutral:
      return l.neutralScheme();
    case SchemeVariant::vibrant:
      return l.vibrantScheme();
    case SchemeVariant::expressive:
      return l.expressiveScheme();
    case SchemeVariant::content:
      return l.contentScheme();
    case SchemeVariant::rainbow:
      return l.rainbowScheme();
    case SchemeVariant::fruitSalad:
      return l.fruitSaladScheme();
  }
  return std::string(Name(variant));
}

}  // namespace zelk::app
