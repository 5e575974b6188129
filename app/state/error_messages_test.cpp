/*
 * Checks which text wins for each sort of failure, against the English catalogue. One table runs
 * userFacingErrorMessage over network, policy, core, plain and record errors; a second test asks
 * the two narrower functions directly and expects none where they do not apply. Expected catalogue
 * texts are taken from the same localisations object that is passed in, so a reworded message does
 * not break the tests.
 */
#include "app/state/error_messages.h"

#include <gtest/gtest.h>

#include "app/core/helper/helper_client.h"
#include "app/core/lifecycle/lifecycle.h"
#include "app/core/rpc/rpc.h"
#include "app/http/http_client.h"
#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

// A failure record whose text form is its own.
class Record : public ui::ErrorRecord {
 public:
  explicit Record(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

ui::Error Helper(std::string code, std::string message, ui::Json details = nullptr) {
  return ui::Error::Of(HelperException(std::move(code), std::move(message), std::move(details)));
}

// Wraps the cause in a core failure, so that the policy refusal has to be found one level down.
ui::Error CoreStartFailure(ui::Error cause) {
  DesktopCoreFailure failure;
  failure.code = "launch_failed";
  failure.cause = std::move(cause);
  return ui::Error::Of(std::move(failure));
}

class ErrorMessages : public ::testing::Test {
 protected:
  ErrorMessages() { AppLocalizations::load(Locale{"en", std::nullopt, std::nullopt}); }
  // Members are set up before the constructor's body runs, so the message tables are registered by
  // the time load needs them.
  ScopedMessageRegistry scoped_{&findExactMessageTable};
  const AppLocalizations& l = AppLocalizations::of();
};

TEST_F(ErrorMessages, TheUserSeesTheFirstTextThatApplies) {
  const std::string network = l.networkException(), unknown = l.unknownNetworkError();
  // OS error 5 is no policy refusal, so this failure falls through to its own text form. It is
  // kept in a variable because the expected text is read from it.
  const ui::Error helper5 = Helper("processLaunchFailed", "spawn failed", {{"osError", 5}});
  // The policy number may come from the details, from the message, as in "(os error 225)", or from
  // the cause of a core failure; each way has a row.
  struct Case {
    const char* what;
    ui::Error error;
    std::string text;
  } cases[] = {
      {"core request error", CoreFailure("request_error", "dial tcp: refused"), unknown},
      {"core bad response", CoreFailure("request_bad_response", "status 502"), network},
      {"core disconnected", CoreFailure("transport_disconnected", "the core went away"), "the core went away"},
      {"http status", ui::Error::Of(HttpException(HttpException::Kind::badResponse, "HTTP 500", 500)), network},
      {"http timeout", ui::Error::Of(HttpException(HttpException::Kind::connectionTimeout, "timed out")), unknown},
      {"http refused", ui::Error::Of(HttpException(HttpException::Kind::connectionError, "refused")), unknown},
      {"policy by details", Helper("processLaunchFailed", "blocked", {{"osError", 1260}}),
       l.coreBlockedByPolicyTip(1260)},
      {"policy by message", Helper("processLaunchFailed", "start failed (os error 225)"),
       l.coreBlockedByPolicyTip(225)},
      {"policy in a core failure", CoreStartFailure(Helper("processLaunchFailed", "x", {{"osError", 577}})),
       l.coreBlockedByPolicyTip(577)},
      {"another os error", helper5, helper5.Text()},
      {"plain failure", ui::Error::State("Cannot get config, please check your network"),
       "Cannot get config, please check your network"},
      {"plain timeout", ui::Error::Timeout("the helper did not answer"), "the helper did not answer"},
      {"leading Exception:", ui::Error::Of(Record("Exception:  the rest")), "the rest"},
      {"Exception: once only", ui::Error::Of(Record("Exception: Exception: x")), "Exception: x"},
      {"Exception: inside", ui::Error::Of(Record("Failed: Exception: x")), "Failed: Exception: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(userFacingErrorMessage(c.error, l), c.text) << c.what;
}

TEST_F(ErrorMessages, NetworkAndPolicyTextsAreNoneForOtherFailures) {
  EXPECT_EQ(networkErrorMessage(CoreFailure("transport_error", "x"), l), std::nullopt);
  EXPECT_EQ(networkErrorMessage(ui::Error::Timeout("x"), l), std::nullopt);
  // The code alone does not make a network error: the same code in a helper's exception gives
  // none.
  EXPECT_EQ(networkErrorMessage(Helper("request_error", "x"), l), std::nullopt);
  // The right code with the wrong number gives none, and so does the reverse on the next line.
  EXPECT_EQ(coreLaunchBlockedMessage(Helper("processLaunchFailed", "x", {{"osError", 5}}), l), std::nullopt);
  EXPECT_EQ(coreLaunchBlockedMessage(Helper("otherFailure", "x", {{"osError", 1260}}), l), std::nullopt);
  // A plain I/O error with such a number counts too, without any helper exception.
  EXPECT_EQ(coreLaunchBlockedMessage(ui::Error::Io("spawn", 1260), l), l.coreBlockedByPolicyTip(1260));
}

}  // namespace
}  // namespace zelk::app
