/*
 * Chooses and holds the process's current language and looks up texts in the generated string
 * tables. The choice is made lazily under g_mutex, the first time a function needs the current
 * language. The order is the user's prefs.json, then the install directory's copy, then the system
 * locale mapped through _lang_for_locale, else English. set_lang and save_lang_pref change it only
 * to a code that has a table, and _forget_lang clears it so that the next use chooses again. fill
 * replaces named placeholders and does not touch the language state.
 */
#include "shared/i18n.h"

#include "shared/atomic_file.h"
#include "shared/i18n_strings.h"
#include "shared/json_format.h"
#include "shared/log.h"
#include "shared/paths.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brisvane {
namespace {

// Guards g_current; every public function that reads or changes the language takes it first.
std::mutex g_mutex;
std::optional<std::string> g_current; // chosen at first use

// A linear search of the supported list by code.
bool _is_supported(std::string_view lang) {
    return std::any_of(SUPPORTED_LANGS.begin(), SUPPORTED_LANGS.end(),
                       [&](const SupportedLang& l) { return l.code == lang; });
}

fs::path _user_prefs_path() {
    return get_user_data_dir() / "prefs.json";
}

// The non-empty "lang" of a preference file; absent when the file is missing, unreadable or malformed.
std::optional<std::string> _saved_lang(const fs::path& prefs) {
    try {
        // Any exception from reading or parsing is caught below and counts as no saved preference.
        ordered_json data = parse_json(read_file(prefs));
        if (!data.is_object()) return std::nullopt;
        auto it = data.find("lang");
        if (it == data.end() || !it->is_string()) return std::nullopt;
        std::string lang = it->get<std::string>();
        if (lang.empty()) return std::nullopt;
        return lang;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string _choose_lang() {
    std::optional<std::string> lang;
    // The user data directory is resolved (and so created) on first use; if it cannot be, its file is
    // treated like a missing one, since looking up a text must never fail.
    try {
        lang = _saved_lang(_user_prefs_path());
    } catch (const std::exception&) {
    }
    if (!lang) lang = _saved_lang(get_base_dir() / "prefs.json");
    if (!lang) lang = _lang_for_locale(_system_locale_name());
    // Whatever source won, the code must have a table in STRINGS; a saved code with none falls
    // back to English.
    return STRINGS.contains(*lang) ? *lang : std::string(FALLBACK_LANG);
}

// Call with g_mutex held.
const std::string& _current_locked() {
    if (!g_current) g_current = _choose_lang();
    return *g_current;
}

// The initial choice is made even when `lang` is rejected, so a rejected call still leaves a
// chosen language behind.
void _set_lang_locked(std::string_view lang) {
    _current_locked();
    if (STRINGS.contains(lang)) g_current = std::string(lang);
}

} // namespace

std::string _lang_for_locale(std::string_view locale_name) {
    std::string name(locale_name);
    // Hyphens are read like underscores, so "de-DE" yields the language part "de".
    std::replace(name.begin(), name.end(), '-', '_');
    std::string lang = name.substr(0, name.find('_'));
    // Lowercases ASCII letters only and does not depend on the C locale: "PT_br" gives "pt".
    std::transform(lang.begin(), lang.end(), lang.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (lang == "in") lang = "id"; // the withdrawn code for Indonesian, still reported by some systems
    // An empty locale name, for no locale at all, yields English.
    return _is_supported(lang) ? lang : std::string(FALLBACK_LANG);
}

std::string _system_locale_name() {
#ifdef _WIN32
    wchar_t buf[LOCALE_NAME_MAX_LENGTH];
    int n = GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH);
    std::string name;
    // The count n includes the terminating null, hence i + 1 < n. A failed call returns 0 and
    // gives an empty name, and non-ASCII characters become '?'.
    for (int i = 0; i + 1 < n; ++i)
        name += buf[i] < 0x80 ? static_cast<char>(buf[i]) : '?';
    return name;
#else
    // The variables that decide the language of messages, strongest first.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An unset or empty variable passes the decision to the next, weaker one.
        const char* value = std::getenv(var);
        if (!value || !*value) continue;
        std::string name(value);
        // "pt_BR.UTF-8" gives "pt_BR", and "de_DE@euro" gives "de_DE".
        return name.substr(0, name.find_first_of(".@"));
    }
    return "";
#endif
}

std::string get_lang() {
    std::lock_guard lock(g_mutex);
    return _current_locked();
}

void set_lang(std::string_view lang) {
    std::lock_guard lock(g_mutex);
    _set_lang_locked(lang);
}

bool is_rtl(std::string_view lang) {
    if (lang.empty()) return RTL_LANGS.contains(get_lang());
    return RTL_LANGS.contains(lang);
}

bool save_lang_pref(std::string_view lang) {
    // The language is switched before the file is touched, so it stays changed even when saving
    // fails.
    set_lang(lang);
    try {
        fs::path path = _user_prefs_path();
        ordered_json data = ordered_json::object();
        // A missing file starts from an empty object. An existing file that does not parse into an
        // object fails the save and is left as it was.
        if (fs::exists(path)) {
            data = parse_json(read_file(path));
            if (!data.is_object()) throw std::runtime_error("'" + path.string() + "' does not hold a JSON object");
        }
        data["lang"] = std::string(lang);
        write_file_atomic(path, dump_json(data, JsonStyle::OneLine));
        return true;
    } catch (const std::exception& e) {
        notify(std::string("Failed to save language preference: ") + e.what());
        return false;
    }
}

std::string _lookup(const StringTables& strings, std::string_view lang, std::string_view key) {
    auto english = strings.find(FALLBACK_LANG);
    auto current = strings.find(lang);
    // An unknown language is looked up in English. The second pass then repeats the first and only
    // matters when a key is absent.
    if (current == strings.end()) current = english;
    for (auto table : {current, english}) {
        if (table == strings.end()) continue;
        if (auto it = table->second.find(key); it != table->second.end()) return std::string(it->second);
    }
    // A key in no table is returned as its own text.
    return std::string(key);
}

std::string t(std::string_view key) {
    std::lock_guard lock(g_mutex);
    return _lookup(STRINGS, _current_locked(), key);
}

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(text.size());
    // A "{" with no closing brace, or with an unknown name, is copied as a single character, and
    // scanning resumes after it. "{n} of {m}" with only n=3 gives "3 of {m}"; substituted values
    // are not scanned again.
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            size_t close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = text.substr(i + 1, close - i - 1);
                auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
                if (it != values.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

void _forget_lang() {
    std::lock_guard lock(g_mutex);
    g_current.reset();
}

} // namespace brisvane
