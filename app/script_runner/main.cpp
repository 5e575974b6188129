// ZelkScriptRunner: standard input holds the script's length in decimal, a line break, the
// script, then the configuration as JSON. The script defines main(config); what it returns is
// written to standard output as JSON and the status is 0. A failure writes its text and exits
// with status 1.
#include <jsc/jsc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

int Finish(const std::string& text, int status) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return status;
}

std::string ExceptionText(JSCException* e) {
  std::string text = "script error: ";
  const char* message = jsc_exception_get_message(e);
  text += message ? message : "unknown";
  if (unsigned line = jsc_exception_get_line_number(e)) text += " (line " + std::to_string(line) + ")";
  return text;
}

// The script's main: a function declaration is a property of the global object, while a
// top-level const or let ("const main = (config) => ...", the text a new script starts with)
// lives in the global scope only, where a second evaluation in the same context finds it.
JSCValue* MainOf(JSCContext* ctx) {
  JSCValue* main = jsc_context_get_value(ctx, "main");
  if (main && jsc_value_is_function(main)) return main;
  if (main) g_object_unref(main);
  constexpr const char* kLookup = "typeof main === 'function' ? main : undefined";
  JSCValue* found = jsc_context_evaluate(ctx, kLookup, -1);
  jsc_context_clear_exception(ctx);
  return found;
}

int Run(const std::string& script, const std::string& config) {
  JSCContext* ctx = jsc_context_new();
  int status = 1;
  std::string out;
  JSCValue* loaded = jsc_context_evaluate(ctx, script.data(), static_cast<gssize>(script.size()));
  JSCValue* main = nullptr;
  JSCValue* arg = nullptr;
  JSCValue* result = nullptr;
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    out = ExceptionText(e);
  } else if (main = MainOf(ctx); !main || !jsc_value_is_function(main)) {
    out = "the script defines no main function";
  } else if (arg = jsc_value_new_from_json(ctx, config.c_str()); jsc_context_get_exception(ctx)) {
    out = ExceptionText(jsc_context_get_exception(ctx));
  } else if (result = jsc_value_function_call(main, JSC_TYPE_VALUE, arg, G_TYPE_NONE); jsc_context_get_exception(ctx)) {
    out = ExceptionText(jsc_context_get_exception(ctx));
  } else if (!result || jsc_value_is_undefined(result)) {
    out = "null";
    status = 0;
  } else if (char* json = jsc_value_to_json(result, 0)) {
    out = json;
    g_free(json);
    status = 0;
  } else {
    out = "the script's result is not JSON";
  }
  for (JSCValue* v : {result, arg, main, loaded}) {
    if (v) g_object_unref(v);
  }
  g_object_unref(ctx);
  return Finish(out, status);
}

}  // namespace

int main() {
  std::string input = ReadAll(STDIN_FILENO);
  size_t eol = input.find('\n');
  char* end = nullptr;
  unsigned long long length = eol == std::string::npos ? 0 : std::strtoull(input.c_str(), &end, 10);
  if (eol == std::string::npos || end != input.c_str() + eol || length > input.size() - eol - 1) {
    return Finish("malformed script runner input", 1);
  }
  return Run(input.substr(eol + 1, length), input.substr(eol + 1 + length));
}
