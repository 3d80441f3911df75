/*
 * Serializes nlohmann JSON values by hand so that layout, key order and string escaping follow a
 * JsonStyle. _layout maps each style to indentation, separators, ASCII escaping and key sorting.
 * _dump walks objects and arrays recursively with that layout, hands strings to _string and leaves
 * other scalars to the library's own dump. _string decodes UTF-8 itself, escapes what JSON
 * requires and writes one U+FFFD for each byte that does not start a valid sequence. parse_json
 * reads text into an insertion-ordered value.
 */
#include "shared/json_format.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace brisvane {
namespace {

struct Layout {
    int indent;            // < 0: one line
    const char* item_sep;  // between members on one line
    const char* key_sep;
    bool ascii;
    bool sort_keys;
};

// The fallback after the switch gives a value outside the listed styles the one-line ASCII layout.
Layout _layout(JsonStyle style) {
    switch (style) {
    // Indented styles use a bare "," because a line break follows each separator.
    case JsonStyle::Indent4: return {4, ",", ": ", false, false};
    case JsonStyle::Indent2: return {2, ",", ": ", false, false};
    case JsonStyle::Indent2Ascii: return {2, ",", ": ", true, false};
    case JsonStyle::OneLineAscii: return {-1, ", ", ": ", true, false};
    case JsonStyle::OneLine: return {-1, ", ", ": ", false, false};
    case JsonStyle::Canonical: return {-1, ",", ":", false, true};
    }
    return {-1, ", ", ": ", true, false};
}

void _hex4(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
    out += buf;
}

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 for an invalid sequence.
size_t _decode(const std::string& s, size_t i, unsigned& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c >> 5) == 0x6) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the 2-byte minimum of 0x80), values beyond
    // U+10FFFF and UTF-16 surrogate halves.
    static const unsigned min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void _string(std::string& out, const std::string& s, bool ascii) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned cp = 0;
        size_t n = _decode(s, i, cp);
        const bool invalid = n == 0;
        if (invalid) {
            cp = 0xFFFD;
            // Only one byte is consumed, so the byte after an invalid lead is tried again as a
            // lead of its own.
            n = 1;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Control characters are escaped in every style, and DEL only in the ASCII ones.
            if (cp < 0x20 || (ascii && cp == 0x7F)) {
                _hex4(out, cp);
            } else if (ascii && cp > 0x7F) {
                if (cp >= 0x10000) {
                    unsigned v = cp - 0x10000;
                    _hex4(out, 0xD800 + (v >> 10));
                    _hex4(out, 0xDC00 + (v & 0x3FF));
                } else {
                    _hex4(out, cp);
                }
            } else if (invalid) {
                // A style that is not ASCII writes the UTF-8 bytes of U+FFFD in place of the bad
                // byte.
                out += "\xEF\xBF\xBD";
            } else {
                // A valid character is copied as its original bytes.
                out.append(s, i, n);
            }
        }
        i += n;
    }
    out += '"';
}

template <class Json> void _dump(std::string& out, const Json& v, const Layout& l, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<size_t>(d * l.indent), ' ');
    };
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        // Pointers are collected first so that, with sort_keys, members can be visited in key
        // order without copying them. Otherwise the value's own iteration order is kept.
        std::vector<const std::string*> keys;
        std::vector<const Json*> values;
        for (auto it = v.begin(); it != v.end(); ++it) {
            keys.push_back(&it.key());
            values.push_back(&it.value());
        }
        std::vector<size_t> order(keys.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (l.sort_keys) std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return *keys[a] < *keys[b]; });
        out += '{';
        bool first = true;
        for (size_t i : order) {
            // Indented styles put "," here and then the line break; one-line styles use the
            // layout's separator.
            if (!first) out += l.indent >= 0 ? "," : l.item_sep;
            first = false;
            if (l.indent >= 0) newline(depth + 1);
            _string(out, *keys[i], l.ascii);
            out += l.key_sep;
            _dump(out, *values[i], l, depth + 1);
        }
        // The closing brace goes on its own line at the parent's depth: {"a":1} in Indent2 becomes
        // "{", then "  \"a\": 1", then "}".
        if (l.indent >= 0) newline(depth);
        out += '}';
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += l.indent >= 0 ? "," : l.item_sep;
            first = false;
            if (l.indent >= 0) newline(depth + 1);
            _dump(out, item, l, depth + 1);
        }
        if (l.indent >= 0) newline(depth);
        out += ']';
    } else if (v.is_string()) {
        _string(out, v.template get_ref<const std::string&>(), l.ascii);
    } else {
        // Numbers, booleans and null keep the library's own text.
        out += v.dump();
    }
}

} // namespace

std::string dump_json(const ordered_json& value, JsonStyle style) {
    std::string out;
    _dump(out, value, _layout(style), 0);
    return out;
}

// The same writer for nlohmann::json, whose objects iterate their keys in sorted order.
std::string dump_json(const nlohmann::json& value, JsonStyle style) {
    std::string out;
    _dump(out, value, _layout(style), 0);
    return out;
}

// Malformed text throws the library's parse error.
ordered_json parse_json(const std::string& text) { return ordered_json::parse(text); }

} // namespace brisvane
