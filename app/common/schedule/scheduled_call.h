// One scheduled call of the debouncer or the throttler, with its failure report: a function that
// throws, returns a failed Result, or returns a future or task that ends with an error or a
// failed Result is logged as a warning under its tag; the error goes no further.
#pragma once

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/common/schedule/function_tag.h"

namespace zelk::ui {

using ScheduledCall = std::move_only_function<void()>;

namespace detail {

// Logs "Scheduled task <tag> failed: <compact error>, <stack trace>".
void ReportScheduledFailure(const ScheduleTag& tag, const Error& error);
void ReportScheduledException(const ScheduleTag& tag, std::exception_ptr error);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<Future<T>> : std::true_type {};
template <class T>
struct IsAwaitable<Task<T>> : std::true_type {};

template <class V>
void CheckValue(const ScheduleTag& tag, const V& value) {
  if constexpr (IsResult<V>::value) {
    if (!value) ReportScheduledFailure(tag, value.error());
  }
}

template <class A>
Task<void> Watch(ScheduleTag tag, A pending) {
  try {
    if constexpr (std::is_same_v<A, Task<void>>) {
      co_await std::move(pending);
    } else {
      auto value = co_await std::move(pending);
      CheckValue(tag, value);
    }
  } catch (...) {
    ReportScheduledException(tag, std::current_exception());
  }
}

}  // namespace detail

// Runs fn now and reports its failure under the tag.
template <class F>
void ApplyAndReport(const ScheduleTag& tag, F& fn) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
    } else if constexpr (detail::IsAwaitable<R>::value) {
      Spawn(detail::Watch<R>(tag, fn()));
    } else {
      detail::CheckValue(tag, fn());
    }
  } catch (...) {
    detail::ReportScheduledException(tag, std::current_exception());
  }
}

// A call that reports its own failure when run.
template <class F>
ScheduledCall Reporting(ScheduleTag tag, F fn) {
  return [tag = std::move(tag), fn = std::move(fn)]() mutable { ApplyAndReport(tag, fn); };
}

}  // namespace zelk::ui
