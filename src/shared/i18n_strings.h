#pragma once

// The language data and nothing else, so that languages can be added or reworded without touching the logic in
// i18n.h. The definitions are generated at build time from i18n/languages.json and one i18n/<code>.json per
// language.

#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace brisvane {

struct SupportedLang {
    std::string_view code; // e.g. "pt"
    std::string_view name; // the language's name in that language, e.g. "Português"
};

// Key -> text. Texts may hold named placeholders in braces and line breaks.
using StringTable = std::map<std::string_view, std::string_view, std::less<>>;
// Language code -> its table.
using StringTables = std::map<std::string_view, StringTable, std::less<>>;

// The languages offered to the user, in the order the language choosers list them.
extern const std::vector<SupportedLang> SUPPORTED_LANGS;

// The languages written right to left.
extern const std::set<std::string_view, std::less<>> RTL_LANGS;

// Every language's table; each has the keys of the English one.
extern const StringTables STRINGS;

} // namespace brisvane
