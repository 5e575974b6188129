// The message catalogue of the UI's start, core link and configuration code. English is the
// only catalogue so far: every locale loads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/common/error/error.h"
#include "app/enum/enum.h"

namespace zelk::app {

class AppLocalizations {
 public:
  // Makes the locale's messages current.
  static void load(std::string_view locale);
  static const AppLocalizations& of();
  const std::string& locale() const { return locale_; }

  std::string tip() const { return "tip"; }
  std::string cancel() const { return "Cancel"; }
  std::string confirm() const { return "Confirm"; }
  std::string cacheCorrupt() const { return "The cache is corrupt. Do you want to clear it?"; }
  std::string launchInterrupted() const { return "Launch interrupted"; }
  std::string launchInterruptedTip() const {
    return "The last launch did not finish. Do you want to start with the default settings?";
  }
  std::string crashDetected() const { return "Crash detected"; }
  std::string crashDetectedTip() const { return "The application ended unexpectedly last time."; }
  std::string geoUpdating() const { return "Updating geo data..."; }
  std::string geoUpdating(std::string_view name) const { return "Updating " + std::string(name) + "..."; }
  std::string geoUpdated(std::string_view name) const { return std::string(name) + " updated"; }
  std::string geoSkipped(std::string_view name) const { return std::string(name) + " is up to date"; }
  std::string url() const { return "URL"; }
  std::string urlTip(std::string_view label) const { return std::string(label) + " must be a url"; }
  std::string changeProxyFailedTip() const { return "Failed to switch proxy. Selection has been restored."; }
  std::string clickToUpdateNodes() const { return "Click to update nodes"; }
  std::string configDataTooLarge() const { return "Config data too large, may cause memory overflow"; }
  std::string cannotGetConfig() const { return "Cannot get config, please check your network"; }
  std::string unknownNetworkError() const {
    return "Unknown network error, please check your connection and try again";
  }
  std::string networkException() const { return "Network exception, please check your connection and try again"; }
  std::string newVersionAvailable() const { return "New version available"; }
  std::string newVersion() const { return "New version"; }
  std::string checkUpdate() const { return "Check for updates"; }
  std::string checkUpdateError() const { return "The current application is already the latest version"; }
  std::string checkUpdateProcessFailed(std::string_view error) const {
    return "Failed to process update information: " + std::string(error);
  }
  std::string update() const { return "Update"; }
  std::string updateWithoutDownloadLink() const { return "This update has no download link"; }
  std::string cannotOpenLink() const { return "Cannot open the link in a browser"; }
  std::string addRule() const { return "Add rule"; }
  std::string editRule() const { return "Edit rule"; }
  std::string content() const { return "Content"; }
  std::string ruleTarget() const { return "Rule target"; }
  std::string ruleName() const { return "Rule name"; }
  std::string matchTarget() const { return "MATCH-TARGET"; }
  std::string sourceIp() const { return "Source IP"; }
  std::string noResolve() const { return "No resolve IP"; }
  std::string emptyTip(std::string_view name) const { return std::string(name) + " cannot be empty"; }
  std::string invalidSubRule(std::string_view name) const { return std::string(name) + " is an invalid SUB_RULE"; }
  std::string invalidPolicy(std::string_view name) const { return std::string(name) + " is an invalid policy"; }
  std::string initErrorTitle() const { return "Init Failed"; }
  std::string initErrorMessage() const {
    return "The application encountered a critical error during startup and cannot continue.";
  }
  std::string errorDetails() const { return "Error Details:"; }
  std::string stackTraceLabel() const { return "Stack Trace:"; }
  std::string copyDetails() const { return "Copy Details"; }
  std::string errorDetailsCopied() const { return "Error details copied to clipboard"; }
  std::string unknown() const { return "Unknown"; }
  std::string unlimited() const { return "Unlimited"; }
  std::string justNow() const { return "Just now"; }
  std::string minutesAgo(int64_t n) const { return std::to_string(n) + " minutes ago"; }
  std::string hoursAgo(int64_t n) const { return std::to_string(n) + " hours ago"; }
  std::string daysAgo(int64_t n) const { return std::to_string(n) + " days ago"; }
  std::string monthsAgo(int64_t n) const { return std::to_string(n) + " months ago"; }
  std::string yearsAgo(int64_t n) const { return std::to_string(n) + " years ago"; }
  std::string databaseWriteFailedTip() const { return "Failed to save the change; it has been rolled back"; }
  // Privileges for TUN.
  std::string pleaseInputAdminPassword() const { return "Please enter the admin password"; }
  std::string helperCorruptTip() const {
    return "Helper service unavailable; TUN mode cannot be enabled. Please reinstall the app to restore it.";
  }
  // Orders and plans of the panel.
  std::string orderUnpaid() const { return "Unpaid"; }
  std::string openingService() const { return "Opening service"; }
  std::string subscriptionPlanNotExist() const { return "Subscription plan does not exist"; }
  // The tray menu.
  std::string show() const { return "Show"; }
  std::string tun() const { return "TUN"; }
  std::string systemProxy() const { return "System proxy"; }
  std::string autoLaunch() const { return "Auto launch"; }
  std::string copyEnvVar() const { return "Copying environment variables"; }
  std::string exit() const { return "Exit"; }
  // The caption bar.
  std::string pinWindow() const { return "Pin window"; }
  std::string unpinWindow() const { return "Unpin window"; }
  std::string minimize() const { return "Minimize"; }
  std::string maximize() const { return "Maximize"; }
  std::string unmaximize() const { return "Restore down"; }
  std::string exitFullScreen() const { return "Exit full screen"; }
  std::string close() const { return "Close"; }
  // The navigation label of a page.
  std::string label(PageLabel page) const;
  // The sidebar's settings button.
  std::string settings() const { return "Settings"; }

 private:
  std::string locale_ = "en";
};

// The text of a failure for the user: its own message (a timeout and a message-less failure
// read as the network messages).
std::string userFacingErrorMessage(const ui::Error& error);

}  // namespace zelk::app
