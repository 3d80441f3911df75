/*
 * Wraps OpenSSL's random source, PBKDF2, HMAC and memory comparison behind byte-vector functions,
 * and adds hexadecimal conversion. Every size handed to OpenSSL is first checked against INT_MAX,
 * because those calls take int lengths. Failures become runtime_errors carrying OpenSSL's queued
 * error text through _openssl_error.
 */
#include "shared/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace brisvane {
namespace {

// Takes the oldest entry of the thread's OpenSSL error queue. When the queue is empty, the message
// ends in "unknown error".
std::runtime_error _openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return std::runtime_error(std::string(what) + ": " + buf);
}

// Gives the value of one hex digit in either case, or -1 for anything else; 'B' gives 11.
int _hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    // Counts above INT_MAX are refused before the call, since RAND_bytes takes an int.
    if (count > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw _openssl_error("random source failed");
    return out;
}

std::string to_hex(const Bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char b : data) {
        // Each byte gives its high nibble, then its low one: 0xA7 becomes "a7".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
    // Rejecting odd lengths up front lets the loop read text[i + 1] without a bounds check.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = _hex_digit(text[i]);
        int lo = _hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "7f" gives 7 << 4 | 15 = 127.
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

Bytes pbkdf2_sha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length) {
    if (iterations < 1) throw std::invalid_argument("iteration count must be at least 1");
    // All three sizes are cast to int for OpenSSL, so larger ones are refused instead of being
    // truncated.
    if (password.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX) ||
        length > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("input too long");
    Bytes out(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                          out.data()) != 1)
        throw _openssl_error("PBKDF2 failed");
    return out;
}

Bytes hmac_sha256(const Bytes& key, std::string_view message) {
    // The buffer is sized for the largest digest, then shrunk to the length HMAC reports, which is
    // 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    static const unsigned char no_key = 0; // OpenSSL wants a pointer even for an empty key
    if (key.size() > static_cast<std::size_t>(INT_MAX) ||
        HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) == nullptr)
        throw _openssl_error("HMAC failed");
    out.resize(len);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Only the length may show; an empty pair is equal without touching memory.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // CRYPTO_memcmp reads every byte whatever the position of the first difference, and gives 0
    // only when all bytes match.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace brisvane
