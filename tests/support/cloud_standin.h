#pragma once

#include "shared/json_format.h"

#include <filesystem>
#include <string>

namespace brisvane::testing {

// The Python stand-in for the cloud service (cloud_standin.py) as a child process on 127.0.0.1 at a free port,
// driven through its admin calls. It ends when this object is destroyed.
class CloudStandinProcess {
public:
    // Starts the stand-in with its port file in `work_dir` and waits until it listens.
    explicit CloudStandinProcess(const std::filesystem::path& work_dir);
    ~CloudStandinProcess();
    CloudStandinProcess(const CloudStandinProcess&) = delete;
    CloudStandinProcess& operator=(const CloudStandinProcess&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Calls one admin call with `args` as its arguments and returns its result.
    ordered_json admin(const std::string& call, const ordered_json& args = ordered_json::object()) const;
    // Every sync call received so far: [{token, status, body}], oldest first.
    ordered_json calls() const { return admin("bodies"); }
    void answer(const ordered_json& args) const { admin("answer", args); }

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

} // namespace brisvane::testing
