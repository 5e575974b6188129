/*
 * Checks the user-facing texts by tables of input and expected output, first for free text with
 * addresses in it, then for HTTP failures by kind, and last for the choice between the two.
 */
#include "app/remoteconfig/error_text.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(UserFacingError, RemovesAddressesAndHostNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  ", "未知错误"},
      {"https://cdn.example.com/a/b?x=1", "未知错误"},
      {"连接 https://a.example/x，失败", "连接 ，失败"},
      {"Failed host lookup: api.example.com → refused", "Failed host lookup refused"},
      {"SocketException: Connection refused (OS Error: 111)", "SocketException Connection refused (OS Error 111)"},
      {"cannot reach mirror.example.org/path/x now", "cannot reach now"},
      {"version 1.2 ok", "version 1.2 ok"},
      {"a  \t b", "a b"},
      {"错误：超时", "错误 超时"},
  };
  // The cases also fix the limits: text that is only a URL becomes the unknown-error text, a URL
  // ends at a Chinese comma, and "1.2" stays because no letters follow its dot.
  for (const auto& c : cases) EXPECT_EQ(sanitizeUserFacingError(c.in), c.out) << c.in;
}

TEST(UserFacingError, NamesHttpFailuresByKind) {
  using K = HttpException::Kind;
  struct Case {
    HttpException e;
    const char* text;
  } cases[] = {
      {HttpException(K::connectionTimeout, "x"), "连接超时"},
      {HttpException(K::sendTimeout, "x"), "连接超时"},
      {HttpException(K::receiveTimeout, "x"), "连接超时"},
      {HttpException(K::badCertificate, "x"), "证书校验失败"},
      {HttpException(K::badResponse, "x", 502), "HTTP 502"},
      {HttpException(K::badResponse, "x"), "HTTP 错误"},
      {HttpException(K::cancel, "x"), "请求已取消"},
      {HttpException(K::connectionError, "x"), "无法连接"},
      {HttpException(K::unknown, "reset by https://h.example/x"), "reset by"},
      {HttpException(K::unknown, ""), "unknown"},
  };
  // The message "x" must not show for the known kinds. Only the unknown kind uses its message,
  // sanitised, or its name when the message is empty.
  for (const auto& c : cases) EXPECT_EQ(httpErrorMessage(c.e), c.text) << c.e.Text();
  EXPECT_EQ(userFacingFailureText(ui::Error::Of(HttpException(K::cancel, ""))), "请求已取消");
  EXPECT_EQ(userFacingFailureText(ui::Error::Io("open a.example.com: refused")), "open refused");
}

}  // namespace
}  // namespace zelk::app
