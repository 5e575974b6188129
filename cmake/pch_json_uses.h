// The JSON operations that most files use, instantiated once in the precompiled headers that
// include this file: a unit that uses them then neither instantiates nor compiles them again
// (with -fpch-codegen they are compiled once, into the header's code library). The kernel
// uses nlohmann::json and the UI nlohmann::ordered_json. Nothing calls these functions.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::pch_detail {

template <class J>
void UseJson(J& j, const J& c, std::string_view text) {
  J parsed = J::parse(text, nullptr, false);
  J copy = J::parse(std::string(text));
  J object = J::object();
  J array = J::array();
  J list = {{"k", 1}, {"v", "s"}};
  object["k"] = std::string("v");
  object["n"] = std::int64_t{1};
  object["u"] = std::uint64_t{1};
  object["i"] = 1;
  object["b"] = true;
  object["d"] = 1.0;
  object["z"] = nullptr;
  object["s"] = "s";
  object[std::string("k")] = J::array();
  array.push_back(J(1));
  array.push_back(std::string("s"));
  array.push_back(object);
  array.emplace_back(std::string("s"));
  array.emplace_back(1);
  array[0] = J();
  j = c;
  j = std::move(copy);
  (void)(parsed == list);
  (void)(c == nullptr);
  (void)c.dump();
  (void)c.dump(2);
  (void)c.at("k");
  (void)c.at(0);
  (void)c.contains("k");
  (void)c.find("k");
  (void)(c.find(std::string("k")) == c.end());
  (void)c["k"];
  (void)c.value("k", std::string());
  (void)c.value("k", "");
  (void)c.value("k", 0);
  (void)c.value("k", std::int64_t{0});
  (void)c.value("k", std::uint64_t{0});
  (void)c.value("k", false);
  (void)c.value("k", 0.0);
  (void)c.template get<std::string>();
  (void)c.template get<std::int64_t>();
  (void)c.template get<std::uint64_t>();
  (void)c.template get<int>();
  (void)c.template get<bool>();
  (void)c.template get<double>();
  (void)c.template get<std::vector<std::string>>();
  (void)c.template get<std::map<std::string, std::string>>();
  (void)c.template get_ref<const std::string&>();
  (void)(c.is_object() || c.is_array() || c.is_string() || c.is_null() || c.is_boolean() ||
         c.is_number() || c.is_number_integer() || c.is_number_unsigned() || c.is_number_float());
  (void)(c.size() + c.empty());
  for (const auto& item : c.items()) (void)item.key(), (void)item.value();
  for (const auto& item : c) (void)item;
  object.erase("k");
  j = std::vector<std::string>{};
  j = std::map<std::string, std::string>{};
}

inline void UseJsonTypes(nlohmann::json& a, nlohmann::ordered_json& b) {
  UseJson(a, a, {});
  UseJson(b, b, {});
}

}  // namespace zelk::pch_detail
