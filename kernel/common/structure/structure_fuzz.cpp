// libFuzzer target: a YAML or JSON document, read into a value tree and decoded into a record
// with every member kind, must give a value or an error, never a crash. Not part of the build;
// with a clang whose standard library offers std::expected (clang 14 does not):
//   clang++ -std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     kernel/common/structure/{structure_fuzz,decoder,value,json,yaml,scalar}.cpp
//     kernel/common/errors/error.cpp -lyaml-cpp -lfmt -o structure_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/common/structure/decoder.h"

namespace zelk::structure {
namespace {

struct Inner {
  std::string mode;
  std::vector<int> ports;
  static constexpr auto kFields =
      Fields(Field("mode", &Inner::mode), Field("ports", &Inner::ports, kOmitEmpty));
};

struct Sample {
  bool b = false;
  std::int8_t i8 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  std::string s;
  std::vector<std::uint8_t> bytes;
  std::vector<std::optional<Inner>> inners;
  std::map<std::string, Value> opts;
  std::map<int, std::string> by_number;
  std::unique_ptr<Inner> inner;
  Value any;
  std::map<std::string, Value> rest;
  static constexpr auto kFields = Fields(
      Field("b", &Sample::b), Field("i8", &Sample::i8, kOmitEmpty),
      Field("u64", &Sample::u64, kOmitEmpty), Field("f32", &Sample::f32, kOmitEmpty),
      Field("s", &Sample::s, kOmitEmpty), Field("bytes", &Sample::bytes, kOmitEmpty),
      Field("inners", &Sample::inners, kOmitEmpty), Field("opts", &Sample::opts, kOmitEmpty),
      Field("by-number", &Sample::by_number, kOmitEmpty),
      Field("inner", &Sample::inner, kOmitEmpty), Field("any", &Sample::any, kOmitEmpty),
      Field("", &Sample::rest, kRemain));
};

void DecodeAll(const Value& v) {
  for (const Decoder& d : {ProxyDecoder(), Decoder({"strict", false, nullptr})}) {
    Sample s;
    (void)d.Decode(v, &s);
  }
}

}  // namespace
}  // namespace zelk::structure

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zelk::structure;
  if (auto v = ParseYaml(text)) DecodeAll(*v);
  if (auto v = ParseJson(text)) DecodeAll(*v);
  return 0;
}
