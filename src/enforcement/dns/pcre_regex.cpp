#include "enforcement/dns/pcre_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstring>

namespace brisvane {

namespace {

// UTF-8 so that a replacement character in a name is one character, as the name's text has it; invalid
// sequences in a subject simply fail to match instead of raising an error.
constexpr std::uint32_t COMPILE_OPTIONS = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS;

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// One pair of offsets is enough: only whether a match exists matters.
pcre2_match_data* _thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(1, nullptr)};
    return data.get();
}

std::string _error_text(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), std::size_t(n));
}

CodePtr _compile(std::string_view expression, std::uint32_t extra, std::string& error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                   COMPILE_OPTIONS | extra, &code, &offset, nullptr);
    if (!re) error = _error_text(code);
    return CodePtr(re);
}

} // namespace

struct Regex::Code {
    CodePtr anchored;
    bool jit = false;
    std::optional<std::array<std::uint8_t, 32>> first_bytes;
};

namespace {

// What the engine knows about the first byte of any match, from an unanchored compile (the engine skips this
// analysis for anchored code). Letters count in both cases, since the expression is caseless.
std::optional<std::array<std::uint8_t, 32>> _first_bytes(std::string_view expression) {
    std::string ignored;
    CodePtr code = _compile(expression, 0, ignored);
    if (!code) return std::nullopt;
    std::uint32_t type = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_FIRSTCODETYPE, &type);
    std::array<std::uint8_t, 32> set{};
    auto add = [&](unsigned c) { set[c / 8] |= std::uint8_t(1u << (c % 8)); };
    if (type == 1) {
        std::uint32_t unit = 0;
        pcre2_pattern_info(code.get(), PCRE2_INFO_FIRSTCODEUNIT, &unit);
        if (unit > 0xFF) return std::nullopt;
        add(unit);
        if (unit < 0x80) {
            add(unsigned(std::tolower(int(unit))));
            add(unsigned(std::toupper(int(unit))));
        }
        return set;
    }
    const std::uint8_t* bitmap = nullptr;
    if (type == 0 && pcre2_pattern_info(code.get(), PCRE2_INFO_FIRSTBITMAP, &bitmap) == 0 && bitmap) {
        std::memcpy(set.data(), bitmap, set.size());
        return set;
    }
    return std::nullopt;
}

} // namespace

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex> Regex::compile(std::string_view expression, std::string& error) {
    auto code = std::make_unique<Code>();
    code->anchored = _compile(expression, PCRE2_ANCHORED, error);
    if (!code->anchored) return std::nullopt;
    code->jit = pcre2_jit_compile(code->anchored.get(), PCRE2_JIT_COMPLETE) == 0;
    code->first_bytes = _first_bytes(expression);
    return Regex(std::move(code));
}

std::string Regex::compile_error(std::string_view expression) {
    std::string error;
    _compile(expression, 0, error);
    return error;
}

bool Regex::matches_at_start(std::string_view subject) const {
    auto* data = _thread_match_data();
    auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // 0 means "matched, but the offsets did not fit": still a match.
    int rc = code_->jit ? pcre2_jit_match(code_->anchored.get(), s, subject.size(), 0, 0, data, nullptr)
                        : pcre2_match(code_->anchored.get(), s, subject.size(), 0, 0, data, nullptr);
    return rc >= 0;
}

std::optional<std::array<std::uint8_t, 32>> Regex::first_bytes() const {
    return code_->first_bytes;
}

} // namespace brisvane
