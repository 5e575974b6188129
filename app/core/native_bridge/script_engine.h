// Override scripts: a JavaScript text that defines main(config), which receives the profile's
// configuration as an object and returns the configuration to use. Every run happens in a
// runner process of its own (ZelkScriptRunner beside the executable, or the one named by
// $ZELKCLOUD_SCRIPT_RUNNER): scripts share nothing, one that never ends is stopped at the
// time limit, and one that crashes takes nothing else with it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/common/error/error.h"

namespace zelk::app {

std::string ScriptRunnerPath();

// The JSON text of what main returned; fails with the script's error, when the script defines
// no main function, or when it runs past the limit. Blocks: run it on a worker.
ui::Result<std::string> EvaluateScript(std::string_view script, std::string_view configJson,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zelk::app
