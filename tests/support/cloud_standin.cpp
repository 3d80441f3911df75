#include "support/cloud_standin.h"

#include "shared/cloud_api.h"
#include "support/fakes.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace brisvane::testing {

CloudStandinProcess::CloudStandinProcess(const std::filesystem::path& work_dir) {
    std::filesystem::create_directories(work_dir);
    const std::string port_file = (work_dir / "standin.port").string();
    // The script directory comes from a build-time macro.
    const std::string script = std::string(BRISVANE_TEST_SUPPORT_DIR) + "/cloud_standin.py";
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child, the pipe's read end becomes stdin and both original descriptors are closed. If
    // exec fails, _exit(127) ends the forked copy without running the parent's cleanup.
    if (pid_ == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port-file", port_file.c_str(), nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(fds[0]);
    // Kept open for the child's lifetime, because closing it is how the child is told to end.
    stdin_fd_ = fds[1];
    if (!wait_for([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(15)))
        throw std::runtime_error("the cloud stand-in did not start");
    port_ = std::stoi(read_text(port_file));
}

CloudStandinProcess::~CloudStandinProcess() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_); // the stand-in ends when its input closes
    if (pid_ <= 0) return;
    // 100 polls of 50 ms give the child about 5 s to exit by itself before SIGKILL. Either path
    // reaps it.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

ordered_json CloudStandinProcess::admin(const std::string& call, const ordered_json& args) const {
    return request(url(), "/_admin/" + call, args).at("result");
}

} // namespace brisvane::testing
