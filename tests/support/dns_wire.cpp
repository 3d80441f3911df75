/*
 * Builds and sends DNS wire-format messages for tests: queries, a fixed one-record answer, and
 * single exchanges over UDP or over TCP with a two-byte length prefix. DnsResponder binds UDP and
 * TCP sockets on every given address at one shared port and serves them from a background thread.
 * Under a mutex it records each query with the reply it sent, and a wake pipe written by the
 * destructor stops that thread.
 */
#include "support/dns_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace brisvane::testing {

namespace {

// Accepts only literal IPv4 or IPv6 addresses; anything else throws. Returns the length that bind,
// connect and sendto need.
socklen_t _address(const std::string& host, std::uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    throw std::runtime_error("bad address " + host);
}

// Sets both directions, so a silent peer makes recv or send fail after the timeout instead of
// blocking. For example, 2500 ms gives 2 s plus 500000 µs.
void _set_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because a stream recv may return fewer bytes than asked. Returns false on close (0), error
// or timeout (-1).
bool _read_exact(int fd, char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return true;
}

// Prefixes the big-endian length; a 300-byte message gets bytes 0x01 and 0x2C.
std::string _framed(const std::string& m) {
    return std::string{char(m.size() >> 8), char(m.size() & 0xFF)} + m;
}

} // namespace

// Big-endian read; m.at throws if either byte is past the end.
std::uint16_t u16_at(const std::string& m, std::size_t at) {
    return std::uint16_t((std::uint8_t(m.at(at)) << 8) | std::uint8_t(m.at(at + 1)));
}

// Header: id, flags, one question, no answer or authority records, and one additional record only
// with EDNS. The name is split on dots into length-prefixed labels, so "a.bc" becomes 1 'a' 2 'b'
// 'c' and then the zero root byte.
std::string make_query(std::uint16_t id, const std::string& name, std::uint16_t type, std::uint16_t flags, bool edns) {
    std::string m;
    auto put16 = [&m](unsigned v) {
        m += char((v >> 8) & 0xFF);
        m += char(v & 0xFF);
    };
    put16(id);
    put16(flags);
    put16(1);
    put16(0);
    put16(0);
    put16(edns ? 1 : 0);
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        m += char(dot - start);
        m += name.substr(start, dot - start);
        start = dot + 1;
    }
    m += '\0';
    put16(type);
    put16(1);
    // An OPT record owned by the root, whose last field is a zero data length, so it carries no
    // options.
    if (edns) {
        m += '\0'; // root owner
        put16(41); // OPT
        put16(1232);
        put16(0);
        put16(0);
        put16(0);
    }
    return m;
}

// Keeps the header and the first question, drops anything after it such as the OPT record, then
// appends one fixed answer record.
std::string make_answer(const std::string& query, std::uint16_t extra_flags) {
    // Walks labels from the end of the 12-byte header; each step skips a length byte and its
    // label.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0)
        end += 1 + std::uint8_t(query[end]);
    // Skips the zero root byte plus the two-byte type and class. The min below guards a truncated
    // query.
    end += 5;
    std::string m = query.substr(0, std::min(end, query.size()));
    // The query's own flag bits are kept and the fixed bits and extra_flags are ORed in.
    const std::uint16_t flags = std::uint16_t(u16_at(query, 2) | 0x8080 | extra_flags);
    m[2] = char(flags >> 8);
    m[3] = char(flags & 0xFF);
    // The question count is left as copied; the answer count becomes 1 and the other counts 0,
    // since any OPT record was dropped.
    m[6] = 0;
    m[7] = 1; // one answer
    m[8] = m[9] = m[10] = m[11] = 0;
    m += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x01\x2C\x00\x04\xC0\x00\x02\x01", 16);
    return m;
}

std::optional<std::string> udp_exchange(const std::string& host, std::uint16_t port, const std::string& message,
                                        std::chrono::milliseconds timeout) {
    sockaddr_storage to{};
    socklen_t len = _address(host, port, to);
    // One datagram out and one recv back. Returns nullopt if the send fails or nothing arrives
    // before the timeout.
    int fd = ::socket(to.ss_family, SOCK_DGRAM, 0);
    _set_timeout(fd, timeout);
    std::optional<std::string> reply;
    if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), len) >= 0) {
        // Large enough for any UDP payload; the buffer is cut to what arrived.
        std::string buffer(65535, '\0');
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) reply = buffer.substr(0, std::size_t(n));
    }
    ::close(fd);
    return reply;
}

// Returns -1 if connecting fails; on success the caller owns and closes the descriptor.
int tcp_connect(const std::string& host, std::uint16_t port) {
    sockaddr_storage to{};
    socklen_t len = _address(host, port, to);
    int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> tcp_exchange(const std::string& host, std::uint16_t port, const std::string& message,
                                        std::chrono::milliseconds timeout) {
    int fd = tcp_connect(host, port);
    if (fd < 0) return std::nullopt;
    _set_timeout(fd, timeout);
    std::optional<std::string> reply;
    const std::string framed = _framed(message);
    char length[2];
    // A reply needs the whole framed message sent and a complete prefix and body read; anything
    // partial yields nullopt.
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == ssize_t(framed.size()) &&
        _read_exact(fd, length, 2)) {
        std::string body((std::size_t(std::uint8_t(length[0])) << 8) | std::uint8_t(length[1]), '\0');
        if (_read_exact(fd, body.data(), body.size())) reply = body;
    }
    ::close(fd);
    return reply;
}

// With no reply function, every query gets make_answer. Port 0 means the first socket bound takes
// a free port, and every other address and socket type must bind that same port. If any bind
// fails, all sockets are closed and the search retries up to 50 times; a fixed port throws at once
// instead.
DnsResponder::DnsResponder(std::vector<std::string> addresses, std::uint16_t port, ReplyFn reply)
    : addresses_(std::move(addresses)), port_(port), reply_(std::move(reply)) {
    if (!reply_) reply_ = [](const std::string& q, bool) { return make_answer(q); };
    for (int attempt = 0; attempt < 50; ++attempt) {
        bool ok = true;
        std::uint16_t chosen = port;
        for (const auto& a : addresses_) {
            for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                sockaddr_storage addr{};
                socklen_t len = _address(a, chosen, addr);
                int fd = ::socket(addr.ss_family, type, 0);
                int one = 1;
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
                    ::close(fd);
                    ok = false;
                    break;
                }
                if (chosen == 0) {
                    sockaddr_storage bound{};
                    socklen_t blen = sizeof bound;
                    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
                    chosen = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
                }
                if (type == SOCK_STREAM) {
                    ::listen(fd, 64);
                    tcp_fds_.emplace_back(fd, a);
                } else {
                    udp_fds_.emplace_back(fd, a);
                }
            }
            if (!ok) break;
        }
        if (ok) {
            port_ = chosen;
            break;
        }
        for (auto& [fd, a] : udp_fds_)
            ::close(fd);
        for (auto& [fd, a] : tcp_fds_)
            ::close(fd);
        udp_fds_.clear();
        tcp_fds_.clear();
        if (port != 0) throw std::runtime_error("responder cannot bind its port");
    }
    // Reached after 50 failed attempts, or when no addresses were given.
    if (udp_fds_.empty()) throw std::runtime_error("responder found no free port");
    // The wake pipe lets the destructor interrupt the poll, which otherwise waits forever.
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { _serve(); });
}

// The serve thread returns on the wake byte and is joined before the sockets close, so it never
// polls closed descriptors.
DnsResponder::~DnsResponder() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    for (auto& [fd, a] : udp_fds_)
        ::close(fd);
    for (auto& [fd, a] : tcp_fds_)
        ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Returns a copy taken under the lock, because the serve thread appends concurrently.
std::vector<DnsResponder::Exchange> DnsResponder::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

std::size_t DnsResponder::count() const {
    std::lock_guard lock(mutex_);
    return exchanges_.size();
}

void DnsResponder::_serve() {
    while (true) {
        // Rebuilt each round. Slot 0 is the wake pipe, then the UDP sockets, then the TCP sockets,
        // all in vector order; the index arithmetic below depends on this layout.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        for (auto& [fd, a] : udp_fds_)
            fds.push_back({fd, POLLIN, 0});
        for (auto& [fd, a] : tcp_fds_)
            fds.push_back({fd, POLLIN, 0});
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) return;
        for (std::size_t i = 0; i < udp_fds_.size(); ++i) {
            if (!fds[1 + i].revents) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            std::string buffer(65535, '\0');
            ssize_t n = ::recvfrom(udp_fds_[i].first, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            buffer.resize(std::size_t(n));
            auto reply = reply_(buffer, false);
            {
                std::lock_guard lock(mutex_);
                // Recorded even when the reply function returns nullopt, with an empty reply. In
                // that case nothing is sent and the client times out.
                exchanges_.push_back({udp_fds_[i].second, false, buffer, reply.value_or("")});
            }
            if (reply)
                ::sendto(udp_fds_[i].first, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        for (std::size_t i = 0; i < tcp_fds_.size(); ++i) {
            if (!fds[1 + udp_fds_.size() + i].revents) continue;
            int client = ::accept(tcp_fds_[i].first, nullptr, nullptr);
            // TCP is served inline on this thread, one query per connection, so a slow client
            // stalls the responder until the 2 s timeout below.
            if (client >= 0) _answer_tcp(client, tcp_fds_[i].second);
        }
    }
}

void DnsResponder::_answer_tcp(int fd, const std::string& address) {
    _set_timeout(fd, std::chrono::milliseconds(2000));
    char length[2];
    if (_read_exact(fd, length, 2)) {
        std::string query((std::size_t(std::uint8_t(length[0])) << 8) | std::uint8_t(length[1]), '\0');
        if (_read_exact(fd, query.data(), query.size())) {
            auto reply = reply_(query, true);
            {
                std::lock_guard lock(mutex_);
                // Marked true as a TCP exchange, keyed by the listening address.
                exchanges_.push_back({address, true, query, reply.value_or("")});
            }
            if (reply) {
                const std::string framed = _framed(*reply);
                ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
            }
        }
    }
    ::close(fd);
}

} // namespace brisvane::testing
