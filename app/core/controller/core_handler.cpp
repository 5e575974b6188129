/*
 * Turns typed calls into a method plus a JSON argument and turns the JSON reply back into a typed
 * value. Calls that read their reply pass through _invokeMethod, which checks its JSON type, so
 * the helpers above it can convert without testing again. Calls that ignore the reply's content
 * take _invokeDropped, which skips that check. The helpers differ mainly in what a missing reply
 * means: an error for text, false for booleans, an empty value for records and lists, and success
 * for dropped replies.
 */
#include "app/core/controller/core_handler.h"

#include "app/common/crypto/crypto.h"

namespace zelk::app {
namespace {

// The numbers follow the order of the Expect enumerators: boolean 0, object 1, array 2, and text
// through the default. Reordering the enum means changing this switch and the table in
// ExpectedTypeName together.
bool HasExpectedType(const Json& v, int expect) {
  switch (expect) {
    case 0:
      return v.is_boolean();
    case 1:
      return v.is_object();
    case 2:
      return v.is_array();
    default:
      return v.is_string();
  }
}

const char* ExpectedTypeName(int expect) {
  static const char* names[] = {"boolean", "object", "array", "text"};
  // Indexed without a bounds check, so a new Expect enumerator needs an entry here first.
  return names[expect];
}

// Reads a JSON list into records, all or nothing for its objects: one object that fromJson rejects
// fails the whole list.
template <class T>
ui::Result<std::vector<T>> ReadObjects(const Json& list) {
  std::vector<T> out;
  for (const auto& item : list) {
    // Entries that are not objects are skipped rather than failing the list, so [{...},1] yields
    // one record.
    if (!item.is_object()) continue;
    auto value = T::fromJson(item);
    if (!value) return ui::Fail(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

// The checked layer over the virtual invokeMethod. After it, a present value is known to be
// non-null and of the expected type.
ui::Task<ui::Result<std::optional<Json>>> CoreHandlerInterface::_invokeMethod(CoreMethod method, Json arguments,
                                                                              std::optional<ui::Duration> timeout,
                                                                              Expect expect) {
  auto reply = co_await invokeMethod(method, std::move(arguments), timeout);
  // A link failure or a missing reply leaves here unchanged, which also makes the dereferences
  // below valid.
  if (!reply || !reply->has_value()) co_return reply;
  // A null result carries nothing: the same as no reply.
  if ((*reply)->is_null()) co_return std::optional<Json>{};
  if (!HasExpectedType(**reply, static_cast<int>(expect))) {
    co_return ui::Fail(ui::Error::Format(std::string(CoreMethodName(method)) + " answered " + (*reply)->type_name() +
                                         ", expected " + ExpectedTypeName(static_cast<int>(expect))));
  }
  co_return reply;
}

// Takes the arguments before the method, the reverse of _invokeMethod.
ui::Task<ui::Result<std::string>> CoreHandlerInterface::_invokeMessage(Json arguments, CoreMethod method,
                                                                       std::optional<ui::Duration> timeout) {
  auto reply = co_await _invokeMethod(method, std::move(arguments), timeout, Expect::text);
  if (!reply) co_return ui::Fail(reply.error());
  // Text calls use an empty string as a meaningful answer, so a missing reply cannot be mapped to
  // "" and becomes an error instead.
  if (!reply->has_value()) {
    co_return ui::Fail(CoreFailure("no_response", "Core did not answer " + std::string(CoreMethodName(method))));
  }
  co_return (*reply)->get<std::string>();
}

ui::Task<ui::Result<bool>> CoreHandlerInterface::_invokeBool(CoreMethod method, Json arguments) {
  auto reply = co_await _invokeMethod(method, std::move(arguments), std::nullopt, Expect::boolean);
  if (!reply) co_return ui::Fail(reply.error());
  // No reply counts as false, so a caller cannot tell it from the core answering false; only link
  // failures and wrong types surface as errors.
  co_return reply->has_value() && (*reply)->get<bool>();
}

ui::Task<ui::Result<Traffic>> CoreHandlerInterface::_invokeTraffic(CoreMethod method, bool onlyProxy) {
  // The flag itself is the whole argument, sent as a bare JSON boolean.
  auto reply = co_await _invokeMethod(method, onlyProxy, std::nullopt, Expect::object);
  if (!reply) co_return ui::Fail(reply.error());
  if (!reply->has_value()) co_return Traffic{};
  co_return Traffic::fromJson(**reply);
}

// Calls invokeMethod directly, so a reply of any type, null or none at all is success. Only a
// failure of the call itself is reported.
ui::Task<ui::Result<void>> CoreHandlerInterface::_invokeDropped(CoreMethod method, Json arguments) {
  auto reply = co_await invokeMethod(method, std::move(arguments), std::nullopt);
  if (!reply) co_return ui::Fail(reply.error());
  co_return ui::Result<void>{};
}

// Ends the error path: the task has no result, so the failure has to be logged here or be lost.
ui::Task<void> CoreHandlerInterface::_invokeLogged(CoreMethod method) {
  auto done = co_await _invokeDropped(method);
  if (!done)
    ui::commonPrint().log(std::string(CoreMethodName(method)) + ": " + done.error().Text(),
                          coreFailureLogLevel(done.error()));
}

void CoreHandlerInterface::_invokeDetached(CoreMethod method) {
  // Nobody waits for these: a failure is only logged.
  scope_.Start(_invokeLogged(method));
}

ui::Task<ui::Result<bool>> CoreHandlerInterface::init(InitParams params) {
  return _invokeBool(CoreMethod::initVorta, params.toJson());
}
ui::Task<ui::Result<bool>> CoreHandlerInterface::isInit() { return _invokeBool(CoreMethod::getIsInit); }

ui::Task<ui::Result<std::string>> CoreHandlerInterface::setupConfig(SetupParams params) {
  // Uses the 45-second limit, while updateConfig and the other text calls pass no limit of their
  // own.
  return _invokeMessage(params.toJson(), CoreMethod::setupConfig, kSetupTimeout);
}
ui::Task<ui::Result<std::string>> CoreHandlerInterface::updateConfig(UpdateParams params) {
  return _invokeMessage(params.toJson(), CoreMethod::updateConfig);
}

// Keeps the missing reply visible as an empty optional; CoreController::getConfig turns it into an
// "empty_result" failure.
ui::Task<ui::Result<std::optional<Json>>> CoreHandlerInterface::getConfig(std::string path) {
  return _invokeMethod(CoreMethod::getConfig, std::move(path), std::nullopt, Expect::object);
}

ui::Task<ui::Result<std::string>> CoreHandlerInterface::validateConfigBytes(std::string bytes) {
  // JSON strings carry Unicode text, so arbitrary bytes are sent as Base64.
  return _invokeMessage(ui::Base64Encode(bytes), CoreMethod::validateConfigBytes);
}

ui::Task<ui::Result<std::optional<Json>>> CoreHandlerInterface::getProxies() {
  return _invokeMethod(CoreMethod::getProxies, nullptr, std::nullopt, Expect::object);
}

ui::Task<ui::Result<std::string>> CoreHandlerInterface::changeProxy(ChangeProxyParams params) {
  return _invokeMessage(params.toJson(), CoreMethod::changeProxy);
}

ui::Task<ui::Result<std::optional<Delay>>> CoreHandlerInterface::asyncTestDelay(std::string testUrl,
                                                                                std::string proxyName) {
  // Two limits apply: the core is told 8000 ms for the test, while the call waits up to 30
  // seconds, leaving room for the core's own answer to arrive first.
  Json args = {{"proxy-name", proxyName}, {"timeout", kDelayTestTimeoutMs}, {"test-url", testUrl}};
  auto reply = co_await _invokeMethod(CoreMethod::asyncTestDelay, std::move(args), kDelayTimeout, Expect::object);
  if (!reply) co_return ui::Fail(reply.error());
  // A missing reply is an empty optional, not an error, so callers must handle three outcomes:
  // failure, no answer, and a delay.
  if (!reply->has_value()) co_return std::optional<Delay>{};
  auto delay = Delay::fromJson(**reply);
  if (!delay) co_return ui::Fail(delay.error());
  co_return std::optional<Delay>(std::move(*delay));
}

ui::Task<ui::Result<Traffic>> CoreHandlerInterface::getTraffic(bool onlyProxy) {
  return _invokeTraffic(CoreMethod::getTraffic, onlyProxy);
}
ui::Task<ui::Result<Traffic>> CoreHandlerInterface::getTotalTraffic(bool onlyProxy) {
  return _invokeTraffic(CoreMethod::getTotalTraffic, onlyProxy);
}
void CoreHandlerInterface::resetTraffic() { _invokeDetached(CoreMethod::resetTraffic); }

ui::Task<ui::Result<std::vector<TrackerInfo>>> CoreHandlerInterface::getConnections() {
  auto reply = co_await _invokeMethod(CoreMethod::getConnections, nullptr, std::nullopt, Expect::object);
  if (!reply) co_return ui::Fail(reply.error());
  if (!reply->has_value()) co_return std::vector<TrackerInfo>{};
  auto list = (*reply)->find("connections");
  // A "connections" key that is absent, null or not a list means no connections, so
  // {"connections":null} gives an empty vector.
  if (list == (*reply)->end() || !list->is_array()) co_return std::vector<TrackerInfo>{};
  co_return ReadObjects<TrackerInfo>(*list);
}

ui::Task<ui::Result<void>> CoreHandlerInterface::closeConnection(std::string id) {
  // Success says only that the call went through; whatever the core answered about this id is
  // discarded.
  return _invokeDropped(CoreMethod::closeConnection, std::move(id));
}
ui::Task<ui::Result<void>> CoreHandlerInterface::closeConnections() {
  return _invokeDropped(CoreMethod::closeConnections);
}
ui::Task<ui::Result<void>> CoreHandlerInterface::resetConnections() {
  return _invokeDropped(CoreMethod::resetConnections);
}

ui::Task<ui::Result<std::vector<ExternalProvider>>> CoreHandlerInterface::getExternalProviders() {
  // Here the reply itself is the list, unlike getConnections, where it sits under a key.
  auto reply = co_await _invokeMethod(CoreMethod::getExternalProviders, nullptr, std::nullopt, Expect::array);
  if (!reply) co_return ui::Fail(reply.error());
  if (!reply->has_value()) co_return std::vector<ExternalProvider>{};
  co_return ReadObjects<ExternalProvider>(**reply);
}

ui::Task<ui::Result<std::optional<ExternalProvider>>> CoreHandlerInterface::getExternalProvider(std::string name) {
  auto reply = co_await _invokeMethod(CoreMethod::getExternalProvider, std::move(name), std::nullopt, Expect::object);
  if (!reply) co_return ui::Fail(reply.error());
  if (!reply->has_value()) co_return std::optional<ExternalProvider>{};
  // Unlike a missing reply, an object that cannot be read is an error.
  auto provider = ExternalProvider::fromJson(**reply);
  if (!provider) co_return ui::Fail(provider.error());
  co_return std::optional<ExternalProvider>(std::move(*provider));
}

ui::Task<ui::Result<std::string>> CoreHandlerInterface::updateGeoData(std::string geoName) {
  return _invokeMessage(std::move(geoName), CoreMethod::updateGeoData);
}

ui::Task<ui::Result<void>> CoreHandlerInterface::startLog() { return _invokeDropped(CoreMethod::startLog); }
ui::Task<ui::Result<void>> CoreHandlerInterface::stopLog() { return _invokeDropped(CoreMethod::stopLog); }
// Through _invokeBool, a false result covers both a refusal and a missing reply.
ui::Task<ui::Result<bool>> CoreHandlerInterface::startListener() { return _invokeBool(CoreMethod::startListener); }
ui::Task<ui::Result<bool>> CoreHandlerInterface::stopListener() { return _invokeBool(CoreMethod::stopListener); }

ui::Task<ui::Result<std::string>> CoreHandlerInterface::clearEffect(int64_t profileId) {
  // The id travels as a bare JSON number, not inside an object.
  return _invokeMessage(profileId, CoreMethod::clearEffect);
}
ui::Task<ui::Result<void>> CoreHandlerInterface::crash() { return _invokeDropped(CoreMethod::crash); }

}  // namespace zelk::app
