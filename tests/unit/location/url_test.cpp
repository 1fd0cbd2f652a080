#include "location/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mirt {
namespace {

struct UrlCase {
  const char* name;
  std::string location;
  int result;
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  int32_t port;
  std::string path;
};

std::ostream& operator<<(std::ostream& os, const UrlCase& c) { return os << c.name; }

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, Pieces) {
  const UrlCase& c = GetParam();
  UrlParts parts;
  ASSERT_EQ(parse_url(c.location.c_str(), parts), c.result);
  EXPECT_EQ(std::string(parts.path), c.path);
  if (c.result == 1) return;
  EXPECT_EQ(std::string(parts.scheme), c.scheme);
  EXPECT_EQ(std::string(parts.user), c.user);
  EXPECT_EQ(std::string(parts.password), c.password);
  EXPECT_EQ(std::string(parts.host), c.host);
  EXPECT_EQ(parts.port, c.port);
}

const std::string kLongUser(200, 'u');
const std::string kLongPassword(200, 'p');
const std::string kLongHost(600, 'h');

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrlTest,
    ::testing::Values(
        UrlCase{"relative_path", "a/b.mrt", 1, "", "", "", "", 0, "a/b.mrt"},
        UrlCase{"colon_without_slashes", "c:notes.txt", 1, "", "", "", "", 0, "c:notes.txt"},
        UrlCase{"long_path", std::string(2000, 'x'), 1, "", "", "", "", 0, std::string(1023, 'x')},
        UrlCase{"http_bare_host", "http://host", 0, "http", "", "", "host", 80, "/"},
        UrlCase{"upper_case", "HTTP://Host/A B", 0, "http", "", "", "Host", 80, "/A+B"},
        UrlCase{"ftp_full", "ftp://me:secret@files.example:2121/dir/file", 0, "ftp", "me", "secret",
                "files.example", 2121, "/dir/file"},
        UrlCase{"ftp_user_only", "ftp://me@files.example/x", 0, "ftp", "me", "", "files.example", 21,
                "/x"},
        UrlCase{"ftp_mixed_case", "FtP://h/", 0, "ftp", "", "", "h", 21, "/"},
        UrlCase{"empty_port", "http://host:/x", 0, "http", "", "", "host", 0, "/x"},
        UrlCase{"port_digits_only", "http://host:81x/", 0, "http", "", "", "host", 81, "/"},
        UrlCase{"port_not_range_checked", "http://host:70000/", 0, "http", "", "", "host", 70000, "/"},
        UrlCase{"port_on_unknown_scheme", "gopher://host:70/", 0, "", "", "", "host", 70, "/"},
        UrlCase{"already_encoded", "http://host/a%20b", 0, "http", "", "", "host", 80, "/a%20b"},
        UrlCase{"query_passes", "http://h/p?q=1&r=a+b#f", 0, "http", "", "", "h", 80, "/p?q=1&r=a+b#f"},
        UrlCase{"control_and_high_bytes", "http://h/a\tb\xE9\x7F\x80\x01", 0, "http", "", "", "h", 80,
                "/a%09b%e9\x7F%80%01"},
        UrlCase{"gopher", "gopher://host/", 0, "", "", "", "host", 0, "/"},
        UrlCase{"https_is_unknown", "https://host/", 0, "", "", "", "host", 0, "/"},
        UrlCase{"four_letter_scheme", "Wais://host/", 0, "wais", "", "", "host", 0, "/"},
        UrlCase{"empty_scheme", "://host/x", 0, "", "", "", "host", 0, "/x"},
        UrlCase{"empty_authority", "http:///x", 0, "http", "", "", "", 80, "/x"},
        UrlCase{"nothing_after_scheme", "http://", 0, "http", "", "", "", 80, "/"},
        UrlCase{"path_with_url_inside", "dir/x://y/z", 0, "", "", "", "y", 0, "/z"},
        UrlCase{"colon_before_scheme_separator", "a:b://c/d", 0, "a", "", "", "", 0, "//c/d"},
        UrlCase{"empty_user", "http://@host/", 0, "http", "", "", "host", 80, "/"},
        UrlCase{"empty_user_with_password", "http://:pw@host/", 0, "http", "", "pw", "host", 80, "/"},
        UrlCase{"two_at_signs", "http://u:p@h@x/", 0, "http", "u", "p", "h@x", 80, "/"},
        UrlCase{"user_then_two_at_signs", "http://u@p@h/", 0, "http", "u", "p", "h", 80, "/"},
        UrlCase{"credentials_and_port", "http://u:p@h:8080", 0, "http", "u", "p", "h", 8080, "/"},
        UrlCase{"long_user", "ftp://" + kLongUser + ":pw@h/", 0, "ftp", std::string(127, 'u'),
                "pw", "h", 21, "/"},
        UrlCase{"long_password", "ftp://me:" + kLongPassword + "@h/", 0, "ftp", "me",
                std::string(127, 'p'), "h", 21, "/"},
        UrlCase{"long_host", "http://" + kLongHost + "/x", 0, "http", "", "", std::string(511, 'h'), 80,
                "/x"},
        // The authority is cut to 511 characters before user and host are split.
        UrlCase{"long_authority", "http://" + std::string(500, 'u') + "@" + std::string(100, 'h') + "/",
                0, "http", std::string(127, 'u'), "", std::string(10, 'h'), 80, "/"},
        UrlCase{"long_plain_path", "http://h/" + std::string(2000, 'a'), 0, "http", "", "", "h", 80,
                "/" + std::string(1018, 'a')},
        UrlCase{"long_spaces", "http://h/" + std::string(2000, ' '), 0, "http", "", "", "h", 80,
                "/" + std::string(1018, '+')},
        UrlCase{"long_escapes", "http://h/" + std::string(2000, '\x01'), 0, "http", "", "", "h", 80,
                [] {
                  std::string s = "/";
                  for (int i = 0; i < 340; ++i) s += "%01";
                  return s;
                }()},
        UrlCase{"escape_at_the_limit", "http://h/" + std::string(1017, 'a') + "\x01\x01", 0, "http", "",
                "", "h", 80, "/" + std::string(1017, 'a') + "%01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseUrl, PathAnswerTouchesNothingElse) {
  UrlParts parts;
  std::strcpy(parts.scheme, "zz");
  std::strcpy(parts.user, "keep");
  std::strcpy(parts.password, "keep");
  std::strcpy(parts.host, "keep");
  parts.port = 1234;
  ASSERT_EQ(parse_url("/tmp/file", parts), 1);
  EXPECT_STREQ(parts.path, "/tmp/file");
  EXPECT_STREQ(parts.scheme, "zz");
  EXPECT_STREQ(parts.user, "keep");
  EXPECT_STREQ(parts.password, "keep");
  EXPECT_STREQ(parts.host, "keep");
  EXPECT_EQ(parts.port, 1234);
}

TEST(ParseUrl, UrlAnswerClearsEarlierPieces) {
  UrlParts parts;
  ASSERT_EQ(parse_url("ftp://a:b@c:1/d", parts), 0);
  ASSERT_EQ(parse_url("http://e/", parts), 0);
  EXPECT_STREQ(parts.user, "");
  EXPECT_STREQ(parts.password, "");
  EXPECT_STREQ(parts.host, "e");
  EXPECT_EQ(parts.port, 80);
}

TEST(ParseUrl, LocationIsNotChanged) {
  char location[] = "HTTP://User:Pw@Host:1/A B";
  UrlParts parts;
  ASSERT_EQ(parse_url(location, parts), 0);
  EXPECT_STREQ(location, "HTTP://User:Pw@Host:1/A B");
  EXPECT_STREQ(parts.user, "User");
  EXPECT_STREQ(parts.host, "Host");
}

}  // namespace
}  // namespace mirt
