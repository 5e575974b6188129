// Makes the geo databases the application ships: make_geo_assets <GeoIP.dat> <GeoIPv6.dat> <dir>.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/assets/geo/geo_files.h"

// Exits with 2 for a wrong argument count, 1 when reading or writing fails and 0 on success.
int main(int argc, char** argv) {
  using namespace zelk::app::assets;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <country database> <IPv6 country database> <output directory>\n", argv[0]);
    return 2;
  }
  std::vector<CountryNetwork> networks;
  // Both inputs go into one list in argument order; the first one that fails ends the run before
  // anything is written.
  for (int i = 1; i <= 2; ++i) {
    auto read = ReadCountryNetworks(argv[i]);
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().Message().c_str());
      return 1;
    }
    networks.insert(networks.end(), read->begin(), read->end());
  }
  std::error_code ec;
  // With an error_code this overload reports a file-system error without throwing, so the run goes
  // on and WriteGeoAssets' result decides the exit code.
  std::filesystem::create_directories(argv[3], ec);
  if (auto written = WriteGeoAssets(argv[3], networks); !written) {
    std::fprintf(stderr, "%s\n", written.error().Message().c_str());
    return 1;
  }
  std::printf("%zu country networks written to %s\n", networks.size(), argv[3]);
  return 0;
}
