/*
 * Drives the enforcement service's start sequence and its tick loop through ServiceParts whose
 * factories return recording fakes. The fixture installs a fake command runner, a fake clock and
 * temporary base and home directories. Each tick ends in a sleep on the fake clock, and run_ticks
 * uses its on_sleep hook to act between ticks and to end start_loop by throwing StopLoop.
 * Assertions compare what the fakes recorded (commands, sleeps, queued sync events, history rows,
 * DNS applications) with notify.log under the temporary home and with the usage file. The cases
 * cover start order, counting and recording of usage, night block, limit, break, pause, day
 * change, reloads, status and the warning launcher.
 */
#include "enforcement/block_manager.h"
#include "enforcement/service_wiring.h"
#include "enforcement/warning_launcher.h"
#include "shared/app_version.h"
#include "shared/paths.h"
#include "shared/sysname.h"
#include "shared/usage_history_db.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

namespace {

// The clock-synchronisation question. SetUp answers it "yes" on the shared runner, so only a test
// that answers "no" makes the start sequence wait.
const Argv NTP_QUERY = {"timedatectl", "show", "--property=NTPSynchronized", "--value"};
// Counted with commands() to tell whether a tick powered off or suspended the machine.
const Argv POWEROFF = {"systemctl", "poweroff", "-i"};
const Argv SUSPEND = {"systemctl", "suspend", "-i"};

// Ends the loop from inside a tick; the loop logs it as any other failure that reaches it.
struct StopLoop : std::runtime_error {
    // Its message is what the log checks count, so each stop adds exactly one "Error happens:
    // stopped by the test" line.
    StopLoop() : std::runtime_error("stopped by the test") {}
};

// Builds one day profile. limit and pomodoro are json so that tests can pass strings or null. The
// defaults block the night from 20:00 to 07:00, and with a pomodoro of 55 the tests treat 10:55
// and 12:56 as break minutes.
ordered_json profile_json(ordered_json limit, ordered_json pomodoro, const char* start = "20:00",
                          const char* end = "07:00") {
    return {{"DAILY_LIMIT_HOURS", limit}, {"POMODORO_START", pomodoro}, {"BLOCK_START", start}, {"BLOCK_END", end}};
}

// Records the start steps into the shared event list, and records each apply with its patterns and
// statistics flag so tests can check what the blocklist became.
struct FakeDns : DnsEnforcementPart {
    std::vector<std::string>* events;
    std::vector<std::pair<std::vector<std::string>, bool>> applied;
    std::vector<DomainTally> pending; // handed out one per drain
    // Counts every call, armed or not. The statistics test relies on this to prove the loop drains
    // once a minute, and never when statistics are off.
    int drains = 0;
    explicit FakeDns(std::vector<std::string>* e) : events(e) {}
    void install_shutdown_hooks() override { events->push_back("install_shutdown_hooks"); }
    void apply(const std::vector<std::string>& patterns, bool collect_stats) override {
        applied.emplace_back(patterns, collect_stats);
        events->push_back("apply");
    }
    std::optional<DomainTally> drain_stats() override {
        ++drains;
        // Once armed with nothing pending, an empty tally is returned instead; the statistics
        // test's second drain gets that and must bump nothing.
        if (applied.empty() || applied.back().first.empty()) return std::nullopt; // not armed
        if (pending.empty()) return DomainTally{};
        DomainTally c = pending.front();
        pending.erase(pending.begin());
        return c;
    }
};

// Keeps every record call as (date, seconds, limit, profile), so tests can compare the exact
// sequence of recordings.
struct FakeHistory : UsageHistoryPart {
    std::vector<std::tuple<std::string, long long, long long, std::string>> rows;
    void record(const std::string& date, long long seconds, long long limit, const std::string& profile) override {
        rows.emplace_back(date, seconds, limit, profile);
    }
    std::vector<UsageRow> recent(int) override { return {}; }
};

// db_path points at a file SetUp creates, whose protection the start-sequence test expects as
// chown root:root and chmod 600.
struct FakeStats : DomainStatsPart {
    std::filesystem::path path;
    std::vector<std::pair<std::string, DomainTally>> bumps;
    int prunes = 0;
    std::filesystem::path db_path() const override { return path; }
    void bump(const std::string& date, const DomainTally& counts) override { bumps.emplace_back(date, counts); }
    void prune() override { ++prunes; }
    std::vector<DomainStatsRow> top(const std::string&, long long) override { return {}; }
};

// Captures what make_sync_worker receives, so tests can call the status provider and reload
// callback themselves and check which stores were passed. enqueue and queued() share the mutex
// because events can arrive from the loop and from callbacks run on other threads.
struct FakeSync : SyncWorkerPart {
    StatusProvider status;
    ReloadCallback reload;
    std::shared_ptr<UsageHistoryPart> history;
    std::shared_ptr<DomainStatsPart> stats;
    std::vector<std::string>* events;
    std::mutex mutex;
    std::vector<std::string> queued;
    explicit FakeSync(std::vector<std::string>* e) : events(e) {}
    void start() override { events->push_back("sync.start"); }
    void enqueue(const std::string& kind) override {
        std::lock_guard lock(mutex);
        queued.push_back(kind);
    }
};

// Keeps the reload and link callbacks so tests can fire them as the control server would.
struct FakeControl : ControlServerPart {
    ReloadCallback reload;
    LinkCallback link;
    std::vector<std::string>* events;
    explicit FakeControl(std::vector<std::string>* e) : events(e) {}
    void start() override { events->push_back("control.start"); }
};

class ServiceLoopTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // Read when the fixture is constructed, before SetUp points HOME at the temporary home, so
    // TearDown can put it back.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ScopedBaseDir base{dir.path()};
    // Under this name the tests expect systemctl and loginctl commands and the "Linux shutdown" /
    // "Linux suspend" log lines.
    ScopedSystemName linux_name{"Linux"};
    FakeRunner fake;
    ScopedRunner scoped_runner{fake};
    // 12:00 lies outside the 20:00–07:00 night block and is not a break minute for a break start
    // of 55.
    FakeClock fake_clock{2025, 3, 14, 12, 0, 0}; // a Friday
    ScopedClock scoped_clock{fake_clock};

    // Start-sequence steps, each with the number of system commands run before it.
    std::vector<std::string> events;
    std::shared_ptr<FakeDns> dns = std::make_shared<FakeDns>(&events);
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
    std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>(&events);
    std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>(&events);
    std::vector<std::string> launches;
    // When false, launch_warning_screen still records the reason but returns nullptr, standing for
    // a launch that starts nothing.
    bool launcher_starts = true;
    // Counts flush_dns_cache calls; the reload test expects it to rise only on a successful
    // reload.
    int flushes = 0;

    // Weekday limit of 9 h (32400 s in the history rows) with break start 55, and weekend limit of
    // 10 h with break start 45. Both days block 20:00–07:00, and the blocklist is empty.
    ordered_json config = {
        {"weekday", profile_json(9, 55)}, {"weekend", profile_json(10, 45)}, {"DNS_BLOCKLIST", ordered_json::array()}};

    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        // Lets the start sequence pass its clock check at once on the shared runner.
        fake.answer(NTP_QUERY, 0, "yes\n");
        stats->path = dir / "dns_stats.db";
        // Created empty so that the path the start sequence protects exists.
        write_text(stats->path, "");
    }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }

    // The runner whose command count mark() appends. The start-sequence test points it at its own
    // runner, so "@2" means two commands, the config chown and chmod, ran before that step.
    FakeRunner* counted_runner = &fake;
    void mark(const std::string& step) {
        events.push_back(step + "@" + std::to_string(counted_runner->argvs().size()));
    }

    // Each factory marks its step and returns the fixture's shared fake, so several Services built
    // in one test share one set of fakes.
    ServiceParts parts() {
        ServiceParts p;
        p.cleanup_legacy_hosts_block = [this] { mark("cleanup_legacy_hosts_block"); };
        p.restore_dns_redirect = [this] { mark("restore_dns_redirect"); };
        p.flush_dns_cache = [this] { ++flushes; };
        p.make_dns_enforcement = [this] {
            mark("make_dns_enforcement");
            return dns;
        };
        p.open_usage_history = [this] {
            mark("open_usage_history");
            return history;
        };
        p.open_domain_stats = [this] {
            mark("open_domain_stats");
            return stats;
        };
        p.make_sync_worker = [this](StatusProvider s, ReloadCallback r, std::shared_ptr<UsageHistoryPart> h,
                                    std::shared_ptr<DomainStatsPart> d) {
            mark("make_sync_worker");
            sync->status = std::move(s);
            sync->reload = std::move(r);
            sync->history = std::move(h);
            sync->stats = std::move(d);
            return sync;
        };
        p.make_control_server = [this](ReloadCallback r, LinkCallback l) {
            mark("make_control_server");
            control->reload = std::move(r);
            control->link = std::move(l);
            return control;
        };
        // With launcher_starts set, the child is spawned through the fake runner and counts as
        // running until fake.finish_children(). This is how tests keep a warning up across ticks.
        p.launch_warning_screen = [this](const std::string& reason) -> std::unique_ptr<ChildProcess> {
            launches.push_back(reason);
            if (!launcher_starts) return nullptr;
            std::string error;
            return fake.spawn({"brisvane", "warning", "--reason", reason}, {}, error);
        };
        return p;
    }

    void write_config() { write_text(config_path(), dump_json(config, JsonStyle::Indent4)); }
    void write_usage(const std::string& date, long long seconds) {
        // Writes the same {"date", "seconds"} shape that usage() is later compared against once
        // the loop has rewritten the file.
        write_text(usage_file_path(), R"({"date": ")" + date + R"(", "seconds": )" + std::to_string(seconds) + "}");
    }
    std::string usage() const { return read_text(usage_file_path()); }

    // Runs the service until its `n`th sleep of a tick, calling `between(i)` after the i-th sleep.
    void run_ticks(Service& service, int n, std::function<void(int)> between = {}) {
        int slept = 0;
        // The hook throws from inside the loop's sleep at the n-th sleep, so the tick that owns
        // that sleep has already done its work. With n = 5, five ticks count and four finish.
        fake_clock.on_sleep = [&, between] {
            ++slept;
            if (between) between(slept);
            if (slept >= n) throw StopLoop();
        };
        service.start_loop();
        // The hook captures the local slept by reference; clearing it keeps a later sleep from
        // touching it after return.
        fake_clock.on_sleep = nullptr;
    }
    // Builds a fresh Service for each call, while the fakes and files from the fixture carry over.
    void run_ticks(int n, std::function<void(int)> between = {}) {
        Service service(parts());
        run_ticks(service, n, std::move(between));
    }

    std::string log() const { return read_text(home / "notify.log"); }
    // The search resumes one character past each hit, so overlapping occurrences are counted too.
    size_t count_in_log(const std::string& text) const {
        std::string l = log();
        size_t n = 0;
        for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }
    // Counts exact argv matches among everything the shared runner recorded, including commands
    // from earlier Services in the same test.
    size_t commands(const Argv& argv) const {
        auto all = fake.argvs();
        return static_cast<size_t>(std::count(all.begin(), all.end(), argv));
    }
    std::vector<std::string> queued() {
        std::lock_guard lock(sync->mutex);
        return sync->queued;
    }
};

} // namespace

TEST_F(ServiceLoopTest, StartSequenceRunsInOrderAndWaitsForTheClockBeforeTheStores) {
    config["DNS_BLOCKLIST"] = {"ads.example"};
    config["DNS_STATS"] = true;
    write_config();
    FakeRunner runner;
    ScopedRunner scoped(runner);
    // Answers to the same command are used in the order given, and the last one stays in force.
    // The "no" makes the start sequence wait and ask a second time, which is why two clock
    // questions appear below.
    runner.answer(NTP_QUERY, 0, "no\n");
    runner.answer(NTP_QUERY, 0, "yes\n");
    // From here mark() counts this runner's commands, so the "@n" suffixes in the expected events
    // match the command list above.
    counted_runner = &runner;
    ServiceParts p = parts();
    Service service(std::move(p));
    run_ticks(service, 1);

    const std::string cfg = config_path().string(), use = usage_file_path().string(), db = stats->path.string();
    // Commands: config protection (2), two clock questions, usage file protection (2), statistics protection (2).
    EXPECT_EQ(runner.argvs(), (std::vector<Argv>{{"chown", "root:root", cfg},
                                                 {"chmod", "644", cfg},
                                                 NTP_QUERY,
                                                 NTP_QUERY,
                                                 {"chown", "root:root", use},
                                                 {"chmod", "644", use},
                                                 {"chown", "root:root", db},
                                                 {"chmod", "600", db}}));
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup_legacy_hosts_block@2", "make_dns_enforcement@2",
                                                "install_shutdown_hooks", "restore_dns_redirect@2", "apply",
                                                "open_usage_history@6", "open_domain_stats@6", "make_sync_worker@8",
                                                "sync.start", "make_control_server@8", "control.start"}));
    ASSERT_EQ(dns->applied.size(), 1u);
    EXPECT_EQ(dns->applied[0], (std::pair<std::vector<std::string>, bool>{{"ads.example"}, true}));
    EXPECT_EQ(fake_clock.sleeps().front(), 60s); // the clock wait came before the stores
    // Logged twice: once by the early read that sets up the DNS part and once by the main read.
    EXPECT_EQ(count_in_log("Config file is read from "), 2u);
    EXPECT_EQ(sync->history, history);
    EXPECT_EQ(sync->stats, stats);
}

TEST_F(ServiceLoopTest, MissingConfigurationEndsTheServiceAfterCancellingShutdowns) {
    // With no config file the whole service returns 0. It has cancelled pending shutdowns, started
    // DNS with an empty list and logged a service error, and it opened no stores.
    int rc = run_service(parts());
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(fake.argvs().empty());
    EXPECT_EQ(fake.argvs().front(), (Argv{"shutdown", "-c"}));
    EXPECT_EQ(count_in_log("] Pending shutdowns cancelled.\n"), 1u);
    EXPECT_EQ(count_in_log("] Early config read failed (proxy starts with empty blocklist): "), 1u);
    EXPECT_EQ(count_in_log("] Service Error: "), 1u);
    // DNS blocking started with an empty list; nothing after the manager was created.
    ASSERT_EQ(dns->applied.size(), 1u);
    EXPECT_TRUE(dns->applied[0].first.empty());
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("open_usage_history", 0) == 0; }),
              0);
}

TEST_F(ServiceLoopTest, FreeTicksCountFiveSecondsAndRecordOncePerMinute) {
    write_config();
    fake_clock.set_local(2025, 3, 14, 10, 0, 50);
    write_usage("2025-03-14", 100);
    // 100 + 5 × 5 = 125, because each of the five ticks counts 5 seconds.
    run_ticks(5); // four whole ticks, the fifth stopped in its sleep after counting
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 125})");
    using Row = std::tuple<std::string, long long, long long, std::string>;
    // The first tick records at once (minute 0), the second at the start of minute 1; then nothing until minute 2.
    EXPECT_EQ(history->rows,
              (std::vector<Row>{{"2025-03-14", 105, 32400, "weekday"}, {"2025-03-14", 110, 32400, "weekday"}}));
    // A free tick always sleeps 5 s.
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<std::chrono::milliseconds>(5, 5s)));
    // One notice in the tenth-minute (minute 0), though two ticks fell into it.
    EXPECT_EQ(count_in_log("] Remaining: 538 minutes\n"), 1u);
    EXPECT_EQ(count_in_log("Remaining: "), 1u);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(commands(POWEROFF) + commands(SUSPEND), 0u);
}

TEST_F(ServiceLoopTest, NightBlockShutsDownEveryTickAndCountsNothing) {
    write_config();
    fake_clock.set_local(2025, 3, 14, 20, 0, 0);
    write_usage("2025-03-14", 100);
    fake.answer({"systemctl"}, 1); // no systemd: every attempt fails and is made again
    run_ticks(3);
    EXPECT_EQ(commands(POWEROFF), 3u);
    // Each night tick queues a night_block event and tries to power off again. Nothing is counted,
    // so usage stays at 100 and no history row is written.
    EXPECT_EQ(queued(), (std::vector<std::string>(3, "night_block")));
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 100})");
    EXPECT_TRUE(history->rows.empty());
    EXPECT_EQ(count_in_log("] shutdown time\n"), 3u);
    EXPECT_EQ(count_in_log("] Linux shutdown\n"), 3u);
    EXPECT_EQ(count_in_log("] Failed shutdown_all: Command 'systemctl poweroff -i' returned non-zero exit status 1."),
              3u);
    EXPECT_EQ(count_in_log("Error happens"), 1u); // only the test's stop
}

TEST_F(ServiceLoopTest, LimitInFullscreenShowsOneWarningAtATimeAndTakesPrecedenceOverTheBreak) {
    write_config();
    // Overwrites the file written just above, adding fullscreen mode.
    write_text(config_path(), dump_json(
                                  [&] {
                                      auto c = config;
                                      c["mode"] = "fullscreen";
                                      return c;
                                  }(),
                                  JsonStyle::Indent4));
    fake_clock.set_local(2025, 3, 14, 12, 56, 0); // also a break minute
    // 32400 s equals the 9 h weekday limit, so the limit is reached before the first tick.
    write_usage("2025-03-14", 32400);
    run_ticks(4, [&](int slept) {
        if (slept == 2) fake.finish_children(); // the warning closes itself after the second tick
    });
    // Tick 1 launches and tick 2 finds the warning up. The finish after sleep 2 lets tick 3 launch
    // again, and tick 4 finds that one up. Each tick queues limit_reached, not the break event.
    EXPECT_EQ(launches, (std::vector<std::string>(2, BLOCK_REASON)));
    EXPECT_EQ(count_in_log("] Showing fullscreen warning: Usage limit reached / Night block active\n"), 2u);
    EXPECT_EQ(queued(), (std::vector<std::string>(4, "limit_reached")));
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 32400})");
    EXPECT_EQ(commands(POWEROFF) + commands(SUSPEND), 0u);
}

TEST_F(ServiceLoopTest, BreakSuspendsOrWarnsAndKeepsCounting) {
    for (std::string mode : {"normal", "fullscreen"}) {
        SCOPED_TRACE(mode);
        auto c = config;
        c["mode"] = mode;
        write_text(config_path(), dump_json(c, JsonStyle::Indent4));
        fake_clock.set_local(2025, 3, 14, 10, 55, 0);
        write_usage("2025-03-14", 100);
        // The runner, the launches and the sync queue are shared between the two modes, so each
        // round starts from empty.
        fake.clear();
        launches.clear();
        sync->queued.clear();
        run_ticks(3);
        // Breaks keep counting: 100 + 3 × 5 = 115.
        EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 115})");
        EXPECT_EQ(queued(), (std::vector<std::string>(3, "pomodoro_suspend")));
        if (mode == "normal") {
            EXPECT_EQ(commands(SUSPEND), 3u);
            EXPECT_TRUE(launches.empty());
        } else {
            EXPECT_EQ(commands(SUSPEND), 0u);
            EXPECT_EQ(launches, (std::vector<std::string>{BREAK_REASON})); // still up on the later ticks
        }
    }
    // notify.log is not reset between the modes, and only the normal round suspends, so three
    // lines are expected overall.
    EXPECT_EQ(count_in_log("] suspend time\n"), 3u);
    EXPECT_EQ(count_in_log("] Linux suspend\n"), 3u);
}

TEST_F(ServiceLoopTest, AbsentOrNullBreakStartMeansNoBreak) {
    for (bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "absent" : "null");
        auto c = config;
        if (absent)
            c["weekday"].erase("POMODORO_START");
        else
            c["weekday"]["POMODORO_START"] = nullptr;
        write_text(config_path(), dump_json(c, JsonStyle::Indent4));
        // 10:58 would fall in a break for a start of 55. Two ticks count 10 seconds and queue
        // nothing.
        fake_clock.set_local(2025, 3, 14, 10, 58, 0);
        write_usage("2025-03-14", 0);
        sync->queued.clear();
        run_ticks(2);
        EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 10})");
        EXPECT_TRUE(queued().empty());
    }
    EXPECT_EQ(commands(SUSPEND), 0u);
}

TEST_F(ServiceLoopTest, PauseSkipsEverythingAndIsAnnouncedOnceEachWay) {
    auto paused = config;
    paused["paused"] = true;
    write_text(config_path(), dump_json(paused, JsonStyle::Indent4));
    fake_clock.set_local(2025, 3, 14, 12, 0, 0);
    write_usage("2025-03-14", 100);
    std::string usage_while_paused;
    run_ticks(6, [&](int slept) {
        if (slept != 3) return;
        usage_while_paused = usage();
        // Only the file changes, with no reload callback fired, yet the fourth tick sees the
        // service resumed.
        write_config(); // resumed
    });
    EXPECT_EQ(usage_while_paused, R"({"date": "2025-03-14", "seconds": 100})");
    EXPECT_EQ(count_in_log("] Enforcement paused: skipping limits/usage accumulation\n"), 1u);
    // Each change of state is queued once, however many ticks it lasts.
    EXPECT_EQ(queued(), (std::vector<std::string>{"paused", "resumed"}));
    // Nothing was recorded while paused; the first tick after the resume records at once.
    ASSERT_EQ(history->rows.size(), 1u);
    EXPECT_EQ(std::get<1>(history->rows[0]), 105);
    // Three paused ticks counted nothing; the three after the resume counted 5 seconds each.
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 115})");
}

TEST_F(ServiceLoopTest, ChangeOfDayIsHandledEvenWhilePaused) {
    auto paused = config;
    paused["paused"] = true;
    write_text(config_path(), dump_json(paused, JsonStyle::Indent4));
    // The first tick runs at 23:59:55 and its 5 s sleep ends at 00:00:00, where the second tick
    // resets the usage. Being paused, it counts nothing for the new day.
    fake_clock.set_local(2025, 3, 14, 23, 59, 55);
    write_usage("2025-03-14", 3000);
    run_ticks(2);
    EXPECT_EQ(count_in_log("] Day changed 2025-03-14 -> 2025-03-15: resetting usage\n"), 1u);
    EXPECT_EQ(usage(), R"({"date": "2025-03-15", "seconds": 0})");
}

TEST_F(ServiceLoopTest, TickAcrossMidnightRecordsTheFinishedDayThenResets) {
    // The night block moves to 01:00–05:00 so the ticks around midnight are free.
    config["weekday"] = profile_json(9, 60, "01:00", "05:00");
    config["weekend"] = profile_json(10, 60, "01:00", "05:00");
    write_config();
    fake_clock.set_local(2025, 3, 14, 23, 59, 50);
    write_usage("2025-03-14", 1000);
    Service service(parts());
    run_ticks(service, 5);
    using Row = std::tuple<std::string, long long, long long, std::string>;
    EXPECT_EQ(history->rows,
              (std::vector<Row>{{"2025-03-14", 1005, 32400, "weekday"}, {"2025-03-14", 1010, 32400, "weekday"}}));
    EXPECT_EQ(count_in_log("] Day changed 2025-03-14 -> 2025-03-15: resetting usage\n"), 1u);
    // Two ticks of the new day so far; the profile is Saturday's.
    EXPECT_EQ(usage(), R"({"date": "2025-03-15", "seconds": 15})");
    // After the change of day the 10 h Saturday profile is in force, so the profile is chosen
    // again for the new date.
    EXPECT_EQ(service.usage_manager()->profile()->daily_limit_hours, 10);
}

TEST_F(ServiceLoopTest, ProfileValueThatIsNotANumberEndsTheLoop) {
    struct Case {
        const char* key;
        ordered_json value;
        std::string message;
    } cases[] = {
        {"DAILY_LIMIT_HOURS", "nine", R"(] Error happens: DAILY_LIMIT_HOURS is not a number: "nine")"},
        {"POMODORO_START", "55", R"(] Error happens: POMODORO_START is not a number: "55")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto bad = config;
        // The value is a string where a number is expected; even the numeric-looking "55" is
        // rejected.
        bad["weekday"][c.key] = c.value;
        write_text(config_path(), dump_json(bad, JsonStyle::Indent4));
        fake_clock.set_local(2025, 3, 14, 12, 0, 0);
        Service service(parts());
        int slept = 0;
        fake_clock.on_sleep = [&] {
            if (++slept > 10) throw StopLoop();
        };
        // The type error ends start_loop before any sleep, so StopLoop is never thrown and slept
        // stays 0.
        service.start_loop(); // returns by itself
        fake_clock.on_sleep = nullptr;
        EXPECT_EQ(slept, 0);
        EXPECT_EQ(count_in_log(c.message), 1u) << log();
    }
    EXPECT_EQ(count_in_log("stopped by the test"), 0u);
}

TEST_F(ServiceLoopTest, WarningLaunchThatStartsNothingIsRetriedEveryTick) {
    auto c = config;
    c["mode"] = "fullscreen";
    write_text(config_path(), dump_json(c, JsonStyle::Indent4));
    fake_clock.set_local(2025, 3, 14, 22, 0, 0);
    // Each of the three night ticks at 22:00 tries to launch again because no child is running. In
    // fullscreen mode the machine is not powered off.
    launcher_starts = false;
    run_ticks(3);
    EXPECT_EQ(launches.size(), 3u);
    EXPECT_EQ(count_in_log("] Showing fullscreen warning: Usage limit reached / Night block active\n"), 3u);

    // Without any launcher in the executable the warning says so once and the block goes on unenforced.
    ServiceParts p = parts();
    // Without a launcher the log line still appears each tick (3 + 3 = 6 overall), and the "not
    // available" notice appears only once.
    p.launch_warning_screen = nullptr;
    Service service(std::move(p));
    run_ticks(service, 3);
    EXPECT_EQ(count_in_log("] Showing fullscreen warning: Usage limit reached / Night block active\n"), 6u);
    EXPECT_EQ(count_in_log("The fullscreen warning is not available in this build"), 1u);
    EXPECT_EQ(commands(POWEROFF), 0u);
}

TEST_F(ServiceLoopTest, LookupCountsAreDrainedOncePerMinuteOnlyWithStatisticsOn) {
    config["DNS_BLOCKLIST"] = {"ads.example"};
    config["DNS_STATS"] = true;
    write_config();
    fake_clock.set_local(2025, 3, 14, 10, 0, 50);
    // Keys are (domain, whether it was blocked) and the values are lookup counts.
    DomainTally first = {{{"ads.example", true}, 3}, {{"news.example", false}, 1}};
    dns->pending = {first}; // the second drain finds nothing new
    run_ticks(5);
    // 10:00:50 plus five 5 s ticks spans minutes 0 and 1, giving one drain each. The second drain
    // gets an empty tally, so there is one bump and one prune.
    EXPECT_EQ(dns->drains, 2); // minutes 0 and 1
    ASSERT_EQ(stats->bumps.size(), 1u);
    EXPECT_EQ(stats->bumps[0], (std::pair<std::string, DomainTally>{"2025-03-14", first}));
    EXPECT_EQ(stats->prunes, 1);

    config["DNS_STATS"] = false;
    write_config();
    dns->drains = 0;
    // Statistics off means no drain, although the blocklist is still set and DNS is armed.
    run_ticks(5);
    EXPECT_EQ(dns->drains, 0);
}

TEST_F(ServiceLoopTest, ReloadReplacesConfigurationAndProfileAndKeepsThemOnFailure) {
    write_config();
    Service service(parts());
    run_ticks(service, 1);
    // The manager outlives the reloads, which replace its config and profile in place, so m stays
    // valid while service lives.
    UsageManager& m = *service.usage_manager();

    config["weekday"] = profile_json(4, 50, "21:00", "06:00");
    config["DNS_BLOCKLIST"] = {"ads.example", "re:^track"};
    write_config();
    // A successful reload reads the file again, replaces the profile, reapplies the blocklist and
    // flushes the DNS cache exactly once.
    control->reload(); // as the control server does after save_config
    EXPECT_EQ(m.profile()->daily_limit_hours, 4);
    EXPECT_EQ(m.config()->raw["DNS_BLOCKLIST"].size(), 2u);
    ASSERT_EQ(dns->applied.size(), 2u);
    EXPECT_EQ(dns->applied[1].first, (std::vector<std::string>{"ads.example", "re:^track"}));
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(count_in_log("] Config reloaded via control server\n"), 1u);

    // A block ending at 24:00 makes this reload fail.
    config["weekday"] = profile_json(2, 50, "21:00", "24:00");
    write_config();
    sync->reload(); // as the sync worker does after a remote policy
    EXPECT_EQ(count_in_log("] Config reload failed: "), 1u);
    // After the failure the earlier profile and blocklist stay in force, and nothing is applied or
    // flushed.
    EXPECT_EQ(m.profile()->daily_limit_hours, 4);
    EXPECT_EQ(dns->applied.size(), 2u);
    EXPECT_EQ(flushes, 1);

    // The control server's link events reach the sync worker's queue.
    control->link("agent_linked");
    EXPECT_EQ(queued().back(), "agent_linked");
}

TEST_F(ServiceLoopTest, ReloadsFromOtherThreadsWhileTheLoopRuns) {
    write_config();
    Service service(parts());
    std::atomic<bool> started{false}, done{false};
    // Reloads start only once the loop has slept once, so they run against a started service from
    // another thread.
    std::thread reloader([&] {
        while (!started)
            std::this_thread::yield();
        for (int i = 0; i < 20; ++i)
            control->reload();
        done = true;
    });
    // 1000000 is a bound the loop never reaches; the stop comes from the hook once all 20 reloads
    // are done.
    run_ticks(service, 1000000, [&](int) {
        started = true;
        if (done) throw StopLoop();
    });
    reloader.join();
    EXPECT_EQ(count_in_log("] Config reloaded via control server\n"), 20u);
    EXPECT_EQ(count_in_log("Error happens: stopped by the test"), 1u);
}

TEST_F(ServiceLoopTest, StatusRecordAndRawPolicy) {
    // The status reports the profile exactly as stored, without rewriting 7:05 as 07:05.
    config["weekday"]["BLOCK_START"] = "7:05"; // reported exactly as stored
    config["paused"] = true;
    config["DNS_BLOCKLIST"] = {"ads.example"};
    write_config();
    Service service(parts());
    run_ticks(service, 1);
    ordered_json expected = {{"paused", true},
                             {"ntp_state", "synced"},
                             {"agent_version", APP_VERSION},
                             {"policy", {{"weekday", config["weekday"]}, {"weekend", config["weekend"]}}}};
    fake.clear();
    EXPECT_EQ(dump_json(sync->status(), JsonStyle::OneLine), dump_json(expected, JsonStyle::OneLine));
    // The status call asks the system nothing once the running manager has confirmed the clock.
    EXPECT_TRUE(fake.argvs().empty()); // a confirmed clock is not asked again

    write_text(config_path(), R"({"weekend": {"x": 1}, "mode": "normal"})");
    // Only the weekday and weekend keys present in the file are returned; other keys such as mode
    // are left out.
    EXPECT_EQ(dump_json(Service::_raw_policy(), JsonStyle::OneLine), R"({"weekend": {"x": 1}})");
    // Unparsable text, a non-object value and an empty file all give an empty policy, as does a
    // missing file below.
    for (const char* broken : {"{", "[1]", ""}) {
        write_text(config_path(), broken);
        EXPECT_EQ(dump_json(Service::_raw_policy(), JsonStyle::OneLine), "{}");
    }
    std::filesystem::remove(config_path());
    EXPECT_EQ(dump_json(Service::_raw_policy(), JsonStyle::OneLine), "{}");

    // Before the manager has confirmed the clock, every request asks the system afresh.
    Service fresh(parts());
    FakeRunner runner;
    ScopedRunner scoped(runner);
    // The last answer stays in force, so both status calls hear "no". With the config file removed
    // above, paused reports false.
    runner.answer(NTP_QUERY, 0, "no\n");
    EXPECT_EQ(fresh._status()["ntp_state"], "unsynced");
    EXPECT_EQ(fresh._status()["paused"], false);
    EXPECT_EQ(runner.argvs(), (std::vector<Argv>{NTP_QUERY, NTP_QUERY}));
}

// The loop driving the real launcher: a launch that starts nothing (no graphical session, a lookup that fails) is
// tried again on every tick with its log line; a started warning is polled and the next one starts at the first
// tick after it ended; a sudo that cannot be started at all ends the loop.
TEST_F(ServiceLoopTest, FullscreenBlockDrivesTheSessionLauncher) {
    auto c = config;
    c["mode"] = "fullscreen";
    write_text(config_path(), dump_json(c, JsonStyle::Indent4));
    fake_clock.set_local(2025, 3, 14, 22, 0, 0);
    write_usage("2025-03-14", 100);

    fs::create_directories(dir / "x11");
    // The expected launch pairs this X1 socket with DISPLAY=:1.
    write_text(dir / "x11" / "X1", "");
    WarningLaunchContext ctx;
    ctx.as_root = true;
    ctx.x11_socket_dir = dir / "x11";
    ctx.run_user_dir = dir / "run";
    ctx.home_root = dir / "home";
    // With no account found, the expected launch carries an empty XAUTHORITY.
    ctx.find_account = [](const std::string&) { return std::nullopt; };
    auto real_launcher = [&] {
        ServiceParts p = parts();
        p.launch_warning_screen = [ctx](const std::string& reason) { return launch_warning_screen(reason, ctx); };
        return p;
    };

    const Argv list = {"loginctl", "list-sessions", "--no-legend"};
    fake.answer(list, 0, "");                                                    // tick 1: nobody logged in
    fake.fail_to_start(list, "[Errno 2] No such file or directory: 'loginctl'"); // tick 2
    // Session 3 of uid 4711 for user kid: the id goes to the show-session queries, the uid to the
    // runtime and bus paths, and the name to sudo -u.
    fake.answer(list, 0, "      3 4711 kid seat0 tty2\n");                       // from tick 3 on
    fake.answer({"loginctl", "show-session", "3", "-p", "Type", "--value"}, 0, "x11\n");
    fake.answer({"loginctl", "show-session", "3", "-p", "Active", "--value"}, 0, "yes\n");

    ::testing::internal::CaptureStdout();
    {
        // The Service goes out of scope before stdout is read back.
        Service service(real_launcher());
        run_ticks(service, 6, [&](int slept) {
            if (slept == 4) fake.finish_children(); // the warning started at tick 3 closes after tick 4
        });
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    const Argv launch = {"sudo",
                         "-u",
                         "kid",
                         "env",
                         "DISPLAY=:1",
                         "XAUTHORITY=",
                         "XDG_RUNTIME_DIR=" + (dir / "run" / "4711").string(),
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "run" / "4711").string() + "/bus",
                         "QT_QPA_PLATFORM=wayland;xcb",
                         executable_path().string(),
                         "warning",
                         "--reason",
                         BLOCK_REASON};
    std::vector<Argv> launches_seen;
    for (const auto& argv : fake.argvs())
        if (argv.front() == "sudo") launches_seen.push_back(argv);
    EXPECT_EQ(launches_seen, (std::vector<Argv>{launch, launch})); // ticks 3 and 5
    // Ticks 1, 2, 3 and 5 tried; tick 4 and 6 found the warning up.
    EXPECT_EQ(count_in_log("] Showing fullscreen warning: Usage limit reached / Night block active\n"), 4u);
    EXPECT_NE(out.find("No active GUI session.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Session detection error: [Errno 2] No such file or directory: 'loginctl'\n"), std::string::npos)
        << out;
    // Night-block ticks count nothing, even while a warning is being shown.
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 100})");
    EXPECT_EQ(commands(POWEROFF), 0u);
    EXPECT_EQ(count_in_log("Error happens"), 1u); // only the test's stop

    // A sudo that cannot be started ends the loop at its first tick.
    fake.finish_children();
    // A sudo that cannot start throws out of the tick and ends the loop, unlike a launch that
    // merely finds no session.
    fake.fail_to_start({"sudo"}, "[Errno 2] No such file or directory: 'sudo'");
    Service service(real_launcher());
    int slept = 0;
    fake_clock.on_sleep = [&] {
        if (++slept > 3) throw StopLoop();
    };
    service.start_loop(); // returns by itself
    fake_clock.on_sleep = nullptr;
    EXPECT_EQ(slept, 0);
    EXPECT_EQ(count_in_log("] Error happens: [Errno 2] No such file or directory: 'sudo'\n"), 1u) << log();
}

// The history store the service opens: one row per date in the install directory, the finished day's total
// recorded under that day by the tick whose sleep crossed midnight, then the new day's rows once a minute.
TEST_F(ServiceLoopTest, HistoryStoreFillsOncePerMinuteAcrossMidnight) {
    config["weekday"] = profile_json(9, 60, "01:00", "05:00");
    config["weekend"] = profile_json(10, 60, "01:00", "05:00");
    write_config();
    fake_clock.set_local(2025, 3, 14, 23, 59, 50); // Friday
    write_usage("2025-03-14", 1000);
    ServiceParts p = parts();
    // Only the history store is real; it writes usage_history.db under the temporary base
    // directory.
    p.open_usage_history = service_parts().open_usage_history;
    Service service(std::move(p));
    run_ticks(service, 15); // the 14th tick's sleep ends at 00:01:00; the 15th is stopped in its sleep

    auto rows = UsageDB(dir / "usage_history.db").fetch_all();
    // The 2025-03-14 row holds 1010 although 1005 was recorded a minute earlier, so a later
    // recording for a date replaces its row.
    EXPECT_EQ(rows, (std::vector<UsageRow>{
                        {"2025-03-15", 60, 36000, "weekend", "2025-03-15T00:01:00"},
                        {"2025-03-14", 1010, 32400, "weekday", "2025-03-15T00:00:00"},
                    }));
    // Ticks fall every 5 s from 23:59:50. The thirteen from 00:00:00 to 00:01:00 each count 5 for
    // the new day: 13 × 5 = 65.
    EXPECT_EQ(usage(), R"({"date": "2025-03-15", "seconds": 65})");
    EXPECT_EQ(count_in_log("Failed to"), 0u) << log();
}
