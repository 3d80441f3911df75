/*
 * Sends one request to the local control service over TCP and turns every outcome into a reply
 * record. send_command builds the request object, writes it as one ASCII JSON line over a
 * non-blocking socket, and reads until the first newline or until the peer closes. _wait bounds
 * each connect, send and receive step with poll, and Socket closes the descriptor on every path
 * out. Socket-level failures become "service not reachable" records, while encoding, parsing and
 * other exceptions become records carrying their own text.
 */
#include "shared/control_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace brisvane {
namespace {

// A socket-level failure: reported as "service not reachable".
struct SocketError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Owns one descriptor and closes it when the scope ends, including when a SocketError unwinds. A
// negative descriptor from a failed socket() is skipped, and copying is deleted so that only one
// owner closes it.
struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// Turns an errno value into text: 111, for instance, gives "[Errno 111] " followed by strerror's
// message for it.
std::string _errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// A signal restarts the poll with the full timeout, so the total wait can exceed timeout_ms. A
// result of zero ready descriptors means the timeout passed.
void _wait(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0) throw SocketError("timed out");
    if (n < 0) throw SocketError(_errno_text(errno));
}

} // namespace

ordered_json control_error(const std::string& error) { return ordered_json{{"ok", false}, {"error", error}}; }

ordered_json send_command(const std::string& action, const std::optional<std::string>& password,
                          const std::optional<ordered_json>& payload, double timeout_seconds, std::uint16_t port) {
    try {
        // A missing or null payload is sent as an empty object and a missing password as empty
        // text, so the request always carries all three keys.
        ordered_json request = {{"action", action},
                                {"password", password.value_or("")},
                                {"payload", payload && !payload->is_null() ? *payload : ordered_json::object()}};
        // ASCII escaping also escapes line breaks inside strings, so the trailing newline is the
        // only one and marks the end of the request.
        const std::string line = dump_json(request, JsonStyle::OneLineAscii) + "\n";
        // 5.0 seconds gives 5000 ms; any fraction of a millisecond is dropped by the cast.
        const int timeout_ms = static_cast<int>(timeout_seconds * 1000);

        std::string reply;
        try {
            // The socket is non-blocking so that connect and every transfer wait only through
            // _wait's bounded poll.
            Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (s.fd < 0) throw SocketError(_errno_text(errno));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            ::inet_pton(AF_INET, CONTROL_HOST, &addr.sin_addr);
            // A non-blocking connect normally reports EINPROGRESS. Once the socket is writable,
            // SO_ERROR tells whether the connection actually succeeded.
            if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                if (errno != EINPROGRESS) throw SocketError(_errno_text(errno));
                _wait(s.fd, POLLOUT, timeout_ms);
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) throw SocketError(_errno_text(err));
            }
            // Loops because send may write only part of the line. MSG_NOSIGNAL turns a peer that
            // has closed into an error instead of a SIGPIPE.
            for (size_t sent = 0; sent < line.size();) {
                _wait(s.fd, POLLOUT, timeout_ms);
                ssize_t w = ::send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EAGAIN || errno == EINTR) continue;
                    throw SocketError(_errno_text(errno));
                }
                sent += static_cast<size_t>(w);
            }
            // One line back; the server closes the connection after it.
            while (reply.find('\n') == std::string::npos) {
                _wait(s.fd, POLLIN, timeout_ms);
                char buf[65536];
                ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
                if (r < 0) {
                    if (errno == EAGAIN || errno == EINTR) continue;
                    throw SocketError(_errno_text(errno));
                }
                // If the peer closes before a newline arrives, whatever was received is kept;
                // nothing at all becomes "empty response" below.
                if (r == 0) break;
                reply.append(buf, static_cast<size_t>(r));
            }
        } catch (const SocketError& e) {
            return control_error(std::string("service not reachable (is it running?): ") + e.what());
        }
        // Anything after the first newline is discarded.
        auto end = reply.find('\n');
        if (end != std::string::npos) reply.resize(end);
        // A reply made only of blanks, tabs or carriage returns counts as empty.
        if (reply.find_first_not_of(" \t\r") == std::string::npos) return control_error("empty response");
        // A malformed reply throws from the parser; the handler below returns the parser's message
        // as the error.
        return parse_json(reply);
    } catch (const std::exception& e) {
        return control_error(e.what());
    } catch (...) {
        return control_error("unknown failure");
    }
}

} // namespace brisvane
