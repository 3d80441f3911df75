#pragma once

#include "enforcement/dns/compiled_blocklist.h"
#include "enforcement/dns/response_cache.h"
#include "shared/domain_tally.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane {

// How a proxy serves. The service always uses the defaults; tests and benchmarks listen on free ports and reach
// responders on ports of their own.
struct DnsProxyOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 53; // 0 picks a free port, the same number for UDP and TCP
    std::uint16_t upstream_port = 53;
    std::chrono::milliseconds upstream_timeout{3000};    // per upstream and socket operation
    std::size_t threads = 2;                             // fixed, whatever the load or the upstreams do
    std::size_t max_in_flight = 1024;                    // UDP queries waiting on an upstream; more are dropped
    std::size_t max_tcp_connections = 256;               // more wait in the listen backlog
    std::chrono::milliseconds tcp_client_timeout{10000}; // to send a whole query, and to take the whole reply
};

// The resolver the machine talks to while DNS blocking is armed: answers blocked names with NXDOMAIN, forwards
// every other query unchanged to the first upstream that answers, and keeps answers for a short time. Serving
// is asynchronous on a fixed set of threads, so an upstream that does not answer delays only the queries that
// wait for it.
class DnsProxy {
public:
    static constexpr const char* HOST = "127.0.0.1";
    static constexpr std::uint16_t PORT = 53;
    static constexpr std::size_t CACHE_MAX = ResponseCache::CACHE_MAX;
    static constexpr int CACHE_TTL_S = int(ResponseCache::CACHE_TTL_S.count());
    static const std::vector<std::string> DEFAULT_UPSTREAMS; // used whenever an empty list is given

    DnsProxy(const std::vector<std::string>& blocklist, std::vector<std::string> upstreams, bool collect_stats = false,
             DnsProxyOptions options = {});
    ~DnsProxy();
    DnsProxy(const DnsProxy&) = delete;
    DnsProxy& operator=(const DnsProxy&) = delete;

    // Opens UDP and TCP and starts serving; does nothing while already serving. Logs and rethrows a failure to
    // open, after closing whatever was opened.
    void start();
    // Closes both servers and waits for the serving threads; safe at any time and more than once.
    void stop() noexcept;

    // The new list is compiled before the lock is taken and swapped in whole; the cache is emptied.
    void set_blocklist(const std::vector<std::string>& patterns);
    void set_upstreams(std::vector<std::string> upstreams);
    // Switching counting off drops the uncollected tally.
    void set_collect_stats(bool on);
    // The tally since the last drain; every lookup is handed over exactly once.
    DomainTally drain_stats();

    // The port both servers listen on while serving (the chosen one when the options asked for 0), else 0.
    std::uint16_t port() const;
    bool serving() const { return server_ != nullptr; }
    std::vector<std::string> upstreams() const;
    std::size_t cache_size() const;

    // The reply that needs no upstream: for a malformed query, a blocked name or a cached answer; nullopt when
    // the query must be forwarded. Counts the lookup as serving does.
    std::optional<std::string> answer_locally(std::string_view query);
    // What serving does with an upstream's answer to `query`: keeps it in the cache.
    void remember(std::string_view query, std::string response);

private:
    struct Server;
    friend struct Server;

    struct Snapshot {
        std::shared_ptr<const CompiledBlocklist> compiled;
        bool collect_stats = false;
    };
    Snapshot _snapshot() const;
    // One query's local decision, shared by both transports: true when `reply` holds the answer, false when the
    // query must be forwarded.
    bool _decide(const Snapshot& snap, std::string_view query, std::string& reply);

    // Shared with the serving threads; one lock guards all of it.
    struct State {
        mutable std::mutex lock;
        std::shared_ptr<const CompiledBlocklist> compiled;
        std::vector<std::string> upstreams;
        bool collect_stats = false;
        std::unordered_map<std::string, std::int64_t> stats[2]; // by blocked flag
        ResponseCache cache;
    };

    State state_;
    DnsProxyOptions options_;
    std::unique_ptr<Server> server_;
};

} // namespace brisvane
