/*
 * Drives ControlServer both directly through handle_request and over its loopback socket, inside a
 * fixture that gives each test its own install directory, home, recorded tool calls and fake
 * clock. The direct tests pin the dispatch order (open actions, the first-password bootstrap, the
 * password check with its one-second delay, then the action lookup), each action's rules, the
 * files it writes and the notify.log lines it leaves. The socket tests cover one line each way,
 * the shared bad-request reply for unreadable input, the silent close for malformed requests or
 * throwing actions, the per-connection delay and the bound on open connections.
 */
#include "enforcement/cloud/device_link.h"
#include "enforcement/cloud/outbox.h"
#include "enforcement/control/control_server.h"
#include "enforcement/control/password.h"
#include "enforcement/dns/patterns.h"
#include "shared/cloud_api.h"
#include "shared/config.h"
#include "shared/control_client.h"
#include "shared/crypto.h"
#include "shared/dns_stats_db.h"
#include "shared/state.h"
#include "support/fakes.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;

namespace {

// The exact error every protected action, and every unknown action, gets while no password record
// exists.
constexpr const char* NO_PASSWORD = "no password set; run 'set-password' as admin first";

// A password record that verifies quickly: the iteration count is taken from the record.
ordered_json quick_record(const std::string& password) {
    // Salt is 16 random bytes; salt and hash are stored as hex beside the count, and 1000 rounds
    // keep verification fast while the server's own records use PBKDF2_ITERATIONS.
    Bytes salt = random_bytes(16);
    return {{"salt", to_hex(salt)}, {"hash", to_hex(pbkdf2_sha256(password, salt, 1000))}, {"iterations", 1000}};
}

// The four keys save_config requires in each profile. Parameters are ordered_json so a case can
// pass a wrong-typed value in place of any of them.
ordered_json profile(ordered_json limit = 9, ordered_json pomodoro = 55, ordered_json start = "20:00",
                     ordered_json end = "07:00") {
    return {{"DAILY_LIMIT_HOURS", limit}, {"POMODORO_START", pomodoro}, {"BLOCK_START", start}, {"BLOCK_END", end}};
}

// The weekend profile differs from the weekday one so merge tests can tell which stored profile
// ended up where.
ordered_json valid_config() {
    return {{"weekday", profile()}, {"weekend", profile(10, 45)}};
}

// An install directory and home of its own, a clock standing at Friday 2025-03-14 20:00 local time, recorded
// chown/chmod, and a server whose callbacks are counted.
class ControlRequests : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the base directory, tool runner and clock
    // are in place before `server` is built, and `server` is destroyed before any of them is
    // restored.
    TempDir dir;
    TempDir home;
    ScopedBaseDir base{dir.path()};
    ScopedEnv env;
    FakeRunner tools;
    ScopedRunner scoped_tools{tools};
    FakeClock fake{2025, 3, 14, 20, 0, 0};
    ScopedClock scoped_clock{fake};

    // Atomic because the socket tests call this from the server's own threads while the test
    // thread reads it.
    std::atomic<int> reloads{0};
    // Guards link_events, which callbacks on server threads append to and the test reads.
    std::mutex events_mutex;
    std::vector<std::string> link_events; // each kind with whether device.json existed at the call
    // Arguments: the reload callback, the link-event callback and the port. Zero lets the system
    // choose the port that port() reports after start(), while the socket test shows a taken port
    // leaves port() at zero.
    ControlServer server{[this] { ++reloads; },
                         [this](const std::string& kind) {
                             std::lock_guard lock(events_mutex);
                             // Recording whether device.json exists at callback time shows whether
                             // the event fires before or after the file is written or removed.
                             link_events.push_back(kind + (fs::exists(dir / "device.json") ? " (linked)" : ""));
                         },
                         0};

    // Pointing HOME at the temp home makes notify.log land where log() reads it.
    void SetUp() override { env.set("HOME", home.path().string()); }

    // An empty string stands for a log that has not been created yet.
    std::string log() const { return fs::exists(home / "notify.log") ? read_text(home / "notify.log") : ""; }

    // Builds the same three-member request the client sends; the empty password and empty object
    // payload match the client's defaults.
    ordered_json call(const std::string& action, const std::string& password = "",
                      ordered_json payload = ordered_json::object()) {
        return server.handle_request({{"action", action}, {"password", password}, {"payload", payload}});
    }
    // Writes the record directly rather than through the server, so no bootstrap log line is
    // written by this helper.
    void set_password(const std::string& password) { save_secret(quick_record(password)); }
    void write_config(const ordered_json& config) {
        write_text(dir / "config.json", dump_json(config, JsonStyle::Indent2));
    }
    std::string config_text() const { return read_text(dir / "config.json"); }

    // A reply without error text gets a placeholder so a failed reply can never compare equal to
    // the empty string used for success.
    static std::string error_of(const ordered_json& reply) {
        if (reply.value("ok", false)) return "";
        return reply.value("error", std::string("<no error text>"));
    }

    // Links the machine through the server itself; the reporter token the tray would keep.
    std::string link() {
        // Uses "right", so the test must have set that password first.
        auto reply = call("link_account", "right", {{"token", "cloud-token"}, {"device_id", 7}});
        EXPECT_TRUE(reply["ok"].get<bool>()) << reply;
        return reply["data"]["reporter_token"].get<std::string>();
    }
};

} // namespace

TEST_F(ControlRequests, DispatchOrderDecidesWhichErrorAClientSees) {
    // The table pins the order of checks. Open actions (status, dns_stats, report_app_usage)
    // ignore the password entirely. Before any password exists, only set_password is looked at;
    // every other action, even an unknown one, gets NO_PASSWORD. Once a password exists it is
    // checked before the action is looked up, so a wrong, missing, numeric or null password on any
    // action earns "invalid password" and a one-second delay. set_password with the right password
    // is then unknown, since it only serves as the bootstrap; a missing or numeric action is
    // reported by its JSON text ("null", "5").
    struct Case {
        bool password_set;
        ordered_json request;
        std::string error; // empty: ok
        bool delayed;
    } cases[] = {
        // No password yet: only the open actions and the first set_password get through.
        {false, {{"action", "status"}}, "", false},
        {false, {{"action", "dns_stats"}, {"password", "anything"}}, "", false},
        {false, {{"action", "report_app_usage"}}, "not linked", false},
        {false, {{"action", "set_password"}}, "empty password", false},
        {false, {{"action", "pause"}, {"password", "right"}}, NO_PASSWORD, false},
        {false, {{"action", "change_password"}, {"payload", {{"new_password", "n"}}}}, NO_PASSWORD, false},
        {false, {{"action", "bogus"}}, NO_PASSWORD, false},
        // A password is set: open actions need none, everything else is checked before it is even looked up.
        {true, {{"action", "status"}}, "", false},
        {true, {{"action", "dns_stats"}, {"password", ""}}, "", false},
        {true, {{"action", "report_app_usage"}, {"password", "wrong"}}, "not linked", false},
        {true, {{"action", "pause"}, {"password", "wrong"}}, "invalid password", true},
        {true, {{"action", "bogus"}, {"password", "wrong"}}, "invalid password", true},
        {true, {{"action", "bogus"}}, "invalid password", true},
        {true,
         {{"action", "set_password"}, {"password", "wrong"}, {"payload", {{"new_password", "x"}}}},
         "invalid password",
         true},
        {true, {{"action", "pause"}, {"password", 5}}, "invalid password", true},
        {true, {{"action", "pause"}, {"password", nullptr}}, "invalid password", true},
        {true, {{"action", "bogus"}, {"password", "right"}}, "unknown action: bogus", false},
        {true,
         {{"action", "set_password"}, {"password", "right"}, {"payload", {{"new_password", "x"}}}},
         "unknown action: set_password",
         false},
        {true, {{"password", "right"}}, "unknown action: null", false},
        {true, {{"action", 5}, {"password", "right"}}, "unknown action: 5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        // Each case starts from no password record, so one case's state never leaks into the next.
        fs::remove(dir / "auth.json");
        if (c.password_set) set_password("right");
        // Only the sleeps this case adds are compared, because the fake clock keeps its history
        // across cases.
        const auto sleeps_before = fake.sleeps().size();
        auto reply = server.handle_request(c.request);
        EXPECT_EQ(error_of(reply), c.error) << reply;
        auto sleeps = fake.sleeps();
        std::vector<std::chrono::milliseconds> slept(sleeps.begin() + long(sleeps_before), sleeps.end());
        // A rejected password costs exactly one 1000 ms sleep on the fake clock; every other
        // outcome, including NO_PASSWORD, costs none.
        EXPECT_EQ(slept, c.delayed ? std::vector<std::chrono::milliseconds>{1000ms}
                                   : std::vector<std::chrono::milliseconds>{});
    }
    // None of these requests change the configuration, so the reload callback is never called.
    EXPECT_EQ(reloads, 0);
}

TEST_F(ControlRequests, MalformedRequestsAndFailingActionsThrowSoTheConnectionClosesUnanswered) {
    set_password("right");
    // Each of these throws instead of replying: a request that is not an object, a dns_stats
    // payload that is an array or whose date is a number, a config that is not an object, a
    // non-numeric device_id, a numeric new password, and pause with no config.json to rewrite.
    const ordered_json throwing[] = {
        ordered_json::array({1}),
        "status",
        {{"action", "dns_stats"}, {"payload", ordered_json::array({1})}},
        {{"action", "dns_stats"}, {"payload", {{"date", 5}}}},
        {{"action", "save_config"}, {"password", "right"}, {"payload", "config"}},
        {{"action", "link_account"}, {"password", "right"}, {"payload", {{"token", "t"}, {"device_id", "abc"}}}},
        {{"action", "change_password"}, {"password", "right"}, {"payload", {{"new_password", 12}}}},
        // pause needs a configuration file to change
        {{"action", "pause"}, {"password", "right"}},
    };
    for (const auto& request : throwing) {
        SCOPED_TRACE(request.dump());
        EXPECT_ANY_THROW(server.handle_request(request));
    }
    // The failing link_account and save_config requests leave no partial files behind.
    EXPECT_FALSE(fs::exists(dir / "device.json"));
    EXPECT_FALSE(fs::exists(dir / "config.json"));

    // A missing or empty payload is an empty object; actions that read none do not look at it.
    EXPECT_TRUE(server.handle_request({{"action", "dns_stats"}, {"payload", ""}})["ok"].get<bool>());
    // An empty array payload counts as absent as well, so dns_stats falls back to its defaults.
    EXPECT_TRUE(server.handle_request({{"action", "dns_stats"}, {"payload", ordered_json::array()}})["ok"].get<bool>());
    EXPECT_TRUE(server.handle_request({{"action", "status"}, {"payload", "junk"}})["ok"].get<bool>());
}

TEST_F(ControlRequests, FirstPasswordIsAcceptedOnceEvenWhenClientsRace) {
    constexpr int CLIENTS = 4;
    std::vector<std::future<ordered_json>> replies;
    for (int i = 0; i < CLIENTS; ++i) {
        // Four concurrent bootstrap attempts, each with an empty password and a different new one.
        replies.push_back(std::async(std::launch::async, [this, i] {
            return call("set_password", "", {{"new_password", "pw" + std::to_string(i)}});
        }));
    }
    std::vector<int> accepted;
    for (int i = 0; i < CLIENTS; ++i) {
        auto reply = replies[size_t(i)].get();
        if (reply["ok"].get<bool>())
            accepted.push_back(i);
        else
            EXPECT_EQ(error_of(reply), "invalid password");
    }
    ASSERT_EQ(accepted.size(), 1u) << "only one first password may be stored";
    auto record = load_secret();
    ASSERT_TRUE(record);
    EXPECT_TRUE(verify_password("pw" + std::to_string(accepted[0]), *record));
    // A record stored by the server uses the full iteration count, not the 1000 of quick_record.
    EXPECT_EQ((*record)["iterations"], PBKDF2_ITERATIONS);

    auto status = call("status");
    EXPECT_TRUE(status["data"]["password_set"].get<bool>());
    // Once a password exists, a later bootstrap attempt is refused the same way.
    EXPECT_EQ(error_of(call("set_password", "", {{"new_password", "later"}})), "invalid password");
    const std::string text = log();
    EXPECT_NE(text.find("Control password set (bootstrap)"), std::string::npos);
    // find equal to rfind means the bootstrap line appears exactly once in the log.
    EXPECT_EQ(text.find("Control password set (bootstrap)"), text.rfind("Control password set (bootstrap)"));
    // The last tool call made restricts auth.json to owner read and write.
    EXPECT_EQ(tools.argvs().back(), (std::vector<std::string>{"chmod", "600", (dir / "auth.json").string()}));
}

// An empty or missing new password is refused; a success replies with no data, the old password
// stops working, and nothing mentioning a password is logged.
TEST_F(ControlRequests, ChangePasswordReplacesTheRecordSilently) {
    set_password("old");
    EXPECT_EQ(error_of(call("change_password", "old", {{"new_password", ""}})), "empty password");
    EXPECT_EQ(error_of(call("change_password", "old")), "empty password");
    EXPECT_EQ(call("change_password", "old", {{"new_password", "new"}}), ordered_json({{"ok", true}}));
    EXPECT_TRUE(verify_password("new", *load_secret()));
    EXPECT_EQ(error_of(call("pause", "old")), "invalid password");
    EXPECT_EQ(log().find("password"), std::string::npos) << log();
}

TEST_F(ControlRequests, StatusReportsTheFilesAsTheyStandAtTheRequest) {
    auto status = call("status");
    // With no files at all, every flag is false and the linked fields are null.
    EXPECT_EQ(status, ordered_json::parse(R"({"ok": true, "data": {"paused": false, "password_set": false,
        "linked": false, "linked_name": null, "linked_base_url": null}})"));

    set_password("right");
    write_config(ordered_json{{"weekday", profile()}, {"paused", true}});
    save_device({{"token", "t"}, {"base_url", "https://cloud.example"}, {"device_id", 3}, {"name", "Café"}});
    // Each field is read from its file at the moment of the request: paused from config.json,
    // password_set from auth.json, the link fields from device.json.
    EXPECT_EQ(call("status")["data"], ordered_json::parse(R"({"paused": true, "password_set": true,
        "linked": true, "linked_name": "Café", "linked_base_url": "https://cloud.example"})"));

    // A damaged password file counts as no password, so the first password can be set again.
    write_text(dir / "auth.json", "{broken");
    EXPECT_FALSE(call("status")["data"]["password_set"].get<bool>());
}

TEST_F(ControlRequests, DnsStatsReadsTheDayWithABoundedLimit) {
    DnsStatsDB stats;
    DomainTally today;
    // 250 domains, where domain number 1000+i has 1+i queries and every even i is counted as
    // blocked.
    for (int i = 0; i < 250; ++i)
        today[{"d" + std::to_string(1000 + i) + ".example", i % 2 == 0}] = 1 + i;
    stats.bump("2025-03-14", today);
    stats.bump("2025-03-13", {{{"old.example", true}, 4}});

    // Limit rules: default 20, capped at 200, text or null falls back to 20, numeric text is
    // trimmed (" 7 " gives 7), a fraction is truncated (2.9 gives 2) and a negative gives 0. An
    // empty date means the clock's day; a day with no data returns no rows.
    struct Case {
        ordered_json payload;
        std::string date;
        std::size_t rows;
    } cases[] = {
        {ordered_json::object(), "2025-03-14", 20},  {{{"date", ""}, {"limit", 5}}, "2025-03-14", 5},
        {{{"limit", 1000}}, "2025-03-14", 200},      {{{"limit", "x"}}, "2025-03-14", 20},
        {{{"limit", nullptr}}, "2025-03-14", 20},    {{{"limit", " 7 "}}, "2025-03-14", 7},
        {{{"limit", 2.9}}, "2025-03-14", 2},         {{{"limit", -1}}, "2025-03-14", 0},
        {{{"date", "2025-03-13"}}, "2025-03-13", 1}, {{{"date", "2024-01-01"}}, "2024-01-01", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        auto reply = call("dns_stats", "", c.payload);
        ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
        EXPECT_EQ(reply["data"]["date"], c.date);
        EXPECT_EQ(reply["data"]["rows"].size(), c.rows);
    }
    auto top = call("dns_stats", "", {{"limit", 2}})["data"]["rows"];
    // Rows are ordered by queries: i = 249 gives d1249 with 250 queries, odd so blocked 0; i = 248
    // gives d1248 with 249 queries, even so all 249 blocked.
    EXPECT_EQ(top, ordered_json::parse(R"([{"domain": "d1249.example", "queries": 250, "blocked": 0},
        {"domain": "d1248.example", "queries": 249, "blocked": 249}])"));
}

TEST_F(ControlRequests, DnsStatsClearEmptiesTheStore) {
    set_password("right");
    // A fresh DnsStatsDB instance writes to the same store the server reads.
    DnsStatsDB().bump("2025-03-14", {{{"a.example", false}, 3}});
    EXPECT_EQ(call("dns_stats_clear", "right"), ordered_json({{"ok", true}}));
    // After the clear, even the clock's day reports nothing.
    EXPECT_TRUE(DnsStatsDB().top("2025-03-14").empty());
    EXPECT_NE(log().find("DNS domain counts cleared"), std::string::npos);
}

TEST_F(ControlRequests, AppUsageReportsNeedTheCurrentReporterTokenAndARecentDay) {
    set_password("right");
    const std::string token = link();
    // Builds n rows with distinct app names; seconds can be replaced with a wrong-typed value.
    auto rows = [](int n, ordered_json seconds = 60) {
        ordered_json out = ordered_json::array();
        for (int i = 0; i < n; ++i)
            out.push_back({{"app", "app" + std::to_string(i)}, {"exe_path", ""}, {"seconds", seconds}});
        return out;
    };
    // The reporter token is checked first, whether missing, wrong or not a string. Next the date
    // must be zero-padded and rows an array. The window accepts only the clock's day and the day
    // before. More than 500 rows stores 500, and one unusable row stores none of the request.
    struct Case {
        ordered_json payload;
        std::string error;
        int stored;
    } cases[] = {
        {{{"date", "2025-03-14"}, {"rows", rows(1)}}, "bad reporter token", 0},
        {{{"reporter_token", token + "0"}, {"date", "2025-03-14"}, {"rows", rows(1)}}, "bad reporter token", 0},
        {{{"reporter_token", 5}, {"date", "2025-03-14"}, {"rows", rows(1)}}, "bad reporter token", 0},
        {{{"reporter_token", token}, {"rows", rows(1)}}, "missing date or rows", 0},
        {{{"reporter_token", token}, {"date", "2025-3-14"}, {"rows", rows(1)}}, "missing date or rows", 0},
        {{{"reporter_token", token}, {"date", "2025-03-14"}, {"rows", "x"}}, "missing date or rows", 0},
        {{{"reporter_token", token}, {"date", "2025-03-12"}, {"rows", rows(1)}},
         "date outside the reporting window",
         0},
        {{{"reporter_token", token}, {"date", "2025-03-15"}, {"rows", rows(1)}},
         "date outside the reporting window",
         0},
        {{{"reporter_token", token}, {"date", "2025-03-13"}, {"rows", rows(2)}}, "", 2},
        {{{"reporter_token", token}, {"date", "2025-03-14"}, {"rows", rows(600)}}, "", 500},
        // An unusable row stores nothing and leaves the day's earlier rows alone.
        {{{"reporter_token", token}, {"date", "2025-03-14"}, {"rows", rows(3, "many")}}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump().substr(0, 200));
        // No password is sent: this action is authorised by the reporter token alone.
        auto reply = call("report_app_usage", "", c.payload);
        EXPECT_EQ(error_of(reply), c.error) << reply;
        if (c.error.empty()) {
            EXPECT_EQ(reply["data"]["stored"], c.stored);
        }
    }
    // Reads what the accepted reports queued: 2 rows for the day before and 500 for the clock's
    // day, showing that the rejected batch added nothing.
    auto days = Outbox(dir / "cloud_outbox.db").take_app_days(10000);
    std::map<std::string, int> per_day;
    for (const auto& row : days)
        ++per_day[row["date"].get<std::string>()];
    EXPECT_EQ(per_day, (std::map<std::string, int>{{"2025-03-13", 2}, {"2025-03-14", 500}}));
    // A bad token is also logged.
    EXPECT_NE(log().find("Refusing an app usage report with a bad reporter token"), std::string::npos);

    // Every link has its own token: after linking again only the new one is accepted.
    const std::string second = link();
    // Each link issues a fresh reporter token, and only the newest is accepted.
    EXPECT_NE(second, token);
    ordered_json report = {{"date", "2025-03-14"}, {"rows", rows(1)}};
    report["reporter_token"] = token;
    EXPECT_EQ(error_of(call("report_app_usage", "", report)), "bad reporter token");
    report["reporter_token"] = second;
    EXPECT_EQ(call("report_app_usage", "", report)["data"]["stored"], 1);
}

TEST_F(ControlRequests, PauseAndResumeRewriteOnlyTheFlag) {
    set_password("right");
    write_config(ordered_json{{"weekday", profile()}, {"mode", "fullscreen"}});
    EXPECT_EQ(call("pause", "right"), ordered_json({{"ok", true}}));
    EXPECT_TRUE(get_paused());
    EXPECT_EQ(call("resume", "right"), ordered_json({{"ok", true}}));
    EXPECT_FALSE(get_paused());
    // Pause and resume rewrite the stored file: other keys keep their values and order, and paused
    // is appended at the end.
    EXPECT_EQ(read_config_json(), (ordered_json{{"weekday", profile()}, {"mode", "fullscreen"}, {"paused", false}}));
    EXPECT_NE(log().find("Enforcement paused=True"), std::string::npos);
    EXPECT_NE(log().find("Enforcement paused=False"), std::string::npos);
    EXPECT_EQ(reloads, 0) << "the loop reads the flag itself";
}

TEST_F(ControlRequests, SaveConfigRefusesTheFirstProblemAndLeavesTheFileAlone) {
    set_password("right");
    const std::string stored = dump_json(valid_config(), JsonStyle::Indent2);
    write_text(dir / "config.json", stored);
    // The expected error embeds validate_pattern's own message, so the test follows its wording
    // rather than repeating it.
    const auto bad_pattern = validate_pattern("not a domain");
    ASSERT_FALSE(bad_pattern.first);

    // Copies the valid configuration and applies one change to it.
    auto with = [](std::function<void(ordered_json&)> change) {
        ordered_json c = valid_config();
        change(c);
        return c;
    };
    // Only the first problem is reported. Profiles come first, with their keys in the order
    // DAILY_LIMIT_HOURS, POMODORO_START, BLOCK_START, BLOCK_END; then the blocklist, whose entries
    // are checked in order; then DNS_STATS before TRACK_WINDOW_TITLES. The value type and time
    // format checks on profile fields come last, as the final case shows.
    struct Case {
        ordered_json config; // null: no config member at all
        std::string error;
    } cases[] = {
        {nullptr, "missing config"},
        {"text", "missing config"},
        {with([](auto& c) { c.erase("weekday"); }), "missing profile: weekday"},
        {with([](auto& c) { c["weekend"] = 5; }), "missing profile: weekend"},
        {with([](auto& c) { c["weekend"].erase("BLOCK_END"); }), "missing weekend.BLOCK_END"},
        {with([](auto& c) {
             c["weekday"].erase("BLOCK_END");
             c["weekday"].erase("POMODORO_START");
             c["DNS_BLOCKLIST"] = "x";
         }),
         "missing weekday.POMODORO_START"},
        {with([](auto& c) { c["DNS_BLOCKLIST"] = "a.example"; }), "DNS_BLOCKLIST must be a list"},
        {with([](auto& c) { c["DNS_BLOCKLIST"] = nullptr; }), "DNS_BLOCKLIST must be a list"},
        {with([](auto& c) {
             c["DNS_BLOCKLIST"] = {"a.example", 5, "not a domain"};
         }),
         "invalid entry (not a string): 5"},
        {with([](auto& c) {
             c["DNS_BLOCKLIST"] = {"a.example", "not a domain", 5};
         }),
         "invalid pattern 'not a domain': " + bad_pattern.second},
        {with([](auto& c) { c["DNS_STATS"] = 1; }), "DNS_STATS must be a boolean"},
        {with([](auto& c) {
             c["DNS_STATS"] = 1;
             c["TRACK_WINDOW_TITLES"] = "yes";
         }),
         "TRACK_WINDOW_TITLES must be a boolean"},
        // Values the service could not run with.
        {with([](auto& c) { c["weekday"]["DAILY_LIMIT_HOURS"] = "nine"; }),
         "weekday.DAILY_LIMIT_HOURS must be a number"},
        {with([](auto& c) { c["weekday"]["DAILY_LIMIT_HOURS"] = true; }), "weekday.DAILY_LIMIT_HOURS must be a number"},
        {with([](auto& c) { c["weekend"]["POMODORO_START"] = nullptr; }), "weekend.POMODORO_START must be a number"},
        {with([](auto& c) { c["weekday"]["BLOCK_END"] = "24:00"; }),
         "weekday.BLOCK_END: invalid time '24:00': hour must be in 0..23"},
        {with([](auto& c) { c["weekend"]["BLOCK_START"] = "7"; }),
         "weekend.BLOCK_START: invalid time '7': expected H:M"},
        {with([](auto& c) { c["weekend"]["BLOCK_START"] = 7; }), "weekend.BLOCK_START must be a time text (HH:MM)"},
        // The checks the clients know come first.
        {with([](auto& c) {
             c["weekday"]["DAILY_LIMIT_HOURS"] = "nine";
             c["DNS_STATS"] = 1;
         }),
         "DNS_STATS must be a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        ordered_json payload = ordered_json::object();
        // A null config here means the request carries no config member at all.
        if (!c.config.is_null()) payload["config"] = c.config;
        EXPECT_EQ(error_of(call("save_config", "right", payload)), c.error);
    }
    // After every refusal the file is byte-for-byte unchanged, nothing was reloaded, and no tool
    // call named config.json.
    EXPECT_EQ(config_text(), stored);
    EXPECT_EQ(reloads, 0);
    for (const auto& argv : tools.argvs())
        EXPECT_NE(argv.back(), (dir / "config.json").string());
}

TEST_F(ControlRequests, SaveConfigMergesOverTheStoredFileAndReloads) {
    set_password("right");
    write_config(ordered_json{{"mode", "fullscreen"},
                              {"weekday", profile(1)},
                              {"DNS_BLOCKLIST", {"old.example"}},
                              {"DNS_STATS", true},
                              {"paused", true},
                              {"note", "é"}});
    ordered_json config = valid_config();
    config["weekend"]["BLOCK_START"] = "7:05"; // the service's own conversion reads it
    // Blocklist entries are lowercased, trimmed, deduplicated and sorted, while a re: pattern
    // keeps its case; the two spellings of b.example collapse to one.
    config["DNS_BLOCKLIST"] = {"B.example", " b.example ", "a.example", "re:^Ads\\d", "*.Track.example"};
    config["TRACK_WINDOW_TITLES"] = true;
    ASSERT_EQ(call("save_config", "right", {{"config", config}}), ordered_json({{"ok", true}}));

    // Keys the request omits (mode, note, paused) keep their stored place and value, a sent
    // profile replaces the stored one whole (the weekday limit goes from 1 back to 9), and new
    // keys are appended. The file uses four-space indentation and writes non-ASCII text unescaped.
    EXPECT_EQ(config_text(), R"({
    "mode": "fullscreen",
    "weekday": {
        "DAILY_LIMIT_HOURS": 9,
        "POMODORO_START": 55,
        "BLOCK_START": "20:00",
        "BLOCK_END": "07:00"
    },
    "DNS_BLOCKLIST": [
        "*.track.example",
        "a.example",
        "b.example",
        "re:^Ads\\d"
    ],
    "DNS_STATS": true,
    "paused": true,
    "note": "é",
    "weekend": {
        "DAILY_LIMIT_HOURS": 10,
        "POMODORO_START": 45,
        "BLOCK_START": "7:05",
        "BLOCK_END": "07:00"
    },
    "TRACK_WINDOW_TITLES": true
})");
    EXPECT_EQ(reloads, 1);
    const std::string path = (dir / "config.json").string();
    // After a successful save the last tool call makes config.json readable by everyone.
    EXPECT_EQ(tools.argvs().back(), (std::vector<std::string>{"chmod", "644", path}));

    // A request without a blocklist stores an empty one; the stored pause flag stays.
    ASSERT_TRUE(call("save_config", "right", {{"config", valid_config()}})["ok"].get<bool>());
    auto saved = read_config_json();
    EXPECT_EQ(saved["DNS_BLOCKLIST"], ordered_json::array());
    EXPECT_EQ(saved["paused"], true);
    // Each successful save calls the reload callback once.
    EXPECT_EQ(reloads, 2);

    // The request's own pause flag wins.
    config = valid_config();
    config["paused"] = false;
    ASSERT_TRUE(call("save_config", "right", {{"config", config}})["ok"].get<bool>());
    EXPECT_EQ(read_config_json()["paused"], false);
}

TEST_F(ControlRequests, SaveConfigCreatesAMissingFileAndReportsAnUnreadableOne) {
    set_password("right");
    // A missing file is treated as empty: the stored result is the request plus an empty blocklist
    // and paused false.
    ASSERT_TRUE(call("save_config", "right", {{"config", valid_config()}})["ok"].get<bool>());
    ordered_json expected = valid_config();
    expected["DNS_BLOCKLIST"] = ordered_json::array();
    expected["paused"] = false;
    EXPECT_EQ(read_config_json(), expected);
    EXPECT_EQ(reloads, 1);

    // An unparsable stored file is not overwritten: the error names its path, the text stays, and
    // nothing reloads.
    write_text(dir / "config.json", "{not json");
    auto reply = call("save_config", "right", {{"config", valid_config()}});
    EXPECT_FALSE(reply["ok"].get<bool>());
    EXPECT_NE(error_of(reply).find((dir / "config.json").string()), std::string::npos) << reply;
    EXPECT_EQ(config_text(), "{not json");
    EXPECT_EQ(reloads, 1);
}

TEST_F(ControlRequests, LinkAccountSendsTokensOnlyOverTlsOrToThisMachine) {
    set_password("right");
    // A token and device_id are both required, and an empty token counts as missing; this is
    // checked before the URL. Plain http is accepted only for the loopback address itself, with or
    // without a port; localhost by name, another loopback address, a host name that merely starts
    // with the address, and other schemes are refused. An empty base_url stores DEFAULT_BASE_URL.
    struct Case {
        ordered_json payload;
        std::string error;
        std::string stored_base_url;
    } cases[] = {
        {{{"device_id", 1}}, "missing token or device_id", ""},
        {{{"token", "t"}}, "missing token or device_id", ""},
        {{{"token", "t"}, {"device_id", nullptr}}, "missing token or device_id", ""},
        {{{"token", ""}, {"device_id", 1}, {"base_url", "http://evil.example"}}, "missing token or device_id", ""},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", "http://localhost:8080"}}, "refusing a non-TLS endpoint", ""},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", "http://127.0.0.2"}}, "refusing a non-TLS endpoint", ""},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", "http://127.0.0.1.example.com/"}},
         "refusing a non-TLS endpoint",
         ""},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", "ftp://127.0.0.1"}}, "refusing a non-TLS endpoint", ""},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", "http://127.0.0.1:8080"}}, "", "http://127.0.0.1:8080"},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", "http://127.0.0.1"}}, "", "http://127.0.0.1"},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", "https://cloud.example"}}, "", "https://cloud.example"},
        {{{"token", "t"}, {"device_id", 1}, {"base_url", ""}}, "", DEFAULT_BASE_URL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // Each case starts unlinked so a refused case can be checked by the file's absence.
        fs::remove(dir / "device.json");
        auto reply = call("link_account", "right", c.payload);
        EXPECT_EQ(error_of(reply), c.error) << reply;
        if (c.error.empty()) {
            EXPECT_EQ(load_device()->value("base_url", ""), c.stored_base_url);
        } else {
            EXPECT_FALSE(fs::exists(dir / "device.json"));
        }
    }
}

TEST_F(ControlRequests, LinkAndUnlinkKeepTheDeviceFileAndTellTheSyncWorker) {
    set_password("right");
    auto reply =
        call("link_account", "right",
             {{"token", "cloud-token"}, {"device_id", "42"}, {"name", "Büro"}, {"base_url", "https://c.example"}});
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
    // The reply carries only the reporter token: 64 lowercase hex characters.
    const std::string token = reply["data"]["reporter_token"];
    EXPECT_EQ(reply["data"].size(), 1u) << "the cloud token never goes back to the client";
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The textual device_id "42" is stored as the number 42, accept_remote_unlock defaults to
    // true, and the reporter token is stored beside the cloud token.
    EXPECT_EQ(load_device(), (ordered_json{{"token", "cloud-token"},
                                           {"base_url", "https://c.example"},
                                           {"device_id", 42},
                                           {"name", "Büro"},
                                           {"accept_remote_unlock", true},
                                           {"reporter_token", token}}));
    EXPECT_NE(log().find("Linked to Nuvexa as device 42"), std::string::npos);

    // Linking again overwrites the file, honours an explicit accept_remote_unlock and issues a new
    // reporter token.
    ASSERT_TRUE(
        call("link_account", "right", {{"token", "t2"}, {"device_id", 43}, {"accept_remote_unlock", false}})["ok"]
            .get<bool>());
    EXPECT_EQ(load_device()->at("accept_remote_unlock"), false);
    EXPECT_NE(load_device()->at("reporter_token"), token);

    EXPECT_EQ(call("unlink_account", "right"), ordered_json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(dir / "device.json"));
    // Unlinking with no device file still succeeds.
    EXPECT_EQ(call("unlink_account", "right"), ordered_json({{"ok", true}})) << "nothing to unlink is fine";
    EXPECT_NE(log().find("Unlinked from Nuvexa"), std::string::npos);
    std::lock_guard lock(events_mutex);
    // agent_linked fires after device.json is written, while agent_unlinked fires before it is
    // removed; the second unlink still fires its event, with no file present.
    EXPECT_EQ(link_events, (std::vector<std::string>{"agent_linked (linked)", "agent_linked (linked)",
                                                     "agent_unlinked (linked)", "agent_unlinked"}));
}

// ---- over the socket ------------------------------------------------------------------------------------------

namespace {

// A raw TCP client on 127.0.0.1: sends bytes as they are and reads until the server closes.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const char* host = "127.0.0.1") {
        // SOCK_CLOEXEC keeps the socket out of any child processes the server side may spawn.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        // The connect result is recorded rather than asserted so a test can check that a
        // connection is refused.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // Loops over partial sends; a failed or closed peer ends the loop silently, leaving the rest
    // unsent.
    void send(const std::string& data) {
        for (size_t sent = 0; sent < data.size();) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += size_t(n);
        }
    }
    // Half-closing marks the end of the request while the read side stays open for the reply.
    void end_request() { ::shutdown(fd_, SHUT_WR); }
    // Whether anything (data or the end of the stream) arrives within `wait`.
    bool readable_within(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // poll also reports end of stream and errors as readable; recv then returns 0 or -1, which
        // ends receive_all.
        return ::poll(&p, 1, int(wait.count())) > 0;
    }
    // Everything until the server closes, or until `wait` passes without a byte.
    std::string receive_all(std::chrono::milliseconds wait = 10000ms) {
        std::string out;
        char buf[4096];
        while (readable_within(wait)) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    // Safe to call again: fd_ is reset to -1 after the first close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Starts the real listener on a system-chosen port for each test.
class ControlSocket : public ControlRequests {
protected:
    void SetUp() override {
        ControlRequests::SetUp();
        server.start();
        // A port of zero means start() failed, so the log is printed to show why.
        ASSERT_NE(server.port(), 0) << log();
    }
    // One connection per call; the reply is everything read until the server closes.
    std::string exchange(const std::string& data, bool end = false) {
        RawClient client(server.port());
        client.send(data);
        if (end) client.end_request();
        return client.receive_all();
    }
};

} // namespace

TEST_F(ControlSocket, ListensOnLoopbackAloneAndLogsTheAddress) {
    EXPECT_NE(log().find("Control server listening on 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    // A connection to another loopback address is refused, so the server is bound to one address,
    // not to all.
    EXPECT_FALSE(RawClient(server.port(), "127.0.0.2").connected()) << "bound to 127.0.0.1 only";

    // A second server on the same port fails to start, leaves its port() at zero and logs the
    // failure, while the first keeps answering.
    ControlServer second({}, {}, server.port());
    second.start();
    EXPECT_EQ(second.port(), 0);
    EXPECT_NE(log().find("Control server failed to start: [Errno 98] "), std::string::npos) << log();
    EXPECT_TRUE(send_command("status", std::nullopt, std::nullopt, 5.0, server.port())["ok"].get<bool>());
}

TEST_F(ControlSocket, OneLineEachWayAsciiOutUtf8In) {
    // Unescaped UTF-8 in; the password is stored from exactly those bytes.
    EXPECT_EQ(exchange("{\"action\": \"set_password\", \"payload\": {\"new_password\": \"p\xC3\xA4ss\"}}\n"),
              "{\"ok\": true}\n");
    EXPECT_TRUE(verify_password("p\xC3\xA4ss", *load_secret()));
    save_device({{"token", "t"}, {"base_url", "https://c.example"}, {"device_id", 1}, {"name", "Caf\xC3\xA9"}});
    EXPECT_EQ(exchange("{\"action\": \"status\"}\n"),
              R"({"ok": true, "data": {"paused": false, "password_set": true, "linked": true, )"
              R"("linked_name": "Caf\u00e9", "linked_base_url": "https://c.example"}})"
              "\n");
    // The end of the stream ends a request as a line feed does; bytes after the line feed are not read.
    EXPECT_EQ(exchange(R"({"action": "dns_stats", "payload": {"limit": 1}})", true),
              "{\"ok\": true, \"data\": {\"date\": \"2025-03-14\", \"rows\": []}}\n");
    // Only the first line on a connection is answered; the following pause request is never read.
    EXPECT_EQ(exchange("{\"action\": \"dns_stats\"}\n{\"action\": \"pause\"}\n"),
              "{\"ok\": true, \"data\": {\"date\": \"2025-03-14\", \"rows\": []}}\n");
}

TEST_F(ControlSocket, UnreadableRequestsAreBadRequestsAndMalformedOnesGoUnanswered) {
    const std::string bad = "{\"ok\": false, \"error\": \"bad request\"}\n";
    // Non-JSON text, an empty request and invalid UTF-8 all get the same bad-request reply.
    EXPECT_EQ(exchange("hello\n"), bad);
    EXPECT_EQ(exchange("", true), bad);
    EXPECT_EQ(exchange("{\"action\": \"st\xFF\"}\n"), bad) << "not UTF-8";
    // Nested deeper than any request needs: copying or writing such a value would exhaust a thread's stack.
    const std::size_t depth = 300000;
    EXPECT_EQ(
        exchange("{\"action\": \"status\", \"payload\": " + std::string(depth, '[') + std::string(depth, ']') + "}\n"),
        bad);

    // Longer than the cap and still coming: answered without waiting for the end, and the rest is drained so
    // that the answer is not lost to a reset.
    RawClient big(server.port());
    // Sending runs on its own thread because three times the cap would fill the socket buffers and
    // block unless the reader runs at the same time.
    std::thread sender([&] { big.send(std::string(ControlServer::MAX_REQUEST_BYTES * 3, 'a')); });
    EXPECT_EQ(big.receive_all(), bad);
    sender.join();

    // Valid JSON that is not a request object, and a failure inside an action: closed without a reply.
    EXPECT_EQ(exchange("[1, 2]\n"), "");
    // A payload that makes dns_stats throw closes the connection unanswered, which the client
    // reports as an empty response.
    EXPECT_EQ(send_command("dns_stats", std::nullopt, ordered_json::array({1}), 5.0, server.port()),
              control_error("empty response"));
    // ...and serving goes on.
    EXPECT_TRUE(send_command("status", std::nullopt, std::nullopt, 5.0, server.port())["ok"].get<bool>());
}

TEST_F(ControlSocket, WrongPasswordPauseHoldsOnlyItsOwnConnection) {
    set_password("right");
    const auto started = std::chrono::steady_clock::now();
    // Set only when the wrong-password reply arrives, so the test can see whether status was
    // served before it.
    std::atomic<bool> wrong_answered{false};
    auto wrong = std::async(std::launch::async, [&] {
        auto reply = send_command("pause", "wrong", std::nullopt, 5.0, server.port());
        wrong_answered = true;
        return reply;
    });
    auto status = send_command("status", std::nullopt, std::nullopt, 5.0, server.port());
    EXPECT_TRUE(status["ok"].get<bool>());
    EXPECT_FALSE(wrong_answered) << "status waited for the wrong password's pause";
    EXPECT_EQ(wrong.get(), control_error("invalid password"));
    // The one-second delay for a wrong password still happens in real time on the socket path.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    // No fake sleep is recorded, so the socket path does not delay through the clock's sleep.
    EXPECT_TRUE(fake.sleeps().empty()) << "the socket side waits on a timer, not on a request thread";
}

TEST_F(ControlSocket, ConnectionsBeyondTheBoundWaitForAFreePlace) {
    std::vector<std::unique_ptr<RawClient>> silent;
    // MAX_CONNECTIONS idle clients take every place without sending a request.
    for (std::size_t i = 0; i < ControlServer::MAX_CONNECTIONS; ++i)
        silent.push_back(std::make_unique<RawClient>(server.port()));
    RawClient extra(server.port());
    extra.send("{\"action\": \"status\"}\n");
    // With every place taken, the extra client's request goes unanswered for 300 ms.
    EXPECT_FALSE(extra.readable_within(300ms)) << "served beyond the bound";
    silent.front()->close();
    // Closing one idle client frees a place, and the waiting request is then served.
    EXPECT_NE(extra.receive_all(3000ms).find("\"ok\": true"), std::string::npos);
}
