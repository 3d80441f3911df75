/*
 * Keeps this device in step with the cloud service on a background thread. Each pass reloads the
 * device link and, if linked, posts one body built from status, usage, app and domain days, queued
 * outbox events, and the results of the previous reply's commands. After an accepted call the
 * delivered events are dropped. Commands in the reply are applied (unlock or set_policy) and their
 * results held as acks for the next body. Failures back off by doubling up to a cap, a 401 clears
 * the link, and stop() wakes any wait through stop_mutex_ and stop_cv_.
 */
#include "enforcement/cloud/cloud_sync.h"

#include "enforcement/cloud/device_link.h"
#include "enforcement/control/password.h"
#include "shared/atomic_file.h"
#include "shared/clock.h"
#include "shared/cloud_api.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/state.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace brisvane {
namespace {

constexpr const char* SYNC_PATH = "/api/v1/sync";
constexpr const char* NTP_SYNCED_STATE = "synced";

// A JSON value as it reads in a log line or result: text as itself, anything else in its JSON form.
std::string _text(const ordered_json& value) {
    // "abc" reads as abc, while 5 reads as 5 and {"a":1} as its one-line JSON.
    if (value.is_string()) return value.get<std::string>();
    return dump_json(value, JsonStyle::OneLine);
}

// Missing keys and non-object inputs yield a static null, so callers can test is_null() on the
// result; the reference stays valid for the program's life.
const ordered_json& _member(const ordered_json& object, const char* key) {
    static const ordered_json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// A command's expiry in Unix seconds, 0 when absent: an integer, a number with its fraction dropped, or integer text
// (the same readings the MAC check accepts). Anything else throws.
long long _expires_at(const ordered_json& command) {
    // Examples: 1700000000 reads as itself, 1700000000.9 as 1700000000 (the fraction is
    // truncated), and " 42 " as 42 (stoll skips leading space, and trailing space is allowed
    // below). "42x", and unsigned values above LLONG_MAX, throw.
    const ordered_json& v = _member(command, "expires_at");
    if (v.is_null()) return 0;
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return static_cast<long long>(u);
    } else if (v.is_number_integer()) {
        return v.get<long long>();
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // The 9.2e18 bound lies below LLONG_MAX (about 9.22e18), so the cast is defined.
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        size_t used = 0;
        try {
            long long n = std::stoll(s, &used);
            // Only whitespace may follow the digits for the text to count as an integer.
            while (used < s.size() && std::isspace(static_cast<unsigned char>(s[used])))
                ++used;
            if (used == s.size()) return n;
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error("invalid literal for an integer in expires_at: " + _text(v));
}

// The nonce as it is remembered; the MAC covers the same text (absent is empty).
std::string _nonce(const ordered_json& command) {
    // A string nonce is used as written, and a number as its JSON text, so 12 becomes "12".
    const ordered_json& v = _member(command, "nonce");
    return v.is_null() ? std::string() : _text(v);
}

// A non-object payload is returned unchanged; the callers decide what to do with it.
ordered_json _payload(const ordered_json& command) {
    const ordered_json& v = _member(command, "payload");
    if (v.is_null()) return ordered_json::object();
    return v;
}

long long _unix_now() {
    return std::chrono::floor<std::chrono::seconds>(clock().now()).time_since_epoch().count();
}

// "cloud-sync" is 10 characters, within Linux's 16-byte thread-name limit.
void _name_this_thread() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "cloud-sync");
#elif defined(__APPLE__)
    pthread_setname_np("cloud-sync");
#elif defined(_WIN32)
    SetThreadDescription(GetCurrentThread(), L"cloud-sync");
#endif
}

} // namespace

CloudSync::CloudSync(StatusProvider status_provider, ReloadCallback on_config_reload,
                     std::shared_ptr<UsageHistoryPart> usage_db, std::shared_ptr<AppUsageDB> app_db,
                     std::shared_ptr<DomainStatsPart> dns_stats_db)
    : status_provider_(std::move(status_provider)), on_config_reload_(std::move(on_config_reload)),
      usage_db_(std::move(usage_db)), app_db_(std::move(app_db)), dns_stats_db_(std::move(dns_stats_db)) {}

// If the last owner releases this object on the sync thread itself, joining would wait on the
// calling thread, so the thread is detached instead.
CloudSync::~CloudSync() {
    stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

// Calling this again while the thread is joinable does nothing. After stop() the thread stays
// joinable until destruction, so it is never restarted.
void CloudSync::start() {
    {
        std::lock_guard lock(stop_mutex_);
        if (thread_.joinable()) return;
        thread_ = std::thread([this] {
            _name_this_thread();
            _run();
        });
    }
    notify("Cloud sync thread started");
}

void CloudSync::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        // Setting the flag under the mutex means a waiter cannot check the predicate, miss the
        // change, and then sleep through the notify.
        stop_ = true;
    }
    stop_cv_.notify_all();
}

bool CloudSync::stopped() const {
    std::lock_guard lock(stop_mutex_);
    return stop_;
}

// Returns early, with true, once stop() is called.
bool CloudSync::_wait(int seconds) {
    std::unique_lock lock(stop_mutex_);
    return clock().wait_for(lock, stop_cv_, std::chrono::seconds(seconds), [this] { return stop_; });
}

void CloudSync::enqueue(const std::string& kind) {
    enqueue(kind, ordered_json());
}

void CloudSync::enqueue(const std::string& kind, const ordered_json& detail) {
    std::lock_guard lock(event_mutex_);
    outbox_.add_event(kind, detail);
}

void CloudSync::_run() {
    // After failures the wait runs SYNC_INTERVAL_SEC, then twice that, then four times, and so on,
    // never above BACKOFF_MAX_SEC. A successful pass resets it to 0.
    int backoff = 0;
    auto failed = [&backoff](const char* words, const std::string& e) {
        backoff = std::clamp(backoff == 0 ? SYNC_INTERVAL_SEC : backoff * 2, SYNC_INTERVAL_SEC, BACKOFF_MAX_SEC);
        notify(std::string(words) + " (" + e + "); retrying in " + std::to_string(backoff) + "s");
        return backoff;
    };
    while (!stopped()) {
        // The link is read afresh on every pass, so linking or unlinking takes effect without a
        // restart.
        auto link = load_device();
        if (!link) {
            // Nothing goes out unlinked; events keep gathering in the outbox.
            _wait(SYNC_INTERVAL_SEC);
            continue;
        }
        int wait_seconds = SYNC_INTERVAL_SEC;
        try {
            sync_once(*link);
            backoff = 0;
        } catch (const CloudError& e) {
            // A 401 skips the backoff, and the next pass starts at once.
            if (e.status == 401) {
                notify("Cloud link revoked by the server; clearing the device token");
                clear_device();
                // Normally the next pass finds no link at once. A link that could not be removed would otherwise be
                // retried in a tight loop against the server, so that case waits an interval.
                if (is_linked()) _wait(SYNC_INTERVAL_SEC);
                continue;
            }
            wait_seconds = failed("Cloud sync failed", e.what());
        } catch (const std::exception& e) {
            wait_seconds = failed("Cloud sync error", e.what());
        } catch (...) {
            wait_seconds = failed("Cloud sync error", "unknown failure");
        }
        // The wait is the normal interval after a success and the backoff after a failure; stop()
        // cuts it short.
        _wait(wait_seconds);
    }
}

ordered_json CloudSync::sync_once(const ordered_json& link) {
    // At most MAX_EVENTS are sent per call.
    ordered_json events = outbox_.take_events(MAX_EVENTS);
    ordered_json body = _build_body(events);

    const ordered_json& base = _member(link, "base_url");
    // A missing, non-string or empty base_url falls back to DEFAULT_BASE_URL.
    const std::string base_url = base.is_string() && !base.get_ref<const std::string&>().empty()
                                     ? base.get<std::string>()
                                     : std::string(DEFAULT_BASE_URL);
    const ordered_json& token_value = _member(link, "token");
    std::optional<std::string> token;
    // A token that is not a string is not sent.
    if (token_value.is_string()) token = token_value.get<std::string>();

    // A failure here leaves the events queued and the acknowledgements pending for the next call.
    ordered_json reply = request(base_url, SYNC_PATH, body, token);

    // The service accepted the call: what it carried is delivered.
    std::vector<std::string> ids;
    // Only events with a string client_event_id are named for dropping.
    for (const auto& event : events) {
        const ordered_json& id = _member(event, "client_event_id");
        if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    outbox_.drop_events(ids);
    outbox_.prune_app_days(BACKFILL_DAYS);
    // The acks were in the accepted body, so they are cleared here.
    pending_acks_.clear();

    // This check runs after the events are dropped and the acks cleared, so a malformed reply
    // still counts as delivery before the pass fails.
    if (!reply.is_object())
        throw std::runtime_error("sync reply is not a JSON object: " + dump_json(reply, JsonStyle::OneLine));
    const ordered_json& commands = _member(reply, "commands");
    if (commands.is_null()) return reply;
    if (!commands.is_array())
        throw std::runtime_error("sync reply's commands is not a list: " + dump_json(commands, JsonStyle::OneLine));
    for (const auto& command : commands) {
        // The commands before this one keep their pending results; the rest of the reply is not handled.
        if (!command.is_object())
            throw std::runtime_error("sync command is not an object: " + dump_json(command, JsonStyle::OneLine));
        // The command's id is copied as given, and is null when absent.
        ordered_json ack;
        ack["id"] = _member(command, "id");
        // _apply_command reports handler failures as result text rather than throwing.
        ack["result"] = _apply_command(link, command);
        pending_acks_.push_back(std::move(ack));
    }
    return reply;
}

ordered_json CloudSync::_build_body(const ordered_json& events) {
    // A non-object status is replaced with {}. The signing parameters are then merged in,
    // overwriting any keys of the same name.
    ordered_json status = status_provider_ ? status_provider_() : ordered_json::object();
    if (!status.is_object()) status = ordered_json::object();
    const ordered_json signing = signing_parameters();
    for (const auto& [key, value] : signing.items())
        status[key] = value;

    ordered_json body;
    body["status"] = std::move(status);
    body["usage_days"] = _usage_days();
    body["app_days"] = _app_days();
    body["domain_days"] = _domain_days();
    body["events"] = events.is_array() ? events : ordered_json::array();
    body["acks"] = ordered_json::array();
    for (const auto& ack : pending_acks_)
        body["acks"].push_back(ack);
    return body;
}

ordered_json CloudSync::_usage_days() {
    ordered_json days = ordered_json::array();
    if (!usage_db_) return days;
    // The same recent days are read and sent again on every call.
    std::vector<UsageRow> rows = usage_db_->recent(BACKFILL_DAYS);
    if (rows.empty()) return days;
    const std::string zone = local_time_zone();
    // The status provider is called again here, so a body calls it twice.
    ordered_json status = status_provider_ ? status_provider_() : ordered_json::object();
    const ordered_json& ntp = _member(status, "ntp_state");
    // Every row gets the clock state at the time of sending, not the state from when the day was
    // counted.
    const bool clock_verified = ntp.is_string() && ntp.get_ref<const std::string&>() == NTP_SYNCED_STATE;
    for (const auto& row : rows) {
        ordered_json day;
        day["date"] = row.date;
        day["time_zone"] = zone;
        day["used_seconds"] = row.seconds;
        day["limit_seconds"] = row.limit_seconds ? ordered_json(*row.limit_seconds) : ordered_json();
        day["profile"] = row.profile ? ordered_json(*row.profile) : ordered_json();
        day["clock_verified"] = clock_verified;
        days.push_back(std::move(day));
    }
    return days;
}

ordered_json CloudSync::_app_days() {
    // Without an app store, app days come from the outbox, capped at MAX_APP_ROWS. They are pruned
    // after each accepted call.
    if (!app_db_) return outbox_.take_app_days(MAX_APP_ROWS);
    ordered_json days = ordered_json::array();
    const std::string today = clock().today().iso();
    for (const auto& row : app_db_->fetch_apps(today)) {
        if (days.size() >= static_cast<size_t>(MAX_APP_ROWS)) break;
        days.push_back({{"date", today}, {"app", row.app}, {"exe_path", row.exe_path}, {"seconds", row.seconds}});
    }
    return days;
}

ordered_json CloudSync::_domain_days() {
    ordered_json days = ordered_json::array();
    if (!dns_stats_db_) return days;
    const std::string today = clock().today().iso();
    // A failed read sends an empty list rather than failing the whole sync.
    try {
        for (const auto& row : dns_stats_db_->top(today, MAX_DOMAIN_ROWS))
            days.push_back(
                {{"date", today}, {"domain", row.domain}, {"queries", row.queries}, {"blocked", row.blocked}});
    } catch (const std::exception& e) {
        notify(std::string("Failed to read domain counts for sync: ") + e.what());
        return ordered_json::array();
    }
    return days;
}

std::string CloudSync::_apply_command(const ordered_json& link, const ordered_json& command) {
    // A missing or non-string action matches neither name and is rejected below.
    const ordered_json& action = _member(command, "action");
    try {
        // Steps a handler completed before throwing stay in effect; the command's result still
        // reads "error: ...".
        if (action == "unlock") return _apply_unlock(link, command);
        if (action == "set_policy") return _apply_policy(link, command);
    } catch (const std::exception& e) {
        notify("Command " + _text(_member(command, "id")) + " failed: " + e.what());
        return std::string("error: ") + e.what();
    }
    notify("Refusing unknown command action: " + _text(action));
    return "rejected: unknown action";
}

std::string CloudSync::_apply_unlock(const ordered_json& link, const ordered_json& command) {
    // An absent flag allows remote unlock; only a present, non-truthy flag refuses it.
    auto accept = link.find("accept_remote_unlock");
    if (accept != link.end() && !json_truthy(*accept)) return "rejected: remote unlock disabled on this device";
    // The nonce is used up before the payload is read, so a command with a bad payload cannot be
    // retried under the same nonce.
    if (!outbox_.remember_nonce(_nonce(command), _expires_at(command))) return "rejected: replayed nonce";

    const ordered_json payload = _payload(command);
    if (!payload.is_object())
        throw std::runtime_error("unlock payload is not an object: " + dump_json(payload, JsonStyle::OneLine));
    std::vector<std::string> notes;
    if (json_truthy(_member(payload, "pause"))) {
        // The loop queues its own `paused` as soon as it sees the flag, and only the first event of a kind within a
        // second is kept; holding the queue until ours is in keeps the remote unlock's detail from being lost.
        std::lock_guard lock(event_mutex_);
        set_paused(true);
        outbox_.add_event("paused", {{"by", "remote unlock"}});
        notes.emplace_back("paused");
    }
    if (json_truthy(_member(payload, "clear_password"))) {
        const fs::path secret = secret_file_path();
        std::error_code ec;
        // A missing file gives false with no error. Any other failure throws after a requested
        // pause has already been set.
        const bool removed = fs::remove(secret, ec);
        if (ec) throw std::runtime_error(errno_message(ec.value(), secret));
        notes.emplace_back(removed ? "password cleared" : "password already unset");
    }
    std::string joined;
    for (const auto& note : notes)
        joined += (joined.empty() ? "" : ", ") + note;
    notify("Remote unlock applied: " + (joined.empty() ? std::string("nothing") : joined));
    return "ok";
}

std::string CloudSync::_apply_policy(const ordered_json& link, const ordered_json& command) {
    // An absent expires_at reads as 0, which is before now, so a policy command without an expiry
    // is always rejected. An expiry equal to the current second is accepted.
    const long long expires_at = _expires_at(command);
    if (expires_at < _unix_now()) return "rejected: expired";
    // The id of this machine's own link, never one the command names.
    if (!verify_mac(_member(link, "device_id"), command)) {
        notify("Refusing a policy command with an invalid signature");
        return "rejected: bad signature";
    }
    // The nonce is remembered only after the signature checks out, so a badly signed command does
    // not use one up. A policy later refused for its caps does.
    if (!outbox_.remember_nonce(_nonce(command), expires_at)) return "rejected: replayed nonce";
    const ordered_json policy = _payload(command);
    if (!within_caps(policy)) {
        notify("Refusing a signed policy that exceeds the built-in caps");
        return "rejected: exceeds caps";
    }
    write_remote_policy(policy);
    if (on_config_reload_) on_config_reload_();
    notify("Remote policy applied (signature verified)");
    return "ok";
}

// Only weekday and weekend are replaced; other keys are kept, and "paused" is added as false when
// it is missing. A missing file starts as an empty object. at() throws when the policy lacks
// either schedule.
void write_remote_policy(const ordered_json& policy, const fs::path& config) {
    update_config(
        config, JsonStyle::Indent4,
        [&policy](ordered_json& j) {
            j["weekday"] = policy.at("weekday");
            j["weekend"] = policy.at("weekend");
            if (!j.contains("paused")) j["paused"] = false;
        },
        MissingConfig::StartEmpty);
    // The file is protected again after every write.
    protect_file(config, true);
}

} // namespace brisvane
