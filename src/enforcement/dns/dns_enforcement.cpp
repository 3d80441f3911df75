#include "enforcement/dns/dns_enforcement.h"

#include "enforcement/dns/resolver_takeover.h"
#include "enforcement/dns/termination_signals.h"
#include "shared/log.h"
#include "shared/state.h"

#include <cstdlib>

namespace brisvane {
namespace {

// The enforcement the exit hooks tear down. Set once and never freed: exit handlers and the signal thread may
// use it until the very end of the process.
struct ShutdownHooks {
    std::shared_ptr<DnsEnforcement> enforcement;
    std::once_flag once;
};
std::atomic<ShutdownHooks*> shutdown_hooks{nullptr};

// Runs the teardown on its first call; a second caller (a signal during the exit handlers) waits until the first
// one has finished, so the process never ends half-way through giving the resolver back.
void _run_teardown() {
    if (auto* hooks = shutdown_hooks.load()) std::call_once(hooks->once, [hooks] { hooks->enforcement->_teardown(); });
}

const char* _kind_of(const ordered_json& value) {
    if (value.is_string()) return "text";
    if (value.is_number()) return "number";
    if (value.is_boolean()) return "boolean";
    return "object";
}

} // namespace

const std::vector<std::string> DnsEnforcement::FALLBACK_UPSTREAMS = {"1.1.1.1", "8.8.8.8"};

DnsEnforcement::DnsEnforcement(DnsProxyOptions proxy_options) : proxy_options_(std::move(proxy_options)) {}

std::shared_ptr<DnsProxy> DnsEnforcement::proxy() const {
    std::lock_guard lock(state_mutex_);
    return proxy_;
}

bool DnsEnforcement::armed() const {
    std::lock_guard lock(state_mutex_);
    return armed_;
}

void DnsEnforcement::_set_proxy(std::shared_ptr<DnsProxy> proxy) {
    std::lock_guard lock(state_mutex_);
    armed_ = proxy != nullptr;
    proxy_ = std::move(proxy);
}

std::optional<DomainTally> DnsEnforcement::drain_stats() {
    auto running = proxy();
    if (!running) return std::nullopt;
    return running->drain_stats();
}

void DnsEnforcement::apply(const std::vector<std::string>& patterns, bool collect_stats) {
    std::lock_guard lock(apply_mutex_);
    // After the teardown the process is on its way out; nothing may take the resolver over again.
    if (torn_down_) return;
    try {
        const bool is_armed = armed();
        if (!patterns.empty() && !is_armed) {
            _arm(patterns);
        } else if (patterns.empty() && is_armed) {
            _disarm();
        } else if (!patterns.empty()) {
            if (auto running = proxy()) running->set_blocklist(patterns);
        }
        if (auto running = proxy()) running->set_collect_stats(collect_stats);
    } catch (const std::exception& e) {
        notify(std::string("DNS enforcement apply failed: ") + e.what());
    }
}

void DnsEnforcement::_arm(const std::vector<std::string>& patterns) {
    // Read before the takeover, while the live settings still show the network's own resolvers.
    auto proxy = std::make_shared<DnsProxy>(patterns, _pick_upstreams(), false, proxy_options_);
    try {
        proxy->start();
    } catch (const std::exception& e) {
        notify(std::string("DNS enforcement failed to arm: ") + e.what());
        restore_dns_redirect();
        proxy->stop();
        return;
    }
    // A takeover that fails part-way is undone inside it; the proxy keeps serving either way.
    install_dns_redirect(DEFAULT_PRIMARY_DNS);
    _set_proxy(std::move(proxy));
    notify("DNS enforcement armed (" + std::to_string(patterns.size()) + " patterns)");
}

void DnsEnforcement::_disarm() {
    // The resolver goes back first, so the machine is never pointed at a stopped proxy.
    try {
        restore_dns_redirect();
    } catch (const std::exception& e) {
        notify(std::string("restore_dns_redirect failed: ") + e.what());
    }
    auto running = proxy();
    _set_proxy(nullptr);
    // A drain in progress on the main loop keeps its own reference; stopping only closes the servers.
    if (running) running->stop();
    notify("DNS enforcement disarmed");
}

void DnsEnforcement::_teardown() {
    // With the teardown on a thread of its own, waiting cannot deadlock; it keeps a takeover in progress from being
    // cut off before it has recorded what it changed.
    std::unique_lock lock(apply_mutex_, std::defer_lock);
    (void)lock.try_lock_for(TEARDOWN_WAIT);
    torn_down_ = true;
    auto running = proxy();
    _set_proxy(nullptr);
    if (running) running->stop();
    try {
        restore_dns_redirect();
    } catch (const std::exception& e) {
        notify(std::string("restore_dns_redirect failed: ") + e.what());
    }
}

std::vector<std::string> DnsEnforcement::_pick_upstreams() {
    if (auto recorded = current_upstream_dns(); !recorded.empty()) return recorded;
    if (auto live = read_system_dns(); !live.empty()) return live;
    return FALLBACK_UPSTREAMS;
}

void DnsEnforcement::install_shutdown_hooks() {
    // The hooks share ownership, so the enforcement outlives the service object until the process ends.
    _install_shutdown_hooks(shared_from_this());
}

bool DnsEnforcement::_install_shutdown_hooks(std::shared_ptr<DnsEnforcement> enforcement) {
    auto* hooks = new ShutdownHooks{std::move(enforcement), {}};
    ShutdownHooks* expected = nullptr;
    if (!shutdown_hooks.compare_exchange_strong(expected, hooks)) {
        delete hooks;
        return false;
    }
    std::atexit(_run_teardown);
    on_termination_signal(_run_teardown);
    return true;
}

std::vector<std::string> _blocklist_of(const Config& config) {
    std::vector<std::string> patterns;
    if (!config.raw.is_object()) return patterns;
    auto it = config.raw.find("DNS_BLOCKLIST");
    if (it == config.raw.end() || !json_truthy(*it)) return patterns;
    if (!it->is_array()) {
        notify(std::string("DNS_BLOCKLIST is not a list (") + _kind_of(*it) + "); ignoring");
        return patterns;
    }
    for (const auto& entry : *it)
        patterns.push_back(entry.is_string() ? entry.get<std::string>() : dump_json(entry, JsonStyle::OneLine));
    return patterns;
}

bool _stats_enabled(const Config& config) {
    if (!config.raw.is_object()) return false;
    auto it = config.raw.find("DNS_STATS");
    return it != config.raw.end() && json_truthy(*it);
}

} // namespace brisvane
