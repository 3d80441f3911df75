#pragma once

#include "enforcement/dns/dns_proxy.h"
#include "enforcement/service_parts.h"
#include "shared/config.h"
#include "shared/domain_tally.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisvane {

// Decides when the machine's resolver is taken over: armed exactly while the configured blocklist is non-empty.
// Arming starts a proxy fed with the blocklist and the machine's own resolvers, then points the system resolver at
// it; disarming gives the resolver back, then stops the proxy. Calls of apply() run one at a time.
class DnsEnforcement : public DnsEnforcementPart, public std::enable_shared_from_this<DnsEnforcement> {
public:
    static const std::vector<std::string> FALLBACK_UPSTREAMS;
    // How long the teardown lets an arming or disarming in progress finish before it goes ahead regardless.
    static constexpr std::chrono::seconds TEARDOWN_WAIT{10};

    // Disarmed; changes nothing on the machine. The proxy options are for tests: the service uses the fixed
    // 127.0.0.1:53. Made through std::make_shared, since the exit hooks hold on to it.
    explicit DnsEnforcement(DnsProxyOptions proxy_options = {});

    // Brings the machine in line with the blocklist and the counting switch. Never passes a failure on.
    void apply(const std::vector<std::string>& patterns, bool collect_stats = false) override;

    // The running proxy while armed. The reference stays valid while the caller uses it, even if a reload
    // disarms meanwhile.
    std::shared_ptr<DnsProxy> proxy() const;
    bool armed() const;

    // The proxy's tally since the last drain; absent while disarmed.
    std::optional<DomainTally> drain_stats() override;

    // _install_shutdown_hooks for this enforcement.
    void install_shutdown_hooks() override;

    void _arm(const std::vector<std::string>& patterns);
    void _disarm();
    // Stops the proxy, then gives the resolver back; later calls of apply() change nothing.
    void _teardown();

    // What a surviving state record lists, else the machine's live resolvers, else the fallback pair.
    static std::vector<std::string> _pick_upstreams();

    // Makes the teardown of `enforcement` run once when the process ends normally or on a termination signal,
    // after which a signalled process exits with status 0. Only the first call in a process installs anything;
    // false for later ones.
    static bool _install_shutdown_hooks(std::shared_ptr<DnsEnforcement> enforcement);

private:
    void _set_proxy(std::shared_ptr<DnsProxy> proxy);

    DnsProxyOptions proxy_options_;
    // Held for the whole of each apply(); the teardown waits for it only a bounded time.
    std::timed_mutex apply_mutex_;
    std::atomic<bool> torn_down_{false};
    // Guards proxy_ and armed_ for readers on other threads; held only to copy or swap them.
    mutable std::mutex state_mutex_;
    std::shared_ptr<DnsProxy> proxy_;
    bool armed_ = false;
};

// The blocklist of a configuration record as texts: empty for a missing, null or empty value, and for a value that
// is not a list (logged). Entries that are not texts are taken in their JSON text form; invalid patterns are left
// for the proxy to skip.
std::vector<std::string> _blocklist_of(const Config& config);

// Whether the configuration asks for lookup counting (DNS_STATS present and true).
bool _stats_enabled(const Config& config);

} // namespace brisvane
