/*
 * Test doubles and helpers. FakeRunner records every command under one mutex and answers each from
 * scripts keyed by an argv prefix. spawn goes through run, so spawned programs are recorded and
 * scripted the same way, and every child spawned shares one status cell that finish_children
 * fills. FakeClock keeps a wall time and a monotonic time that change only through advance,
 * set_local, sleep_for and wait_for; each sleep is logged and may call a hook. The rest make a
 * temporary directory, read and write files, pick an unused loopback port and poll a condition.
 */
#include "support/fakes.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisvane::testing {

using namespace std::chrono;

namespace {

// True when argv begins with every element of prefix. An empty prefix matches any argv, and
// {"xprop", "-id"} matches {"xprop", "-id", "0x3a00007", ...}.
bool _starts_with(const std::vector<std::string>& argv, const std::vector<std::string>& prefix) {
    if (prefix.size() > argv.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (argv[i] != prefix[i]) return false;
    return true;
}

// A child whose poll returns whatever the shared cell holds. That is nullopt, read as still
// running, until finish_children writes a status into that same cell.
class FakeChild : public ChildProcess {
public:
    FakeChild(int pid, std::shared_ptr<std::optional<int>> status) : pid_(pid), status_(std::move(status)) {}
    std::optional<int> poll() override { return *status_; }
    int pid() const override { return pid_; }

private:
    int pid_;
    std::shared_ptr<std::optional<int>> status_;
};

} // namespace

// An answer for a prefix that is already scripted joins the end of its queue. Each prefix
// therefore has one Script, and repeated calls build a sequence of answers.
void FakeRunner::answer(std::vector<std::string> prefix, RunResult result) {
    std::lock_guard lock(mutex_);
    for (auto& s : scripts_) {
        if (s.prefix == prefix) {
            s.results.push_back(std::move(result));
            return;
        }
    }
    scripts_.push_back({std::move(prefix), {std::move(result)}});
}

void FakeRunner::answer(std::vector<std::string> prefix, int exit_code, std::string output) {
    RunResult r;
    r.started = true;
    r.exit_code = exit_code;
    r.output = std::move(output);
    answer(std::move(prefix), std::move(r));
}

void FakeRunner::fail_to_start(std::vector<std::string> prefix, std::string error) {
    RunResult r;
    r.started = false;
    r.error = std::move(error);
    answer(std::move(prefix), std::move(r));
}

void FakeRunner::install(const std::string& program) {
    std::lock_guard lock(mutex_);
    installed_.insert(program);
}

// The call is recorded before matching, so unscripted calls and calls that fail to start appear in
// calls() too.
RunResult FakeRunner::run(const std::vector<std::string>& argv, const RunOptions& options) {
    std::lock_guard lock(mutex_);
    calls_.push_back({argv, options});
    // The longest matching prefix wins, so a specific answer overrides a general one.
    Script* best = nullptr;
    for (auto& s : scripts_)
        if (_starts_with(argv, s.prefix) && (!best || s.prefix.size() > best->prefix.size())) best = &s;
    if (!best) {
        RunResult ok;
        ok.started = true;
        ok.exit_code = 0;
        return ok;
    }
    // The front answer is copied and popped only while others remain, so the last one repeats: a
    // queue of exit codes 1 then 0 gives 1, 0, 0, and so on.
    RunResult r = best->results.front();
    if (best->results.size() > 1) best->results.pop_front();
    // Output text goes back only to callers that asked for Capture; every other output mode gets
    // both output fields empty.
    if (options.output != Output::Capture) {
        r.output.clear();
        r.error_output.clear();
    }
    return r;
}

std::unique_ptr<ChildProcess> FakeRunner::spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                                std::string& error) {
    // Goes through run with default options, so the spawn is recorded and scripted like a run. The
    // lock is taken only after run returns, because run locks the same non-recursive mutex.
    RunResult r = run(argv, {});
    std::lock_guard lock(mutex_);
    spawn_options_.push_back(options);
    if (!r.started) {
        error = r.error;
        return nullptr;
    }
    // The pid is 10000 plus the number of recorded calls, so a first call gives 10001. The child
    // holds the current status cell.
    return std::make_unique<FakeChild>(static_cast<int>(10000 + calls_.size()), child_status_);
}

std::optional<std::string> FakeRunner::which(const std::string& program) {
    std::lock_guard lock(mutex_);
    if (installed_.count(program)) return "/usr/bin/" + program;
    return std::nullopt;
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::vector<std::string>> FakeRunner::argvs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_)
        out.push_back(c.argv);
    return out;
}

std::vector<SpawnOptions> FakeRunner::spawn_options() const {
    std::lock_guard lock(mutex_);
    return spawn_options_;
}

void FakeRunner::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    spawn_options_.clear();
}

// Fills the cell shared by every child spawned since the last call, then starts a fresh cell.
// Children spawned after this run until the next finish_children.
void FakeRunner::finish_children(int status) {
    std::lock_guard lock(mutex_);
    *child_status_ = status;
    child_status_ = std::make_shared<std::optional<int>>();
}

FakeClock::FakeClock(int year, int month, int day, int hour, int minute, int second) {
    set_local(year, month, day, hour, minute, second);
}

// The fields are taken as UTC: midnight of the date's system day plus the hours, minutes and
// seconds. The monotonic time is left unchanged.
void FakeClock::set_local(int year, int month, int day, int hour, int minute, int second) {
    std::lock_guard lock(mutex_);
    Date d{year, month, day};
    now_ = system_clock::time_point(d.to_sys_days()) + hours(hour) + minutes(minute) + seconds(second);
}

system_clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Splits at the UTC day boundary, so 3725 seconds past midnight gives 1:02:05. It reads no member,
// so it takes no lock.
LocalTime FakeClock::to_local(system_clock::time_point t) const {
    auto day = floor<days>(t);
    auto s = duration_cast<seconds>(t - day).count();
    return {Date::from_sys_days(day), int(s / 3600), int(s / 60 % 60), int(s % 60)};
}

steady_clock::time_point FakeClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

// Both clocks move together and the sleep is logged under the lock. The hook runs after the lock
// is released, so it may call now(), advance or sleeps() without deadlock.
void FakeClock::sleep_for(milliseconds d) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        now_ += d;
        mono_ += d;
    }
    if (on_sleep) on_sleep();
}

// Returns at once if stop already holds. Otherwise it releases the caller's lock around the fake
// sleep, so an on_sleep hook that takes that mutex can run, and reports stop() once the lock is
// held again.
bool FakeClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable&, milliseconds d,
                         const std::function<bool()>& stop) {
    if (stop()) return true;
    lock.unlock();
    sleep_for(d);
    lock.lock();
    return stop();
}

void FakeClock::advance(milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    mono_ += d;
}

std::vector<milliseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

// mkdtemp replaces the XXXXXX suffix in place, which is why the writable buffer of tmpl is passed
// and then kept as the path.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brisvane-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Binding port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed without ever listening, so nothing listens on the returned port.
std::uint16_t closed_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Polls every 10 ms and checks once more after the deadline, so a condition that turns true during
// the last sleep still counts. A zero timeout means a single check.
bool wait_for(const std::function<bool()>& predicate, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return predicate();
}

} // namespace brisvane::testing
