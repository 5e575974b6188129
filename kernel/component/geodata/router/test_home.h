// A temporary kernel home directory for tests that read geo data files by name.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kernel/api/path.h"

namespace zelk::geodata::router::testing {

// Creates a fresh directory and makes it the kernel home, so names resolved against the home land
// in it. The destructor puts the previous home back and then removes the tree; copying is deleted
// because two owners would both restore and remove.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "geodata-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
    previous_ = api::Path().HomeDir();
    api::Path().SetHomeDir(dir_);
  }
  ~TempHome() {
    api::Path().SetHomeDir(previous_);
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string PathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view bytes) const {
    std::ofstream(PathOf(name), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string dir_;
  std::string previous_;
};

}  // namespace zelk::geodata::router::testing
