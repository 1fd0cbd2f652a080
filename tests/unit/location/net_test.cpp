#include "location/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "location/ftp.h"
#include "location/http.h"
#include "location/stream.h"
#include "support/files.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace mirt {
namespace {

using test::FtpServer;
using test::HttpServer;

// A loopback port that nothing listens on.
int closed_port() {
  int port = 0;
  int fd = test::listen_loopback(port);
  close(fd);
  return port;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_process_state();
    // Every hostile server gives up the client within a second.
    set_network_timeout(1);
    ASSERT_TRUE(http_.ok());
    ASSERT_TRUE(ftp_.ok());
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    test::reset_process_state();
  }
  int track(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  HttpServer http_;
  FtpServer ftp_;
  std::vector<int> fds_;
};

// ---- HTTP ----------------------------------------------------------------

TEST_F(NetTest, HttpRequestIsExactlyTheMinimalGet) {
  http_.set_file("/dir/f.mrt", "BODY");
  int fd = track(open_location(http_.url("/dir/f.mrt").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_to_end(fd), "BODY");
  ASSERT_EQ(http_.requests().size(), 1u);
  EXPECT_EQ(http_.requests()[0], "GET /dir/f.mrt HTTP/1.0\nHost: 127.0.0.1\n\n");
}

TEST_F(NetTest, HttpUserSendsBasicAuthorisation) {
  http_.set_file("/f", "x");
  const std::string port = std::to_string(http_.port());
  track(open_location(("http://user:password@127.0.0.1:" + port + "/f").c_str(), O_RDONLY, 0));
  track(open_location(("http://me@127.0.0.1:" + port + "/f").c_str(), O_RDONLY, 0));
  auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "GET /f HTTP/1.0\nHost: 127.0.0.1\nAuthorization: Basic dXNlcjpwYXNzd29yZA==\n\n");
  EXPECT_EQ(requests[1], "GET /f HTTP/1.0\nHost: 127.0.0.1\nAuthorization: Basic bWU6\n\n");
}

// One answer, hostile or merely unusual, and what the client makes of it.
struct AnswerCase {
  const char* name;
  HttpServer::Script script;  // "PORT" in it stands for the server's port
  int result;                 // expected open result; 0 stands for success
  std::string expected;       // the body on success, else the reason (empty: any)
  int read_error;             // on success, the error that ends the body
};

AnswerCase once(const char* name, const std::string& answer, int result,
                const std::string& expected = "") {
  return AnswerCase{name, HttpServer::Script{{answer}}, result, expected, 0};
}

// The answer's bytes one at a time, `pause_ms` apart.
HttpServer::Script trickle(const std::string& answer, int pause_ms) {
  HttpServer::Script script{{}, pause_ms};
  for (char c : answer) script.pieces.emplace_back(1, c);
  return script;
}

// What is left on `fd`, and the error that ended it (0 at a clean end).
std::pair<std::string, int> drain(int fd) {
  std::string rest;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read_some(fd, chunk, sizeof chunk);
    if (got <= 0) return {rest, got < 0 ? errno : 0};
    rest.append(chunk, static_cast<size_t>(got));
  }
}

class HttpAnswerTest : public NetTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpAnswerTest, OpensOrFailsCleanly) {
  const AnswerCase& c = GetParam();
  HttpServer::Script script = c.script;
  for (std::string& piece : script.pieces)
    if (size_t at = piece.find("PORT"); at != std::string::npos)
      piece.replace(at, 4, std::to_string(http_.port()));
  http_.set_script("/f", script);
  http_.set_file("/t", "target");
  int fd = track(open_location(http_.url("/f").c_str(), O_RDONLY, 0));
  if (c.result == 0) {
    ASSERT_GE(fd, 0) << open_failure_reason();
    EXPECT_EQ(drain(fd), std::make_pair(c.expected, c.read_error));
  } else {
    EXPECT_EQ(fd, c.result);
    if (!c.expected.empty()) {
      EXPECT_STREQ(open_failure_reason(), c.expected.c_str());
    }
  }
}

const std::string kPad = "Server: mirt-loopback-test-server/1.0 (for unit tests)";
const std::string kPartialBody = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart";

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpAnswerTest,
    ::testing::Values(
        once("ok", HttpServer::response("HTTP/1.0 200 OK", "", "data"), 0, "data"),
        once("not_found", HttpServer::response("HTTP/1.0 404 Not Found", "", "x"), -2),
        once("moved_permanently",
             HttpServer::response("HTTP/1.0 301 Moved", "Location: http://127.0.0.1:1/\r\n", ""),
             -2),
        once("server_error", HttpServer::response("HTTP/1.1 500 Oops", "", ""), -2),
        once("no_space", "garbage-without-any-space-at-all", -2, "not an HTTP answer"),
        once("nothing", "", -2, "no answer from the HTTP server"),
        once("short_status", "HTTP/1.0 20", -2),
        once("status_then_close", "HTTP/1.0 200 OK\r\n", -2, "HTTP header cut short"),
        once("header_cut_short", "HTTP/1.0 200 OK\r\n" + kPad + "\r\nContent-Le", -2),
        once("binary_garbage", std::string("\x00\xff \x01\x02\x03\x04", 8), -2),
        once("minimal_header", "HTTP/1.0 200 OK\r\n\r\nbody text", 0, "body text"),
        once("bare_line_feeds", "HTTP/1.0 200 OK\n" + kPad + "\n\nfirst\nX\nrest", 0,
             "first\nX\nrest"),
        once("found_without_location", HttpServer::response("HTTP/1.0 302 Found", "", "b"), -2,
             "HTTP redirect without a location"),
        // Header names in any case and order, values with or without blanks.
        once("connection_before_location",
             HttpServer::response("HTTP/1.0 302 Found",
                                  "Connection: close\r\nLOCATION:http://127.0.0.1:PORT/t \r\n", ""),
             0, "target"),
        AnswerCase{"silent", {{}, 0, HttpServer::Ending::kHold}, -2,
                   "no answer from the HTTP server in 1 second", 0},
        // Each byte well within the time-out, the header far beyond it.
        AnswerCase{"slow", trickle(HttpServer::response("HTTP/1.0 200 OK", "", "x"), 300), -2,
                   "HTTP header unfinished after 1 second", 0},
        AnswerCase{"split_status_line", {{"HTTP/1.", "0 200 OK\r\n\r\nsplit"}, 50}, 0, "split", 0},
        AnswerCase{"split_header_end", {{"HTTP/1.0 200 OK\r\n\r", "\nbody"}, 50}, 0, "body", 0},
        AnswerCase{"reset_mid_body", {{kPartialBody}, 0, HttpServer::Ending::kReset}, 0, "part",
                   ECONNRESET},
        AnswerCase{"stall_mid_body", {{kPartialBody}, 0, HttpServer::Ending::kHold}, 0, "part",
                   ETIMEDOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, RedirectsAreFollowedAndTheRecordNamesTheTarget) {
  http_.set_redirect("/a", http_.url("/b"));
  http_.set_redirect("/b", http_.url("/c"));
  http_.set_file("/c", "0123456789");
  int fd = track(open_location(http_.url("/a").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_to_end(fd), "0123456789");
  EXPECT_EQ(http_.requests().size(), 3u);
  // The re-open goes straight to the target.
  EXPECT_EQ(seek_location(fd, 4, SEEK_SET), 5);
  EXPECT_EQ(test::read_to_end(fd), "456789");
  auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].substr(0, 7), "GET /c ");
}

TEST_F(NetTest, RedirectChainsEndAfterTen) {
  for (int i = 0; i < 10; ++i)
    http_.set_redirect("/r" + std::to_string(i), http_.url("/r" + std::to_string(i + 1)));
  http_.set_file("/r10", "end");
  int fd = track(open_location(http_.url("/r0").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_to_end(fd), "end");
  EXPECT_EQ(http_.requests().size(), 11u);

  // An eleventh redirect fails, and the limit belongs to one open, not the run.
  http_.set_redirect("/loop", http_.url("/loop"));
  EXPECT_EQ(open_location(http_.url("/loop").c_str(), O_RDONLY, 0), -2);
  EXPECT_EQ(http_.requests().size(), 22u);
  fd = track(open_location(http_.url("/r0").c_str(), O_RDONLY, 0));
  EXPECT_GE(fd, 0);
}

TEST_F(NetTest, RedirectNeverOpensALocalFile) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("secret"), "local"));
  http_.set_redirect("/f", dir.file("secret"));
  EXPECT_EQ(open_location(http_.url("/f").c_str(), O_RDONLY, 0), -2);
  http_.set_raw("/empty", HttpServer::response("HTTP/1.0 302 Found", "Location: ", ""));
  EXPECT_EQ(open_location(http_.url("/empty").c_str(), O_RDONLY, 0), -2);
}

struct LengthCase {
  const char* name;
  std::string headers;
  std::string body;
  int64_t expected;
};

class AnnouncedLengthTest : public NetTest, public ::testing::WithParamInterface<LengthCase> {};

// The recorded length never changes what the caller reads.
TEST_P(AnnouncedLengthTest, RecordedForTheDescriptor) {
  const LengthCase& c = GetParam();
  http_.set_raw("/f", HttpServer::response("HTTP/1.0 200 OK", c.headers, c.body));
  int fd = track(open_location(http_.url("/f").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(expected_length(fd), c.expected);
  EXPECT_EQ(test::read_to_end(fd), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AnnouncedLengthTest,
    ::testing::Values(LengthCase{"Plain", "Content-Length: 5\r\n", "hello", 5},
                      LengthCase{"AnyCase", "content-LENGTH:\t12 \r\n", "short", 12},
                      LengthCase{"Zero", "Content-Length: 0\r\n", "", 0},
                      LengthCase{"Absent", "X-Other: 1\r\n", "body", -1},
                      LengthCase{"NotANumber", "Content-Length: 12abc\r\n", "body", -1},
                      LengthCase{"Empty", "Content-Length: \r\n", "body", -1},
                      LengthCase{"Disagreeing", "Content-Length: 4\r\nContent-Length: 5\r\n",
                                 "body", -1},
                      LengthCase{"Huge", "Content-Length: 99999999999999999999999\r\n", "b",
                                 -1}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST_F(NetTest, AnnouncedLengthFollowsRedirectsAndForgetsOtherDescriptors) {
  http_.set_file("/target", "twelve bytes");
  http_.set_redirect("/moved", http_.url("/target"));
  int fd = open_location(http_.url("/moved").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(expected_length(fd), 12);
  close(fd);
  // The same number for a plain file carries no length.
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("plain"), "x"));
  int again = track(open(dir.file("plain").c_str(), O_RDONLY));
  ASSERT_EQ(again, fd);
  EXPECT_EQ(expected_length(again), -1);
  EXPECT_EQ(expected_length(-1), -1);
}

TEST_F(NetTest, HeaderShorterThanAStatusReadGivesItsLength) {
  http_.set_raw("/short", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  int fd = track(open_location(http_.url("/short").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(expected_length(fd), 4);
  EXPECT_EQ(test::read_to_end(fd), "body");
}

TEST_F(NetTest, HttpRefusesWriting) {
  EXPECT_EQ(open_location(http_.url("/f").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(open_location(http_.url("/f").c_str(), O_RDWR, 0), -1);
}

TEST_F(NetTest, SeekReopensAnHttpStream) {
  http_.set_file("/f", "abcdefghijklmnopqrstuvwxyz");
  int fd = track(open_location(http_.url("/f").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  char first[3];
  ASSERT_EQ(read(fd, first, 3), 3);
  EXPECT_EQ(seek_location(fd, 10, SEEK_SET), 11);
  EXPECT_EQ(test::read_to_end(fd), "klmnopqrstuvwxyz");
  EXPECT_EQ(seek_location(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(test::read_to_end(fd), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(http_.requests().size(), 3u);
}

// ---- TCP and the network switch -------------------------------------------

TEST_F(NetTest, RefusedConnectionIsReported) {
  const int port = closed_port();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tcp_connect("127.0.0.1", port), -5);
  EXPECT_EQ(open_location(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), O_RDONLY, 0),
            -1);
  const std::string message = "mirt: connect: " + std::string(std::strerror(ECONNREFUSED)) + "\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + message);
}

TEST_F(NetTest, ConnectingGivesUpAfterTheTimeOut) {
  // A listener that never accepts, its one-place queue taken: the next
  // connection waits without an answer.
  int port = 0;
  const int listener = test::listen_loopback(port, 0);
  ASSERT_GE(listener, 0);
  const int filler = track(tcp_connect("127.0.0.1", port));
  ASSERT_GE(filler, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_location(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), O_RDONLY, 0),
            -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mirt: connect: " + std::string(std::strerror(ETIMEDOUT)) + "\n");
  EXPECT_STREQ(open_failure_reason(), "connection timed out after 1 second");
  close(listener);
}

TEST_F(NetTest, UnknownSchemesAreRefusedAfterConnecting) {
  const std::string authority = "127.0.0.1:" + std::to_string(http_.port());
  EXPECT_EQ(open_location(("gopher://" + authority + "/").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(open_location(("https://" + authority + "/").c_str(), O_RDONLY, 0), -1);
}

TEST_F(NetTest, NetworkOffMakesNoConnection) {
  set_network_disabled(true);
  ftp_.add_file("/f", "x");
  EXPECT_EQ(tcp_connect("127.0.0.1", http_.port()), -1);
  EXPECT_EQ(open_location(http_.url("/f").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(open_location(ftp_.url("/f").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(open_location(ftp_.url("/f").c_str(), O_WRONLY, 0), -1);
  usleep(200 * 1000);
  EXPECT_EQ(http_.connections(), 0);
  EXPECT_TRUE(ftp_.sessions().empty());
}

// ---- FTP -----------------------------------------------------------------

TEST_F(NetTest, FtpAnonymousRetrieve) {
  ftp_.add_file("/dir/f.mrt", "file contents");
  int fd = track(open_location(ftp_.url("/dir/f.mrt").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_to_end(fd), "file contents");
  ASSERT_EQ(ftp_.sessions().size(), 1u);
  EXPECT_EQ(ftp_.sessions()[0].received,
            "USER anonymous\nPASS ftp@mirt.test\nPASV\nTYPE I\nRETR /dir/f.mrt\n");
}

TEST_F(NetTest, FtpUserAndMultiLineGreeting) {
  ftp_.set_greeting("220-Welcome\r\n220-to the\r\n220 test server\r\n");
  ftp_.add_file("/f", "x");
  int fd = track(open_location(ftp_.url("/f", "me:secret@").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_to_end(fd), "x");
  EXPECT_EQ(ftp_.sessions()[0].received, "USER me\nPASS secret\nPASV\nTYPE I\nRETR /f\n");
}

TEST_F(NetTest, FtpStoreWritesIntoTheDataConnection) {
  int fd = open_location(ftp_.url("/up/x.mrt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "payload", 7), 7);
  // A stream that stores is never opened again.
  EXPECT_EQ(seek_location(fd, 0, SEEK_SET), -1);
  close(fd);
  EXPECT_EQ(ftp_.stored("/up/x.mrt").value_or("<none>"), "payload");
  EXPECT_EQ(ftp_.sessions().size(), 1u);
  EXPECT_NE(ftp_.sessions()[0].received.find("STOR /up/x.mrt\n"), std::string::npos);
}

TEST_F(NetTest, FtpReadWriteIsRefused) {
  EXPECT_EQ(open_location(ftp_.url("/f").c_str(), O_RDWR, 0), -1);
  ASSERT_TRUE(ftp_.wait_sessions_ended(1));
  EXPECT_EQ(ftp_.sessions()[0].received, "");
}

TEST_F(NetTest, SeekReopensAnFtpStream) {
  ftp_.add_file("/f", "0123456789");
  int fd = track(open_location(ftp_.url("/f").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(seek_location(fd, 4, SEEK_SET), 5);
  EXPECT_EQ(test::read_to_end(fd), "456789");
  EXPECT_EQ(ftp_.sessions().size(), 2u);
}

struct FtpFailure {
  const char* name;
  const char* command;  // whose reply is replaced; null: the greeting
  std::string reply;
  int flags;
  int result;
  const char* reason;
};

class FtpFailureTest : public NetTest, public ::testing::WithParamInterface<FtpFailure> {};

TEST_P(FtpFailureTest, FailsAndClosesEverything) {
  const FtpFailure& failure = GetParam();
  if (failure.command == nullptr)
    ftp_.set_greeting(failure.reply);
  else
    ftp_.set_reply(failure.command, failure.reply);
  ftp_.add_file("/f", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_location(ftp_.url("/f").c_str(), failure.flags, 0644), failure.result);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(open_failure_reason(), failure.reason);
  ASSERT_TRUE(ftp_.wait_sessions_ended(1));
  EXPECT_EQ(ftp_.data_connections(), 0);
  // No stray descriptor: the server saw the client hang up, and no record.
  auto sessions = ftp_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  if (!failure.reply.empty()) {
    EXPECT_TRUE(sessions[0].closed_by_client);
  }
}

const char* const kBadPassive = "bad FTP passive reply";

INSTANTIATE_TEST_SUITE_P(
    Replies, FtpFailureTest,
    ::testing::Values(
        FtpFailure{"login_refused", "PASS", "530 Login incorrect\r\n", O_RDONLY, -5,
                   "FTP 530 Login incorrect"},
        FtpFailure{"missing_file", "RETR", "550 No such file\r\n", O_RDONLY, -2,
                   "FTP 550 No such file"},
        FtpFailure{"store_refused", "STOR", "553 Not allowed\r\n", O_WRONLY, -1,
                   "FTP 553 Not allowed"},
        FtpFailure{"transfer_before_data", nullptr, "150 Here it comes\r\n", O_RDONLY, -1,
                   "FTP transfer announced without a data connection"},
        FtpFailure{"hang_up", "USER", "", O_RDONLY, -5, "FTP server closed the connection"},
        FtpFailure{"pasv_without_parenthesis", "PASV", "227 Passive 127,0,0,1,4,5\r\n", O_RDONLY,
                   -2, kBadPassive},
        FtpFailure{"pasv_missing_port", "PASV", "227 Passive (127,0,0,1,4)\r\n", O_RDONLY, -2,
                   kBadPassive},
        FtpFailure{"pasv_empty_field", "PASV", "227 Passive (127,0,,1,4,5)\r\n", O_RDONLY, -2,
                   kBadPassive},
        FtpFailure{"pasv_empty_port", "PASV", "227 Passive (127,0,0,1,4,)\r\n", O_RDONLY, -2,
                   kBadPassive},
        FtpFailure{"pasv_name_not_number", "PASV", "227 Passive (a,b,c,d,4,5)\r\n", O_RDONLY, -2,
                   kBadPassive},
        FtpFailure{"pasv_empty", "PASV", "227 \r\n", O_RDONLY, -2, kBadPassive},
        // The data connection itself fails: port 0 can never be connected.
        FtpFailure{"data_unreachable", "PASV", "227 Passive (127,0,0,1,0,0)\r\n", O_RDONLY, -2,
                   "FTP data connection: connection refused"},
        FtpFailure{"silent", nullptr, "", O_RDONLY, -5,
                   "no answer from the FTP server in 1 second"},
        // Half a reply, then nothing.
        FtpFailure{"stalled_reply", "PASV", "227 Entering Passive Mode (127,0,0,1", O_RDONLY, -5,
                   "FTP dialogue unfinished after 1 second"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, FtpReplySplitOverTwoReadsIsAssembled) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "22", 2), 2);
  UrlParts parts;
  ASSERT_EQ(parse_url("ftp://127.0.0.1/f", parts), 0);
  std::thread server([&] {
    usleep(100 * 1000);
    (void)!write(pair[1], "0 ready\r\n", 9);
    usleep(100 * 1000);
    shutdown(pair[1], SHUT_WR);
  });
  EXPECT_EQ(ftp_exchange(pair[0], "ftp://127.0.0.1/f", parts, O_RDONLY, 0), -5);
  server.join();
  EXPECT_EQ(test::read_to_end(pair[1]), "USER anonymous\n");
  close(pair[1]);
}

// ---- Hostile answers on a connected descriptor -------------------------------

// Connections made during a replay go to a peer that hangs up at once.
int hang_up_connect(const char* host, int32_t /*port*/) {
  if (std::strcmp(host, "127.0.0.1") != 0) return -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -5;
  close(pair[1]);
  return pair[0];
}

// The client's end of a connection whose server sent `bytes` and hung up.
int replay(const std::string& bytes) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  int size = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  test::send_all(pair[1], bytes);
  close(pair[1]);
  return pair[0];
}

constexpr int kDescriptor = 1000;  // any descriptor

struct Replay {
  const char* name;
  bool ftp;
  std::string bytes;
  int result;
};

class ReplayTest : public NetTest, public ::testing::WithParamInterface<Replay> {};

TEST_P(ReplayTest, BoundedAndClean) {
  set_connect_hook(hang_up_connect);
  const char* location = GetParam().ftp ? "ftp://127.0.0.1/f" : "http://127.0.0.1/f";
  UrlParts parts;
  ASSERT_EQ(parse_url(location, parts), 0);
  const int free_before = dup(0);
  close(free_before);
  int fd = replay(GetParam().bytes);
  ASSERT_GE(fd, 0);
  int result = GetParam().ftp ? ftp_exchange(fd, location, parts, O_RDONLY, 0)
                              : http_exchange(fd, location, parts, O_RDONLY, 0);
  if (GetParam().result == kDescriptor) {
    EXPECT_GE(result, 0);
  } else {
    EXPECT_EQ(result, GetParam().result);
  }
  if (result >= 0) close(result);
  if (GetParam().ftp && result >= 0) close(fd);
  const int free_after = dup(0);
  close(free_after);
  EXPECT_EQ(free_after, free_before);  // nothing leaked
}

const std::string kLong(3000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Answers, ReplayTest,
    ::testing::Values(
        Replay{"long_status_line", false, "HTTP/1.0" + kLong + " 200 \r\n\r\n", -2},
        Replay{"long_redirect_target", false,
               "HTTP/1.0 302 Found\r\n" + kPad + "\r\nLocation: http://127.0.0.1/" + kLong, -2},
        Replay{"redirect_to_hang_up", false,
               "HTTP/1.0 302 Found\r\n" + kPad + "\r\nLocation: http://127.0.0.1/x\r\n\r\n", -2},
        Replay{"redirect_elsewhere_refused", false,
               "HTTP/1.0 302 Found\r\n" + kPad + "\r\nLocation: http://192.0.2.1/x\r\n\r\n", -1},
        Replay{"long_reply_lines", true, "220-" + kLong + "\n220 " + kLong + "\n", -5},
        // Only the port of a passive reply counts: the data connection
        // goes to the control connection's host whatever address it names.
        Replay{"long_passive_fields", true,
               "227 (1234567890,2,3,4,99999999999999999999,5)\r\n200 ok\r\n150 go\r\n",
               kDescriptor},
        Replay{"passive_then_transfer", true, "227 (127,0,0,1,1,2)\r\n200 ok\r\n150 go\r\n", kDescriptor},
        Replay{"repeated_transfer_command", true, "200 a\r\n200 b\r\n150 go\r\n", kDescriptor},
        Replay{"embedded_nul", true, std::string("220 a\0\n530 no\n", 14), -5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hostile servers ---------------------------------------------------------

TEST_F(NetTest, FtpDataGoesToTheControlPeerWhateverThePassiveReplyNames) {
  // The data socket listens on 127.0.0.1 only; following the reply to
  // 127.0.0.2 would find nobody there.
  ftp_.set_passive_address("127,0,0,2");
  ftp_.add_file("/f", "from the right host");
  int fd = track(open_location(ftp_.url("/f").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_to_end(fd), "from the right host");
  EXPECT_EQ(ftp_.data_connections(), 1);
}

// A body that shares its packet with the header, and a header whose end
// falls on either side of the client's read chunks: every body byte must
// reach the caller, none of the header.
class HeaderEndTest : public NetTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HeaderEndTest, BodyArrivesWhole) {
  std::string body;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
  body = "\n\r\n" + body + "\r\n\r\n";  // looks like more header ends
  std::string header = "HTTP/1.0 200 OK\r\n" + kPad + "\r\n";
  const std::string tail = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Filler lines until the header is GetParam() bytes long.
  const size_t target = GetParam();
  while (header.size() + tail.size() < target) {
    const size_t room = target - header.size() - tail.size();
    header += room > 200 ? "X-Fill: " + std::string(190, 'f') + "\r\n"
                         : "X: " + std::string(room >= 5 ? room - 5 : 0, 'f') + "\r\n";
  }
  header += tail;
  ASSERT_EQ(header.size(), target);
  http_.set_raw("/f", header + body);
  int fd = track(open_location(http_.url("/f").c_str(), O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(expected_length(fd), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(test::read_to_end(fd) == body);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HeaderEndTest,
                         ::testing::Values(120, 4095 + 50, 4096 + 50, 4097 + 50, 20000,
                                           64 * 1024));

TEST_F(NetTest, HeaderPastTheBoundFailsTheOpen) {
  std::string header = "HTTP/1.0 200 OK\r\n" + kPad + "\r\n";
  while (header.size() < 64 * 1024 - 2) header += "X: y\r\n";
  header.resize(64 * 1024 - 2);
  header += "\r\n\r\n";  // ends one byte past 64 KiB
  int fd = replay(header + "body");
  ASSERT_GE(fd, 0);
  UrlParts parts;
  ASSERT_EQ(parse_url("http://127.0.0.1/f", parts), 0);
  EXPECT_EQ(http_exchange(fd, "http://127.0.0.1/f", parts, O_RDONLY, 0), -2);
  EXPECT_STREQ(open_failure_reason(), "HTTP header too long");
}

// What the driver prints after "open: " instead of the error number's text
// (the end-to-end tests show refusals, redirect loops and 401 as the user
// sees them).
struct ReasonCase {
  const char* name;
  std::string answer;     // HTTP answer to /f; empty: see `location`
  std::string location;   // used instead of /f when not empty ("PORT" is replaced)
  int result;
  const char* reason;     // null: none, the error number stands
};

class FailureReasonTest : public NetTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(FailureReasonTest, NamesWhatHappened) {
  const ReasonCase& c = GetParam();
  http_.set_redirect("/local", "/etc/passwd");
  ftp_.set_reply("RETR", "550 No such file\r\n");
  ftp_.set_reply("STOR", "553 Not allowed\r\n");
  std::string location = http_.url("/f");
  if (!c.location.empty()) {
    location = c.location;
    for (const auto& [key, port] : {std::pair<std::string, int>{"HTTPPORT", http_.port()},
                                    {"FTPPORT", ftp_.port()}}) {
      if (size_t at = location.find(key); at != std::string::npos)
        location.replace(at, key.size(), std::to_string(port));
    }
  } else {
    http_.set_raw("/f", c.answer);
  }
  const int flags = location.find("/store") != std::string::npos ? O_WRONLY | O_CREAT : O_RDONLY;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_location(location.c_str(), flags, 0644), c.result);
  testing::internal::GetCapturedStderr();
  if (c.reason == nullptr)
    EXPECT_EQ(open_failure_reason(), nullptr);
  else
    EXPECT_STREQ(open_failure_reason(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureReasonTest,
    ::testing::Values(
        ReasonCase{"redirect_to_file", "", "http://127.0.0.1:HTTPPORT/local", -2,
                   "redirect to a local file refused"},
        ReasonCase{"not_found", HttpServer::response("HTTP/1.1 404 Not Found", "", ""), "", -2,
                   "HTTP 404 Not Found"},
        ReasonCase{"control_bytes_quoted", "HTTP/1.0 500 \x1b[2J\x07oops\r\n\r\n", "", -2,
                   "HTTP 500 ?[2J?oops"},
        ReasonCase{"not_http", "SSH-2.0-OpenSSH", "", -2, "not an HTTP answer"},
        ReasonCase{"header_cut_short", "HTTP/1.0 200 OK\r\n" + kPad + "\r\nX: y", "", -2,
                   "HTTP header cut short"},
        ReasonCase{"ftp_missing", "", "ftp://127.0.0.1:FTPPORT/f", -2, "FTP 550 No such file"},
        ReasonCase{"ftp_store_refused", "", "ftp://127.0.0.1:FTPPORT/store", -1,
                   "FTP 553 Not allowed"},
        ReasonCase{"scheme", "", "gopher://127.0.0.1:HTTPPORT/f", -1, "unsupported URL scheme"},
        ReasonCase{"local_file", "", "/nonexistent/mirt/file", -ENOENT, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, ReasonsBelongToTheLastOpenOnly) {
  EXPECT_EQ(open_location(("http://127.0.0.1:" + std::to_string(closed_port()) + "/").c_str(),
                          O_RDONLY, 0),
            -1);
  EXPECT_NE(open_failure_reason(), nullptr);
  http_.set_file("/f", "x");
  track(open_location(http_.url("/f").c_str(), O_RDONLY, 0));
  EXPECT_EQ(open_failure_reason(), nullptr);
  // Networking switched off keeps the plain error number.
  set_network_disabled(true);
  EXPECT_EQ(open_location(http_.url("/f").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(open_failure_reason(), nullptr);
}

}  // namespace
}  // namespace mirt
