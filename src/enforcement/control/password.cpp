/*
 * Stores and checks the service password as a JSON record of a hex salt, a hex PBKDF2-SHA256 key
 * and an iteration count, kept in a file under the base directory. hash_password builds a record
 * with a fresh salt, and save_secret writes it. load_secret reads the record back from disk on
 * every call. verify_password derives a key from the record's own salt and count, then compares
 * the hex text in constant time; record_iterations lets older records with a missing or textual
 * count keep verifying.
 */
#include "enforcement/control/password.h"

#include "shared/atomic_file.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/state.h"

#include <charconv>
#include <climits>
#include <system_error>

namespace brisvane {
namespace {

std::optional<int> _parse_int(std::string_view text) {
    // Tolerates the blanks and sign that a hand-edited record might carry, nothing else.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int value = 0;
    // Whole-text match only: " +12\n" trims to "12" and gives 12, while "12x" stops early and
    // gives absent.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

} // namespace

fs::path secret_file_path() {
    return get_base_dir() / SECRET_FILE;
}

std::optional<int> record_iterations(const ordered_json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("iterations");
    // A record without the key verifies with the current default count.
    if (it == record.end()) return PBKDF2_ITERATIONS;
    std::optional<int> n;
    if (it->is_number_integer()) {
        long long v = it->get<long long>();
        // Out-of-range integers such as 5000000000 give absent rather than wrapping; a float such
        // as 200000.0 is not an integer and also gives absent.
        if (v >= INT_MIN && v <= INT_MAX) n = static_cast<int>(v);
    } else if (it->is_string()) {
        n = _parse_int(it->get_ref<const std::string&>());
    }
    // A count of 0 or below is refused, so such a record never verifies.
    if (!n || *n < 1) return std::nullopt;
    return n;
}

ordered_json hash_password(std::string_view password) {
    Bytes salt = random_bytes(PASSWORD_SALT_BYTES);
    Bytes key = pbkdf2_sha256(password, salt, PBKDF2_ITERATIONS, PASSWORD_KEY_BYTES);
    return ordered_json{{"salt", to_hex(salt)}, {"hash", to_hex(key)}, {"iterations", PBKDF2_ITERATIONS}};
}

bool verify_password(std::string_view password, const ordered_json& record) noexcept {
    try {
        if (!record.is_object()) return false;
        auto salt_it = record.find("salt");
        auto hash_it = record.find("hash");
        if (salt_it == record.end() || hash_it == record.end() || !salt_it->is_string() || !hash_it->is_string())
            return false;
        auto salt = from_hex(salt_it->get_ref<const std::string&>());
        auto iterations = record_iterations(record);
        if (!salt || !iterations) return false;
        // The stored text is compared as it stands: an uppercase hash is not the lowercase one we derive.
        std::string derived = to_hex(pbkdf2_sha256(password, *salt, *iterations, PASSWORD_KEY_BYTES));
        return constant_time_equal(derived, hash_it->get_ref<const std::string&>());
    } catch (...) {
        return false;
    }
}

bool verify_password_field(const ordered_json& password, const ordered_json& record) noexcept {
    if (!password.is_string()) return false;
    return verify_password(std::string_view(password.get_ref<const std::string&>()), record);
}

std::optional<ordered_json> load_secret(const fs::path& path) {
    std::error_code ec;
    // Absent only when the file is surely missing; if the existence check itself errors, the read
    // is attempted and its failure logged.
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    try {
        ordered_json record = parse_json(read_file(path));
        if (!record.is_object()) throw std::runtime_error("auth file does not hold a JSON object");
        return record;
    } catch (const std::exception& e) {
        notify(std::string("Failed to read auth file: ") + e.what());
        return std::nullopt;
    }
}

void save_secret(const ordered_json& record, const fs::path& path) {
    // Root-only from the first byte, and readers see either the old record or the new one: the hash is also the
    // key that verifies remote policies.
    write_private_file(path, dump_json(record, JsonStyle::OneLineAscii));
    protect_file(path, false);
}

bool is_password_set(const fs::path& path) {
    // A file that exists but cannot be read or parsed counts as no password set.
    return load_secret(path).has_value();
}

} // namespace brisvane
