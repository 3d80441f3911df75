/*
 * Checks send_command against a real loopback socket: it writes one request line, parses the
 * one-line reply, and turns a refused connection, an empty or unparsable answer and a timeout into
 * `ok: false` replies instead of throwing. OneShotServer records the line it received, which a
 * test may read only after wait() has joined the serving thread.
 */
#include "shared/control_client.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace brisvane;

namespace {

// A one-connection server on a free loopback port that answers with `respond(request_line)`.
class OneShotServer {
public:
    // Binding with sin_port left zero by the value-initialised sockaddr_in lets the kernel pick a
    // free port, which getsockname reads back. listen() runs before the thread starts, so a client
    // that connects right after construction is queued rather than refused.
    explicit OneShotServer(std::function<std::string(const std::string&)> respond) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 1);
        // The thread reads one byte at a time and stops at the line feed or at end of stream, so
        // it never consumes bytes past the request line.
        thread_ = std::thread([this, respond] {
            int c = ::accept(fd_, nullptr, nullptr);
            std::string line;
            char ch;
            while (::recv(c, &ch, 1, 0) == 1 && ch != '\n')
                line += ch;
            // request_ is written on the serving thread; readers must call wait() first so the
            // write is visible and finished.
            request_ = line;
            std::string out = respond(line);
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // Joins before closing fd_ so the serving thread is done with the listening socket when it is
    // closed.
    ~OneShotServer() {
        wait();
        ::close(fd_);
    }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    const std::string& request() const { return request_; }

private:
    int fd_;
    std::uint16_t port_;
    std::thread thread_;
    std::string request_;
};

} // namespace

TEST(ControlClient, SendsOneAsciiLineAndReturnsTheReply) {
    struct Case {
        std::optional<std::string> password;
        std::optional<ordered_json> payload;
        std::string expected_line;
    } cases[] = {
        {std::nullopt, std::nullopt, R"({"action": "a", "password": "", "payload": {}})"},
        {"pässword", ordered_json{{"k", "é"}},
         R"({"action": "a", "password": "p\u00e4ssword", "payload": {"k": "\u00e9"}})"},
    };
    for (const auto& c : cases) {
        OneShotServer server(
            [](const std::string&) { return "{\"ok\": true, \"data\": {\"name\": \"Zo\\u00eb\"}}\n"; });
        auto reply = send_command("a", c.password, c.payload, 5.0, server.port());
        // Joining here makes server.request() complete before it is compared.
        server.wait();
        EXPECT_EQ(server.request(), c.expected_line);
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["data"]["name"], "Zoë");
    }
}

TEST(ControlClient, FailuresBecomeReplies) {
    auto unreachable =
        send_command("status", std::nullopt, std::nullopt, 1.0, brisvane::testing::closed_loopback_port());
    EXPECT_EQ(unreachable["ok"], false);
    // The unreachable reply keeps a fixed prefix followed by the underlying failure text, so only
    // the prefix is checked.
    EXPECT_NE(unreachable["error"].get<std::string>().find("service not reachable (is it running?): "),
              std::string::npos);
    {
        OneShotServer server([](const std::string&) { return ""; });
        auto empty = send_command("status", std::nullopt, std::nullopt, 5.0, server.port());
        // A server that closes without sending anything yields exactly the same reply that
        // control_error builds for "empty response".
        EXPECT_EQ(empty, control_error("empty response"));
    }
    {
        OneShotServer server([](const std::string&) { return "not json\n"; });
        auto bad = send_command("status", std::nullopt, std::nullopt, 5.0, server.port());
        EXPECT_EQ(bad["ok"], false);
        EXPECT_FALSE(bad["error"].get<std::string>().empty());
        // A reply that is not JSON gets its own error text, distinct from the reachability
        // message.
        EXPECT_EQ(bad["error"].get<std::string>().find("not reachable"), std::string::npos);
    }
}

// Nothing ever calls accept: the kernel completes the handshake from the backlog, so connect
// succeeds and only the read can fail. With a 0.3 timeout the error must mention both "not
// reachable" and "timed out".
TEST(ControlClient, SilentServerTimesOutAsUnreachable) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd, 1); // accepted by the kernel, never answered
    auto reply = send_command("status", std::nullopt, std::nullopt, 0.3, ntohs(addr.sin_port));
    ::close(fd);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("not reachable"), std::string::npos);
    EXPECT_NE(reply["error"].get<std::string>().find("timed out"), std::string::npos);
}
