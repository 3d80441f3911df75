#include "enforcement/cloud/cloud_sync.h"
#include "enforcement/cloud/device_link.h"
#include "enforcement/control/password.h"
#include "shared/app_version.h"
#include "shared/cloud_api.h"
#include "shared/state.h"
#include "shared/usage_history_db.h"
#include "support/cloud_standin.h"
#include "support/fakes.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr long long NOW = 1741953600; // 2025-03-14 12:00:00 UTC, where the fake clock starts
constexpr int DEVICE_ID = 42;
const std::string PASSWORD = "corr3ct hörse";

// The daily history store behind the service's slot, on a real database file.
struct HistoryStore : UsageHistoryPart {
    // Backed by a real database file, so rows round-trip through actual storage rather than a
    // fake.
    UsageDB db;
    explicit HistoryStore(fs::path path) : db(std::move(path)) {}
    void record(const std::string& date, long long seconds, long long limit, const std::string& profile) override {
        // The service hands over whole seconds, while the database takes a double, hence the cast.
        db.record(date, static_cast<double>(seconds), limit, profile);
    }
    // The limit is passed straight to fetch_all as the number of rows to return.
    std::vector<UsageRow> recent(int limit) override { return db.fetch_all(limit); }
};

// The statistics store is another unit's; its rows, or its failure, are all the worker sees.
struct StatsStore : DomainStatsPart {
    // Returned unchanged by top, in the order a test sets them.
    std::vector<DomainStatsRow> rows;
    // When set, top throws the same way a busy database would, so the worker's error path can be
    // checked.
    bool fail = false;
    // Every (date, limit) pair top was asked for, in call order, so a test can check the request
    // itself.
    std::vector<std::pair<std::string, long long>> asked;
    // These stay inert; in these tests only top carries data.
    std::filesystem::path db_path() const override { return {}; }
    void bump(const std::string&, const DomainTally&) override {}
    void prune() override {}
    std::vector<DomainStatsRow> top(const std::string& date, long long limit) override {
        asked.emplace_back(date, limit);
        if (fail) throw std::runtime_error("database is locked");
        return rows;
    }
};

// ordered_json keeps insertion order, so every profile dumps its four keys in this order; tests
// compare dumped text byte for byte.
ordered_json profile(ordered_json limit, ordered_json pomodoro, const char* start, const char* end) {
    return {{"DAILY_LIMIT_HOURS", limit}, {"POMODORO_START", pomodoro}, {"BLOCK_START", start}, {"BLOCK_END", end}};
}

class CloudSyncTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    TempDir standin_dir;
    ScopedEnv env;
    ScopedBaseDir base{dir.path()};
    // Recording calls here lets a test check the argv of a chmod without touching real file
    // ownership.
    FakeRunner fake; // protect_file's chown and chmod are recorded, not run
    ScopedRunner scoped_runner{fake};
    FakeClock fake_clock{2025, 3, 14, 12, 0, 0};
    ScopedClock scoped_clock{fake_clock};
    CloudStandinProcess cloud{standin_dir.path()};

    // Read by the status lambda on every call, so a test can change it between two syncs and see
    // the effect.
    std::string ntp_state = "synced";
    // Bumped by the worker's reload callback; policy tests expect it to move only when a policy is
    // written.
    int reloads = 0;
    // Both stay null unless a test assigns them and then calls make_worker again.
    std::shared_ptr<HistoryStore> history;
    std::shared_ptr<StatsStore> stats;
    std::unique_ptr<CloudSync> worker;

    // SetUp writes this with four-space indentation; tests compare the file against dumps of this
    // value to see exactly what a command changed.
    ordered_json config = {{"weekday", profile(9, 55, "20:00", "07:00")},
                           {"weekend", profile(10, 45, "20:00", "07:00")},
                           {"DNS_BLOCKLIST", {"a.test"}},
                           {"mode", "fullscreen"}};

    void SetUp() override {
        env.set("HOME", home.path().string());
        write_text(config_path(), dump_json(config, JsonStyle::Indent4));
        // Stores a hash of the control password; signed policies and the salt reported in the
        // status depend on it.
        save_secret(hash_password(PASSWORD));
        make_worker();
    }

    void make_worker() {
        // The lambda captures this, so the pause flag and ntp_state are read afresh each time the
        // worker asks for a status.
        worker = std::make_unique<CloudSync>(
            [this] {
                return ordered_json{{"paused", get_paused()},
                                    {"ntp_state", ntp_state},
                                    {"agent_version", APP_VERSION},
                                    {"policy", ordered_json::object()}};
            },
            [this] { ++reloads; }, history, nullptr, stats);
    }

    ordered_json link(const std::string& token = "tok-1", ordered_json accept_unlock = true) {
        ordered_json record = {
            {"token", token}, {"base_url", cloud.url() + "/"},         {"device_id", DEVICE_ID},
            {"name", "desk"}, {"accept_remote_unlock", accept_unlock}, {"reporter_token", new_reporter_token()}};
        save_device(record);
        cloud.admin("register", {{"token", token}, {"device_id", DEVICE_ID}});
        return record;
    }

    // The bodies the stand-in received, oldest first.
    std::vector<ordered_json> bodies() const {
        std::vector<ordered_json> out;
        // Each recorded call keeps the request body under "body", alongside its token and answered
        // status.
        for (const auto& call : cloud.calls())
            out.push_back(call["body"]);
        return out;
    }

    // Runs the worker loop on this thread until its `n`th wait, calling `between(i)` after the i-th wait.
    std::vector<long long> run_waits(int n, std::function<void(int)> between = {}) {
        // Running _run on the test thread makes every pass deterministic. The worker only advances
        // when it waits on the fake clock, and the hook counts those waits.
        int waits = 0;
        fake_clock.on_sleep = [&] {
            ++waits;
            if (between) between(waits);
            // Stopping from inside the nth wait makes _run return right after that wait instead of
            // looping forever.
            if (waits >= n) worker->stop();
        };
        worker->_run();
        // The hook captures locals by reference, so it must be cleared before they go out of
        // scope.
        fake_clock.on_sleep = nullptr;
        std::vector<long long> seconds;
        // Every wait the fake clock has recorded, converted to whole seconds; a 60-second wait
        // reads back as 60.
        for (auto d : fake_clock.sleeps())
            seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        return seconds;
    }

    // Returns an empty string until the worker has written its first log line.
    std::string log() const { return fs::exists(home / "notify.log") ? read_text(home / "notify.log") : ""; }
    size_t count_in_log(const std::string& text) const {
        std::string l = log();
        size_t n = 0;
        // Resuming at at + 1 also counts matches that overlap.
        for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }

    static std::vector<std::string> event_kinds(const ordered_json& body) {
        std::vector<std::string> kinds;
        for (const auto& e : body["events"])
            kinds.push_back(e["kind"]);
        return kinds;
    }

    // A set_policy command that the stand-in signs with the password as the account holder's browser would.
    static ordered_json policy_command(ordered_json id, const std::string& nonce, ordered_json payload,
                                       long long expires_at = NOW + 3600, ordered_json sign_extra = {}) {
        ordered_json sign = {{"password", PASSWORD}};
        if (sign_extra.is_object()) sign.update(sign_extra);
        return {{"id", id},           {"action", "set_policy"},
                {"nonce", nonce},     {"expires_at", expires_at},
                {"payload", payload}, {"sign", sign}};
    }
    // Unlock commands carry no signature; the device record's accept_remote_unlock decides whether
    // they are honoured.
    static ordered_json unlock_command(ordered_json id, const std::string& nonce, ordered_json payload) {
        return {{"id", id}, {"action", "unlock"}, {"nonce", nonce}, {"expires_at", NOW + 3600}, {"payload", payload}};
    }
    static ordered_json remote_policy() {
        // The weekend label holds non-ASCII text, which checks that the configuration file
        // round-trips UTF-8. The weekday profile omits the pomodoro key, so a partial profile is
        // also exercised.
        ordered_json weekend = profile(6, 50, "23:00", "08:00");
        weekend["label"] = "Wochenende für Zoë";
        return {{"weekday", {{"DAILY_LIMIT_HOURS", 3}, {"BLOCK_START", "21:30"}, {"BLOCK_END", "06:00"}}},
                {"weekend", weekend}};
    }
};

} // namespace

// ---- the worker loop on the clock seam ----------------------------------------------------------------------------

TEST_F(CloudSyncTest, FailedCallsBackOffDoublingToTheCapAndOneSuccessResetsIt) {
    link();
    worker->enqueue("limit_reached");
    const ordered_json server_down = {{"status", 500}, {"error_code", "server_down"}};
    for (int i = 0; i < 7; ++i)
        cloud.answer(i == 1 ? ordered_json{{"raw", "<html>not json</html>"}} : server_down);
    cloud.answer({{"commands", ordered_json::array()}});
    cloud.answer(server_down);

    // Seven failures double the wait from 60: 60, 120, 240, 480, 960, and then 1920 is capped to
    // 1800 twice. The success resets the wait to 60, and the next failure also waits 60, because
    // it is the first failure after a success.
    EXPECT_EQ(run_waits(9), (std::vector<long long>{60, 120, 240, 480, 960, 1800, 1800, 60, 60}));

    // The 60s lines come from the very first failure and from the one after the success; the 1800s
    // lines come from the sixth and seventh.
    EXPECT_EQ(count_in_log("Cloud sync failed (HTTP 500: server_down); retrying in 60s"), 2u);
    EXPECT_EQ(count_in_log("Cloud sync failed (HTTP 500: server_down); retrying in 1800s"), 2u);
    // A success body that is not JSON is no CloudError, but it backs off all the same.
    EXPECT_EQ(count_in_log("Cloud sync error (invalid JSON in reply: "), 1u);
    EXPECT_NE(log().find("); retrying in 120s"), std::string::npos);

    // The event rode along with every call until one was accepted, and not after.
    auto sent = bodies();
    // One call per pass: seven failures, one success and one failure after it.
    ASSERT_EQ(sent.size(), 9u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(event_kinds(sent[i]), std::vector<std::string>{"limit_reached"}) << "call " << i;
    // The ninth call comes after the accepted eighth, so the queued event is no longer in its
    // body.
    EXPECT_TRUE(sent[8]["events"].empty());
}

TEST_F(CloudSyncTest, RevokedTokenClearsTheLinkAndNothingIsSentUntilANewLink) {
    link("old-token");
    cloud.admin("revoke", {{"token", "old-token"}});
    worker->enqueue("agent_linked");

    // No back-off after a revocation: the next pass finds no link and waits one interval, then another, until the
    // test links again after the second wait.
    auto waits = run_waits(3, [&](int i) {
        // By the first wait the single refused call has removed the device file, so no further
        // call is made until a new link exists.
        if (i == 1) {
            EXPECT_FALSE(fs::exists(device_file_path()));
            EXPECT_EQ(cloud.calls().size(), 1u);
        }
        if (i == 2) link("new-token");
    });
    EXPECT_EQ(waits, (std::vector<long long>{60, 60, 60}));
    EXPECT_EQ(count_in_log("Cloud link revoked by the server; clearing the device token"), 1u);

    ordered_json calls = cloud.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["status"], 401);
    EXPECT_EQ(calls[1]["token"], "new-token");
    // The event refused with the revoked token went out with the new link.
    EXPECT_EQ(event_kinds(calls[1]["body"]), std::vector<std::string>{"agent_linked"});
}

TEST_F(CloudSyncTest, EventsQueuedWhileUnlinkedGoOutOldestFirstTwoHundredPerCall) {
    const char* kinds[] = {"paused", "resumed", "night_block"};
    std::vector<std::string> queued;
    // Advancing one second per event gives every event its own timestamp; the kinds cycle so that
    // order is visible in the result.
    for (int i = 0; i < 250; ++i) {
        worker->enqueue(kinds[i % 3]);
        queued.push_back(kinds[i % 3]);
        fake_clock.advance(1s);
    }
    auto waits = run_waits(4, [&](int i) {
        // Checked after each wait: nothing is sent while unlinked, and the link only appears after
        // the second wait.
        EXPECT_TRUE(cloud.calls().empty() || i > 2);
        if (i == 2) link();
    });
    EXPECT_EQ(waits, (std::vector<long long>{60, 60, 60, 60}));

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> first = event_kinds(sent[0]), second = event_kinds(sent[1]);
    // 250 queued events split into a first call of 200 and a second call of the remaining 50, both
    // oldest first.
    EXPECT_EQ(first, std::vector<std::string>(queued.begin(), queued.begin() + 200));
    EXPECT_EQ(second, std::vector<std::string>(queued.begin() + 200, queued.end()));
    // The first event was queued before any advance, so it carries the clock's starting time.
    EXPECT_EQ(sent[0]["events"][0]["occurred_at"], "2025-03-14T12:00:00+00:00");
    // Both calls were accepted, so the outbox has nothing left to send.
    EXPECT_TRUE(worker->outbox().take_events().empty());
}

TEST(CloudSyncThread, RunsAsANamedThreadAndEndsAtOnceWhenStopped) {
    TempDir dir, home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    ScopedBaseDir base{dir.path()}; // not linked: the worker only waits
    // Built without history or statistics stores and without a reload callback; only the status
    // lambda is given.
    auto worker = std::make_unique<CloudSync>([] { return ordered_json::object(); });
    worker->start();
    worker->start(); // a second start changes nothing

    // Counts threads of this process named cloud-sync by reading each task's comm file under
    // /proc, which is specific to Linux.
    auto named_threads = [] {
        int n = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            try {
                if (read_text(task.path() / "comm") == "cloud-sync\n") ++n;
            } catch (const std::exception&) { // the thread ended meanwhile
            }
        }
        return n;
    };
    // The name is checked by polling, since the thread sets it some time after start returns.
    EXPECT_TRUE(wait_for([&] { return named_threads() == 1; }));
    EXPECT_NE(read_text(home / "notify.log").find("] Cloud sync thread started\n"), std::string::npos);

    // The worker is in its 60-second wait; stopping ends it at once.
    auto gone = std::async(std::launch::async, [&] { worker.reset(); });
    EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(named_threads(), 0);
}

// ---- what a call carries ---------------------------------------------------------------------------------------

TEST_F(CloudSyncTest, BodyCarriesStatusWithSigningParametersRecentDaysAndTodaysCounts) {
    // Nine days are written; only the newest seven are expected in the body, so days one and two
    // must be dropped.
    history = std::make_shared<HistoryStore>(dir / "usage_history.db");
    for (int day = 1; day <= 9; ++day) {
        std::string date = Date{2025, 3, day}.iso();
        if (day == 9)
            history->db.record(date, 12.7); // no limit or profile recorded
        else
            history->db.record(date, 600.0 * day, 32400, "weekday");
    }
    stats = std::make_shared<StatsStore>();
    // Each row is domain, query count and blocked count, as the expected domain_days below show.
    stats->rows = {{"b.test", 9, 2}, {"a.test", 4, 0}};
    // The stores were assigned after SetUp had already built a worker, so it is rebuilt to pick
    // them up.
    make_worker();
    const ordered_json record = link();
    worker->outbox().replace_app_day("2025-03-14", ordered_json::parse(R"([{"app": "Editor", "seconds": 30}])"));
    // This day lies more than a week before today; it is sent once and then pruned.
    worker->outbox().replace_app_day("2025-03-06", ordered_json::parse(R"([{"app": "Old", "seconds": 5}])"));

    worker->sync_once(record);
    ntp_state = "unsynced";
    stats->fail = true;
    // The second call changes two inputs at once: the clock is reported as unsynced and the
    // statistics store fails.
    worker->sync_once(record);

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    const ordered_json& body = sent[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.push_back(key);
    // The key order is part of the body's contract and is checked exactly.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "usage_days", "app_days", "domain_days", "events", "acks"}));

    const ordered_json secret = *load_secret();
    // The status lambda's fields come first. The worker then appends the stored salt and the
    // iteration count, so a signer can derive the same key.
    EXPECT_EQ(body["status"], (ordered_json{{"paused", false},
                                            {"ntp_state", "synced"},
                                            {"agent_version", APP_VERSION},
                                            {"policy", ordered_json::object()},
                                            {"control_salt", secret["salt"]},
                                            {"control_iterations", 200000}}));

    const ordered_json& days = body["usage_days"];
    // Days run newest first, so days[0] is day nine and days[6] is day three.
    ASSERT_EQ(days.size(), 7u);
    // 12.7 recorded seconds report as 12, so the value is truncated rather than rounded. A day
    // recorded without a limit or profile reports both as null.
    EXPECT_EQ(days[0], (ordered_json{{"date", "2025-03-09"},
                                     {"time_zone", local_time_zone()},
                                     {"used_seconds", 12},
                                     {"limit_seconds", nullptr},
                                     {"profile", nullptr},
                                     {"clock_verified", true}}));
    // Day eight was recorded as 600 × 8 = 4800 seconds.
    EXPECT_EQ(days[1]["used_seconds"], 4800);
    EXPECT_EQ(days[1]["limit_seconds"], 32400);
    EXPECT_EQ(days[1]["profile"], "weekday");
    EXPECT_EQ(days[6]["date"], "2025-03-03");
    // clock_verified follows ntp_state, so every day in the second body is false.
    for (const auto& day : sent[1]["usage_days"])
        EXPECT_EQ(day["clock_verified"], false);

    EXPECT_EQ(body["domain_days"], ordered_json::parse(R"([
        {"date": "2025-03-14", "domain": "b.test", "queries": 9, "blocked": 2},
        {"date": "2025-03-14", "domain": "a.test", "queries": 4, "blocked": 0}])"));
    // Today's domain counts were requested with a limit of 500 rows.
    EXPECT_EQ(stats->asked[0], std::make_pair(std::string("2025-03-14"), 500LL));
    // A failing statistics store still lets the call go out, with an empty list and one log line.
    EXPECT_EQ(sent[1]["domain_days"], ordered_json::array());
    EXPECT_EQ(count_in_log("Failed to read domain counts for sync: database is locked"), 1u);

    // Reported days go out with every call; days beyond the last week are pruned once a call has been accepted.
    EXPECT_EQ(body["app_days"].size(), 2u);
    // The older app day was dropped once the first call was accepted. exe_path was never set, so
    // it is filled in as an empty string.
    EXPECT_EQ(sent[1]["app_days"],
              ordered_json::parse(R"([{"date": "2025-03-14", "app": "Editor", "exe_path": "", "seconds": 30}])"));
}

// ---- commands and their acknowledgements -------------------------------------------------------------------------

TEST_F(CloudSyncTest, ResultsGoOutInOrderWithTheNextAcceptedCall) {
    const ordered_json record = link();
    // An unknown action is rejected, and an unlock with an empty payload succeeds while doing
    // nothing. Each gets its own result, in command order.
    cloud.answer({{"commands", {{{"id", 1}, {"action", "reboot"}}, unlock_command("two", "n-2", {})}}});
    worker->sync_once(record);
    const std::vector<ordered_json> results = {{{"id", 1}, {"result", "rejected: unknown action"}},
                                               {{"id", "two"}, {"result", "ok"}}};
    // Results are held after the call that brought the commands and only leave with the next call.
    EXPECT_EQ(worker->pending_acks(), results);
    EXPECT_EQ(count_in_log("Refusing unknown command action: reboot"), 1u);
    EXPECT_EQ(count_in_log("Remote unlock applied: nothing"), 1u);

    cloud.answer({{"status", 502}});
    EXPECT_THROW(worker->sync_once(record), CloudError);
    EXPECT_EQ(worker->pending_acks(), results); // a failed call delivers nothing

    worker->sync_once(record);
    EXPECT_TRUE(worker->pending_acks().empty());

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    // The failed second call and the accepted third call both carried the results; they are
    // cleared only after acceptance.
    EXPECT_EQ(sent[0]["acks"], ordered_json::array());
    EXPECT_EQ(sent[1]["acks"], ordered_json(results));
    EXPECT_EQ(sent[2]["acks"], ordered_json(results));
}

TEST_F(CloudSyncTest, ACommandThatIsNotAnObjectFailsTheCallAfterItsEventsWereDelivered) {
    link();
    worker->enqueue("night_block");
    // The middle command is a bare string, so processing stops there and the third unlock is never
    // applied.
    cloud.answer({{"commands", {unlock_command(1, "n-1", {}), "reboot", unlock_command(3, "n-3", {})}}});

    // The failed pass waits 60 seconds, as the first failure after a success. The next pass
    // succeeds and waits 60 too.
    EXPECT_EQ(run_waits(2), (std::vector<long long>{60, 60}));
    EXPECT_EQ(count_in_log(R"(Cloud sync error (sync command is not an object: "reboot"); retrying in 60s)"), 1u);
    EXPECT_EQ(count_in_log("Remote unlock applied: nothing"), 1u); // the command after it was never applied

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    // The event went out with the failed call and is not resent. The second call acknowledges only
    // the command applied before the bad one.
    EXPECT_TRUE(sent[1]["events"].empty());
    EXPECT_EQ(sent[1]["acks"], ordered_json::parse(R"([{"id": 1, "result": "ok"}])"));
}

TEST_F(CloudSyncTest, UnlockPausesClearsThePasswordQueuesItsEventAndCannotBeReplayed) {
    const ordered_json record = link();
    const ordered_json both = {{"pause", true}, {"clear_password", true}};
    // The second unlock reuses the first one's nonce. The third asks to clear a password that the
    // first has already removed.
    cloud.answer({{"commands",
                   {unlock_command("u1", "n-1", both), unlock_command("u1-again", "n-1", both),
                    unlock_command("u2", "n-2", {{"clear_password", true}})}}});
    worker->sync_once(record);

    EXPECT_EQ(worker->pending_acks(),
              (std::vector<ordered_json>{{{"id", "u1"}, {"result", "ok"}},
                                         {{"id", "u1-again"}, {"result", "rejected: replayed nonce"}},
                                         {{"id", "u2"}, {"result", "ok"}}}));
    EXPECT_TRUE(get_paused());
    EXPECT_FALSE(fs::exists(secret_file_path()));
    EXPECT_EQ(count_in_log("Remote unlock applied: paused, password cleared"), 1u);
    EXPECT_EQ(count_in_log("Remote unlock applied: password already unset"), 1u);
    // The pause flag is written the way the pause writer writes it; the rest of the file stays.
    ordered_json expected = config;
    expected["paused"] = true;
    EXPECT_EQ(read_text(config_path()), dump_json(expected, JsonStyle::Indent2));

    ordered_json events = worker->outbox().take_events();
    // Only the first unlock paused, so exactly one paused event is queued, carrying who caused it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "paused");
    EXPECT_EQ(events[0]["detail"], (ordered_json{{"by", "remote unlock"}}));

    // Without a password the status no longer offers signing parameters.
    worker->sync_once(record);
    EXPECT_FALSE(bodies().back()["status"].contains("control_salt"));
}

TEST_F(CloudSyncTest, RemoteUnlockKeepsItsEventWhenTheLoopNoticesThePauseAtOnce) {
    const ordered_json record = link();
    // The loop's part: queue its own `paused` the moment the flag shows, within the same second.
    std::atomic<bool> done{false};
    // Stands in for the service loop. It spins until the pause flag appears, then queues its own
    // paused event.
    std::thread loop([&] {
        // done ends the spin if the pause never shows, so join cannot hang.
        while (!get_paused() && !done) {
        }
        worker->enqueue("paused");
    });
    cloud.answer({{"commands", {unlock_command("u1", "n-1", {{"pause", true}})}}});
    EXPECT_NO_THROW(worker->sync_once(record));
    done = true;
    loop.join();

    ordered_json events = worker->outbox().take_events();
    // The test expects one paused event holding the remote-unlock detail, not a second one from
    // the loop.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["detail"], (ordered_json{{"by", "remote unlock"}}));
}

TEST_F(CloudSyncTest, UnlockIsRefusedWhenTheLinkDisablesIt) {
    // Both false and null in the device record count as disabled.
    for (const ordered_json& disabled : {ordered_json(false), ordered_json(nullptr)}) {
        const ordered_json record = link("tok-1", disabled);
        cloud.answer(
            {{"commands", {unlock_command("u", "n-" + disabled.dump(), {{"pause", true}, {"clear_password", true}})}}});
        const std::string before = read_text(config_path());
        worker->sync_once(record);
        EXPECT_EQ(
            worker->pending_acks(),
            (std::vector<ordered_json>{{{"id", "u"}, {"result", "rejected: remote unlock disabled on this device"}}}))
            << disabled;
        EXPECT_EQ(read_text(config_path()), before);
        EXPECT_TRUE(fs::exists(secret_file_path()));
        EXPECT_TRUE(worker->outbox().take_events().empty());
    }
}

// One row of the signed-policy table: a command, an optional step run just before it is delivered,
// the expected result and the log line.
struct PolicyCase {
    const char* name;
    ordered_json command; // signed by the stand-in unless its "sign" says otherwise
    std::function<void()> before;
    std::string result;
    const char* log_line; // expected once; null for none
};

TEST_F(CloudSyncTest, SignedPolicyChecksComeInOrderAndRejectionsChangeNothing) {
    const ordered_json policy = remote_policy();
    ordered_json zero_limit = policy;
    zero_limit["weekday"]["DAILY_LIMIT_HOURS"] = 0;
    ordered_json unsigned_command = policy_command("p", "n-unsigned", policy);
    unsigned_command.erase("sign");
    const char* bad_signature = "Refusing a policy command with an invalid signature";

    const std::vector<PolicyCase> cases = {
        {"expired a second ago", policy_command("p", "n-exp", policy, NOW - 1), {}, "rejected: expired", nullptr},
        {"expired and unsigned",
         [&] {
             ordered_json c = unsigned_command;
             c["expires_at"] = NOW - 1;
             return c;
         }(),
         {},
         "rejected: expired",
         nullptr},
        {"signed for another device",
         policy_command("p", "n-dev", policy, NOW + 60, {{"device_id", DEVICE_ID + 1}}),
         {},
         "rejected: bad signature",
         bad_signature},
        {"altered after signing",
         policy_command("p", "n-alt", policy, NOW + 60, {{"alter", {{"weekday", policy["weekend"]}}}}),
         {},
         "rejected: bad signature",
         bad_signature},
        {"unsigned", unsigned_command, {}, "rejected: bad signature", bad_signature},
        {"no password set", policy_command("p", "n-nopw", policy), [] { fs::remove(secret_file_path()); },
         "rejected: bad signature", bad_signature},
        {"a zero daily limit",
         policy_command("p", "n-cap", zero_limit),
         {},
         "rejected: exceeds caps",
         "Refusing a signed policy that exceeds the built-in caps"},
        {"a day-long block window",
         policy_command("p", "n-win",
                        [&] {
                            ordered_json p = policy;
                            p["weekend"]["BLOCK_START"] = "08:00";
                            p["weekend"]["BLOCK_END"] = "07:59";
                            return p;
                        }()),
         {},
         "rejected: exceeds caps",
         "Refusing a signed policy that exceeds the built-in caps"},
        {"beyond the caps and unsigned",
         [&] {
             ordered_json c = unsigned_command;
             c["payload"] = zero_limit;
             return c;
         }(),
         {},
         "rejected: bad signature",
         bad_signature},
        {"an expiry that is not a number",
         [&] {
             // A non-numeric expiry is a command error, not a rejection, and it is logged with the
             // command id.
             ordered_json c = unsigned_command;
             c["expires_at"] = "soon";
             return c;
         }(),
         {},
         "error: invalid literal for an integer in expires_at: soon",
         "Command p failed: invalid literal for an integer in expires_at: soon"},
    };
    // Each case gets a fresh base directory, an empty log, the original configuration, a new
    // secret and a new worker, so nonces and signing state never carry from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        ScopedBaseDir case_base{case_dir.path()};
        write_text(home / "notify.log", "");
        write_text(config_path(), dump_json(config, JsonStyle::Indent4));
        save_secret(hash_password(PASSWORD));
        make_worker();
        const ordered_json record = link();
        worker->sync_once(record); // reports the signing parameters to the stand-in
        if (c.before) c.before();
        const std::string before = read_text(config_path());

        cloud.answer({{"commands", {c.command}}});
        worker->sync_once(record);

        ASSERT_EQ(worker->pending_acks().size(), 1u);
        EXPECT_EQ(worker->pending_acks()[0]["result"], c.result);
        EXPECT_EQ(read_text(config_path()), before);
        EXPECT_EQ(reloads, 0);
        EXPECT_EQ(count_in_log("Remote policy applied"), 0u);
        // With no expected line, the test checks that nothing at all was refused in the log.
        EXPECT_EQ(count_in_log(c.log_line ? c.log_line : "Refusing"), c.log_line ? 1u : 0u);
    }
}

TEST_F(CloudSyncTest, ANonceIsUsedUpEvenByAPolicyBeyondTheCaps) {
    const ordered_json record = link();
    ordered_json zero_limit = remote_policy();
    zero_limit["weekend"]["DAILY_LIMIT_HOURS"] = 0;
    worker->sync_once(record);
    // Both commands use the same nonce. The first is rejected over the caps, yet its nonce is
    // already used, so the second, valid policy counts as a replay.
    cloud.answer({{"commands", {policy_command(1, "n-1", zero_limit), policy_command(2, "n-1", remote_policy())}}});
    worker->sync_once(record);
    EXPECT_EQ(worker->pending_acks(), (std::vector<ordered_json>{{{"id", 1}, {"result", "rejected: exceeds caps"}},
                                                                 {{"id", 2}, {"result", "rejected: replayed nonce"}}}));
    EXPECT_EQ(read_text(config_path()), dump_json(config, JsonStyle::Indent4));
}

TEST_F(CloudSyncTest, ValidPolicyReplacesOnlyTheProfilesAndTheServiceReloads) {
    const ordered_json record = link();
    const ordered_json policy = remote_policy();
    worker->sync_once(record);
    // Other keys of the payload are not written; an expiry of this very second still passes.
    ordered_json payload = policy;
    // An extra top-level key in the payload; the written file must still keep the configuration's
    // own blocklist.
    payload["DNS_BLOCKLIST"] = ordered_json::array();
    cloud.answer({{"commands", {policy_command("p1", "n-1", payload, NOW)}}});
    // Clearing the recorded commands leaves only those run while applying this policy.
    fake.clear();
    worker->sync_once(record);

    EXPECT_EQ(worker->pending_acks(), (std::vector<ordered_json>{{{"id", "p1"}, {"result", "ok"}}}));
    ordered_json expected = config;
    expected["weekday"] = policy["weekday"];
    expected["weekend"] = policy["weekend"];
    // A written policy always carries an explicit paused value, false when no pause is in force.
    expected["paused"] = false;
    EXPECT_EQ(read_text(config_path()), dump_json(expected, JsonStyle::Indent4)); // four spaces, "ü" as itself
    EXPECT_NE(read_text(config_path()).find("für Zoë"), std::string::npos);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(count_in_log("Remote policy applied (signature verified)"), 1u);
    const auto argvs = fake.argvs();
    // The written file is made world-readable through the command runner, which the fake records.
    EXPECT_NE(std::find(argvs.begin(), argvs.end(), std::vector<std::string>{"chmod", "644", config_path().string()}),
              argvs.end());

    // A pause in force stays in force.
    set_paused(true);
    ordered_json second = policy;
    second["weekday"]["DAILY_LIMIT_HOURS"] = 2;
    cloud.answer({{"commands", {policy_command("p2", "n-2", second)}}});
    worker->sync_once(record);
    expected["weekday"] = second["weekday"];
    // The existing pause is kept in the rewritten file.
    expected["paused"] = true;
    EXPECT_EQ(read_text(config_path()), dump_json(expected, JsonStyle::Indent4));
}

TEST_F(CloudSyncTest, PolicyOnAMissingOrBrokenConfigurationFile) {
    const ordered_json record = link();
    worker->sync_once(record);

    // With no configuration file, the policy's profiles and a paused flag become the whole file.
    fs::remove(config_path());
    cloud.answer({{"commands", {policy_command("p1", "n-1", remote_policy())}}});
    worker->sync_once(record);
    EXPECT_EQ(worker->pending_acks()[0]["result"], "ok");
    ordered_json written = remote_policy();
    written["paused"] = false;
    EXPECT_EQ(read_text(config_path()), dump_json(written, JsonStyle::Indent4));

    // A truncated JSON file makes the policy fail with an error result and leaves the file exactly
    // as it was.
    write_text(config_path(), "{\"weekday\": ");
    cloud.answer({{"commands", {policy_command("p2", "n-2", remote_policy())}}});
    worker->sync_once(record);
    const std::string result = worker->pending_acks()[0]["result"];
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
    // substr(7) strips the seven characters of "error: " so the log line can be matched.
    EXPECT_EQ(count_in_log("Command p2 failed: " + result.substr(7)), 1u);
    EXPECT_EQ(read_text(config_path()), "{\"weekday\": ");
    // Still one reload, from the first policy only.
    EXPECT_EQ(reloads, 1);
}

// ---- the stand-in speaks the pairing calls as the client expects them ----------------------------------------------

TEST_F(CloudSyncTest, PairingThroughTheStandInGivesATokenThatSyncs) {
    ordered_json started = start_pairing("desk", "linux", APP_VERSION, cloud.url());
    const std::string device_code = started["device_code"];
    // Before approval, a poll returns an empty optional rather than throwing.
    EXPECT_FALSE(poll_pairing(device_code, cloud.url()).has_value());
    const int id = cloud.admin("approve", {{"user_code", started["user_code"]}, {"name", "desk"}});
    auto approved = poll_pairing(device_code, cloud.url());
    ASSERT_TRUE(approved.has_value());
    EXPECT_EQ((*approved)["device"], (ordered_json{{"id", id}, {"name", "desk"}}));
    // The token is handed out once; polling again afterwards throws.
    EXPECT_THROW(poll_pairing(device_code, cloud.url()), CloudError); // a token is handed out once

    // Token, base URL and device id are enough for an accepted sync; the other link fields are
    // left out.
    ordered_json record = {{"token", (*approved)["token"]}, {"base_url", cloud.url()}, {"device_id", id}};
    worker->sync_once(record);
    EXPECT_EQ(cloud.calls().back()["status"], 200);
}
