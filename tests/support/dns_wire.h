#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::testing {

// A DNS query: header with `id` and `flags`, one question, and optionally an EDNS record after it.
std::string make_query(std::uint16_t id, const std::string& name, std::uint16_t type = 1, std::uint16_t flags = 0x0100,
                       bool edns = false);

// A minimal answer to `query`: the header and question with QR and RA set and one A record 192.0.2.1.
std::string make_answer(const std::string& query, std::uint16_t extra_flags = 0);

std::uint16_t u16_at(const std::string& m, std::size_t at);

// One exchange with a server over UDP (a single datagram each way) or TCP (length-prefixed); nullopt on time-out.
std::optional<std::string> udp_exchange(const std::string& host, std::uint16_t port, const std::string& message,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
std::optional<std::string> tcp_exchange(const std::string& host, std::uint16_t port, const std::string& message,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// A TCP connection that connects and then does nothing until told; -1 when the connection failed.
int tcp_connect(const std::string& host, std::uint16_t port);

// An upstream resolver for tests: UDP and TCP on one port of each given loopback address, answering with
// `reply` (make_answer by default) and recording every query it saw.
class DnsResponder {
public:
    struct Exchange {
        std::string address;
        bool tcp;
        std::string query;
        std::string reply;
    };
    using ReplyFn = std::function<std::optional<std::string>(const std::string& query, bool tcp)>;

    // port 0: a port free on every address.
    explicit DnsResponder(std::vector<std::string> addresses, std::uint16_t port = 0, ReplyFn reply = {});
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Exchange> exchanges() const;
    std::size_t count() const;

private:
    void _serve();
    void _answer_tcp(int fd, const std::string& address);

    std::vector<std::string> addresses_;
    std::uint16_t port_ = 0;
    ReplyFn reply_;
    std::vector<std::pair<int, std::string>> udp_fds_, tcp_fds_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Exchange> exchanges_;
};

} // namespace brisvane::testing
