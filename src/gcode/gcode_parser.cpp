// G-code line parser: words, modal state, and the choice of executor.
//
// The line is read by hand in two passes over a stack buffer, with the
// results of these ECMAScript patterns (the parser's contract, kept to the
// byte by the parser tests and their fixture of recorded results):
//   cleaning   \s+|\(.*?\)|;.*       removed from the upper-cased line
//   word       ([A-Z])([-+]?[0-9.]+)   successive matches, gaps skipped
//   fraction   [-+]?[0-9]+\.[0-9]+    found anywhere in a number text
// "." stops at a carriage return or a line feed, so a comment or a
// semicolon's remark never runs across one.
#include "gcode/gcode_parser.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "debug/log_write_log.h"

namespace {

// Lines of the text port fit (at most 319 bytes); longer ones go to the heap.
constexpr size_t kStackLine = 320;

constexpr bool is_space(char c)  // \s of the classic locale
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_break(char c) { return c == '\n' || c == '\r'; }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_number_char(char c) { return is_digit(c) || c == '.'; }

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper-cases `raw` into `out` (room for n bytes) without whitespace,
// parenthesised comments (each up to its first closing parenthesis) and what
// follows a semicolon; returns the length. A parenthesis with no closing one
// before the end of the line or a line break stays.
size_t clean_line(const char* raw, size_t n, char* out)
{
    size_t k = 0;
    size_t open_until = 0;  // a '(' before this index is known to have no ')'
    for (size_t i = 0; i < n;) {
        const char c = raw[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (c == ';') {
            while (i < n && !is_break(raw[i]))
                ++i;
            continue;
        }
        if (c == '(' && i >= open_until) {
            size_t j = i + 1;
            while (j < n && raw[j] != ')' && !is_break(raw[j]))
                ++j;
            if (j < n && raw[j] == ')') {
                i = j + 1;
                continue;
            }
            open_until = j;  // every '(' up to that break or the end stays as well
        }
        out[k++] = upper(c);
        ++i;
    }
    return k;
}

// Length of the word at text[i] (letter, optional sign, digits and dots), 0 when none starts there.
size_t word_at(const char* text, size_t n, size_t i)
{
    if (text[i] < 'A' || text[i] > 'Z')
        return 0;
    size_t j = i + 1;
    if (j + 1 < n && (text[j] == '+' || text[j] == '-') && is_number_char(text[j + 1]))
        ++j;
    if (j >= n || !is_number_char(text[j]))
        return 0;
    while (j < n && is_number_char(text[j]))
        ++j;
    return j - i;
}

// A digit, a dot and a digit somewhere in the number text.
bool has_fraction(const std::string& number)
{
    for (size_t i = 1; i + 1 < number.size(); ++i)
        if (number[i] == '.' && is_digit(number[i - 1]) && is_digit(number[i + 1]))
            return true;
    return false;
}

constexpr double kDegPerRad = 57.29577951308232;
const double kKeep = HUGE_VAL;  // +infinity: the coordinate keeps its last target

// Reads one of the words of `letters` as a real, scaled, +infinity when absent;
// kAbsent when all three are absent.
[[nodiscard]] GcodeWord get_three(const GcodeParser& p, const char* const letters[3], double scale, bool divide,
                                  double out[3])
{
    int absent = 0;
    for (int i = 0; i < 3; ++i) {
        if (p.get_double(letters[i], &out[i], kKeep) == GcodeWord::kAbsent)
            ++absent;
        if (out[i] != kKeep)
            out[i] = divide ? out[i] / scale : out[i] * scale;
    }
    return absent == 3 ? GcodeWord::kAbsent : GcodeWord::kRead;
}

}  // namespace

bool GcodeParser::has(const std::string& letter) const { return words.count(letter) != 0; }

std::string GcodeParser::get_string(const std::string& letter, const std::string& dflt) const
{
    auto it = words.find(letter);
    return it == words.end() ? dflt : it->second;
}

std::string GcodeParser::get_cmd() const { return get_string("CMD", ""); }

GcodeWord GcodeParser::get_int(const std::string& letter, int* out, int dflt) const
{
    *out = dflt;
    auto it = words.find(letter);
    if (it == words.end())
        return GcodeWord::kAbsent;
    const char* s = it->second.c_str();
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    // A number text of many digits saturates instead of wrapping.
    if (end != s)
        *out = static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
    return has_fraction(it->second) ? GcodeWord::kFraction : GcodeWord::kRead;
}

GcodeWord GcodeParser::get_double(const std::string& letter, double* out, double dflt) const
{
    *out = dflt;
    auto it = words.find(letter);
    if (it == words.end())
        return GcodeWord::kAbsent;
    const char* s = it->second.c_str();
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end != s)
        *out = v;
    return GcodeWord::kRead;
}

bool GcodeParser::has_position_word() const
{
    for (const char* l : {"X", "Y", "Z", "A", "B", "C"})
        if (has(l))
            return true;
    return false;
}

GcodeWord GcodeParser::get_xyz(double out[3]) const
{
    static const char* const xyz[3] = {"X", "Y", "Z"};
    return get_three(*this, xyz, length_scale, false, out);
}

GcodeWord GcodeParser::get_abc(double out[3]) const
{
    static const char* const abc[3] = {"A", "B", "C"};
    return get_three(*this, abc, kDegPerRad, true, out);
}

GcodeWord GcodeParser::get_ijk(double out[3]) const
{
    static const char* const ijk[3] = {"I", "J", "K"};
    return get_three(*this, ijk, length_scale, false, out);
}

GcodeWord GcodeParser::get_pose(double out[6]) const
{
    const GcodeWord a = get_xyz(out);
    const GcodeWord b = get_abc(out + 3);
    return a == GcodeWord::kAbsent && b == GcodeWord::kAbsent ? GcodeWord::kAbsent : GcodeWord::kRead;
}

GcodeParse GcodeParser::parse(const std::string& raw)
{
    line = raw;
    char stack_buf[kStackLine];
    std::unique_ptr<char[]> heap_buf;
    char* clean = stack_buf;
    if (raw.size() > kStackLine) {
        heap_buf.reset(new char[raw.size()]);
        clean = heap_buf.get();
    }
    const size_t n = clean_line(raw.data(), raw.size(), clean);
    if (n == 0) {
        Rlog::write_gcode_rybus("[E] null after clean (%s)", raw.c_str());
        return GcodeParse::kEmpty;
    }
    if (clean[0] == '%') {
        Rlog::write_gcode_rybus("[E] starts with %% (%s)", raw.c_str());
        return GcodeParse::kPercent;
    }
    words.clear();
    size_t matched = 0;  // bytes of the cleaned text that belong to a word
    int count = 0;
    uint32_t seen = 0;   // letters already in the map: the first occurrence of a letter wins
    for (size_t i = 0; i < n;) {
        const size_t len = word_at(clean, n, i);
        if (len == 0) {
            ++i;
            continue;
        }
        ++count;
        matched += len;
        const uint32_t bit = 1u << (clean[i] - 'A');
        if ((seen & bit) == 0) {
            seen |= bit;
            words.try_emplace(std::string(1, clean[i]), clean + i + 1, len - 1);
        }
        i += len;
    }
    if (count == 0) {
        Rlog::write_gcode_rybus("[E] not found (%s)", raw.c_str());
        return GcodeParse::kNoWord;
    }
    if (matched != n) {
        words.clear();
        Rlog::write_gcode_rybus("[E] extra characters (%s)", raw.c_str());
        return GcodeParse::kExtraChars;
    }
    const bool g = has("G"), m = has("M"), h = has("H");
    if (g && m) {
        int gv = -1;
        static_cast<void>(get_int("G", &gv, -1));  // absent or fractional, gv is what decides
        // G numbers from 100 on are not motion words and may share a line with M.
        if (gv <= 99) {
            words.clear();
            Rlog::write_gcode_rybus("[E] G and M found (%s)", raw.c_str());
            return GcodeParse::kConflict;
        }
    }
    if (g && h) {
        words.clear();
        Rlog::write_gcode_rybus("[E] G and H found (%s)", raw.c_str());
        return GcodeParse::kConflict;
    }
    if (m && h) {
        words.clear();
        Rlog::write_gcode_rybus("[E] M and H found (%s)", raw.c_str());
        return GcodeParse::kConflict;
    }
    const char* cmd = g ? "G" : (m ? "M" : (h ? "H" : ""));
    words.emplace("CMD", cmd);
    return GcodeParse::kOk;
}

GcodeOutcome GcodeParser::execute(rybus_t* conn, Rybus_proc* proc, const std::string& text)
{
    if (!text.empty() && parse(text) != GcodeParse::kOk)
        return GcodeResult::kRejected;
    GcodeOutcome outcome = GcodeResult::kUnsupported;
    const std::string cmd = get_cmd();
    if (cmd == "G" || (cmd.empty() && has_position_word()))
        outcome = gcode_exec_g(*this, conn, proc);
    else if (cmd == "M")
        outcome = gcode_exec_m(*this, conn, proc);
    else if (cmd == "H")
        outcome = gcode_exec_h(*this, conn, proc);
    // The log tells the lines apart by the number the reply carries, a failed
    // read's error included.
    const int code = outcome.code();
    if (code == static_cast<int>(GcodeResult::kOk))
        Rlog::write_gcode_rybus("[G] %s", line.c_str());
    else if (code == static_cast<int>(GcodeResult::kUnsupported))
        Rlog::write_gcode_rybus("[E] not support (%s)", line.c_str());
    else
        Rlog::write_gcode_rybus("[E] params error (%s), ret=%d", line.c_str(), code);
    return outcome;
}

GcodeParser& gcode_parser()
{
    static GcodeParser parser;  // made at the first line, destroyed at exit
    return parser;
}

int gcode_text_line(const char* text, rybus_t* conn, Rybus_proc* proc)
{
    GcodeParser& p = gcode_parser();
    const GcodeOutcome outcome =
        p.parse(text) != GcodeParse::kOk ? GcodeOutcome(GcodeResult::kRejected) : p.execute(conn, proc, "");
    return outcome.reply_byte();
}
