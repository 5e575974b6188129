// Replays a fuzz target's seed corpus: `zelk_fuzz_replay <target> <corpus dir or file>...` runs
// the target's entry point once on every file of the directories (or files), in name order. A
// crash or a failed invariant aborts; an unknown target or a missing or empty corpus fails, so a
// target cannot lose its seeds unseen.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Every target's entry point, compiled under its own name (cmake/ZelkFuzz.cmake).
#define ZELK_FUZZ_ENTRY(name) extern "C" int zelk_fuzz_##name(const std::uint8_t*, std::size_t);
#include "fuzz_entries.inc"
#undef ZELK_FUZZ_ENTRY

namespace {

struct Entry {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

constexpr Entry kEntries[] = {
#define ZELK_FUZZ_ENTRY(name) {#name, zelk_fuzz_##name},
#include "fuzz_entries.inc"
#undef ZELK_FUZZ_ENTRY
};

std::vector<std::filesystem::path> InputsOf(const std::filesystem::path& arg) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_directory(arg, ec)) {
    for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
  } else if (std::filesystem::is_regular_file(arg, ec)) {
    out.push_back(arg);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <corpus dir or file>...\n", argv[0]);
    return 2;
  }
  const Entry* entry =
      std::find_if(std::begin(kEntries), std::end(kEntries), [&](const Entry& e) { return e.name == argv[1]; });
  if (entry == std::end(kEntries)) {
    std::fprintf(stderr, "%s: no such fuzz target\n", argv[1]);
    return 2;
  }
  size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    auto inputs = InputsOf(argv[i]);
    if (inputs.empty()) {
      std::fprintf(stderr, "%s: no seeds\n", argv[i]);
      return 1;
    }
    for (const auto& path : inputs) {
      std::ifstream in(path, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "%s: unreadable\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
      // A copy of exactly the file's size, so ASan sees any read past the input's end.
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      entry->run(data.data(), data.size());
      ++replayed;
    }
  }
  std::fprintf(stderr, "%zu seeds replayed\n", replayed);
  return 0;
}
