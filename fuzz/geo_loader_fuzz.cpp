// The geo data loaders over arbitrary file bytes; the first byte picks a GeoSite or a GeoIP
// file and the list name (one of a few), the rest is the file. Checked: on every file that the
// standard loader reads and whose entries each start with their one code field (the layout
// the scan relies on), both loaders give the same list; every other file is loaded by both
// without a crash, and the entries build matchers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/log/log.h"
#include "kernel/common/protowire/reader.h"
#include "kernel/component/geodata/memconservative/memconservative.h"
#include "kernel/component/geodata/router/matchers.h"
#include "kernel/component/geodata/standard/standard.h"

namespace geo = zelk::geodata;

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    zelk::log::SetLevel(zelk::log::LogLevel::Silent);
    return "/tmp/geo_loader_fuzz." + std::to_string(::getpid()) + ".dat";
  }();
  return path;
}

// Every top-level field is an entry (field 1), and every entry starts with its code field
// and has no other.
bool ScanLayout(std::string_view file) {
  zelk::protowire::Reader top(file);
  while (!top.Done()) {
    auto entry = top.Next();
    if (!entry || entry->Number != 1 || entry->Type != zelk::protowire::WireType::kBytes) return false;
    zelk::protowire::Reader fields(entry->Bytes);
    for (bool first = true; !fields.Done(); first = false) {
      auto f = fields.Next();
      if (!f) return false;
      const bool code = f->Number == 1 && f->Type == zelk::protowire::WireType::kBytes;
      if (code != first) return false;
    }
    if (entry->Bytes.empty()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kCodes[] = {"cn", "CN", "us", "private", "", "geolocation-!cn", "a", "x"};
  const bool site = (data[0] & 0x80) != 0;
  const std::string code = kCodes[data[0] & 7];
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  auto standard = geo::standard::NewStandardLoader();
  auto memc = geo::memconservative::newMemConservativeLoader();
  if (site) {
    auto a = standard->LoadSiteByBytes(file, code);
    auto b = memc->LoadSiteByPath(FilePath(), code);
    if (a) {
      if (ScanLayout(file)) {
        ZELK_FUZZ_CHECK(b.has_value() && *a == *b, "both loaders read the same list");
      }
      (void)geo::router::NewSuccinctMatcherGroup(*a);
      auto mph = geo::router::NewMphMatcherGroup(*a);
      if (mph) (void)(*mph)->ApplyDomain("www.example.com");
    } else {
      ZELK_FUZZ_CHECK(!a.error().Message().empty(), "a refused file says why");
    }
  } else {
    auto a = standard->LoadIPByBytes(file, code);
    auto b = memc->LoadIPByPath(FilePath(), code);
    if (a) {
      if (ScanLayout(file)) {
        ZELK_FUZZ_CHECK(b.has_value() && *a == *b, "both loaders read the same list");
      }
      auto m = geo::router::NewGeoIPMatcher(*a);
      if (m) (void)(*m)->Match(*zelk::netio::ParseIP("10.0.0.1"));
    } else {
      ZELK_FUZZ_CHECK(!a.error().Message().empty(), "a refused file says why");
    }
  }
  return 0;
}
