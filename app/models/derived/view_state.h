// View records of the shell that carry callbacks: the notice shown to the user and the app
// bar's search. Their callbacks compare as function values (callback.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/enum/enum.h"
#include "app/models/derived/callback.h"
#include "app/models/derived/record_text.h"

namespace zelk::app {

// The button of a notice.
struct MessageAction {
  static constexpr std::string_view kRecordName = "MessageAction";
  std::string label;
  Callback<> onPressed;
  bool operator==(const MessageAction&) const = default;
  auto fields() const { return FieldList(Named("label", label), Named("onPressed", onPressed)); }
};

struct CommonMessage {
  static constexpr std::string_view kRecordName = "CommonMessage";
  std::string id;  // a random version-4 UUID, made by whoever creates the notice
  std::string text;
  MessageLevel level = MessageLevel::info;
  std::chrono::milliseconds duration{0};
  std::optional<MessageAction> actionState;
  bool operator==(const CommonMessage&) const = default;
  auto fields() const {
    return FieldList(Named("id", id), Named("text", text), Named("level", level), Named("duration", duration),
                     Named("actionState", actionState));
  }
};

struct AppBarSearchState {
  static constexpr std::string_view kRecordName = "AppBarSearchState";
  Callback<const std::string&> onSearch;
  bool autoAddSearch = true;
  std::optional<std::string> query;  // absent: the search layer is closed
  bool operator==(const AppBarSearchState&) const = default;
  auto fields() const {
    return FieldList(Named("onSearch", onSearch), Named("autoAddSearch", autoAddSearch), Named("query", query));
  }
};

struct AppBarState {
  static constexpr std::string_view kRecordName = "AppBarState";
  std::optional<AppBarSearchState> searchState;
  bool operator==(const AppBarState&) const = default;
  auto fields() const { return FieldList(Named("searchState", searchState)); }
};

}  // namespace zelk::app
