#include "enforcement/control/control_server.h"

#include "enforcement/cloud/device_link.h"
#include "enforcement/cloud/outbox.h"
#include "enforcement/control/password.h"
#include "enforcement/dns/patterns.h"
#include "shared/clock.h"
#include "shared/cloud_api.h"
#include "shared/config.h"
#include "shared/crypto.h"
#include "shared/dns_stats_db.h"
#include "shared/log.h"
#include "shared/state.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

namespace brisvane {
namespace {

using asio::ip::tcp;

constexpr const char* NO_PASSWORD_SET = "no password set; run 'set-password' as admin first";
constexpr const char* PROFILE_KEYS[] = {"DAILY_LIMIT_HOURS", "POMODORO_START", "BLOCK_START", "BLOCK_END"};

std::string _errno_text(const std::error_code& ec) {
    return "[Errno " + std::to_string(ec.value()) + "] " + ec.message();
}

ordered_json _ok(std::optional<ordered_json> data = std::nullopt) {
    ordered_json reply = {{"ok", true}};
    if (data) reply["data"] = std::move(*data);
    return reply;
}

// A member of `object`, null when it is absent.
ordered_json _member(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? ordered_json() : *it;
}

// A value read as text: empty for an absent or empty value, texts as they are, anything else as its JSON.
std::string _text(const ordered_json& value) {
    if (!json_truthy(value)) return "";
    if (value.is_string()) return value.get<std::string>();
    return dump_json(value, JsonStyle::OneLine);
}

// A new password from the payload: absent or empty gives ""; only a text is a password.
std::string _new_password(const ordered_json& payload) {
    const ordered_json value = _member(payload, "new_password");
    if (!json_truthy(value)) return "";
    if (!value.is_string()) throw std::runtime_error("new_password is not a text");
    return value.get<std::string>();
}

// The arguments of an action that reads them; anything but an object is a malformed request.
const ordered_json& _arguments(const ordered_json& payload) {
    if (!payload.is_object()) throw std::runtime_error("payload is not a JSON object");
    return payload;
}

std::string_view _trim_blanks(std::string_view s) {
    const char* blanks = " \t\r\n\f\v";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A JSON value read as a whole number: an integer, a finite number with its fraction dropped, or text holding
// an integer; absent for anything else.
std::optional<long long> _as_integer(const ordered_json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        std::string_view text = _trim_blanks(v.get_ref<const std::string&>());
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        long long n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return n;
    }
    return std::nullopt;
}

std::size_t _code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The checks that go beyond the presence of the profile members: values the service could not run with.
std::optional<std::string> _unusable_profile_value(const ordered_json& config) {
    for (const char* name : {"weekday", "weekend"}) {
        const ordered_json& profile = config.at(name);
        for (const char* key : {"DAILY_LIMIT_HOURS", "POMODORO_START"}) {
            if (!profile.at(key).is_number()) return std::string(name) + "." + key + " must be a number";
        }
        for (const char* key : {"BLOCK_START", "BLOCK_END"}) {
            const ordered_json& value = profile.at(key);
            if (!value.is_string()) return std::string(name) + "." + key + " must be a time text (HH:MM)";
            try {
                convert_time(value.get<std::string>());
            } catch (const std::exception& e) {
                return std::string(name) + "." + key + ": " + e.what();
            }
        }
    }
    return std::nullopt;
}

} // namespace

// ---- socket side -----------------------------------------------------------------------------------------------

// One thread runs every socket, timer and accept; requests themselves run on a fixed pool of workers, so neither
// a slow client nor a slow request holds anything but its own connection.
struct ControlServer::Server {
    ControlServer& owner;
    // Declared first so that it is destroyed last, after every socket bound to it.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    asio::thread_pool workers{WORKER_THREADS};
    std::thread io_thread;
    std::uint16_t bound_port = 0;
    std::size_t connections = 0; // on the io thread
    bool accept_paused = false;  // on the io thread

    explicit Server(ControlServer& o) : owner(o) {}
    ~Server() { shutdown(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void open(std::uint16_t port) {
        const tcp::endpoint endpoint(asio::ip::make_address(CONTROL_HOST), port);
        acceptor.open(endpoint.protocol());
        // A restarted service binds while connections of the previous one linger.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        bound_port = acceptor.local_endpoint().port();
    }

    void run() {
        asio::post(io, [this] { accept(); });
        io_thread = std::thread([this] { io.run(); });
    }

    void shutdown() noexcept {
        io.stop();
        if (io_thread.joinable()) io_thread.join();
        workers.stop();
        workers.join();
    }

    void accept() {
        if (connections >= MAX_CONNECTIONS) {
            accept_paused = true;
            return;
        }
        acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or memory: try again shortly instead of spinning on the failure.
                accept_retry.expires_after(std::chrono::milliseconds(100));
                accept_retry.async_wait([this](const std::error_code& e) {
                    if (!e) accept();
                });
                return;
            }
            ++connections;
            std::make_shared<Connection>(*this, std::move(socket))->start();
            accept();
        });
    }

    void connection_closed() {
        --connections;
        if (accept_paused) {
            accept_paused = false;
            accept();
        }
    }

    struct Connection : std::enable_shared_from_this<Connection> {
        Server& server;
        tcp::socket socket;
        asio::steady_timer timer;
        unsigned timer_generation = 0;
        std::string buffer;
        std::string reply_line;
        std::array<char, 4096> scratch{};
        bool timed_out = false;
        bool drain_after_reply = false;
        bool finished = false;

        Connection(Server& s, tcp::socket sock) : server(s), socket(std::move(sock)), timer(server.io) {}

        // Runs `on_expiry` once `after` has passed, unless the timer is set again or cancelled first.
        template <class F> void arm(std::chrono::steady_clock::duration after, F on_expiry) {
            const unsigned generation = ++timer_generation;
            timer.expires_after(after);
            timer.async_wait([self = shared_from_this(), generation, on_expiry](const std::error_code& ec) {
                if (ec || generation != self->timer_generation || self->finished) return;
                on_expiry(*self);
            });
        }
        void disarm() {
            ++timer_generation;
            timer.cancel();
        }

        void start() {
            // One deadline for the whole line, so a client that trickles bytes cannot hold its place for long.
            arm(IO_TIMEOUT, [](Connection& c) {
                c.timed_out = true;
                std::error_code ignored;
                c.socket.cancel(ignored);
            });
            asio::async_read_until(
                socket, asio::dynamic_buffer(buffer, MAX_REQUEST_BYTES), '\n',
                [self = shared_from_this()](const std::error_code& ec, std::size_t n) { self->on_read(ec, n); });
        }

        void on_read(const std::error_code& ec, std::size_t n) {
            disarm();
            std::optional<std::string> line;
            if (!ec) {
                line = buffer.substr(0, n - 1);
            } else if (ec == asio::error::eof && !timed_out) {
                line = buffer; // the end of the stream ends the line as well
            } else if (ec == asio::error::not_found) {
                drain_after_reply = true; // too long: the rest is read and dropped after the answer
            }
            buffer = std::string();
            std::optional<ordered_json> request;
            if (line) request = _parse_request(*line);
            if (!request) return send(control_error("bad request"));

            asio::post(server.workers, [self = shared_from_this(), request = std::move(*request)] {
                std::optional<Answer> answer;
                try {
                    answer = self->server.owner._answer(request);
                } catch (const std::exception& e) {
                    notify(std::string("Control request failed: ") + e.what());
                } catch (...) {
                    notify("Control request failed: unknown failure");
                }
                asio::post(self->server.io, [self, answer = std::move(answer)] {
                    if (!answer) return self->finish(); // no reply: the client sees the connection close
                    if (!answer->delayed) return self->send(answer->reply);
                    self->arm(WRONG_PASSWORD_DELAY, [reply = answer->reply](Connection& c) { c.send(reply); });
                });
            });
        }

        void send(const ordered_json& reply) {
            reply_line = dump_json(reply, JsonStyle::OneLineAscii) + "\n";
            arm(IO_TIMEOUT, [](Connection& c) { c.finish(); });
            asio::async_write(socket, asio::buffer(reply_line), [self = shared_from_this()](auto ec, std::size_t) {
                if (ec || !self->drain_after_reply) return self->finish();
                self->drain();
            });
        }

        // Reads and drops what an oversized request still sends, so that closing does not reset the connection
        // before the client has read its answer.
        void drain() {
            std::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            arm(IO_TIMEOUT, [](Connection& c) { c.finish(); });
            drain_more();
        }
        void drain_more() {
            socket.async_read_some(asio::buffer(scratch), [self = shared_from_this()](auto ec, std::size_t) {
                if (ec) return self->finish();
                self->drain_more();
            });
        }

        void finish() {
            if (finished) return;
            finished = true;
            disarm();
            std::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            server.connection_closed();
        }
    };
};

// ---- requests --------------------------------------------------------------------------------------------------

ControlServer::ControlServer(ReloadCallback on_config_reload, LinkCallback on_cloud_link, std::uint16_t port)
    : on_config_reload_(std::move(on_config_reload)), on_cloud_link_(std::move(on_cloud_link)), requested_port_(port) {}

ControlServer::~ControlServer() {
    // Stops the threads before anything they call into goes away.
    server_.reset();
}

void ControlServer::start() {
    if (server_) return;
    try {
        auto server = std::make_unique<Server>(*this);
        server->open(requested_port_);
        server->run();
        server_ = std::move(server);
    } catch (const std::system_error& e) {
        notify("Control server failed to start: " + _errno_text(e.code()));
        return;
    } catch (const std::exception& e) {
        notify(std::string("Control server failed to start: ") + e.what());
        return;
    }
    notify(std::string("Control server listening on ") + CONTROL_HOST + ":" + std::to_string(server_->bound_port));
}

std::uint16_t ControlServer::port() const {
    return server_ ? server_->bound_port : 0;
}

std::optional<ordered_json> ControlServer::_parse_request(const std::string& line) {
    // Values nested too deeply are dropped while parsing, so the request never exists in that shape.
    bool too_deep = false;
    auto depth_check = [&too_deep](int depth, ordered_json::parse_event_t, ordered_json&) {
        if (depth > MAX_JSON_DEPTH) too_deep = true;
        return !too_deep;
    };
    try {
        ordered_json request = ordered_json::parse(line, depth_check);
        if (too_deep) return std::nullopt;
        return request;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ordered_json ControlServer::handle_request(const ordered_json& request) {
    Answer answer = _answer(request);
    if (answer.delayed) clock().sleep_for(WRONG_PASSWORD_DELAY);
    return answer.reply;
}

ControlServer::Answer ControlServer::_answer(const ordered_json& request) {
    if (!request.is_object()) throw std::runtime_error("the request is not a JSON object");
    const ordered_json action_value = _member(request, "action");
    const std::string action = action_value.is_string() ? action_value.get<std::string>() : "";
    ordered_json password = _member(request, "password");
    if (password.is_null()) password = "";
    ordered_json payload = _member(request, "payload");
    if (!json_truthy(payload)) payload = ordered_json::object();

    // Read for every request: a password set, changed or removed by any route counts at once.
    std::optional<ordered_json> record = load_secret();

    if (action == "dns_stats") return {_dns_stats(_arguments(payload))};
    if (action == "status") return {_status(record.has_value())};
    if (action == "report_app_usage") return {_report_app_usage(_arguments(payload))};
    if (action == "set_password" && !record) {
        std::unique_lock lock(password_mutex_);
        // Another first password may have been stored while this request waited.
        record = load_secret();
        if (!record) return {_bootstrap_password(_arguments(payload))};
    }
    if (!record) return {control_error(NO_PASSWORD_SET)};
    if (!verify_password_field(password, *record)) return {control_error("invalid password"), true};

    if (action == "pause" || action == "resume") {
        set_paused(action == "pause");
        return {_ok()};
    }
    if (action == "change_password") return {_change_password(_arguments(payload))};
    if (action == "save_config") return {_save_config(_arguments(payload))};
    if (action == "dns_stats_clear") {
        DnsStatsDB().clear();
        notify("DNS domain counts cleared");
        return {_ok()};
    }
    if (action == "link_account") return {_link_account(_arguments(payload))};
    if (action == "unlink_account") return {_unlink_account()};
    const std::string shown = action_value.is_string() ? action : dump_json(action_value, JsonStyle::OneLine);
    return {control_error("unknown action: " + shown)};
}

ordered_json ControlServer::_status(bool password_set) {
    auto link = load_device();
    return _ok(ordered_json{{"paused", get_paused()},
                            {"password_set", password_set},
                            {"linked", link.has_value()},
                            {"linked_name", link ? _member(*link, "name") : ordered_json()},
                            {"linked_base_url", link ? _member(*link, "base_url") : ordered_json()}});
}

ordered_json ControlServer::_dns_stats(const ordered_json& payload) {
    const ordered_json date_value = _member(payload, "date");
    std::string date;
    if (!json_truthy(date_value))
        date = clock().today().iso();
    else if (date_value.is_string())
        date = date_value.get<std::string>();
    else
        throw std::runtime_error("date is not a text");

    long long limit = DNS_STATS_DEFAULT_LIMIT;
    auto it = payload.find("limit");
    if (it != payload.end()) limit = _as_integer(*it).value_or(DNS_STATS_DEFAULT_LIMIT);
    // Below zero the store would return every row of the day.
    limit = std::clamp(limit, 0LL, DNS_STATS_MAX_LIMIT);

    ordered_json rows = ordered_json::array();
    for (const auto& row : DnsStatsDB().top(date, limit))
        rows.push_back(ordered_json{{"domain", row.domain}, {"queries", row.queries}, {"blocked", row.blocked}});
    return _ok(ordered_json{{"date", date}, {"rows", std::move(rows)}});
}

ordered_json ControlServer::_report_app_usage(const ordered_json& payload) {
    auto expected = reporter_token();
    if (!expected) return control_error("not linked");
    const ordered_json given = _member(payload, "reporter_token");
    const std::string token = given.is_string() ? given.get<std::string>() : "";
    if (!constant_time_equal(token, *expected)) {
        notify("Refusing an app usage report with a bad reporter token");
        return control_error("bad reporter token");
    }

    const ordered_json date_value = _member(payload, "date");
    const ordered_json rows = _member(payload, "rows");
    if (!date_value.is_string() || _code_points(date_value.get<std::string>()) != 10 || !rows.is_array())
        return control_error("missing date or rows");
    const std::string date = date_value.get<std::string>();
    const Date today = clock().today();
    // Older days are settled: a report can never rewrite them.
    if (date != today.iso() && date != today.add_days(-1).iso())
        return control_error("date outside the reporting window");

    ordered_json kept = ordered_json::array();
    for (std::size_t i = 0; i < rows.size() && i < MAX_REPORTED_APP_ROWS; ++i)
        kept.push_back(rows[i]);
    return _ok(ordered_json{{"stored", Outbox().replace_app_day(date, kept)}});
}

// Called with password_mutex_ held and no record stored.
ordered_json ControlServer::_bootstrap_password(const ordered_json& payload) {
    const std::string new_password = _new_password(payload);
    if (new_password.empty()) return control_error("empty password");
    save_secret(hash_password(new_password));
    notify("Control password set (bootstrap)");
    return _ok();
}

ordered_json ControlServer::_change_password(const ordered_json& payload) {
    const std::string new_password = _new_password(payload);
    if (new_password.empty()) return control_error("empty password");
    auto record = hash_password(new_password);
    std::lock_guard lock(password_mutex_);
    save_secret(record);
    return _ok();
}

ordered_json ControlServer::_save_config(const ordered_json& payload) {
    auto config_it = payload.find("config");
    if (config_it == payload.end() || !config_it->is_object()) return control_error("missing config");
    const ordered_json& config = *config_it;

    for (const char* name : {"weekday", "weekend"}) {
        auto profile = config.find(name);
        if (profile == config.end() || !profile->is_object())
            return control_error(std::string("missing profile: ") + name);
        for (const char* key : PROFILE_KEYS)
            if (!profile->contains(key)) return control_error(std::string("missing ") + name + "." + key);
    }

    auto list_it = config.find("DNS_BLOCKLIST");
    const ordered_json list = list_it == config.end() ? ordered_json::array() : *list_it;
    if (!list.is_array()) return control_error("DNS_BLOCKLIST must be a list");
    std::set<std::string> patterns; // unique, in code-point order (UTF-8 bytes sort that way)
    for (const auto& entry : list) {
        if (!entry.is_string())
            return control_error("invalid entry (not a string): " + dump_json(entry, JsonStyle::OneLine));
        const std::string& text = entry.get_ref<const std::string&>();
        auto [accepted, reason] = validate_pattern(text);
        if (!accepted) return control_error("invalid pattern '" + text + "': " + reason);
        patterns.insert(normalize_pattern(text));
    }

    for (const char* flag : {"TRACK_WINDOW_TITLES", "DNS_STATS"}) {
        auto it = config.find(flag);
        if (it != config.end() && !it->is_boolean()) return control_error(std::string(flag) + " must be a boolean");
    }
    // A value the service cannot use would end its loop at the next tick, or stop it from starting again.
    if (auto unusable = _unusable_profile_value(config)) return control_error(*unusable);

    try {
        update_config(
            config_path(), JsonStyle::Indent4,
            [&](ordered_json& stored) {
                for (auto it = config.begin(); it != config.end(); ++it)
                    stored[it.key()] = it.value();
                stored["DNS_BLOCKLIST"] = ordered_json(patterns);
                if (!stored.contains("paused")) stored["paused"] = false;
            },
            MissingConfig::StartEmpty);
        protect_file(config_path(), true);
        if (on_config_reload_) on_config_reload_();
    } catch (const std::exception& e) {
        return control_error(e.what());
    }
    return _ok();
}

ordered_json ControlServer::_link_account(const ordered_json& payload) {
    const std::string token = _text(_member(payload, "token"));
    std::string base_url = _text(_member(payload, "base_url"));
    if (base_url.empty()) base_url = DEFAULT_BASE_URL;
    const ordered_json device_id_value = _member(payload, "device_id");
    if (token.empty() || device_id_value.is_null()) return control_error("missing token or device_id");
    // The same rule as the cloud client's: the token only ever travels over TLS, or to a server on this machine.
    if (!is_allowed_endpoint(base_url)) return control_error("refusing a non-TLS endpoint");

    auto device_id = _as_integer(device_id_value);
    if (!device_id)
        throw std::runtime_error("device_id is not a number: " + dump_json(device_id_value, JsonStyle::OneLine));
    const ordered_json accept = _member(payload, "accept_remote_unlock");
    const std::string reporter = new_reporter_token();
    save_device(
        ordered_json{{"token", token},
                     {"base_url", base_url},
                     {"device_id", *device_id},
                     {"name", _text(_member(payload, "name"))},
                     {"accept_remote_unlock", payload.contains("accept_remote_unlock") ? json_truthy(accept) : true},
                     {"reporter_token", reporter}});
    notify("Linked to Nuvexa as device " + std::to_string(*device_id));
    if (on_cloud_link_) on_cloud_link_("agent_linked");
    return _ok(ordered_json{{"reporter_token", reporter}});
}

ordered_json ControlServer::_unlink_account() {
    // Queued while the link still exists, so the event can name the device it came from.
    if (on_cloud_link_) on_cloud_link_("agent_unlinked");
    clear_device();
    notify("Unlinked from Nuvexa");
    return _ok();
}

} // namespace brisvane
