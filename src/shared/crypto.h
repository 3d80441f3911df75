#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

using Bytes = std::vector<unsigned char>;

// `count` bytes from the operating system's cryptographically secure source; throws when it has none to give.
Bytes random_bytes(std::size_t count);

// Lowercase hexadecimal text of `data`.
std::string to_hex(const Bytes& data);

// The bytes of a hexadecimal text (either case, an even number of digits); absent for anything else.
std::optional<Bytes> from_hex(std::string_view text);

// PBKDF2 with HMAC-SHA256 over the bytes of `password` exactly as given. Throws for an iteration count below 1.
Bytes pbkdf2_sha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length = 32);

// HMAC-SHA256 of `message` under `key`.
Bytes hmac_sha256(const Bytes& key, std::string_view message);

// Compares two texts in time that depends only on their lengths, so a secret is not revealed byte by byte.
bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace brisvane
