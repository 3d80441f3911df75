#pragma once

#include "enforcement/service_parts.h"
#include "shared/control_client.h"
#include "shared/json_format.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace brisvane {

// The one door from local programs into the service: a TCP server on 127.0.0.1 taking one JSON request line per
// connection and answering one JSON reply line. Everything privileged is checked here against the password
// record, which is read afresh for every request; nothing a client says about itself is trusted.
class ControlServer : public ControlServerPart {
public:
    // A request line longer than this is answered "bad request" without being kept in memory.
    static constexpr std::size_t MAX_REQUEST_BYTES = std::size_t(1) << 20;
    // Connections served at once; further clients wait in the listen backlog.
    static constexpr std::size_t MAX_CONNECTIONS = 64;
    // Threads that run requests (password checks, files, stores), whatever the number of clients.
    static constexpr std::size_t WORKER_THREADS = 4;
    // To send the whole request line, and again to take the whole reply.
    static constexpr std::chrono::seconds IO_TIMEOUT{5};
    static constexpr std::chrono::milliseconds WRONG_PASSWORD_DELAY{1000};
    // Deeper JSON than this is no request of ours.
    static constexpr int MAX_JSON_DEPTH = 64;
    static constexpr std::size_t MAX_REPORTED_APP_ROWS = 500;
    static constexpr long long DNS_STATS_DEFAULT_LIMIT = 20;
    static constexpr long long DNS_STATS_MAX_LIMIT = 200;

    // `port` 0 listens on a free port (tests); the service always uses CONTROL_PORT.
    explicit ControlServer(ReloadCallback on_config_reload = {}, LinkCallback on_cloud_link = {},
                           std::uint16_t port = CONTROL_PORT);
    ~ControlServer() override;
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds 127.0.0.1 and serves on background threads; a failure to bind is logged and the server stays closed.
    void start() override;
    // The port served on, 0 while not serving.
    std::uint16_t port() const;

    // The reply to one parsed request, after the wrong-password pause where there is one. Throws for a request
    // that is not a JSON object and for a failure inside an action; the connection is then closed unanswered.
    ordered_json handle_request(const ordered_json& request);

    // handle_request without the pause: the reply, and whether it may only go out after WRONG_PASSWORD_DELAY.
    // The socket side waits on a timer instead, so a wrong password holds no request thread.
    struct Answer {
        ordered_json reply;
        bool delayed = false;
    };
    Answer _answer(const ordered_json& request);

    // A request line as the server reads it; absent for text that is not JSON or is nested too deeply.
    static std::optional<ordered_json> _parse_request(const std::string& line);

private:
    struct Server;

    ordered_json _status(bool password_set);
    ordered_json _dns_stats(const ordered_json& payload);
    ordered_json _report_app_usage(const ordered_json& payload);
    ordered_json _bootstrap_password(const ordered_json& payload);
    ordered_json _change_password(const ordered_json& payload);
    ordered_json _save_config(const ordered_json& payload);
    ordered_json _link_account(const ordered_json& payload);
    ordered_json _unlink_account();

    ReloadCallback on_config_reload_;
    LinkCallback on_cloud_link_;
    std::uint16_t requested_port_;
    // Serialises writers of the password record, so two first passwords cannot both be accepted.
    std::mutex password_mutex_;
    std::unique_ptr<Server> server_;
};

} // namespace brisvane
