// The standard geo data loader: reads the whole file and decodes the whole list on every
// load. The updater checks downloaded bytes with it, and the loader setting can pick it for
// every load. It keeps no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/geodata/router/loader.h"
#include "kernel/component/geodata/router/messages.h"

namespace zelk::geodata::standard {

// The loader's name in the facade's registry.
inline constexpr std::string_view kLoaderName = "standard";

// "open <path>: <reason>" for a file that cannot be opened.
Error OpenError(std::string_view path, int errnum);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// ReadFile of the name joined to the kernel home directory.
Result<std::string> ReadAsset(std::string_view file);

class standardLoader final : public router::LoaderImplementation {
 public:
  // "failed to open file: <name>, base error: <reason>" when the file cannot be read,
  // "list <name> not found" when no entry has the name (compared ignoring case).
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override;
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) override;
  // The same with "country <code> not found".
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) override;
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view code) override;
};

std::unique_ptr<router::LoaderImplementation> NewStandardLoader();

}  // namespace zelk::geodata::standard
