#include "app/core/events/events.h"

#include <gtest/gtest.h>

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

// The lines the UI logs while the test runs.
class LoggedLines {
 public:
  LoggedLines() {
    previous_ = ui::commonPrint().SetSink([this](ui::PrintLevel, const std::string& line) { lines_.push_back(line); });
  }
  ~LoggedLines() { ui::commonPrint().SetSink(previous_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  ui::CommonPrint::Sink previous_;
  std::vector<std::string> lines_;
};

TEST(CoreEventsFromData, KnownEventsKeepTheirOrderAndDataAndOthersAreSkipped) {
  LoggedLines logged;
  auto events = coreEventsFromData(Json::parse(R"([
    {"type":"log","data":{"LogLevel":"info","Payload":"a"}},
    7, "text", null,
    {"data":"no type"},
    {"type":"nope","data":1},
    {"type":"loaded","data":"provider"},
    {"type":"crash"}])"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (CoreEvent{CoreEventType::log, Json{{"LogLevel", "info"}, {"Payload", "a"}}}));
  EXPECT_EQ(events[1], (CoreEvent{CoreEventType::loaded, "provider"}));
  EXPECT_EQ(events[2], (CoreEvent{CoreEventType::crash, nullptr}));
  EXPECT_EQ(logged.lines(), (std::vector<std::string>{"Unable to parse Core event: unknown event type null",
                                                      "Unable to parse Core event: unknown event type \"nope\""}));
  EXPECT_EQ(coreEventsFromData(Json::parse(R"({"type":"loaded","data":"one"})")),
            (std::vector<CoreEvent>{{CoreEventType::loaded, "one"}}));
}

// The line that names an unknown type stays short whatever the type holds: a long text is cut
// at a character, and a list or an object is named by its kind, since its text is as long as
// the frame (up to 64 MiB) allows; written out, such a type made one line of a mebibyte.
TEST(CoreEventsFromData, AnUnknownTypeIsNamedInAShortLine) {
  struct Case {
    const char* name;
    std::string type;  // as JSON
    std::string shown;
  };
  const std::string longText(1 << 20, 'x');
  const size_t depth = 400;
  const std::vector<Case> cases = {
      {"a long text", "\"" + longText + "\"", "\"" + std::string(64, 'x') + "\"..."},
      {"a text cut inside a character", "\"" + std::string(63, 'x') + "\u00e9" + longText + "\"",
       "\"" + std::string(63, 'x') + "\"..."},
      {"a number", "12.5", "12.5"},
      {"an object", "{\"k\":\"" + longText + "\"}", "(object)"},
      {"lists nested 400 deep", std::string(depth, '[') + std::string(depth, ']'), "(array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedLines logged;
    auto events =
        coreEventsFromData(Json::parse("[{\"type\":" + c.type + R"(,"data":1},{"type":"loaded","data":"after"}])"));
    EXPECT_EQ(events, (std::vector<CoreEvent>{{CoreEventType::loaded, "after"}}));
    EXPECT_EQ(logged.lines(), (std::vector<std::string>{"Unable to parse Core event: unknown event type " + c.shown}));
  }
}

}  // namespace
}  // namespace zelk::app
