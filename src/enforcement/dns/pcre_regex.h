#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// One compiled Perl-style expression (UTF-8, caseless, matched from the first character of the subject), with
// JIT code where the platform supports it. Matching reuses one match block per thread, so a Regex can be shared
// by any number of threads.
class Regex {
public:
    // The expression compiled, or nullopt with `error` holding the engine's own description.
    static std::optional<Regex> compile(std::string_view expression, std::string& error);
    // The engine's verdict only, for validation: the empty text when `expression` compiles.
    static std::string compile_error(std::string_view expression);

    // True when the expression matches `subject` starting at its first character.
    bool matches_at_start(std::string_view subject) const;

    // The set of first bytes a match can begin with, as the engine works it out (a 256-bit table), or nullopt
    // when any byte (or the empty subject) may start a match.
    std::optional<std::array<std::uint8_t, 32>> first_bytes() const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Code;
    explicit Regex(std::unique_ptr<Code> code);
    std::unique_ptr<Code> code_;
};

} // namespace brisvane
