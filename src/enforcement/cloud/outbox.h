#pragma once

#include "enforcement/cloud/device_link.h"
#include "shared/json_format.h"
#include "shared/paths.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisvane {

// The service's waiting room for the cloud: queued events, the tray's reported per-application day totals, and
// the nonces of processed remote commands. Every operation takes this object's lock, opens its own connection
// (10 s busy time-out), runs as one transaction and closes again; failures are logged and answered with a neutral
// value, never raised.
class Outbox {
public:
    // `db_path` defaults to cloud_outbox.db in the install directory.
    explicit Outbox(std::optional<fs::path> db_path = std::nullopt);

    const fs::path& path() const { return path_; }

    // Queues an event of one of AGENT_EVENT_KINDS; one per kind and second, the first one's detail kept.
    void add_event(const std::string& kind, const ordered_json& detail = ordered_json());
    // Up to `limit` events, oldest first, each {client_event_id, kind, occurred_at, detail}. Nothing is removed.
    ordered_json take_events(int limit = MAX_EVENTS);
    // Removes the events with these ids, once the cloud service has accepted them.
    void drop_events(const std::vector<std::string>& client_event_ids);

    // Replaces the day's reported rows with `rows` ({app, exe_path, seconds} objects); the number stored, or 0
    // with the day unchanged when any row is unusable.
    int replace_app_day(const std::string& date, const ordered_json& rows);
    // Up to `limit` rows {date, app, exe_path, seconds}, newest day first, then the largest totals.
    ordered_json take_app_days(int limit = MAX_APP_ROWS);
    // Drops days older than today's UTC date minus `keep_days`.
    void prune_app_days(int keep_days = BACKFILL_DAYS);

    // True when `nonce` was not seen before and is now remembered until `expires_at` (Unix seconds) has passed;
    // false for a replay or when it cannot be recorded.
    bool remember_nonce(const std::string& nonce, long long expires_at);

private:
    fs::path path_;
    std::mutex mutex_;
};

} // namespace brisvane
