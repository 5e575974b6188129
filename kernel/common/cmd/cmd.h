// Runs an external program and returns what it wrote to standard output and standard error,
// interleaved as written. Programs are executed directly from an argument vector; no shell
// is involved unless the words themselves name one. Running a program blocks until it ends:
// from a task, use the Async forms, which run it on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::cmd {

// The words of a command line: split at every single space (empty words stay). A line of
// more than two words that contains "|" keeps its first two words and joins the rest with
// single spaces, so "sh -c a | b" gives sh, -c, "a | b".
std::vector<std::string> splitArgs(std::string_view line);

// Runs the words of splitArgs(line). Failure: "<failure>, <output>".
Result<std::string> ExecCmd(std::string_view line);

// Runs argv[0] (looked up on $PATH when it has no "/") with the other words as its
// arguments. The form to use when any word comes from outside input.
Result<std::string> Exec(const std::vector<std::string>& argv);

// Exec with `input` as the program's standard input (empty: /dev/null).
Result<std::string> ExecWithInput(const std::vector<std::string>& argv, std::string_view input);

boost::asio::awaitable<Result<std::string>> ExecCmdAsync(std::string line);
boost::asio::awaitable<Result<std::string>> ExecAsync(std::vector<std::string> argv);

}  // namespace zelk::cmd
