#include "enforcement/cli_actions.h"

#include "enforcement/control/password.h"
#include "enforcement/usage_manager.h"
#include "shared/log.h"
#include "shared/state.h"
#include "shared/sysname.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace brisvane {
namespace {

#ifndef _WIN32
// The terminal settings to put back if a signal ends the program while echo is off.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_echo_off = 0;

extern "C" void _restore_echo_and_reraise(int sig) {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Switches terminal echo off for its lifetime; does nothing when standard input is not a terminal.
class EchoOff {
public:
    EchoOff() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
        struct termios quiet = g_saved_termios;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        previous_int_ = std::signal(SIGINT, _restore_echo_and_reraise);
        previous_term_ = std::signal(SIGTERM, _restore_echo_and_reraise);
        previous_hup_ = std::signal(SIGHUP, _restore_echo_and_reraise);
        g_echo_off = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        active_ = true;
    }
    ~EchoOff() {
        if (!active_) return;
        if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
        g_echo_off = 0;
        std::signal(SIGINT, previous_int_);
        std::signal(SIGTERM, previous_term_);
        std::signal(SIGHUP, previous_hup_);
        // The user's Enter was not echoed either.
        std::cerr << std::endl;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    void (*previous_int_)(int) = SIG_DFL;
    void (*previous_term_)(int) = SIG_DFL;
    void (*previous_hup_)(int) = SIG_DFL;
};
#else
// Switches console echo off for its lifetime; does nothing when standard input is not a console.
class EchoOff {
public:
    EchoOff() : input_(::GetStdHandle(STD_INPUT_HANDLE)) {
        if (input_ == INVALID_HANDLE_VALUE || !::GetConsoleMode(input_, &saved_)) return;
        active_ = ::SetConsoleMode(input_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
    ~EchoOff() {
        if (!active_) return;
        ::SetConsoleMode(input_, saved_);
        std::cerr << std::endl;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    HANDLE input_;
    DWORD saved_ = 0;
    bool active_ = false;
};
#endif

// Reads one line of input without echo; the text is kept exactly as typed, only the line feed is dropped.
// Prompts go to standard error so that standard output carries only the outcome.
std::string _read_secret_line(const char* prompt) {
    std::cout << std::flush;
    std::string line;
    bool got;
    {
        // Echo goes off before the prompt shows, so nothing typed in answer to it is ever echoed.
        EchoOff quiet;
        std::cerr << prompt << std::flush;
        got = static_cast<bool>(std::getline(std::cin, line));
    }
    if (!got && line.empty()) throw std::runtime_error("EOF when reading a line");
    return line;
}

} // namespace

int run_mode_command(const std::optional<std::string>& mode_value) {
    if (!mode_value) {
        std::cout << "Current mode: " << get_mode() << std::endl;
        return 0;
    }
    set_mode(*mode_value);
    std::cout << "Mode set to: " << *mode_value << std::endl;
    return 0;
}

int run_set_password_command() {
#ifndef _WIN32
    if (!is_windows() && ::geteuid() != 0)
        std::cout << "[!] Run as root (sudo) so the password file is protected (root-only)." << std::endl;
#endif
    std::string password = _read_secret_line("New control password: ");
    if (password.empty()) {
        std::cout << "[!] Empty password; aborted." << std::endl;
        return 0;
    }
    std::string confirm = _read_secret_line("Confirm: ");
    if (confirm != password) {
        std::cout << "[!] Passwords do not match; aborted." << std::endl;
        return 0;
    }
    save_secret(hash_password(password));
    std::cout << "Control password set." << std::endl;
    return 0;
}

int run_status_command(bool json) {
    ordered_json status;
    {
        // The manager logs (notify prints to standard output); keep standard output for the result alone.
        StdoutToStderr quiet;
        UsageManagerExtended manager(false);
        status = manager.current_usage_status();
    }
    if (json) {
        std::cout << dump_json(status, JsonStyle::OneLineAscii) << std::endl;
        return 0;
    }
    std::cout << "--- Usage Status ---\n";
    std::cout << "Daily Limit: " << status["limit_hours"].get<long long>() << "h\n";
    if (status["usage_readable"].get<bool>())
        std::cout << "Remaining:   " << status["remaining_minutes"].get<long long>() << " minutes\n";
    else
        std::cout << "Remaining:   unknown (usage file not readable)\n";
    if (!status["ntp_verified"].get<bool>())
        std::cout << "[!] Clock not verified against NTP; this reading may be off.\n";
    std::cout.flush();
    return 0;
}

} // namespace brisvane
