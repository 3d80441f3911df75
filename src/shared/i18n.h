#pragma once

// The texts that people read in the tray and the console setup, in the user's language with English as the
// fallback. The language is chosen when the unit is first used: the saved preference (prefs.json in the user
// data directory, then an older copy in the install directory), else the system locale, else English.

#include "shared/i18n_strings.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace brisvane {

inline constexpr std::string_view FALLBACK_LANG = "en";

// The current language code.
std::string get_lang();

// Makes `lang` current when there is a table for it; any other code is ignored.
void set_lang(std::string_view lang);

// Whether `lang` (the current language when empty) is written right to left.
bool is_rtl(std::string_view lang = {});

// Makes `lang` current (as set_lang) and stores it as "lang" in prefs.json in the user data directory, keeping
// the file's other keys. Reports its own failures and returns false; the language stays changed either way.
bool save_lang_pref(std::string_view lang);

// The text of `key` in the current language, else in English, else the key itself. Never fails.
std::string t(std::string_view key);

// `text` with every "{name}" of the given names replaced by its value; other braces are left as they are.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The rule of t over the given tables: `lang`'s table (English when it has none), then English, then the key.
std::string _lookup(const StringTables& strings, std::string_view lang, std::string_view key);

// The language that a locale name such as "pt_BR", "de-DE" or "in_ID" selects: its language part when it is
// supported, else English.
std::string _lang_for_locale(std::string_view locale_name);

// The name of the system's default locale without encoding or modifier ("pt_BR"), empty when there is none.
std::string _system_locale_name();

// Forgets the current language, so that the next use chooses it again (tests only).
void _forget_lang();

} // namespace brisvane
