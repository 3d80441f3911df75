#include "enforcement/dns/dns_proxy.h"

#include "enforcement/dns/dns_message.h"
#include "enforcement/dns/patterns.h"
#include "shared/log.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#if defined(__linux__)
#include <sys/socket.h>
#endif

namespace brisvane {

const std::vector<std::string> DnsProxy::DEFAULT_UPSTREAMS{"1.1.1.1", "8.8.8.8"};

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::size_t UDP_QUERY_MAX = 8192;     // bytes read of one client datagram
constexpr std::size_t UPSTREAM_UDP_MAX = 65535; // bytes read of one upstream datagram
constexpr std::size_t UDP_BATCH = 64;           // datagrams received (and answered) per system call
constexpr int BIND_ATTEMPTS = 20;               // for a free port that must be free for UDP and TCP alike

std::string _errno_text(const std::error_code& ec) {
    return "[Errno " + std::to_string(ec.value()) + "] " + ec.message();
}

std::vector<std::string> _or_default(std::vector<std::string> upstreams) {
    return upstreams.empty() ? DnsProxy::DEFAULT_UPSTREAMS : upstreams;
}

std::string _with_length_prefix(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 2);
    out += char((message.size() >> 8) & 0xFF);
    out += char(message.size() & 0xFF);
    out += message;
    return out;
}

// One datagram from the listening socket, callable from any thread; 0 or the system's error number.
int _send_datagram(udp::socket::native_handle_type fd, const std::string& data, const sockaddr_storage& to,
                   std::size_t to_len) {
#if defined(_WIN32)
    int rc = ::sendto(fd, data.data(), int(data.size()), 0, reinterpret_cast<const sockaddr*>(&to), int(to_len));
    return rc < 0 ? ::WSAGetLastError() : 0;
#else
    auto rc =
        ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), socklen_t(to_len));
    return rc < 0 ? errno : 0;
#endif
}

} // namespace

struct DnsProxy::Server {
    DnsProxy& proxy;
    State& state;
    const DnsProxyOptions& options;

    // Declared first so that it is destroyed last, after every socket bound to it.
    asio::io_context io{int(io_threads())};
    std::atomic<bool> closing{false};
    udp::socket udp_socket{io};
    // The listening datagram socket as the serving code uses it. On Linux it is taken out of the reactor once
    // bound: its own thread waits on it, and a reactor that also watched it would wake for every datagram.
    udp::socket::native_handle_type udp_fd = udp::socket::native_handle_type(-1);
    tcp::acceptor acceptor{io};
    Strand accept_strand{asio::make_strand(io)};
    std::vector<std::thread> threads;
    std::uint16_t bound_port = 0;

    std::atomic<std::size_t> in_flight{0};
    std::size_t tcp_connections = 0; // on accept_strand
    bool accept_paused = false;      // on accept_strand

    // Buffers of the UDP serving loop, which only one thread runs at a time.
    std::vector<char> receive_buffers = std::vector<char>(UDP_BATCH * UDP_QUERY_MAX);
    std::string replies[UDP_BATCH];

    explicit Server(DnsProxy& p) : proxy(p), state(p.state_), options(p.options_) {}
    ~Server() { shutdown(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Snapshot snapshot() const { return proxy._snapshot(); }
    bool decide(const Snapshot& snap, std::string_view query, std::string& reply) {
        return proxy._decide(snap, query, reply);
    }

    void open() {
        const auto address = asio::ip::make_address(options.host);
        for (int attempt = 0;; ++attempt) {
            std::error_code ec;
            udp_socket.open(address.is_v4() ? udp::v4() : udp::v6());
            udp_socket.set_option(asio::socket_base::reuse_address(true));
            udp_socket.bind({address, options.port});
            bound_port = udp_socket.local_endpoint().port();
            acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6());
            acceptor.set_option(asio::socket_base::reuse_address(true));
            acceptor.bind({address, bound_port}, ec);
            if (ec && options.port == 0 && attempt + 1 < BIND_ATTEMPTS) {
                // The free UDP port was taken for TCP: try another number.
                udp_socket.close();
                acceptor.close();
                continue;
            }
            if (ec) throw std::system_error(ec);
            acceptor.listen(asio::socket_base::max_listen_connections);
            break;
        }
#if defined(__linux__)
        udp_fd = udp_socket.release();
#else
        udp_fd = udp_socket.native_handle();
#endif
    }

    void run() {
        start_udp();
        asio::post(accept_strand, [this] { accept(); });
        for (std::size_t i = 0; i < io_threads(); ++i)
            threads.emplace_back([this] { io.run(); });
    }

    // The threads for TCP clients and upstream exchanges; on Linux one of the configured threads serves UDP.
    std::size_t io_threads() const {
#if defined(__linux__)
        return std::max<std::size_t>(1, options.threads > 1 ? options.threads - 1 : 1);
#else
        return std::max<std::size_t>(1, options.threads);
#endif
    }

    void shutdown() noexcept {
        std::error_code ignored;
        closing = true;
        stop_udp();
        io.stop();
        const auto self = std::this_thread::get_id();
        for (auto& t : threads) {
            if (!t.joinable()) continue;
            // A stop requested from a serving thread cannot wait for itself.
            if (t.get_id() == self)
                t.detach();
            else
                t.join();
        }
        udp_socket.close(ignored);
#if defined(__linux__)
        if (udp_fd >= 0) ::close(udp_fd);
#endif
        udp_fd = udp::socket::native_handle_type(-1);
        acceptor.close(ignored);
    }

    // ---- UDP ------------------------------------------------------------------------------------------------

#if defined(__linux__)
    // Receives and answers datagrams in batches on a thread of its own: one blocking system call returns every
    // datagram waiting (at least one), one more sends every reply, with no readiness poll or hand-over between
    // threads in between. This is what keeps the CPU time per query low at any rate.
    std::thread udp_thread;
    std::atomic<bool> stopping{false};
    mmsghdr in[UDP_BATCH]{};
    iovec in_iov[UDP_BATCH];
    sockaddr_storage peers[UDP_BATCH];
    mmsghdr out[UDP_BATCH]{};
    iovec out_iov[UDP_BATCH];

    void udp_loop() {
        const int fd = udp_fd;
        // Also wakes the loop now and then to see whether it should stop, should the shutdown not wake it.
        timeval tick{0, 250000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        while (!stopping.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < UDP_BATCH; ++i) {
                in_iov[i] = {receive_buffers.data() + i * UDP_QUERY_MAX, UDP_QUERY_MAX};
                in[i].msg_hdr = {};
                in[i].msg_hdr.msg_name = &peers[i];
                in[i].msg_hdr.msg_namelen = sizeof peers[i];
                in[i].msg_hdr.msg_iov = &in_iov[i];
                in[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, in, UDP_BATCH, MSG_WAITFORONE, nullptr);
            if (n > 0) answer_batch(n);
        }
    }

    void answer_batch(int n) {
        const Snapshot snap = snapshot();
        unsigned answered = 0;
        for (int i = 0; i < n; ++i) {
            std::string_view query(receive_buffers.data() + i * UDP_QUERY_MAX,
                                   std::min<std::size_t>(in[i].msg_len, UDP_QUERY_MAX));
            const auto* peer = reinterpret_cast<const sockaddr*>(&peers[i]);
            const socklen_t peer_len = in[i].msg_hdr.msg_namelen;
            if (handle_udp(snap, query, replies[answered], peer, peer_len)) {
                out_iov[answered] = {replies[answered].data(), replies[answered].size()};
                out[answered].msg_hdr = {};
                out[answered].msg_hdr.msg_name = &peers[i];
                out[answered].msg_hdr.msg_namelen = peer_len;
                out[answered].msg_hdr.msg_iov = &out_iov[answered];
                out[answered].msg_hdr.msg_iovlen = 1;
                ++answered;
            }
        }
        const int fd = udp_fd;
        for (unsigned sent = 0; sent < answered;) {
            const int m = ::sendmmsg(fd, out + sent, answered - sent, MSG_DONTWAIT);
            if (m > 0) {
                sent += unsigned(m);
                continue;
            }
            // The failing datagram is dropped and the rest still go out.
            udp_send_failed(errno);
            ++sent;
        }
    }

    void start_udp() {
        udp_thread = std::thread([this] { udp_loop(); });
    }

    void stop_udp() noexcept {
        stopping = true;
        // Wakes a blocked receive at once; the socket is closed right after anyway.
        if (udp_fd >= 0) ::shutdown(udp_fd, SHUT_RDWR);
        if (udp_thread.joinable()) {
            if (udp_thread.get_id() == std::this_thread::get_id())
                udp_thread.detach();
            else
                udp_thread.join();
        }
    }
#else
    // Elsewhere: readiness from the reactor, then every waiting datagram, one at a time.
    void start_udp() {
        udp_socket.non_blocking(true);
        asio::post(io, [this] { udp_wait(); });
    }
    void stop_udp() noexcept {}

    void udp_wait() {
        udp_socket.async_wait(udp::socket::wait_read, [this](const std::error_code& ec) {
            if (ec) return; // closed
            udp_drain();
            udp_wait();
        });
    }

    void udp_drain() {
        constexpr std::size_t UDP_ROUNDS = 8; // batches per wake-up, so other work on the thread gets its turn
        for (std::size_t i = 0; i < UDP_BATCH * UDP_ROUNDS; ++i) {
            udp::endpoint peer;
            std::error_code ec;
            const std::size_t n =
                udp_socket.receive_from(asio::buffer(receive_buffers.data(), UDP_QUERY_MAX), peer, 0, ec);
            if (ec) return;
            const Snapshot snap = snapshot();
            if (handle_udp(snap, std::string_view(receive_buffers.data(), n), replies[0], peer.data(), peer.size())) {
                udp_socket.send_to(asio::buffer(replies[0]), peer, 0, ec);
                if (ec) udp_send_failed(ec.value());
            }
        }
    }
#endif

    void udp_send_failed(int err) const {
        // A full socket buffer is load, not a fault: the datagram is dropped as the network might have. Replies
        // that finish while the server closes have nowhere to go either.
        if (err == EAGAIN || err == EWOULDBLOCK || closing.load(std::memory_order_relaxed)) return;
        notify("DNS UDP handler failed: " + _errno_text(std::error_code(err, std::generic_category())));
    }

    // True when `reply` is ready to send now; otherwise the query was handed to an upstream (or dropped).
    bool handle_udp(const Snapshot& snap, std::string_view query, std::string& reply, const sockaddr* peer,
                    std::size_t peer_len) {
        try {
            if (decide(snap, query, reply)) return true;
            if (in_flight.load(std::memory_order_relaxed) >= options.max_in_flight) return false;
            in_flight.fetch_add(1, std::memory_order_relaxed);
            sockaddr_storage to{};
            std::memcpy(&to, peer, std::min(peer_len, sizeof to));
            const std::size_t to_len = peer_len;
            forward(std::string(query), false, [this, to, to_len](std::string reply) {
                in_flight.fetch_sub(1, std::memory_order_relaxed);
                if (int err = _send_datagram(udp_fd, reply, to, to_len)) udp_send_failed(err);
            });
            return false;
        } catch (const std::exception& e) {
            notify(std::string("DNS UDP handler failed: ") + e.what());
            return false;
        }
    }

    // ---- Forwarding -----------------------------------------------------------------------------------------

    using Done = std::function<void(std::string)>;

    // Tries the upstreams in list order, each with its own deadline per socket operation, on a strand of its own.
    struct Forward : std::enable_shared_from_this<Forward> {
        Server& server;
        Strand strand;
        std::string query;
        bool use_tcp;
        Done done;
        std::vector<std::string> upstreams;
        std::size_t next = 0;
        unsigned attempt = 0;
        asio::steady_timer timer{strand};
        std::optional<udp::socket> udp_sock;
        std::optional<tcp::socket> tcp_sock;
        std::string out;
        std::uint8_t length[2]{};
        std::string body;

        Forward(Server& s, std::string q, bool tcp, Done d)
            : server(s), strand(asio::make_strand(s.io)), query(std::move(q)), use_tcp(tcp), done(std::move(d)) {}

        void begin() {
            {
                std::lock_guard lock(server.state.lock);
                upstreams = server.state.upstreams;
            }
            asio::post(strand, [self = shared_from_this()] { self->try_next(); });
        }

        void close_sockets() {
            std::error_code ignored;
            if (udp_sock) udp_sock->close(ignored);
            if (tcp_sock) tcp_sock->close(ignored);
            udp_sock.reset();
            tcp_sock.reset();
        }

        void arm(unsigned id) {
            timer.expires_after(server.options.upstream_timeout);
            timer.async_wait([self = shared_from_this(), id](const std::error_code& ec) {
                if (!ec && id == self->attempt) self->fail(id);
            });
        }

        // This upstream failed: move on to the next.
        void fail(unsigned id) {
            if (id != attempt) return;
            close_sockets();
            try_next();
        }

        void try_next() {
            ++attempt;
            timer.cancel();
            while (next < upstreams.size()) {
                std::error_code ec;
                const auto address = asio::ip::make_address(upstreams[next++], ec);
                if (ec) continue;
                if (!use_tcp && !address.is_v4()) continue; // UDP forwarding speaks IPv4 only
                try {
                    if (use_tcp)
                        start_tcp(address);
                    else
                        start_udp(address);
                    return;
                } catch (const std::exception&) {
                    close_sockets();
                }
            }
            finish(std::nullopt);
        }

        void finish(std::optional<std::string> response) {
            ++attempt;
            timer.cancel();
            close_sockets();
            std::string reply;
            if (response) {
                server.proxy.remember(query, *response);
                reply = std::move(*response); // returned as the upstream sent it
            } else {
                reply = build_nxdomain(query); // no upstream answered
            }
            done(std::move(reply));
        }

        void start_udp(const asio::ip::address& address) {
            const unsigned id = attempt;
            udp_sock.emplace(strand, udp::v4());
            // Connected, so the kernel passes on datagrams from that upstream only.
            udp_sock->connect({address, server.options.upstream_port});
            udp_sock->non_blocking(true);
            std::error_code ec;
            udp_sock->send(asio::buffer(query), 0, ec);
            if (ec && ec != asio::error::would_block) throw std::system_error(ec);
            arm(id);
            udp_receive(id);
        }

        void udp_receive(unsigned id) {
            udp_sock->async_wait(udp::socket::wait_read, [self = shared_from_this(), id](const std::error_code& ec) {
                if (id != self->attempt) return;
                if (ec) return self->fail(id);
                thread_local std::vector<char> buffer(UPSTREAM_UDP_MAX);
                std::error_code rec;
                const std::size_t n = self->udp_sock->receive(asio::buffer(buffer), 0, rec);
                if (rec == asio::error::would_block) return self->udp_receive(id);
                if (rec) return self->fail(id);
                // Only the answer to this query's ID counts; anything else is not the upstream's reply.
                if (n < 2 || buffer[0] != self->query[0] || buffer[1] != self->query[1]) return self->udp_receive(id);
                self->finish(std::string(buffer.data(), n));
            });
        }

        void start_tcp(const asio::ip::address& address) {
            const unsigned id = attempt;
            tcp_sock.emplace(strand);
            arm(id);
            tcp_sock->async_connect({address, server.options.upstream_port},
                                    [self = shared_from_this(), id](const std::error_code& ec) {
                                        if (id != self->attempt) return;
                                        if (ec) return self->fail(id);
                                        self->tcp_write(id);
                                    });
        }

        void tcp_write(unsigned id) {
            out = _with_length_prefix(query);
            arm(id);
            asio::async_write(*tcp_sock, asio::buffer(out), [self = shared_from_this(), id](auto ec, std::size_t) {
                if (id != self->attempt) return;
                if (ec) return self->fail(id);
                self->arm(id);
                asio::async_read(*self->tcp_sock, asio::buffer(self->length), [self, id](auto ec2, std::size_t) {
                    if (id != self->attempt) return;
                    if (ec2) return self->fail(id); // includes a peer closing early
                    self->body.resize((std::size_t(self->length[0]) << 8) | self->length[1]);
                    self->arm(id);
                    asio::async_read(*self->tcp_sock, asio::buffer(self->body), [self, id](auto ec3, std::size_t) {
                        if (id != self->attempt) return;
                        if (ec3) return self->fail(id);
                        self->finish(std::move(self->body));
                    });
                });
            });
        }
    };

    void forward(std::string query, bool use_tcp, Done done) {
        std::make_shared<Forward>(*this, std::move(query), use_tcp, std::move(done))->begin();
    }

    // ---- TCP ------------------------------------------------------------------------------------------------

    struct Session : std::enable_shared_from_this<Session> {
        Server& server;
        tcp::socket socket;
        asio::steady_timer timer;
        std::uint8_t length[2]{};
        std::string query;
        std::string reply;
        bool finished = false;

        Session(Server& s, tcp::socket sock) : server(s), socket(std::move(sock)), timer(socket.get_executor()) {}

        void start() {
            arm();
            asio::async_read(socket, asio::buffer(length), [self = shared_from_this()](auto ec, std::size_t) {
                if (ec) return self->finish(); // the client went away: nothing to answer
                self->query.resize((std::size_t(self->length[0]) << 8) | self->length[1]);
                asio::async_read(self->socket, asio::buffer(self->query), [self](auto ec2, std::size_t) {
                    if (ec2) return self->finish();
                    self->timer.cancel();
                    self->respond();
                });
            });
        }

        // The client gets a bounded time to send its query and to take the reply.
        void arm() {
            timer.expires_after(server.options.tcp_client_timeout);
            timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
                if (ec) return;
                std::error_code ignored;
                self->socket.close(ignored);
            });
        }

        void respond() {
            try {
                std::string answer;
                if (server.decide(server.snapshot(), query, answer)) return send(std::move(answer));
                server.forward(query, true, [self = shared_from_this()](std::string answer) {
                    asio::post(self->socket.get_executor(),
                               [self, answer = std::move(answer)]() mutable { self->send(std::move(answer)); });
                });
            } catch (const std::exception& e) {
                notify(std::string("DNS TCP handler failed: ") + e.what());
                finish();
            }
        }

        void send(std::string answer) {
            reply = _with_length_prefix(answer);
            arm();
            asio::async_write(socket, asio::buffer(reply), [self = shared_from_this()](auto ec, std::size_t) {
                if (ec && ec != asio::error::operation_aborted) notify("DNS TCP handler failed: " + _errno_text(ec));
                self->finish();
            });
        }

        // One query per connection: close, and give the connection's place back to the acceptor.
        void finish() {
            if (finished) return;
            finished = true;
            std::error_code ignored;
            timer.cancel();
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            asio::post(server.accept_strand, [s = &server] {
                --s->tcp_connections;
                if (s->accept_paused) {
                    s->accept_paused = false;
                    s->accept();
                }
            });
        }
    };

    // Runs on accept_strand.
    void accept() {
        if (tcp_connections >= options.max_tcp_connections) {
            accept_paused = true; // the backlog holds further clients until a place frees up
            return;
        }
        acceptor.async_accept(asio::make_strand(io),
                              asio::bind_executor(accept_strand, [this](std::error_code ec, tcp::socket socket) {
                                  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                                  if (!ec) {
                                      ++tcp_connections;
                                      std::make_shared<Session>(*this, std::move(socket))->start();
                                  }
                                  accept();
                              }));
    }
};

DnsProxy::DnsProxy(const std::vector<std::string>& blocklist, std::vector<std::string> upstreams, bool collect_stats,
                   DnsProxyOptions options)
    : options_(std::move(options)) {
    state_.compiled = compile_blocklist(blocklist);
    state_.upstreams = _or_default(std::move(upstreams));
    state_.collect_stats = collect_stats;
}

DnsProxy::~DnsProxy() {
    stop();
}

void DnsProxy::start() {
    if (server_) return;
    try {
        auto server = std::make_unique<Server>(*this);
        server->open();
        server->run();
        server_ = std::move(server);
    } catch (const std::system_error& e) {
        notify("DNS proxy failed to start: " + _errno_text(e.code()));
        stop();
        throw std::runtime_error(_errno_text(e.code()));
    } catch (const std::exception& e) {
        notify(std::string("DNS proxy failed to start: ") + e.what());
        stop();
        throw;
    }
    notify("DNS proxy listening on " + options_.host + ":" + std::to_string(server_->bound_port) + " (UDP+TCP)");
}

void DnsProxy::stop() noexcept {
    if (!server_) return;
    server_->shutdown();
    server_.reset();
}

void DnsProxy::set_blocklist(const std::vector<std::string>& patterns) {
    auto compiled = compile_blocklist(patterns);
    const std::size_t n = compiled->size();
    {
        std::lock_guard lock(state_.lock);
        state_.compiled.swap(compiled);
        state_.cache.clear();
    }
    // The old list is released here, outside the lock.
    compiled.reset();
    notify("DNS blocklist reloaded (" + std::to_string(n) + " patterns)");
}

void DnsProxy::set_upstreams(std::vector<std::string> upstreams) {
    auto list = _or_default(std::move(upstreams));
    std::lock_guard lock(state_.lock);
    state_.upstreams.swap(list);
}

void DnsProxy::set_collect_stats(bool on) {
    std::lock_guard lock(state_.lock);
    state_.collect_stats = on;
    if (!on) {
        state_.stats[0].clear();
        state_.stats[1].clear();
    }
}

DomainTally DnsProxy::drain_stats() {
    std::unordered_map<std::string, std::int64_t> taken[2];
    {
        std::lock_guard lock(state_.lock);
        taken[0].swap(state_.stats[0]);
        taken[1].swap(state_.stats[1]);
    }
    DomainTally tally;
    for (int blocked = 0; blocked < 2; ++blocked)
        for (auto& [domain, count] : taken[blocked])
            tally[{domain, blocked == 1}] += count;
    return tally;
}

std::uint16_t DnsProxy::port() const {
    return server_ ? server_->bound_port : 0;
}

std::vector<std::string> DnsProxy::upstreams() const {
    std::lock_guard lock(state_.lock);
    return state_.upstreams;
}

std::size_t DnsProxy::cache_size() const {
    std::lock_guard lock(state_.lock);
    return state_.cache.size();
}

DnsProxy::Snapshot DnsProxy::_snapshot() const {
    std::lock_guard lock(state_.lock);
    return {state_.compiled, state_.collect_stats};
}

bool DnsProxy::_decide(const Snapshot& snap, std::string_view query, std::string& reply) {
    DnsQuestion question;
    try {
        question = parse_qname(query);
    } catch (const DnsParseError&) {
        build_nxdomain_into(query, reply); // malformed: answered as received, not counted
        return true;
    }
    // Matching runs on the snapshot, outside the lock.
    const bool blocked = snap.compiled->matches(question.name);
    std::string domain;
    if (snap.collect_stats) domain = registrable_domain(question.name);
    std::lock_guard lock(state_.lock);
    // Counted before the cache is consulted, so cache hits and failed forwards count too.
    if (state_.collect_stats && snap.collect_stats) ++state_.stats[blocked][domain];
    if (blocked) {
        build_nxdomain_into(query, reply);
        return true;
    }
    if (auto cached = state_.cache.get(question.name, question.type)) {
        // Served as stored, under the ID of the query at hand.
        reply.assign(query.substr(0, 2));
        if (cached->size() > 2) reply.append(cached->substr(2));
        return true;
    }
    return false;
}

std::optional<std::string> DnsProxy::answer_locally(std::string_view query) {
    std::string reply;
    if (_decide(_snapshot(), query, reply)) return reply;
    return std::nullopt;
}

void DnsProxy::remember(std::string_view query, std::string response) {
    DnsQuestion question;
    try {
        question = parse_qname(query);
    } catch (const DnsParseError&) {
        return;
    }
    std::lock_guard lock(state_.lock);
    state_.cache.put(question.name, question.type, std::move(response));
}

} // namespace brisvane
