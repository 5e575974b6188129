/*
 * Tells from a core's reply text whether the configuration file is merely absent or empty.
 * Matching ignores ASCII case, and signs of a damaged file or a timeout win over everything else.
 */
#include <cctype>
#include <string>

#include "app/actions/setup/setup_action.h"

namespace zelk::app {
namespace {

std::string LowerAscii(std::string text) {
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool IsConfigFileNotReadyReply(const std::string& reply) {
  const std::string text = LowerAscii(reply);
  auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
  // A damaged or undecodable file is a real failure, whatever else the reply says.
  if (has("setupconfig timeout") || has("decrypt failed") || has("yaml: control characters") ||
      (has("yaml:") && has("unmarshal")) || (has("cannot unmarshal") && has("into config.rawconfig")) ||
      has("unmarshalrawconfig error")) {
    return false;
  }
  const bool empty = has("configuration file") && has("is empty");
  // A general phrase does not count alone: "no such file" also needs "stat " and a part of the
  // configuration's path.
  const bool missing = has("createfile") || (has("cannot find the file") && has("system cannot find")) ||
                       (has("the system cannot find") && has("file specified")) ||
                       (has("stat ") && has("no such file") && (has("config.yaml") || has(".config/pardus")));
  return empty || missing;
}

}  // namespace zelk::app
