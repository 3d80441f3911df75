/*
 * Sends JSON POST requests to the cloud service through libcurl and turns each outcome into a
 * parsed reply or an exception. Every request first parses the full URL with libcurl's own URL
 * parser and checks it against the https-or-loopback rule. That same parsed handle is then given
 * to the transfer, so the host that was checked is the host contacted. Refused URLs, failures
 * before the body was fully sent and non-2xx replies become CloudError, while later transport
 * failures and unparseable 2xx bodies become std::runtime_error. The pairing calls are thin
 * wrappers over request, and the time zone helpers derive a zone name from system files or from
 * the UTC offset.
 */
#include "shared/cloud_api.h"

#include "shared/atomic_file.h"
#include "shared/clock.h"
#include "shared/state.h"

#include <curl/curl.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#ifndef BRISVANE_DEFAULT_BASE_URL
#error "BRISVANE_DEFAULT_BASE_URL must be defined by the build"
#endif

namespace brisvane {

// The #error above stops the build when the macro is missing, so there is no runtime fallback for
// this value.
const char* const DEFAULT_BASE_URL = BRISVANE_DEFAULT_BASE_URL;

// The base class is initialized first, from the still-intact message_, and only afterwards is
// message_ moved into the field.
CloudError::CloudError(std::string message_, std::optional<int> status_, std::optional<std::string> code_)
    : std::runtime_error(message_), message(std::move(message_)), status(status_), code(std::move(code_)) {}

namespace {

// One deleter type covers every libcurl resource: overload resolution on the pointer type picks
// the matching cleanup call, so each alias below frees its object with the right function.
struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(char* p) const { curl_free(p); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using UrlHandle = std::unique_ptr<CURLU, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

// Runs curl_global_init exactly once per process, even when several threads make their first
// request at the same time. _parse calls it, so it always runs before any easy handle is created.
void _global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL handle is kept here rather than only its parts because request passes it to
// CURLOPT_CURLU, so it must outlive curl_easy_perform.
struct ParsedUrl {
    UrlHandle handle;
    std::string scheme;
    std::string host;
    bool has_credentials = false;
};

// An absent part and a retrieval error both give nullopt. The libcurl-allocated text is copied,
// then freed by CurlText.
std::optional<std::string> _part(CURLU* h, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(h, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    CurlText text(raw);
    return std::string(text.get());
}

// Parses with the same parser that will make the connection, so the checked host is the one contacted.
std::optional<ParsedUrl> _parse(const std::string& url, std::string* error = nullptr) {
    _global_init();
    ParsedUrl parsed{UrlHandle(curl_url())};
    if (!parsed.handle) {
        if (error) *error = "out of memory";
        return std::nullopt;
    }
    // On rejection, curl_url_strerror's text becomes the detail of the error that request reports.
    CURLUcode rc = curl_url_set(parsed.handle.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        if (error) *error = curl_url_strerror(rc);
        return std::nullopt;
    }
    // Missing scheme or host become empty strings, and _allowed rejects both.
    parsed.scheme = _part(parsed.handle.get(), CURLUPART_SCHEME).value_or("");
    parsed.host = _part(parsed.handle.get(), CURLUPART_HOST).value_or("");
    parsed.has_credentials = _part(parsed.handle.get(), CURLUPART_USER).has_value() ||
                             _part(parsed.handle.get(), CURLUPART_PASSWORD).has_value();
    return parsed;
}

bool _allowed(const ParsedUrl& u) {
    if (u.scheme == "https") return !u.host.empty();
    return u.scheme == "http" && u.host == "127.0.0.1";
}

// The body as UTF-8 text with every byte that is not part of a valid sequence replaced by U+FFFD.
std::u32string _decode_lossy(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4. Stray continuation bytes and 0xF8 to 0xFF give 0, which is invalid.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut off by the end of the string is invalid.
        bool ok = n != 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            // Each continuation byte must match 10xxxxxx. cp keeps accumulating after a failure,
            // but the result is discarded.
            ok = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms and surrogates. For example, C0 80 decodes to 0, which is below
        // the minimum 0x80 for two bytes, so it becomes U+FFFD.
        static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= min_for_len[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        out += ok ? cp : U'\uFFFD';
        // After a bad sequence only one byte is consumed, so the following bytes are examined
        // again as new lead bytes. For example, E2 41 gives U+FFFD and then 'A'.
        i += ok ? n : 1;
    }
    return out;
}

// The inverse of _decode_lossy, for scalar values up to 0x10FFFF without surrogates, which is
// exactly what _decode_lossy produces.
std::string _encode(const std::u32string& s) {
    std::string out;
    for (char32_t cp : s) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Always throws a CloudError carrying the status. The body is decoded and re-encoded first so that
// both the JSON parse and the message see valid UTF-8.
[[noreturn]] void _raise_for_status(long status, const std::string& body) {
    std::u32string text = _decode_lossy(body);
    std::string decoded = _encode(text);
    std::optional<std::string> code;
    try {
        auto parsed = parse_json(decoded);
        if (parsed.is_object()) {
            auto err = parsed.find("error");
            if (err != parsed.end() && err->is_object()) {
                auto c = err->find("code");
                if (c != err->end() && c->is_string()) code = c->get<std::string>();
            }
        }
    } catch (const std::exception&) {
        // Not JSON: the start of the body says what went wrong instead.
    }
    // Without a code, the fallback takes 200 code points rather than 200 bytes, so a multi-byte
    // character is never split. A 500-byte HTML error page contributes its first 200 characters.
    std::string detail = code ? *code : _encode(text.substr(0, 200));
    throw CloudError("HTTP " + std::to_string(status) + ": " + detail, static_cast<int>(status), code);
}

// The libcurl write callback. It appends every chunk and returns the full byte count, since
// returning any other count would make libcurl abort the transfer.
size_t _collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The token is placed in a header line, where a CR or LF would end that line early.
bool _has_control_characters(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

} // namespace

// A URL that does not parse is simply not allowed.
bool is_allowed_endpoint(const std::string& url) {
    auto parsed = _parse(url);
    return parsed && _allowed(*parsed);
}

ordered_json request(const std::string& base_url, const std::string& path, const ordered_json& payload,
                     const std::optional<std::string>& token) {
    std::string base = base_url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string url = base + path;

    std::string parse_error;
    auto parsed = _parse(url, &parse_error);
    if (!parsed || !_allowed(*parsed)) {
        // Unparseable text that still claims TLS is a malformed address, not a plain-HTTP one.
        if (!parsed && url.rfind("https://", 0) == 0) throw CloudError("network error: " + parse_error);
        throw CloudError("refusing to use a non-TLS endpoint: " + url);
    }
    // The URL's own credentials would add an Authorization header of the client's making.
    if (parsed->has_credentials) throw CloudError("refusing to use an endpoint with embedded credentials");
    // An empty token passes this check, and no Authorization header is sent for it.
    if (token && _has_control_characters(*token)) throw CloudError("refusing a token with control characters");

    // CURLOPT_POSTFIELDS does not copy the data, so body must stay alive until curl_easy_perform
    // returns.
    const std::string body = dump_json(payload, JsonStyle::OneLine);

    CurlHandle curl(curl_easy_init());
    if (!curl) throw CloudError("network error: cannot create an HTTP client");
    HeaderList headers;
    // curl_slist_append returns the list head. That head is new on the first call and the same
    // list on later calls, so ownership is released and then retaken rather than reset directly,
    // which would free the list that next points into. If append fails, the old list stays owned
    // and is freed when the exception unwinds.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw CloudError("network error: out of memory");
        (void)headers.release();
        headers.reset(next);
    };
    add_header("Content-Type: application/json");
    add_header("Accept: application/json");
    if (token && !token->empty()) add_header("Authorization: Bearer " + *token);
    add_header("Expect:"); // no "Expect: 100-continue" for larger bodies: only the headers above go out

    std::string reply;
    // The buffer starts empty so that a failure can tell whether libcurl wrote its own
    // description.
    char error_text[CURL_ERROR_SIZE] = "";
    CURL* h = curl.get();
    // The transfer reuses the handle that _parse checked instead of parsing the URL text again.
    curl_easy_setopt(h, CURLOPT_CURLU, parsed->handle.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // With redirects off, the bearer token never goes to a host other than the checked one. A 3xx
    // reply lands in the non-2xx branch.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The whole transfer and the connect phase are each bounded by HTTP_TIMEOUT_SEC, which is 20
    // seconds.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, HTTP_TIMEOUT_SEC);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, HTTP_TIMEOUT_SEC);
    // Stops libcurl from using signals for its timeouts, which it needs when requests run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Verifies both the peer certificate and that it matches the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
        // Whether the whole request went out decides the kind: before that the service never saw it.
        curl_off_t uploaded = 0;
        // For example, with a 300-byte body and a refused connection, 0 bytes were uploaded, so
        // the result is a CloudError. A timeout after all 300 bytes went out gives a plain
        // runtime_error, because the service may already have acted on the request.
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (uploaded < static_cast<curl_off_t>(body.size())) throw CloudError("network error: " + reason);
        throw std::runtime_error(reason);
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) _raise_for_status(status, reply);
    // An empty 2xx body becomes an empty object instead of a parse error.
    if (reply.empty()) return ordered_json::object();
    try {
        return parse_json(reply);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("invalid JSON in reply: ") + e.what());
    }
}

ordered_json start_pairing(const std::string& name, const std::string& platform,
                           const std::optional<std::string>& agent_version, const std::string& base_url) {
    // agent_version is always present as a key, set to null when unknown, so the keys keep the
    // order name, platform, agent_version.
    ordered_json body = {{"name", name}, {"platform", platform}, {"agent_version", nullptr}};
    if (agent_version) body["agent_version"] = *agent_version;
    return request(base_url, "/api/v1/pairings", body);
}

std::optional<ordered_json> poll_pairing(const std::string& device_code, const std::string& base_url) {
    ordered_json reply;
    try {
        reply = request(base_url, "/api/v1/pairings/token", ordered_json{{"device_code", device_code}});
    } catch (const CloudError& e) {
        // The service may signal a pending approval as an HTTP error whose body carries this code.
        if (e.code == "authorization_pending") return std::nullopt;
        throw;
    }
    if (!reply.is_object())
        throw std::runtime_error("unexpected pairing reply: " + dump_json(reply, JsonStyle::OneLine));
    auto err = reply.find("error");
    // A 2xx reply can also carry an error member, counted only when json_truthy accepts it.
    if (err != reply.end() && json_truthy(*err)) {
        std::optional<std::string> code;
        // The error may be an object with a code field or a bare string.
        if (err->is_object()) {
            auto c = err->find("code");
            if (c != err->end() && c->is_string()) code = c->get<std::string>();
        } else if (err->is_string()) {
            code = err->get<std::string>();
        }
        if (code == "authorization_pending") return std::nullopt;
        // The status is left absent because the HTTP exchange itself succeeded.
        throw CloudError("pairing refused: " + (code ? *code : dump_json(*err, JsonStyle::OneLine)), std::nullopt,
                         code);
    }
    return reply;
}

// Tries three sources in order: the zone path behind the localtime link, the first non-blank
// content of the timezone file, and then a name built from the offset.
std::string _time_zone_name(const std::filesystem::path& localtime_link, const std::filesystem::path& timezone_file,
                            std::optional<long> utc_offset_seconds) {
    try {
        std::error_code ec;
        // The error_code overload keeps a missing link from throwing. canonical resolves the
        // symlink chain to the real file.
        auto real = std::filesystem::canonical(localtime_link, ec);
        if (!ec) {
            std::string text = real.generic_string();
            auto pos = text.find("zoneinfo/");
            // For example, /usr/share/zoneinfo/Europe/Berlin gives "Europe/Berlin", where 9 is the
            // length of "zoneinfo/". A path that ends right after "zoneinfo/" falls through to the
            // next source.
            if (pos != std::string::npos && pos + 9 < text.size()) return text.substr(pos + 9);
        }
    } catch (const std::exception&) {
    }
    try {
        std::string text = read_file(timezone_file);
        const char* blanks = " \t\r\n\f\v";
        auto first = text.find_first_not_of(blanks);
        // The file's content is trimmed of surrounding blanks. A file that is empty or all blanks
        // falls through to the offset.
        if (first != std::string::npos) return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    } catch (const std::exception&) {
    }
    if (!utc_offset_seconds) return "UTC";
    // Whole hours rounded down, written with the inverted sign of the POSIX Etc zones.
    long hours = static_cast<long>(std::floor(static_cast<double>(*utc_offset_seconds) / 3600.0));
    if (hours == 0) return "UTC";
    return std::string("Etc/GMT") + (hours > 0 ? "-" : "+") + std::to_string(hours > 0 ? hours : -hours);
}

std::string local_time_zone() {
    std::optional<long> offset;
    try {
        // On Windows, _mkgmtime reads the local broken-down time as if it were UTC, so the
        // difference is the offset: local 14:00 at 12:00 UTC gives +7200. Any failure leaves the
        // offset absent.
        std::time_t now = std::chrono::system_clock::to_time_t(clock().now());
        std::tm local{};
#ifdef _WIN32
        if (localtime_s(&local, &now) == 0) offset = static_cast<long>(_mkgmtime(&local) - now);
#else
        if (localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
#endif
    } catch (const std::exception&) {
    }
    try {
        // The catch-all makes sure this function never throws; UTC is the last resort.
        return _time_zone_name("/etc/localtime", "/etc/timezone", offset);
    } catch (...) {
        return "UTC";
    }
}

} // namespace brisvane
