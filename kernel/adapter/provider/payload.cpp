/*
 * Walks a structure::Value recursively and writes it as YAML, so that a payload list ends up as
 * the text of a one-key mapping. NewProxySetProvider and NewInlineProvider hand that text to the
 * same kind of parser that reads fetched documents.
 */
#include "kernel/adapter/provider/payload.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

namespace zelk::adapter::provider {
namespace {

void Emit(YAML::Emitter& out, const structure::Value& v) {
  using structure::ValueKind;
  switch (v.Kind()) {
    case ValueKind::kNull:
      out << YAML::Null;
      break;
    case ValueKind::kBool:
      out << v.AsBool();
      break;
    case ValueKind::kInt:
      out << v.AsInt();
      break;
    case ValueKind::kUint:
      out << v.AsUint();
      break;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      // fmt writes the shortest digits that read back as the same number, so 0.1 stays 0.1
      // whatever precision the emitter uses.
      out << fmt::format("{}", v.AsFloat());
      break;
    case ValueKind::kString:
      // Quoted, so that a text like "true" or "1" stays a text.
      out << YAML::DoubleQuoted << v.AsString();
      break;
    case ValueKind::kList:
      out << YAML::BeginSeq;
      for (const auto& item : v.AsList()) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case ValueKind::kMap:
      out << YAML::BeginMap;
      for (const auto& [key, value] : v.AsMap()) {
        out << YAML::Key;
        // Keys take the same path as values, so a text key is quoted too.
        Emit(out, key);
        out << YAML::Value;
        Emit(out, value);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

std::string EncodeProxiesDocument(const structure::List& payload) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "proxies" << YAML::Value;
  Emit(out, structure::Value(payload));
  out << YAML::EndMap;
  return out.c_str();
}

}  // namespace zelk::adapter::provider
