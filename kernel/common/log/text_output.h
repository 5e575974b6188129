// The printed form of a log line: key=value fields, or a coloured line when the output is a
// terminal (or CLICOLOR_FORCE asks for colours). Kept apart from log.cpp so it can be tested
// without touching standard output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelk::log::text {

// The output's own levels; fatal exists only here.
enum class OutLevel { Debug, Info, Warning, Error, Fatal };

std::string_view LevelWord(OutLevel level);  // "debug", "info", "warning", "error", "fatal"

// RFC 3339 with exactly nine fractional-second digits and the local offset, or Z at UTC.
std::string Timestamp(std::chrono::system_clock::time_point t);
// Same, with an explicit offset from UTC in seconds (for tests and other zones).
std::string Timestamp(std::chrono::system_clock::time_point t, long utc_offset_seconds);

// The value as written in a key=value field: bare when it has only letters, digits and
// - . / @ ^ + _, otherwise double-quoted with escapes.
std::string QuoteValue(std::string_view value);

// One line, with the trailing line break.
std::string FormatLine(OutLevel level, std::string_view timestamp, std::string_view message, bool colored);

// Colours from the environment: CLICOLOR_FORCE other than "0" forces them on; CLICOLOR_FORCE
// or CLICOLOR of "0" turns them off; otherwise on exactly when the output is a terminal.
bool ColorsWanted(bool is_terminal, const char* clicolor_force, const char* clicolor);

}  // namespace zelk::log::text
