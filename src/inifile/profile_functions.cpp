/*
 * Looks up and changes single settings by rereading the whole ini file on each call; nothing is
 * kept between calls. Lookups split the file into raw lines, squeeze each one, track whether the
 * current header is the wanted section and stop at the first matching key. The writer makes the
 * same walk but edits the raw lines, so comments and spacing elsewhere survive the rewrite.
 */
#include "inifile/profile_functions.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One line of the file with its blanks and tabs dropped.
std::string squeeze(const std::string& line) {
    std::string out;
    for (char ch : line)
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') out += ch;
    return out;
}

// Expects a squeezed line, so an indented comment is recognised too; a blank line counts as a
// comment.
bool is_comment(const std::string& s) { return s.empty() || s[0] == '#' || s[0] == ';' || s.rfind("//", 0) == 0; }

bool read_lines(const char* file, std::vector<std::string>& lines) {
    FILE* f = file ? fopen(file, "r") : nullptr;
    if (!f) return false;
    std::string cur;
    // An int, not a char, so that byte 0xFF stays distinct from EOF.
    int ch;
    while ((ch = fgetc(f)) != EOF) {
        if (ch == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(ch);
        }
    }
    // Keeps a last line that has no newline; a file ending in a newline gets no extra empty line.
    if (!cur.empty()) lines.push_back(cur);
    fclose(f);
    return true;
}

// Section name of a squeezed header line "[name]", or false.
bool header_name(const std::string& s, std::string& name) {
    if (s.size() < 2 || s[0] != '[') return false;
    // Text after the first closing bracket is ignored: "[a]x" names section a.
    const size_t rb = s.find(']');
    if (rb == std::string::npos) return false;
    name = s.substr(1, rb - 1);
    return true;
}

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Section and key must come without blanks, since they are compared with squeezed text. Sections
// repeated under one name are all searched, and the first match wins.
bool find_value(const char* section, const char* key, const char* file, std::string& value) {
    std::vector<std::string> lines;
    if (!section || !key || !read_lines(file, lines)) return false;
    bool in_section = false;
    for (const std::string& raw : lines) {
        const std::string s = squeeze(raw);
        if (is_comment(s)) continue;
        std::string name;
        if (header_name(s, name)) {
            in_section = same(name, section);
            continue;
        }
        // The first '=' splits the line: "a=b=c" gives key a and value "b=c".
        const size_t eq = s.find('=');
        if (in_section && eq != std::string::npos && same(s.substr(0, eq), key)) {
            value = s.substr(eq + 1);
            return true;
        }
    }
    return false;
}

int copy_bounded(const std::string& text, char* out, int size) {
    if (!out || size <= 0) return 0;
    // One byte is kept for the NUL: "hello" with size 4 copies "hel" and returns 3.
    const int n = static_cast<int>(text.size()) < size - 1 ? static_cast<int>(text.size()) : size - 1;
    memcpy(out, text.data(), static_cast<size_t>(n));
    out[n] = '\0';
    return n;
}

}  // namespace

int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, int size,
                            const char* file) {
    std::string value;
    // The default covers only a missing key; "key=" yields an empty string.
    if (!find_value(section, key, file, value)) value = def ? def : "";
    return copy_bounded(value, out, size);
}

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
    std::string value;
    if (!find_value(section, key, file, value)) return def;
    // Conversion stops at the first non-digit: "12ab" gives 12, and text without a leading number
    // gives 0, not def.
    return static_cast<int>(strtol(value.c_str(), nullptr, 10));
}

int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) {
    if (!section || !key || !value || !file) return 0;
    std::vector<std::string> lines;
    read_lines(file, lines);  // a missing file starts empty
    const std::string entry = std::string(key) + "=" + value;
    int section_end = -1;  // index after the last line of the wanted section
    bool in_section = false;
    bool done = false;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        const std::string s = squeeze(lines[i]);
        std::string name;
        if (header_name(s, name)) {
            in_section = same(name, section);
            if (in_section) section_end = static_cast<int>(i) + 1;
            continue;
        }
        if (!in_section) continue;
        // Blank and comment lines don't move the mark: for "[a]", "x=1", "", "[b]" it stays at 2,
        // so a new key lands right after x=1.
        if (!is_comment(s)) section_end = static_cast<int>(i) + 1;
        const size_t eq = s.find('=');
        if (!is_comment(s) && eq != std::string::npos && same(s.substr(0, eq), key)) {
            lines[i] = entry;
            done = true;
        }
    }
    if (!done) {
        if (section_end < 0) {
            lines.push_back(std::string("[") + section + "]");
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + section_end, entry);
        }
    }
    FILE* f = fopen(file, "w");
    if (!f) return 0;
    bool ok = true;
    for (const std::string& l : lines) ok = ok && fprintf(f, "%s\n", l.c_str()) >= 0;
    // fclose comes first in the expression so the file is closed even after a failed write; its
    // result also reports errors in flushing buffered text.
    ok = (fclose(f) == 0) && ok;
    return ok ? 1 : 0;
}

int GetPrivateProfileSectionNames(char* out, int size, const char* file) {
    if (!out || size < 2) return 0;
    std::vector<std::string> lines;
    read_lines(file, lines);
    int used = 0;
    for (const std::string& raw : lines) {
        std::string name;
        const std::string s = squeeze(raw);
        if (is_comment(s) || !header_name(s, name)) continue;
        // With size 8, "ab" and "cde" just fit: 3 + 3 + 2 = 8, and 7 is returned. The first name
        // that doesn't fit ends the list.
        if (used + static_cast<int>(name.size()) + 2 > size) break;  // room for its NUL and the final NUL
        memcpy(out + used, name.data(), name.size());
        used += static_cast<int>(name.size());
        out[used++] = '\0';
    }
    out[used] = '\0';
    return used;
}

int GetPrivateProfileSection(const char*, char* out, int size, const char*) {
    if (out && size >= 2) out[0] = out[1] = '\0';
    return 0;
}
