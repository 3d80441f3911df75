/*
 * Component tests for the cloud client: request, is_allowed_endpoint, start_pairing, poll_pairing
 * and the time-zone helpers. LoopbackHttpServer runs one accept thread that parses each request,
 * records it and answers from a queue of scripted replies. This lets the tests check the exact
 * bytes that went out and how each reply turns into a value or an exception. expect_cloud_error
 * and expect_general_failure tell a CloudError apart from other runtime errors. The TLS test
 * builds a throwaway certificate with openssl and serves it from a python3 child.
 */
#include "shared/cloud_api.h"
#include "shared/command_runner.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;

namespace {

// A minimal HTTP/1.1 server on a loopback address: records each request and answers from a script
// (200 with "{}" when the script is empty), one request per connection.
class LoopbackHttpServer {
public:
    struct Received {
        std::string method, target, body;
        // Received is what handle parsed from one request.
        std::vector<std::pair<std::string, std::string>> headers; // names lowercased, in arrival order
    };

    // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // thread starts last, after fd_ and port_ are set, because serve uses them.
    explicit LoopbackHttpServer(const char* address = "127.0.0.1") : address_(address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on " + address_);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stopping_ is set before shutdown so that the accept4 failure that shutdown causes makes
    // serve return instead of retrying. The socket is closed only after join, so the thread never
    // uses a closed descriptor.
    ~LoopbackHttpServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    // Has no trailing slash; tests add "/" or "//" themselves to check how base URLs are joined.
    std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
    int port() const { return port_; }

    // Queues a reply: the status line, any extra header lines, and the body with its length.
    void reply(int status, const std::string& body, const std::vector<std::string>& headers = {}) {
        // The reason phrase is arbitrary. "Connection: close" matches the server's one request per
        // connection.
        std::string raw = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
        for (const auto& h : headers)
            raw += h + "\r\n";
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::lock_guard lock(mutex_);
        script_.push_back(raw);
    }
    // Queues a hang-up: the request is read in full, then the connection is closed without a reply.
    void hang_up() {
        std::lock_guard lock(mutex_);
        // An empty entry is the hang-up marker: handle sends nothing when the chosen answer is
        // empty.
        script_.push_back("");
    }

    // Returns a copy taken under the lock, because the server thread may still be appending.
    std::vector<Received> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counted at accept time, before any bytes are read, so 0 proves the client never connected.
    int connections() const { return connections_; }

private:
    // Connections are served one at a time on this thread; the next accept waits until handle
    // returns.
    void serve() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            ++connections_;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string data;
        char buf[4096];
        size_t header_end;
        // If the peer closes before the blank line ends the headers, nothing is recorded and no
        // scripted reply is used.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<size_t>(n));
        }
        Received r;
        std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        r.method = first.substr(0, first.find(' '));
        // The target is the text between the first and last space, so "POST /api/v1/sync HTTP/1.1"
        // yields "/api/v1/sync".
        r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        size_t length = 0;
        // pos always sits on the "\r\n" before a header line. If the request line is the whole
        // head, line_end is npos and no headers are read.
        for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon), value = line.substr(colon + 1);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            // Only leading spaces are stripped from the value.
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length") length = std::stoul(value);
            r.headers.emplace_back(name, value);
            pos = next;
        }
        r.body = data.substr(header_end + 4);
        // Only Content-Length framing is understood. The body is read until that length or until
        // the peer closes.
        while (r.body.size() < length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.body.append(buf, static_cast<size_t>(n));
        }
        // This is the reply used when nothing is scripted.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        {
            // The request is recorded and the next scripted reply taken under one lock, so
            // scripted replies are used in the order requests arrive.
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            if (!script_.empty()) {
                answer = script_.front();
                script_.pop_front();
            }
        }
        // MSG_NOSIGNAL turns a send to a client that has already gone into an error return instead
        // of a SIGPIPE that would end the test process.
        if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    std::string address_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::deque<std::string> script_;
    std::vector<Received> requests_;
    std::thread thread_;
};

// Returns the CloudError thrown by call. On any other exception, or none, it records a failure and
// returns an empty CloudError so the caller's checks can still run.
template <class F> CloudError expect_cloud_error(F&& call) {
    try {
        call();
    } catch (const CloudError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected CloudError, got: " << e.what();
        return CloudError("");
    }
    ADD_FAILURE() << "expected CloudError, nothing was raised";
    return CloudError("");
}

// Expects a failure that is not a CloudError: the request went out and what followed went wrong.
template <class F> void expect_general_failure(F&& call) {
    // The CloudError clause comes first, so a CloudError can never satisfy the runtime_error
    // clause. Exceptions of other types escape to the test.
    try {
        call();
        ADD_FAILURE() << "no failure";
    } catch (const CloudError& e) {
        ADD_FAILURE() << "CloudError: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

} // namespace

TEST(CloudRequest, SendsExactlyTheHeadersAndBodyOnePost) {
    LoopbackHttpServer server;
    server.reply(200, R"({"ok": true, "name": "Zoë"})");
    ordered_json payload = {{"name", "Zoë ✓"}, {"n", 1}, {"list", {1, 2}}};
    // The trailing "//" on the base must not double up with the path's leading slash.
    auto reply = request(server.url() + "//", "/api/v1/sync", payload, "tok-123");
    EXPECT_EQ(reply, ordered_json::parse(R"({"ok": true, "name": "Zoë"})"));

    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/api/v1/sync");
    // The body must be exactly this: keys in insertion order, ", " and ": " separators, and
    // non-ASCII text sent as-is.
    EXPECT_EQ(got[0].body, R"({"name": "Zoë ✓", "n": 1, "list": [1, 2]})");
    std::map<std::string, std::string> headers(got[0].headers.begin(), got[0].headers.end());
    // The map collapses repeated names, so a size mismatch means some header appeared twice.
    EXPECT_EQ(headers.size(), got[0].headers.size()) << "a header was sent twice";
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"host", "127.0.0.1:" + std::to_string(server.port())},
                           {"content-type", "application/json"},
                           {"accept", "application/json"},
                           {"authorization", "Bearer tok-123"},
                           {"content-length", std::to_string(got[0].body.size())},
                       }));
}

TEST(CloudRequest, NoAuthorizationWithoutATokenAndNoExpectForLargeBodies) {
    LoopbackHttpServer server;
    request(server.url(), "/p", {{"x", 1}});
    // The first call omits the token and this one passes an empty token; neither may add an
    // authorization header.
    request(server.url(), "/p", {{"big", std::string(2 << 20, 'a')}}, "");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        for (const auto& [name, value] : r.headers) {
            EXPECT_NE(name, "authorization");
            EXPECT_NE(name, "expect");
            EXPECT_NE(name, "user-agent");
        }
    }
    // 2 << 20 = 2097152 'a' characters plus the 11 bytes of {"big": ""} around them.
    EXPECT_EQ(got[1].body.size(), (2u << 20) + 11);
}

TEST(CloudRequest, RepliesOutside2xxBecomeCloudErrors) {
    const std::string long_text = std::string(150, 'x') + std::string(100, 'y');
    // 199 one-byte characters plus the first two-byte "é" make 200 characters, so only one "é"
    // survives.
    const std::string accented = std::string(199, 'a') + "éé and more"; // the cut counts characters, not bytes
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::vector<std::string> headers;
        std::string message;
        std::optional<std::string> code;
    } cases[] = {
        {"pending",
         400,
         R"({"error": {"code": "authorization_pending"}})",
         {},
         "HTTP 400: authorization_pending",
         "authorization_pending"},
        {"redirect", 302, "moved", {"Location: /elsewhere"}, "HTTP 302: moved", std::nullopt},
        {"not JSON, cut at 200", 500, long_text, {}, "HTTP 500: " + long_text.substr(0, 200), std::nullopt},
        {"multibyte cut", 503, accented, {}, "HTTP 503: " + std::string(199, 'a') + "é", std::nullopt},
        {"bad bytes replaced", 502, "oops \xff!", {}, "HTTP 502: oops \xEF\xBF\xBD!", std::nullopt},
        {"error not an object", 401, R"({"error": "denied"})", {}, R"(HTTP 401: {"error": "denied"})", std::nullopt},
        {"empty body", 404, "", {}, "HTTP 404: ", std::nullopt},
    };
    // Each case gets a fresh server so its reply and request count are isolated.
    for (const auto& c : cases) {
        LoopbackHttpServer server;
        server.reply(c.status, c.body, c.headers);
        auto e = expect_cloud_error([&] { request(server.url(), "/api/v1/sync", ordered_json::object(), "t"); });
        EXPECT_EQ(e.message, c.message) << c.name;
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name;
        // Not followed: the server saw one request only.
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

TEST(CloudRequest, SuccessBodies) {
    LoopbackHttpServer server;
    // An empty body with 200 or with 204 both yield an empty object.
    server.reply(200, "");
    EXPECT_EQ(request(server.url(), "/p", {}), ordered_json::object());
    server.reply(204, "");
    EXPECT_EQ(request(server.url(), "/p", {}), ordered_json::object());
    // A success body that is not JSON is a general failure, not a CloudError.
    server.reply(200, "<html>");
    expect_general_failure([&] { request(server.url(), "/p", {}); });
}

TEST(CloudRequest, FailureKindDependsOnWhetherTheRequestWentOut) {
    // Nobody listening: the request never left, so it is a network error without status.
    int port = brisvane::testing::closed_loopback_port();
    // With no listener, connecting fails, so the error has the network prefix and neither status
    // nor code.
    auto e = expect_cloud_error([&] { request("http://127.0.0.1:" + std::to_string(port), "/p", {}); });
    EXPECT_EQ(e.message.rfind("network error: ", 0), 0u) << e.message;
    EXPECT_FALSE(e.status);
    EXPECT_FALSE(e.code);

    // The server read the whole request and hung up: a general failure that the caller words differently.
    LoopbackHttpServer server;
    server.hang_up();
    // Here the request was fully sent before the failure, which is why it is not a CloudError.
    expect_general_failure([&] { request(server.url(), "/p", {{"k", "v"}}); });
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CloudRequest, PlainHttpElsewhereIsRefusedWithoutTraffic) {
    LoopbackHttpServer other("127.0.0.2");
    const std::string port = std::to_string(other.port());
    for (std::string base :
         {"http://127.0.0.2:" + port, "http://127.0.0.1@127.0.0.2:" + port, "http://127.0.0.1:1@127.0.0.2:" + port,
          std::string("http://127.0.0.1.example"), "http://localhost:" + port, "HTTP://127.0.0.2:" + port,
          std::string("ftp://127.0.0.1"), "127.0.0.1:" + port, std::string(), "http://[::1]:" + port}) {
        auto e = expect_cloud_error([&] { request(base, "/api/v1/sync", {}, "secret-token"); });
        EXPECT_EQ(e.message, "refusing to use a non-TLS endpoint: " + base + "/api/v1/sync") << base;
        EXPECT_FALSE(e.status);
    }
    // No case may have opened a connection to the second server.
    EXPECT_EQ(other.connections(), 0);
}

TEST(CloudRequest, AllowedEndpoints) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://cloud.example.org", true},
        {"https://cloud.example.org:8443/base/", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.0.0.1.example/", false},
        {"http://127.0.0.1@evil.example/", false},
        {"http://evil.example#@127.0.0.1/", false},
        {"http://127.0.0.2/", false},
        {"http://localhost/", false},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_endpoint(c.url), c.allowed) << c.url;
}

// URL credentials and a token containing CR LF are both rejected before connecting. The message
// for the first must not echo the password.
TEST(CloudRequest, CredentialsInTheUrlOrBrokenTokensAreNotSent) {
    LoopbackHttpServer server;
    auto e =
        expect_cloud_error([&] { request("http://user:pw@127.0.0.1:" + std::to_string(server.port()), "/p", {}); });
    EXPECT_EQ(e.message.find("pw"), std::string::npos) << e.message;
    e = expect_cloud_error([&] { request(server.url(), "/p", {}, "tok\r\nX-Injected: 1"); });
    EXPECT_FALSE(e.status);
    EXPECT_EQ(server.connections(), 0);
}

TEST(Pairing, StartSendsTheDeviceDescription) {
    LoopbackHttpServer server;
    server.reply(200, R"({"device_code": "dc", "user_code": "ABCD", "verification_uri": "https://x/v"})");
    // The trailing slash on the base must not change the "/api/v1/pairings" target.
    auto reply = start_pairing("Zoë's PC", "linux", std::nullopt, server.url() + "/");
    EXPECT_EQ(reply["user_code"], "ABCD");
    start_pairing("pc", "darwin", "1.2.3", server.url());
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].target, "/api/v1/pairings");
    // A missing agent version is sent as null rather than left out.
    EXPECT_EQ(got[0].body, R"({"name": "Zoë's PC", "platform": "linux", "agent_version": null})");
    EXPECT_EQ(got[1].body, R"({"name": "pc", "platform": "darwin", "agent_version": "1.2.3"})");
    for (const auto& [name, value] : got[0].headers)
        EXPECT_NE(name, "authorization");
}

TEST(Pairing, PollOutcomes) {
    LoopbackHttpServer server;
    const std::string pending = R"({"error": {"code": "authorization_pending"}})";
    server.reply(400, pending);
    // authorization_pending means "not yet" and gives nullopt, whether it comes with status 400 or
    // 200.
    EXPECT_EQ(poll_pairing("dc", server.url()), std::nullopt);
    server.reply(200, pending);
    EXPECT_EQ(poll_pairing("dc", server.url()), std::nullopt);

    // Any other error code on a 2xx reply becomes "pairing refused: <code>" with no status.
    server.reply(200, R"({"error": {"code": "expired_token"}})");
    auto refused = expect_cloud_error([&] { poll_pairing("dc", server.url()); });
    EXPECT_EQ(refused.message, "pairing refused: expired_token");
    EXPECT_EQ(refused.code, "expired_token");
    EXPECT_FALSE(refused.status);

    // A non-2xx reply keeps the general HTTP error form and its status.
    server.reply(403, R"({"error": {"code": "access_denied"}})");
    auto denied = expect_cloud_error([&] { poll_pairing("dc", server.url()); });
    EXPECT_EQ(denied.message, "HTTP 403: access_denied");
    EXPECT_EQ(denied.status, 403);

    server.reply(200, R"({"token": "T", "device": {"id": 42, "name": "pc"}, "error": null})");
    auto approved = poll_pairing("dc", server.url());
    ASSERT_TRUE(approved);
    EXPECT_EQ((*approved)["token"], "T");
    EXPECT_EQ((*approved)["device"]["id"], 42);

    auto got = server.requests();
    // Every poll, including the ones that threw, reached the server: five requests.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].target, "/api/v1/pairings/token");
    EXPECT_EQ(got[0].body, R"({"device_code": "dc"})");
}

// A TLS server whose certificate no system root vouches for: the client must refuse it during the handshake.
TEST(CloudRequest, SelfSignedCertificateIsRefusedBeforeAnythingIsSent) {
    TempDir dir;
    auto& run = system_runner();
    RunOptions quiet{.output = Output::Capture, .timeout = std::chrono::seconds(60)};
    auto made = run.run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
                         "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                        quiet);
    ASSERT_TRUE(made.ok()) << made.error_output;
    // The python server writes its port to port.tmp and then renames it, so the test never reads a
    // half-written file. Decrypted request bytes go to "received" and handshake errors to
    // "handshake_failures".
    const std::string script = R"(
import os, socket, ssl, sys
d = sys.argv[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
with open(os.path.join(d, "port.tmp"), "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
while True:
    c, _ = s.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
        data = t.recv(65536)
        with open(os.path.join(d, "received"), "ab") as f:
            f.write(data)
        t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
        t.close()
    except Exception as e:
        with open(os.path.join(d, "handshake_failures"), "a") as f:
            f.write(repr(e) + "\n")
        c.close()
)";
    std::string error;
    auto child = run.spawn({"/usr/bin/python3", "-c", script, dir.path().string()}, {}, error);
    ASSERT_TRUE(child) << error;
    // Stop sends SIGTERM and waits for exit when the scope ends, including after a failed ASSERT
    // returns early.
    struct Stop {
        ChildProcess& c;
        ~Stop() {
            ::kill(c.pid(), SIGTERM);
            wait_for([&] { return c.poll().has_value(); });
        }
    } stop{*child};
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "port"); }, std::chrono::seconds(30)));

    auto e = expect_cloud_error([&] {
        request("https://127.0.0.1:" + read_text(dir / "port"), "/api/v1/sync", {{"a", 1}}, "secret-token");
    });
    EXPECT_EQ(e.message.rfind("network error: ", 0), 0u) << e.message;
    EXPECT_FALSE(e.status);
    EXPECT_FALSE(e.code);
    // The server did see a handshake, which failed; no request reached it.
    EXPECT_TRUE(wait_for([&] { return fs::exists(dir / "handshake_failures"); }));
    // Had the handshake passed, the token would have been written to "received".
    EXPECT_FALSE(fs::exists(dir / "received"));
}

TEST(TimeZone, NameFromLinkFileOrOffset) {
    TempDir dir;
    fs::create_directories(dir / "usr/share/zoneinfo/Asia");
    write_text(dir / "usr/share/zoneinfo/Asia/Tokyo", "TZif");
    fs::create_symlink(dir / "usr/share/zoneinfo/Asia/Tokyo", dir / "localtime-link");
    write_text(dir / "localtime-file", "TZif");
    write_text(dir / "timezone", "  Europe/Paris\n");
    write_text(dir / "timezone-blank", " \n");
    const fs::path none = dir / "missing";

    // When localtime is a symlink, the name is the part of its target after zoneinfo/; otherwise
    // the trimmed contents of the timezone file are used.
    EXPECT_EQ(_time_zone_name(dir / "localtime-link", dir / "timezone", 0), "Asia/Tokyo");
    EXPECT_EQ(_time_zone_name(dir / "localtime-file", dir / "timezone", 0), "Europe/Paris");
    EXPECT_EQ(_time_zone_name(none, dir / "timezone", 0), "Europe/Paris");
    struct Case {
        std::optional<long> offset;
        const char* name;
    } cases[] = {
        {19800, "Etc/GMT-5"},  {-12600, "Etc/GMT+4"}, {0, "UTC"},    {32400, "Etc/GMT-9"},
        {-18000, "Etc/GMT+5"}, {-1800, "Etc/GMT+1"},  {1800, "UTC"}, {std::nullopt, "UTC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_time_zone_name(none, none, c.offset), c.name) << c.offset.value_or(-1);
        // A non-link localtime with a whitespace-only timezone file falls through to the offset,
        // just like missing files do.
        EXPECT_EQ(_time_zone_name(dir / "localtime-file", dir / "timezone-blank", c.offset), c.name);
    }
    // On the host running the test, the real lookup must produce some name.
    EXPECT_FALSE(local_time_zone().empty());
}
