#pragma once
// G-code lines of the text ports: one line becomes a map of words, the modal
// state (units, absolute or relative targets, arc-centre mode, feed, plane)
// lives here, and the executor the line's command word selects (G, M or H)
// turns the words into queued tasks, dispatched commands, output writes or
// modal changes.
//
// One parser serves every text connection of the process, only from the
// text-port server's thread: it has no lock, and its modal state outlives
// connections.
#include <cstdint>
#include <map>
#include <string>

struct rybus_t;
class Rybus_proc;

// Results of a line: of GcodeParser::execute and of the word executors. The
// line reply's first byte (the low byte) and the log line carry the numbers.
enum class GcodeResult : int {
    kOk = 0,             // carried out: task queued, command dispatched, modal state changed
    kRejected = 1,       // the parser refused the line
    kUnsupported = 2,    // no executor, unknown or fractional command number, no command word
    kMissingParam = 11,  // a required parameter word is absent
    kNotInteger = 12,    // an integer parameter has a fractional part
    kOutOfRange = 13,    // a parameter outside its range, or a sub-code without meaning
    // An end-effector status read failed. Never sent as such: the reply and the
    // log carry the read's own error in its place.
    kToolReadFailed = -1,
};

// What a line came to: its result and, when an end-effector status read
// failed, that read's error.
struct [[nodiscard]] GcodeOutcome {
    GcodeResult result = GcodeResult::kOk;
    int tool_error = 0;  // kToolReadFailed: the read's bus result (not 0)

    GcodeOutcome(GcodeResult r) : result(r) {}  // every plain result is an outcome
    static GcodeOutcome tool_read_failed(int error)
    {
        GcodeOutcome o(GcodeResult::kToolReadFailed);
        o.tool_error = error;
        return o;
    }
    // The number the log line prints and the reply carries: the result's, or
    // the failed read's error.
    int code() const { return result == GcodeResult::kToolReadFailed ? tool_error : static_cast<int>(result); }
    uint8_t reply_byte() const { return static_cast<uint8_t>(code() & 0xFF); }
};

// Results of GcodeParser::parse (the values the parser's test table records).
enum class GcodeParse : int {
    kOk = 0,              // the word map holds the line's words and "CMD"
    kEmpty = -1,          // nothing left after cleaning
    kPercent = -2,        // starts with a percent sign
    kNoWord = -3,         // not a single word
    kExtraChars = -4,     // characters that belong to no word
    kConflict = -5,       // G with M (G below 100), G with H, or M with H
};

// What a word reader found. The values are the ones the parser's test table records.
enum class GcodeWord : int {
    kRead = 0,       // the word is there (out holds its number, or the default when none could be read)
    kAbsent = -1,    // no such word (for the coordinate readers: none of the three); out holds the default
    kFraction = 1,   // get_int: the word's number has a fractional part
};

class GcodeParser {
public:
    GcodeParser() = default;

    [[nodiscard]] GcodeParse parse(const std::string& line);
    // Parses `line` first unless it is empty (then runs the last parse), and
    // runs the selected executor with the connection's record `conn` (the
    // command frames are built in it) and the command processor.
    GcodeOutcome execute(rybus_t* conn, Rybus_proc* proc, const std::string& line);

    // Typed access to the words (letter: a one-character string).
    bool has(const std::string& letter) const;
    std::string get_string(const std::string& letter, const std::string& dflt) const;
    std::string get_cmd() const;
    // out := dflt; kAbsent; else out := the integer read (kept at dflt when
    // none can be read) and kFraction when the number has a fractional part, else kRead.
    [[nodiscard]] GcodeWord get_int(const std::string& letter, int* out, int dflt) const;
    // out := dflt; kAbsent; else out := the number read (dflt when none), kRead.
    [[nodiscard]] GcodeWord get_double(const std::string& letter, double* out, double dflt) const;
    bool has_position_word() const;  // any of X, Y, Z, A, B, C
    // mm (scaled by length_scale), +infinity for an absent word; kAbsent when all absent.
    [[nodiscard]] GcodeWord get_xyz(double out[3]) const;
    // A, B, C in degrees to roll, pitch, yaw in rad, +infinity when absent; kAbsent when all absent.
    [[nodiscard]] GcodeWord get_abc(double out[3]) const;
    // I, J, K in mm (scaled), +infinity when absent; kAbsent when all absent.
    [[nodiscard]] GcodeWord get_ijk(double out[3]) const;
    // get_xyz then get_abc; kAbsent only when both are.
    [[nodiscard]] GcodeWord get_pose(double out[6]) const;
    std::string get_line() const { return line; }

    std::string line;                              // raw text of the last line parsed
    std::map<std::string, std::string> words;      // letter -> number text, plus "CMD"
    float length_scale = 1.0f;                     // program units to mm: 1 (G21) or 25.4 (G20)
    uint8_t relative = 0;                          // 0 absolute targets (G90), 1 offsets (G91)
    uint8_t arc_centre_incremental = 1;            // 1 centre offsets from the start (G91.1), 0 absolute (G90.1)
    double feed = 100.0;                           // modal linear speed, mm/s
    uint8_t plane = 0;                             // arc plane: 0 XY (G17), 1 ZX (G18), 2 YZ (G19)
};

// The word executors, chosen by the command word (only GcodeParser::execute calls them).
GcodeOutcome gcode_exec_g(GcodeParser& parser, rybus_t* conn, Rybus_proc* proc);
GcodeOutcome gcode_exec_m(GcodeParser& parser, rybus_t* conn, Rybus_proc* proc);
GcodeOutcome gcode_exec_h(GcodeParser& parser, rybus_t* conn, Rybus_proc* proc);

// One text line of a text connection (newline removed) with the connection's
// record: parse, and on success execute; the line reply's result byte.
// The process's one parser is made at the first line.
[[nodiscard]] int gcode_text_line(const char* line, rybus_t* conn, Rybus_proc* proc);
// The process's parser (tests look at and reset its modal state).
GcodeParser& gcode_parser();
