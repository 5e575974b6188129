/*
 * Reads a remote configuration from JSON, writes it back for the cache, and holds the URL and
 * reply rules of the two panel kinds. The parsed fields sit beside the whole source document, so
 * keys without a field survive the way through the cache.
 */
#include "app/remoteconfig/remote_config.h"

#include <algorithm>
#include <cmath>

#include "app/common/json/json_reader.h"
#include "app/common/utils/text.h"

namespace zelk::app {

// Case, blanks, "_" and "-" do not count, so " Da_Vive" is ppanel. A missing type and any other
// name mean v2board.
PanelKind panelKindFromOssType(const std::optional<std::string>& type) {
  if (!type) return PanelKind::v2board;
  std::string folded;
  for (char c : ui::Lower(ui::Trim(*type))) {
    if (ui::IsAsciiSpace(c) || c == '_' || c == '-') continue;
    folded.push_back(c);
  }
  return folded == "davive" ? PanelKind::ppanel : PanelKind::v2board;
}

ui::Result<RemoteConfig> RemoteConfig::fromJson(const ui::Json& object) {
  if (!object.is_object()) return ui::Fail(ui::Error::Format("RemoteConfig: not a JSON object"));
  ui::JsonReader r(object, "RemoteConfig");
  RemoteConfig c;
  c.hosts = r.Strings("hosts");
  c.type = r.OptString("type");
  c.hostSource = r.String("host_source");
  c.subscribeUa = r.String("SubscribeUa");
  c.subPath = r.String("SubPath");
  c.testUrl = r.String("TestUrl");
  c.primaryColor = r.String("PrimaryColor");
  // A missing or null list is fine; any other value that is no array fails the whole parse.
  if (const ui::Json* p = r.Raw("proxies"); p && !p->is_null()) {
    if (!p->is_array()) r.Fail("RemoteConfig.proxies: not a list");
    c.proxies = *p;
  }
  // The reader keeps its error while the fields are read, so one check here covers them all and a
  // half-filled configuration is not returned.
  if (!r.ok()) return ui::Fail(r.error());
  c.document = object;
  return c;
}

// Starts from the source document and lays four string fields over it; an empty one removes its
// key. Hosts, type, host source and proxies go out as the document has them.
ui::Json RemoteConfig::toOssCacheJson() const {
  ui::Json out = document;
  auto put = [&](const char* key, const std::string& value) {
    if (value.empty()) {
      out.erase(key);
    } else {
      out[key] = value;
    }
  };
  put("SubscribeUa", subscribeUa);
  put("SubPath", subPath);
  put("TestUrl", testUrl);
  put("PrimaryColor", primaryColor);
  return out;
}

bool ossSubscriptionSyncFieldsChanged(const RemoteConfig* previous, const RemoteConfig& next) {
  // A first configuration has nothing to differ from and so counts as unchanged.
  if (!previous) return false;
  // Dumps the compared fields as one text. The order of the hosts counts, and a missing type,
  // written as null, differs from an empty one.
  auto fingerprint = [](const RemoteConfig& c) {
    return ui::Json{{"hosts", c.hosts},
                    {"type", c.type ? ui::Json(*c.type) : ui::Json()},
                    {"host_source", c.hostSource},
                    {"SubscribeUa", c.subscribeUa},
                    {"SubPath", c.subPath}}
        .dump();
  };
  return fingerprint(*previous) != fingerprint(next);
}

std::string normalizeDaviveApiBase(const std::string& url) {
  std::string t = ui::Trim(url);
  if (t.empty()) return "";
  size_t scheme = t.find("://");
  if (scheme != std::string::npos) {
    size_t path = t.find('/', scheme + 3);
    std::string rest = path == std::string::npos ? "" : t.substr(path);
    size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest.resize(cut);
    if (ui::WithoutTrailingSlashes(rest).empty()) {
      std::string origin = t.substr(0, path == std::string::npos ? t.size() : path);
      // The scheme's own port is not written out.
      std::string defaultPort = ui::Lower(t.substr(0, scheme)) == "https" ? ":443" : ":80";
      if (origin.ends_with(defaultPort)) origin.resize(origin.size() - defaultPort.size());
      return origin + "/v1/";
    }
  }
  if (!t.ends_with('/')) t.push_back('/');
  return t;
}

std::string daviveApiRootForOrigin(const std::string& origin) { return ui::WithoutTrailingSlashes(origin) + "/v1"; }

std::string siteConfigUrl(const std::string& apiRoot) {
  std::string root = apiRoot;
  // Takes roots with or without a closing slash, since the canonical ppanel base ends in one and
  // the derived root does not.
  if (root.ends_with('/')) root.pop_back();
  return root + "/common/site/config";
}

// No code, or a null one, counts as success. Otherwise 0, 1 and 200 do, as a number or as text;
// booleans, lists and objects do not.
bool isOkEnvelope(const ui::Json& object) {
  if (!object.is_object()) return false;
  auto it = object.find("code");
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // Capped before the cast, so a value beyond int64_t cannot turn negative; 1000 is no accepted
    // code itself.
    int64_t v = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 1000))
                                         : it->get<int64_t>();
    return v == 0 || v == 1 || v == 200;
  }
  if (it->is_number_float()) {
    // The fraction is dropped, so 200.9 passes as 200.
    double v = std::trunc(it->get<double>());
    return v == 0 || v == 1 || v == 200;
  }
  if (it->is_string()) {
    std::string s = ui::Trim(it->get<std::string>());
    return s == "0" || s == "1" || s == "200";
  }
  return false;
}

}  // namespace zelk::app
