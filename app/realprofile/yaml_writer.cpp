/*
 * Walks a JSON value recursively and feeds it to a yaml-cpp emitter, picking a style for each kind
 * of value. Yaml::encode sets the document-wide format, runs the walk and copies the text out;
 * encodeYamlTask does the same on a worker, which owns the value.
 */
#include "app/realprofile/yaml_writer.h"

#include <yaml-cpp/yaml.h>

#include "app/common/async/worker.h"

namespace zelk::app {
namespace {

void EmitYamlValue(YAML::Emitter& out, const ui::Json& v) {
  switch (v.type()) {
    case ui::Json::value_t::object:
      if (v.empty()) {
        // Flow applies only to this one collection; the ones around it stay in block style.
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.items()) {
        out << YAML::Key << key << YAML::Value;
        EmitYamlValue(out, item);
      }
      out << YAML::EndMap;
      return;
    case ui::Json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) EmitYamlValue(out, item);
      out << YAML::EndSeq;
      return;
    case ui::Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Only a line break selects the literal form. Other text is quoted even when it looks like a
      // number or a boolean, so a parser reads "443" back as text.
      if (s.find('\n') != std::string::npos) {
        out << YAML::Literal << s;
      } else {
        out << YAML::DoubleQuoted << s;
      }
      return;
    }
    case ui::Json::value_t::boolean:
      out << v.get<bool>();
      return;
    case ui::Json::value_t::number_integer:
      out << v.get<int64_t>();
      return;
    // Kept apart from signed integers, because values above the int64_t maximum would not fit
    // there.
    case ui::Json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      return;
    case ui::Json::value_t::number_float:
      out << v.get<double>();
      return;
    // Null lands here, and so does any kind without a case of its own, such as binary.
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

const Yaml& Yaml::instance() {
  static const Yaml yaml;
  return yaml;
}

std::string Yaml::encode(const ui::Json& value) const {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetNullFormat(YAML::LowerNull);
  EmitYamlValue(out, value);
  std::string text = out.c_str();
  // The emitter does not end the text with a line break, so it is added here.
  text += '\n';
  return text;
}

ui::Future<std::string> encodeYamlTask(ui::Json value) {
  return ui::OnWorker([value = std::move(value)] { return Yaml::instance().encode(value); });
}

}  // namespace zelk::app
