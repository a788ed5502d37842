// G-code line parser: words, modal state, and the choice of executor.
#include "gcode/gcode_parser.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "debug/log_write_log.h"

const std::regex gcode_clean_regex(R"(\s+|\(.*?\)|;.*)", std::regex::ECMAScript);
const std::regex gcode_word_regex(R"(([A-Z])([-+]?[0-9.]+))", std::regex::ECMAScript);
const std::regex gcode_decimal_regex(R"(([-+]?[0-9]+\.[0-9]+))", std::regex::ECMAScript);

namespace {

constexpr double kDegPerRad = 57.29577951308232;
const double kKeep = HUGE_VAL;  // +infinity: the coordinate keeps its last target

// Reads one of the words of `letters` as a real, scaled, +infinity when absent;
// -1 when all three are absent.
int get_three(const GcodeParser& p, const char* const letters[3], double scale, bool divide, double out[3])
{
    int absent = 0;
    for (int i = 0; i < 3; ++i) {
        if (p.get_double(letters[i], &out[i], kKeep) == -1)
            ++absent;
        if (out[i] != kKeep)
            out[i] = divide ? out[i] / scale : out[i] * scale;
    }
    return absent == 3 ? -1 : 0;
}

}  // namespace

bool GcodeParser::has(const std::string& letter) const { return words.count(letter) != 0; }

std::string GcodeParser::get_string(const std::string& letter, const std::string& dflt) const
{
    auto it = words.find(letter);
    return it == words.end() ? dflt : it->second;
}

std::string GcodeParser::get_cmd() const { return get_string("CMD", ""); }

int GcodeParser::get_int(const std::string& letter, int* out, int dflt) const
{
    *out = dflt;
    auto it = words.find(letter);
    if (it == words.end())
        return -1;
    const char* s = it->second.c_str();
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    // A number text of many digits saturates instead of wrapping.
    if (end != s)
        *out = static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
    return std::regex_search(it->second, gcode_decimal_regex) ? 1 : 0;
}

int GcodeParser::get_double(const std::string& letter, double* out, double dflt) const
{
    *out = dflt;
    auto it = words.find(letter);
    if (it == words.end())
        return -1;
    const char* s = it->second.c_str();
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end != s)
        *out = v;
    return 0;
}

bool GcodeParser::has_position_word() const
{
    for (const char* l : {"X", "Y", "Z", "A", "B", "C"})
        if (has(l))
            return true;
    return false;
}

int GcodeParser::get_xyz(double out[3]) const
{
    static const char* const xyz[3] = {"X", "Y", "Z"};
    return get_three(*this, xyz, length_scale, false, out);
}

int GcodeParser::get_abc(double out[3]) const
{
    static const char* const abc[3] = {"A", "B", "C"};
    return get_three(*this, abc, kDegPerRad, true, out);
}

int GcodeParser::get_ijk(double out[3]) const
{
    static const char* const ijk[3] = {"I", "J", "K"};
    return get_three(*this, ijk, length_scale, false, out);
}

int GcodeParser::get_pose(double out[6]) const
{
    int a = get_xyz(out);
    int b = get_abc(out + 3);
    return a == -1 && b == -1 ? -1 : 0;
}

int GcodeParser::parse(const std::string& raw)
{
    line = raw;
    std::string upper = raw;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string clean = std::regex_replace(upper, gcode_clean_regex, "");
    if (clean.empty()) {
        Rlog::write_gcode_rybus("[E] null after clean (%s)", raw.c_str());
        return GCODE_PARSE_EMPTY;
    }
    if (clean[0] == '%') {
        Rlog::write_gcode_rybus("[E] starts with %% (%s)", raw.c_str());
        return GCODE_PARSE_PERCENT;
    }
    words.clear();
    size_t matched = 0;  // bytes of the cleaned text that belong to a word
    int count = 0;
    for (auto it = std::sregex_iterator(clean.begin(), clean.end(), gcode_word_regex); it != std::sregex_iterator();
         ++it) {
        ++count;
        matched += static_cast<size_t>(it->length(0));
        words.emplace((*it)[1].str(), (*it)[2].str());  // the first occurrence of a letter wins
    }
    if (count == 0) {
        Rlog::write_gcode_rybus("[E] not found (%s)", raw.c_str());
        return GCODE_PARSE_NO_WORD;
    }
    if (matched != clean.size()) {
        words.clear();
        Rlog::write_gcode_rybus("[E] extra characters (%s)", raw.c_str());
        return GCODE_PARSE_EXTRA_CHARS;
    }
    const bool g = has("G"), m = has("M"), h = has("H");
    if (g && m) {
        int gv = -1;
        get_int("G", &gv, -1);
        // G numbers from 100 on are not motion words and may share a line with M.
        if (gv <= 99) {
            words.clear();
            Rlog::write_gcode_rybus("[E] G and M found (%s)", raw.c_str());
            return GCODE_PARSE_CONFLICT;
        }
    }
    if (g && h) {
        words.clear();
        Rlog::write_gcode_rybus("[E] G and H found (%s)", raw.c_str());
        return GCODE_PARSE_CONFLICT;
    }
    if (m && h) {
        words.clear();
        Rlog::write_gcode_rybus("[E] M and H found (%s)", raw.c_str());
        return GCODE_PARSE_CONFLICT;
    }
    const char* cmd = g ? "G" : (m ? "M" : (h ? "H" : ""));
    words.emplace("CMD", cmd);
    return 0;
}

int GcodeParser::execute(rybus_t* conn, Rybus_proc* proc, const std::string& text)
{
    if (!text.empty() && parse(text) != 0)
        return GCODE_REJECTED;
    int result = GCODE_UNSUPPORTED;
    const std::string cmd = get_cmd();
    if (cmd == "G" || (cmd.empty() && has_position_word()))
        result = gcode_exec_g(*this, conn, proc);
    else if (cmd == "M")
        result = gcode_exec_m(*this, conn, proc);
    else if (cmd == "H")
        result = gcode_exec_h(*this, conn, proc);
    if (result == GCODE_OK)
        Rlog::write_gcode_rybus("[G] %s", line.c_str());
    else if (result == GCODE_UNSUPPORTED)
        Rlog::write_gcode_rybus("[E] not support (%s)", line.c_str());
    else
        Rlog::write_gcode_rybus("[E] params error (%s), ret=%d", line.c_str(), result);
    return result;
}

GcodeParser& gcode_parser()
{
    static GcodeParser parser;  // made at the first line, destroyed at exit
    return parser;
}

int gcode_text_line(const char* text, rybus_t* conn, Rybus_proc* proc)
{
    GcodeParser& p = gcode_parser();
    if (p.parse(text) != 0)
        return GCODE_REJECTED;
    return p.execute(conn, proc, "") & 0xFF;
}
