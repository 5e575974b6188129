// The state of a holder fed by an asynchronous source: loading, data or error. Loading and
// error states keep the data delivered before them, so a screen can go on showing it.
#pragma once

#include <optional>
#include <utility>

#include "app/common/error/error.h"

namespace zelk::app {

template <class T>
struct AsyncValue {
  std::optional<T> data;
  std::optional<ui::Error> error;
  bool loading = true;

  static AsyncValue Loading(std::optional<T> previous = std::nullopt) {
    return {std::move(previous), std::nullopt, true};
  }
  static AsyncValue Data(T value) { return {std::move(value), std::nullopt, false}; }
  static AsyncValue Failure(ui::Error e, std::optional<T> previous) {
    return {std::move(previous), std::move(e), false};
  }

  bool hasData() const { return data.has_value() && !loading && !error; }
  bool operator==(const AsyncValue& o) const {
    return data == o.data && loading == o.loading && error.has_value() == o.error.has_value() &&
           (!error || error->Message() == o.error->Message());
  }
};

}  // namespace zelk::app
