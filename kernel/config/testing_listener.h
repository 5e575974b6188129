// A stand-in for the inbound package's listener parser in the configuration tests: a mapping of
// type mixed, socks or http gives a listener that only carries its name; any other type fails
// with "unknown type %s".
#pragma once

#include <memory>
#include <string>

#include "kernel/config/config.h"

namespace zelk::config::fakes {

class NamedListener final : public api::InboundListener {
 public:
  NamedListener(std::string name, std::string raw) : name_(std::move(name)), raw_(std::move(raw)) {}
  std::string Address() const override { return raw_; }
  Result<void> Close() override { return {}; }
  api::InboundConfigPtr Config() const override { return nullptr; }
  Result<void> Listen(api::TunnelPtr) override { return {}; }
  std::string Name() const override { return name_; }
  std::string RawAddress() const override { return raw_; }

 private:
  std::string name_;
  std::string raw_;
};

inline std::string Text(const Mapping& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  if (v == nullptr) return {};
  if (v->IsString()) return v->AsString();
  if (v->IsInt()) return std::to_string(v->AsInt());
  return {};
}

// Installs the stand-in for the life of the object.
class ScopedListenerParser {
 public:
  ScopedListenerParser() {
    SetListenerParser([](const Mapping& m) -> Result<std::shared_ptr<api::InboundListener>> {
      const std::string type = Text(m, "type");
      if (type != "mixed" && type != "socks" && type != "http") return Failf("unknown type {}", type);
      return std::make_shared<NamedListener>(Text(m, "name"), type + ":" + Text(m, "port"));
    });
  }
  ~ScopedListenerParser() { SetListenerParser(nullptr); }
  ScopedListenerParser(const ScopedListenerParser&) = delete;
  ScopedListenerParser& operator=(const ScopedListenerParser&) = delete;
};

}  // namespace zelk::config::fakes
