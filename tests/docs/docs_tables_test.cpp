// The protocol and configuration references against the code: the tables the
// code holds (request lengths, served codes, report layouts and periods, the
// configuration file's keys, the RTU line codes) are generated here and must
// stand in the docs exactly as generated; every command code, key and mapped
// Modbus cell must be described.
//
// After a change of those tables: KELO_DOCS_UPDATE=1 build/tests/test_docs
// (or `make docs`) rewrites the generated parts in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interface/epoll_server.h"
#include "interface/report_tcp.h"
#include "modbusrtu/cgpio_reg_hooks.h"
#include "modbusrtu/modbus_tcp.h"
#include "modbusrtu/modbusrtu_server.h"
#include "modbusrtu/reg_map.h"
#include "modbusrtu/reg_store.h"
#include "motor/rservo_fun.h"
#include "ry_config/config_keys.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_report.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_len.h"
#include "records/rybus_t.h"
#include "rproc_hooks.h"

namespace {

const std::string kDocs = std::string(KELO_SOURCE_DIR) + "/docs/";

std::string read_text(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so callers notice it by the marks,
    // headings or rows they then fail to find.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---------------------------------------------------------------- commands

// The accepted length fields of a code as a set; *any when the handler takes any length.
std::set<int> accepted_length_set(int code, bool* any)
{
    // The lengths come from asking the real length check about each value from 0 to kTxbusLenMax,
    // not from a copy of its table. The probe has just its code and length set, with the rest
    // zero.
    txbus_t probe{};
    probe.function = code;
    std::set<int> lens;
    for (int len = 0; len <= kTxbusLenMax; ++len) {
        probe.len = len;
        if (rybus_cmdcheck_len(&probe) == LengthCheck::kAccepted)
            lens.insert(len);
    }
    *any = static_cast<int>(lens.size()) == kTxbusLenMax + 1;
    return lens;
}

// Accepted length fields of a code: "any", a list, or empty (unknown code).
std::string accepted_lengths(int code)
{
    bool any = false;
    const std::set<int> set = accepted_length_set(code, &any);
    if (any)
        return "any (the handler checks)";
    const std::vector<int> lens(set.begin(), set.end());
    std::string s;
    // The last separator is " or ", the ones before it are commas: 13 and 14 give "13 or 14",
    // while 1, 2 and 3 give "1, 2 or 3". An empty set leaves the text empty, which known_codes
    // takes as the sign of an unknown code.
    for (size_t i = 0; i < lens.size(); ++i)
        s += (i == 0 ? "" : (i + 1 == lens.size() ? " or " : ", ")) + std::to_string(lens[i]);
    return s;
}

std::vector<int> known_codes()
{
    // This list drives the generated table as well as the checks on the written text, so a code
    // newly accepted by the length check must be documented before those tests pass again.
    std::vector<int> codes;
    for (int code = 0; code <= 255; ++code)
        if (!accepted_lengths(code).empty())
            codes.push_back(code);
    return codes;
}

std::string commands_table()
{
    // The last column asks for each code's handler, so the handlers have to be registered before
    // the rows are built.
    rybus_register_all_handlers();
    std::string t = "| code | accepted `len` (1 + data bytes) | served by this build |\n|---|---|---|\n";
    for (int code : known_codes()) {
        const char* served = rybus_handler(code) != nullptr ? "yes" : "not yet (no reply, warning 13)";
        t += "| " + std::to_string(code) + " | " + accepted_lengths(code) + " | " + served + " |\n";
    }
    std::string unknown;
    int run_start = -1;
    // Collects the unknown codes as runs, so that 5, 6, 7 and 9 become "5-7, 9". The loop goes one
    // past the last code: 256 counts as not unknown and thereby closes a run that reaches 255.
    for (int code = 0; code <= 256; ++code) {
        const bool is_unknown = code <= 255 && accepted_lengths(code).empty();
        if (is_unknown && run_start < 0)
            run_start = code;
        if (!is_unknown && run_start >= 0) {
            const int last = code - 1;
            unknown += (unknown.empty() ? "" : ", ") + std::to_string(run_start) +
                       (last > run_start ? "-" + std::to_string(last) : "");
            run_start = -1;
        }
    }
    t += "\nEvery other code (" + unknown + ") is refused by the length check: warning 12, no reply.\n";
    return t;
}

// ---------------------------------------------------------------- command reference

// One entry of the command reference: "#### 23, 24 name" and its "- " lines.
struct RefEntry {
    // One heading can cover several codes, which then share the lines below it. The list is empty
    // for a family heading, so such an entry matches no code.
    std::vector<int> codes;
    std::vector<std::string> lines;
};

std::vector<int> heading_codes(const std::string& heading)
{
    std::vector<int> codes;
    size_t i = 0;
    // Reads numbers for as long as a comma, a space and another digit follow. "23, 24 name" gives
    // 23, steps over ", ", gives 24 and stops at " name". A heading that does not begin with a
    // digit gives an empty list.
    while (i < heading.size() && std::isdigit(static_cast<unsigned char>(heading[i]))) {
        size_t used = 0;
        codes.push_back(std::stoi(heading.substr(i), &used));
        i += used;
        if (heading.compare(i, 2, ", ") != 0 || i + 2 >= heading.size() ||
            !std::isdigit(static_cast<unsigned char>(heading[i + 2])))
            break;
        i += 2;
    }
    return codes;
}

std::vector<RefEntry> reference_entries(const std::string& doc)
{
    std::vector<RefEntry> out;
    const size_t from = doc.find("\n## Command reference\n");
    if (from == std::string::npos)
        return out;
    // The search starts one past the newline that opens the section's own heading, or it would
    // find that heading again. The space after the two signs keeps "###" and "####" headings from
    // ending the section.
    const size_t to = doc.find("\n## ", from + 1);
    std::istringstream lines(doc.substr(from, to == std::string::npos ? std::string::npos : to - from));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("#### ", 0) == 0) {
            // The five characters cut off are the heading mark and its space, so the codes stand
            // at the start of what is parsed.
            out.push_back({heading_codes(line.substr(5)), {}});
        } else if (line.rfind("### ", 0) == 0) {
            out.push_back({{}, {}});  // a family heading ends the entry before it
        } else if (!out.empty() && line.rfind("- ", 0) == 0) {
            // Lines before the first heading are dropped, and so are indented or wrapped lines, so
            // the start of a list item has to carry the words the checks look for.
            out.back().lines.push_back(line);
        }
    }
    return out;
}

// The lengths a "- request: len ...:" line names; *any for "len any".
std::set<int> request_lengths(const std::string& line, bool* any)
{
    std::set<int> lens;
    const std::string head = "- request: len ";
    // The caller has already matched the prefix, so the search can begin behind it. The colon that
    // ends the length list is the first one after that point; numbers in the layout text behind it
    // are not read as lengths.
    const size_t end = line.find(':', head.size());
    const std::string list = line.substr(head.size(), end == std::string::npos ? std::string::npos : end - head.size());
    *any = list.rfind("any", 0) == 0;
    if (*any)
        return lens;
    std::istringstream words(list);
    std::string w;
    while (words >> w) {
        // For "1, 2 or 3" the commas are stripped from the words, the three numbers are kept and
        // "or" fails the digit test.
        if (!w.empty() && w.back() == ',')
            w.pop_back();
        if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            lens.insert(std::stoi(w));
    }
    return lens;
}

// What the command reference lacks: every code the length table knows needs
// one entry with its request (the lengths the code accepts, no more, no
// fewer), its reply and its refusals.
std::vector<std::string> reference_problems(const std::string& doc)
{
    std::vector<std::string> problems;
    const std::vector<RefEntry> entries = reference_entries(doc);
    for (int code : known_codes()) {
        const std::string c = "code " + std::to_string(code);
        std::vector<const RefEntry*> mine;
        for (const RefEntry& e : entries)
            if (std::find(e.codes.begin(), e.codes.end(), code) != e.codes.end())
                mine.push_back(&e);
        // With no entry or several there is no single text to check, so the code gets this one
        // message and the layout checks are skipped.
        if (mine.size() != 1) {
            problems.push_back(c + (mine.empty() ? " has no entry" : " has more than one entry"));
            continue;
        }
        bool has_request = false, has_reply = false, has_refused = false, doc_any = false;
        std::set<int> doc_lens;
        // An entry may have several request lines, one per form of the command, so their lengths
        // are merged before the comparison. Codes that share an entry are each compared with the
        // same merged set and must therefore accept the same lengths.
        for (const std::string& line : mine[0]->lines) {
            if (line.rfind("- request: len ", 0) == 0) {
                has_request = true;
                bool any = false;
                const std::set<int> l = request_lengths(line, &any);
                doc_any = doc_any || any;
                doc_lens.insert(l.begin(), l.end());
            }
            has_reply = has_reply || line.rfind("- reply: ", 0) == 0;
            has_refused = has_refused || line.rfind("- refused: ", 0) == 0;
        }
        if (!has_request)
            problems.push_back(c + " has no request layout (\"- request: len ...: ...\")");
        if (!has_reply)
            problems.push_back(c + " has no reply layout (\"- reply: ...\")");
        if (!has_refused)
            problems.push_back(c + " does not say what it refuses (\"- refused: ...\")");
        bool any = false;
        const std::set<int> lens = accepted_length_set(code, &any);
        // When both sides say "any" the sets are not compared: the document's set is then empty or
        // partial while the code's holds every length. A missing request line has been reported
        // above and is not reported again as a length mismatch.
        if (has_request && (any != doc_any || (!any && lens != doc_lens)))
            problems.push_back(c + ": the request layout names other lengths than the code accepts (" +
                               accepted_lengths(code) + ")");
    }
    return problems;
}

// ---------------------------------------------------------------- reports

struct Block {
    const char* name;                       // block, as the code names its packer
    const char* content;                    // what it holds
    std::function<void(uint8_t*, uint32_t*)> pack;  // the packer; null: a missing component's block
    uint32_t absent_bytes;                  // bytes sent while its component is missing
};

// Blocks of other components that the reports carry; what stands in their
// place while the component is missing (zeros, or nothing) is measured from
// the whole report below.
Block absent(const char* name, const char* content, uint32_t bytes) { return {name, content, nullptr, bytes}; }

struct Report {
    // The blocks stand in the order in which they are sent, because the offsets in the table are
    // running sums of their sizes.
    int port;
    const char* serves;
    std::vector<Block> blocks;
};

std::vector<Report> reports()
{
    // This block and the three after it are part of more than one report, so they are described
    // once and copied into each list. A change to one of these texts changes the tables of several
    // ports.
    const Block state{"pack_state_joints_pose",
                      "state byte (mode x 16 + run state), u16 queued commands, 7 f32 joints (rad), 6 f32 pose "
                      "(mm, rad), 7 f32 joint torques (or currents when report_tau_or_i is 1)",
                      pack_state_joints_pose, 0};
    const Block errwar{"pack_mt_err_war", "brake byte, enable byte (bit per joint), error code, warning code",
                       pack_mt_err_war, 0};
    const Block offsets{"Rconfig::pack_offsets_load",
                        "6 f32 TCP offset (mm, rad), f32 payload mass (kg), 3 f32 payload centre of mass (mm), "
                        "collision and teach sensitivity bytes, 3 f32 gravity direction",
                        Rconfig::pack_offsets_load, 0};
    const Block ft{"pack_ft_data", "6 f32 compensated and 6 f32 raw force/torque values", pack_ft_data, 0};
    return {
        {29999, "joints read back", {{"pack_joint_pos_fdb", "7 f32 joints read back from the drives (rad)", pack_joint_pos_fdb, 0}}},
        {30000, "full state",
         {{"pack_timestamp", "u64 monotonic time (us)", pack_timestamp, 0},
          {"pack_full_state", "full state block (see below)", pack_full_state, 0}}},
        {30001, "state, errors, offsets", {state, errwar, offsets}},
        {30002, "everything of the state and the settings",
         {state, errwar, offsets,
          {"Rconfig::pack_robot_info", "robot type, axis count 6, 0xAA, 0x55, 0, 0 (bytes); 30-byte version text; "
           "5 f32 linear (jerk, 1.0, acceleration max, 0.1, speed max); 5 f32 joint (jerk, 0.01, acceleration max, "
           "0.001, speed max); 2 f32 rotation (jerk, acceleration max)", Rconfig::pack_robot_info, 0},
          {"RservoFun::pack_servo_codes", "per joint 1 .. 7: bus result byte and drive error code byte", RservoFun::pack_servo_codes, 0},
          absent("TgpioFun::pack_tool_codes", "tool bus result and error code (zeros without the tool IO process)", 2),
          {"pack_joint_temp", "one byte per joint: temperature (degrees C)", pack_joint_temp, 0},
          absent("motor speed report", "f32 TCP speed, 7 f32 joint speeds, u32 user counter (zeros without the motor loop)", 36),
          {"Rconfig::pack_safety_config", "6 f32 world offset; bytes stop_cio_reset, stop_tio_reset, simulation, "
           "self_collis_check, collis_tool_type; 6 f32 collision tool parameters", Rconfig::pack_safety_config, 0},
          {"pack_joint_status_current", "7 u16 drive status words, 7 f32 currents", pack_joint_status_current, 0},
          absent("ControlBoxIo::pack_status", "control-box IO status (zeros without the control-box IO process)", 50),
          ft,
          {"pack_iden_progress", "identification progress", pack_iden_progress, 0},
          {"pack_tcp_rotvec", "3 f32 TCP rotation vector (rad)", pack_tcp_rotvec, 0},
          {"pack_config_flags", "bits: 0 reduced, 1 fence, 2 tau/i, 3 approx motion, 4 continuous", pack_config_flags, 0},
          {"Rconfig::pack_reduced_state", "byte reduced_on; 6 u16 fence limits (x max, x min, y max, y min, z max, z min); "
           "f32 reduced linear and joint speed; 7 pairs of f32 reduced joint min, max; bytes fense_on, collision_reb_on", Rconfig::pack_reduced_state, 0},
          absent("ControlBoxIo::pack_alarm", "control-box alarm (zeros without the control-box IO process)", 4),
          {"pack_ft_flags", "bit 0: force/torque sensor started", pack_ft_flags, 0},
          {"pack_external_device(4)", "monitor type, device status, 3 u16 device words",
           [](uint8_t* b, uint32_t* l) { pack_external_device(b, l, 4); }, 0}}},
        {30003, "state and force/torque", {state, ft}},
        {30004, "control-box outputs",
         {absent("ControlBoxIo::pack_digit_auxoutput", "control-box digital outputs (absent without the control-box IO process)", 0)}},
    };
}

std::string period_text(uint64_t us)
{
    // Whole milliseconds are shown as such and other values stay in microseconds: 100000 gives
    // "100 ms" and 2500 gives "2500 us".
    if (us % 1000 == 0)
        return std::to_string(us / 1000) + " ms";
    return std::to_string(us) + " us";
}

std::string reports_table()
{
    std::string t;
    for (const Report& r : reports()) {
        uint8_t buf[kReportBufBytes];
        // The total comes from the real report builder, while the rows below are measured block by
        // block. The comparison at the end of the loop is what ties the hand-written block list to
        // the report that is sent.
        const uint32_t total = build_report(nullptr, r.port, buf);
        std::string period = period_text(report_period_of_port(r.port));
        if (r.port == 30000)
            period += " (" + period_text(kFullStateFtPeriodUs) + " while the force/torque sensor streams)";
        t += "#### Port " + std::to_string(r.port) + ": " + r.serves + "\n\n";
        t += "Every " + period + ", " + std::to_string(total) + " bytes in this build:\n\n";
        t += "| offset | bytes | block | content |\n|---|---|---|---|\n";
        t += "| 0 | 4 | length | u32 BE total length of the report, this field included |\n";
        // The length field takes bytes 0 to 3, so the first block starts at 4.
        uint32_t off = 4;
        for (const Block& b : r.blocks) {
            // A block without a packer uses its stated size. A size of 0 still gives a row, and
            // the next offset stays where it was.
            uint32_t n = b.absent_bytes;
            if (b.pack) {
                uint8_t tmp[kReportBufBytes];
                // Each packer writes to a scratch buffer with its length starting at zero, so the
                // length afterwards is the size of that block alone.
                uint32_t len = 0;
                b.pack(tmp, &len);
                n = len;
            }
            t += "| " + std::to_string(off) + " | " + std::to_string(n) + " | `" + b.name + "` | " + b.content +
                 " |\n";
            off += n;
        }
        t += "\n";
        // The listed blocks are the whole report.
        EXPECT_EQ(off, total) << "report " << r.port << ": the blocks listed here do not add up to the report";
    }
    return t;
}

// ---------------------------------------------------------------- configuration

std::string config_table()
{
    std::string t = "| key | type | default |\n|---|---|---|\n";
    // Rows follow the order of the key list, so reordering that list changes the generated text
    // too. An empty default text is printed as words, since a blank cell would not say where the
    // value comes from.
    for (const ConfigKeyInfo& k : config_file_keys())
        t += "| `" + k.key + "` | " + k.type + " | " +
             (k.default_text.empty() ? "the model's joint limit" : k.default_text) + " |\n";
    return t;
}

// ---------------------------------------------------------------- Modbus

// The codes of holding registers 12 and 14: every code the server maps to a
// setting and back to the same code.
std::string rtu_codes_table()
{
    std::string t = "| baud code (register 12) | bits per second |\n|---|---|\n";
    for (int code = 0; code <= 255; ++code) {
        // The code goes to a baud rate and back, and gets a row if it returns unchanged. A code
        // that falls back to the rate of another code maps back to that other code and is left
        // out.
        const int baud = ModbusrtuServer::baud_from_code(code);
        if (ModbusrtuServer::code_from_baud(baud) == code)
            t += "| " + std::to_string(code) + " | " + std::to_string(baud) + " |\n";
    }
    t += "\n| parity code (register 14) | parity |\n|---|---|\n";
    for (int code = 0; code <= 255; ++code) {
        // The same round trip picks the parity codes. A parity letter without a word here would
        // show as "?" in the table.
        const char parity = ModbusrtuServer::parity_from_code(code);
        if (ModbusrtuServer::code_from_parity(parity) == code)
            t += "| " + std::to_string(code) + " | " +
                 (parity == 'N' ? "none" : (parity == 'O' ? "odd" : (parity == 'E' ? "even" : "?"))) + " |\n";
    }
    return t;
}

// Addresses named by the "| address |" tables of one subsection of the Modbus
// section: first cells such as "7", "3, 4" or "128-133".
std::set<int> documented_addresses(const std::string& modbus_section, const std::string& heading)
{
    std::set<int> out;
    // The heading must fill its line exactly. If it is missing, the result is empty and every
    // mapped cell of that group is reported as undescribed.
    const size_t from = modbus_section.find("\n### " + heading + "\n");
    if (from == std::string::npos)
        return out;
    const size_t to = modbus_section.find("\n### ", from + 1);
    std::istringstream lines(modbus_section.substr(from, to == std::string::npos ? std::string::npos : to - from));
    std::string line;
    // A subsection can hold other tables as well. Rows count only after an "| address |" heading
    // row, and the first line that is not a table row ends that state.
    bool in_table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("| address |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (line.empty() || line[0] != '|') {
            in_table = false;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0)
            continue;
        // Takes the text between the first two bars: in "| 7 | speed |" the second bar is at index
        // 4, so three characters from index 1 give " 7 ".
        std::stringstream cell(line.substr(1, line.find('|', 1) - 1));
        std::string item;
        while (std::getline(cell, item, ',')) {
            int a = 0, b = 0;
            char dash = 0;
            std::istringstream one(item);
            if (!(one >> a))
                continue;
            // A single number is a range of one. "128-133" reads 128, then the dash, then 133, and
            // adds all six addresses. An item that does not start with a number is skipped.
            b = a;
            if (one >> dash && dash == '-')
                one >> b;
            for (int n = a; n <= b; ++n)
                out.insert(n);
        }
    }
    return out;
}

// Every cell the map gives a meaning: a hook, or a value set when the hooks are bound.
template <typename Cell>
std::vector<int> mapped_cells(Cell* (*cell_at)(int), int count)
{
    std::vector<int> out;
    for (int a = 0; a < count; ++a) {
        Cell* c = cell_at(a);
        // A cell with no hooks and the value 0 looks the same as an unused one and is not listed.
        // The result depends on what is bound at the time, so the store must be reset and the
        // hooks bound before the call.
        if (c->hooks() != nullptr || c->get_value() != 0)
            out.push_back(a);
    }
    return out;
}

// ---------------------------------------------------------------- regions

std::string begin_mark(const std::string& name) { return "<!-- generated: " + name + " (make docs) -->\n"; }
// The newline belongs to the mark, so a mark followed by other text on its line is not found. The
// word "end" comes before "generated", so a search for a begin mark cannot hit an end mark.
std::string end_mark(const std::string& name) { return "<!-- end generated: " + name + " -->\n"; }

// The text between the region's marks; false when the marks are missing.
bool region_of(const std::string& doc, const std::string& name, size_t* from, size_t* to)
{
    const size_t b = doc.find(begin_mark(name));
    const size_t e = doc.find(end_mark(name));
    // End before begin is refused as well, since the length to - from would wrap around.
    if (b == std::string::npos || e == std::string::npos || e < b)
        return false;
    *from = b + begin_mark(name).size();
    *to = e;
    return true;
}

// Compares (or, with KELO_DOCS_UPDATE set, rewrites) one generated region.
void check_region(const std::string& file, const std::string& name, const std::string& text)
{
    const std::string path = kDocs + file;
    std::string doc = read_text(path);
    size_t from = 0, to = 0;
    // A fatal assertion leaves this function but not the test that called it, so the regions after
    // this one are still checked.
    ASSERT_TRUE(region_of(doc, name, &from, &to)) << path << " lacks the marks of the generated part '" << name << "'";
    // The added newlines leave a blank line between each mark and the text. They are part of the
    // comparison, so removing a blank line in the document counts as a difference.
    const std::string body = "\n" + text + "\n";
    if (doc.compare(from, to - from, body) == 0)
        return;
    const char* update = std::getenv("KELO_DOCS_UPDATE");
    // The value has to begin with "1"; setting the variable to 0 or leaving it empty still
    // compares. After a rewrite the test passes, since the document then holds the generated text.
    if (update != nullptr && update[0] == '1') {
        doc.replace(from, to - from, body);
        std::ofstream(path) << doc;
        return;
    }
    ADD_FAILURE() << path << ": the generated part '" << name
                  << "' differs from the code; run `make docs` and review the change";
}

// The document without its generated parts: what a person wrote.
std::string written_part(const std::string& file)
{
    // The generated parts are cut out so that they cannot satisfy the checks on written text. The
    // generated command table has a row for every known code, and with it in place a missing
    // description would go unnoticed.
    std::string doc = read_text(kDocs + file);
    for (;;) {
        const size_t b = doc.find("<!-- generated: ");
        if (b == std::string::npos)
            return doc;
        const size_t e = doc.find("<!-- end generated: ", b);
        if (e == std::string::npos)
            return doc;
        // Removes the region through the end of its closing line, then searches again from the
        // start. Each pass takes out one region, so the loop ends when no begin mark is left.
        doc.erase(b, doc.find('\n', e) + 1 - b);
    }
}

TEST(ProtocolReference, GeneratedTablesMatchTheCode)
{
    check_region("protocol.md", "command lengths", commands_table());
    const double zero[7] = {};
    // The report packers read the robot state, so it is initialised before the report tables are
    // built.
    state_init(zero, 0, 0);
    check_region("protocol.md", "report layouts", reports_table());
    check_region("protocol.md", "rtu line codes", rtu_codes_table());
}

TEST(ProtocolReference, EveryCommandCodeIsDescribed)
{
    // The command table: from the "Commands" heading to the next heading.
    const std::string text = written_part("protocol.md");
    const size_t from = text.find("\n## Commands\n");
    ASSERT_NE(from, std::string::npos) << "docs/protocol.md has no Commands section";
    // Any heading, of whatever level, ends the text searched, so tables in later subsections
    // cannot stand in for a row of the command table.
    const std::string doc = text.substr(from, text.find("\n#", from + 1) - from);
    // The newline and bar before the number tie it to the first column: code 29 is not found in a
    // row for 129, nor in a later cell.
    for (int code : known_codes())
        EXPECT_NE(doc.find("\n| " + std::to_string(code) + " | "), std::string::npos)
            << "command code " << code << " has no row in the command table of docs/protocol.md";
}

TEST(ProtocolReference, EveryCommandHasItsRequestReplyAndRefusals)
{
    rybus_register_all_handlers();
    for (const std::string& p : reference_problems(written_part("protocol.md")))
        ADD_FAILURE() << "docs/protocol.md, command reference: " << p;
}

// The check above fails on the faults it is there for: an entry without its
// request, a command without an entry, lengths that differ from the code's.
TEST(ProtocolReference, TheReferenceCheckFailsOnAMissingLayout)
{
    const std::string doc = written_part("protocol.md");
    // The unchanged text must have no problems, or a message found below could come from the
    // document and not from the edit made here.
    ASSERT_TRUE(reference_problems(doc).empty());
    const auto mentions = [](const std::vector<std::string>& problems, const std::string& what) {
        return std::any_of(problems.begin(), problems.end(),
                           [&](const std::string& p) { return p.find(what) != std::string::npos; });
    };
    std::string no_request = doc;
    const size_t e29 = no_request.find("#### 29 ");
    ASSERT_NE(e29, std::string::npos);
    // Cuts out the first request line after the heading, newline included. The expected message
    // needs that to be the entry's sole request line, because a second one would still count as a
    // request layout.
    const size_t r29 = no_request.find("- request:", e29);
    no_request.erase(r29, no_request.find('\n', r29) + 1 - r29);
    EXPECT_TRUE(mentions(reference_problems(no_request), "code 29 has no request layout"));

    std::string no_entry = doc;
    const size_t e62 = no_entry.find("#### 62 ");
    // Removes everything from this heading up to the next entry's heading. The search starts one
    // character later so that it does not find the same heading again.
    no_entry.erase(e62, no_entry.find("#### ", e62 + 1) - e62);
    EXPECT_TRUE(mentions(reference_problems(no_entry), "code 62 has no entry"));

    std::string wrong_len = doc;
    const size_t e25 = wrong_len.find("- request: len 13 or 14:");
    ASSERT_NE(e25, std::string::npos);
    // The code accepts 13 and 14, and the edited line names 13 alone, so the two sets differ. This
    // relies on the first line with this exact text belonging to code 25.
    wrong_len.replace(e25, std::string("- request: len 13 or 14:").size(), "- request: len 13:");
    EXPECT_TRUE(mentions(reference_problems(wrong_len), "code 25: the request layout names other lengths"));
}

TEST(ProtocolReference, EveryMappedModbusCellIsDescribed)
{
    // The cells of the register map and of the control-box IO process, bound
    // as the controller binds them. (Holding registers 11 to 14 are bound by
    // a running RTU server only.)
    reset_register_store_for_test();
    static DriveOps drives;  // the hooks keep it
    bind_register_hooks(modbus_state_robot(), drives);
    bind_control_box_register_hooks();
    const std::string text = written_part("protocol.md");
    const size_t from = text.find("\n## Modbus TCP and RTU\n");
    ASSERT_NE(from, std::string::npos) << "docs/protocol.md has no Modbus section";
    // Ends at the next second-level heading, so the third-level headings of the four cell groups
    // stay inside the text.
    const std::string doc = text.substr(from, text.find("\n## ", from + 1) - from);

    struct Table {
        const char* heading;
        std::vector<int> mapped;
    };
    // The order matters: the loop below adds to the holding registers by their index, 2.
    std::vector<Table> tables = {
        {"Coils", mapped_cells(get_coil_cell, kCoilCount)},
        {"Discrete inputs", mapped_cells(get_discrete_input_cell, kDiscreteInputCount)},
        {"Holding registers", mapped_cells(get_holding_register_cell, kHoldingRegisterCount)},
        {"Input registers", mapped_cells(get_input_register_cell, kInputRegisterCount)},
    };
    // The holding registers whose write starts an offline task.
    for (int a = 0; a < kHoldingRegisterCount; ++a) {
        // These registers need not have a hook or a value, so mapped_cells can miss them. Each
        // address is tried with two sample values, and a non-empty argument list means that a
        // write there starts a task. An address listed twice does no harm to the check.
        const uint16_t values[2] = {1, 1};
        int task_no = 0;
        std::string params;
        if (!offline_task_argv(a, values, 2, &task_no, &params).empty())
            tables[2].mapped.push_back(a);
    }
    for (const Table& t : tables) {
        // With nothing mapped the loop below would check nothing and pass, so an empty list is a
        // failure of its own.
        EXPECT_FALSE(t.mapped.empty()) << t.heading << ": no mapped cell found; is the map bound?";
        const std::set<int> named = documented_addresses(doc, t.heading);
        // The check runs from the map to the document. A documented address that is not mapped
        // here is accepted, which registers 11 to 14 need, as no RTU server runs in this test.
        for (int a : t.mapped)
            EXPECT_TRUE(named.count(a) != 0) << t.heading << " " << a
                                             << " has a meaning in the register map but no row in the "
                                                "Modbus section of docs/protocol.md";
    }
    // The cells are shared by the whole process, so the hooks bound here are taken out again
    // before other tests use them.
    reset_register_store_for_test();
}

TEST(ConfigurationReference, GeneratedKeyTableMatchesTheCode)
{
    check_region("configuration.md", "configuration keys", config_table());
}

TEST(ConfigurationReference, EveryKeyIsListed)
{
    // The whole file is read, generated part included, so a row of the generated key table is
    // enough for a key to count as listed.
    const std::string doc = read_text(kDocs + "configuration.md");
    std::set<std::string> seen;
    for (const ConfigKeyInfo& k : config_file_keys()) {
        // insert reports whether the key was new, so a second entry with the same key fails here
        // even though its row is found in the document.
        EXPECT_TRUE(seen.insert(k.key).second) << "key " << k.key << " twice in the key table";
        EXPECT_NE(doc.find("| `" + k.key + "` |"), std::string::npos)
            << "key " << k.key << " is missing from docs/configuration.md";
    }
}


// ---------------------------------------------------------------- seams

// Every file of src/ as one text per file.
std::vector<std::pair<std::string, std::string>> source_files()
{
    std::vector<std::pair<std::string, std::string>> files;
    const std::string root = std::string(KELO_SOURCE_DIR) + "/src";
    // The walk gives files in no fixed order. That does not matter to the seam checks, which
    // collect names from all of them into one set.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
            files.emplace_back(e.path().string().substr(root.size() + 1), read_text(e.path().string()));
    }
    return files;
}

// The X of every "Seam<X>::<what>(" in a text.
std::set<std::string> seam_calls(const std::string& text, const std::string& what)
{
    std::set<std::string> names;
    // The full ">::bind(" is searched for, so an unbind call does not count as a bind. This is a
    // plain text search, so a call written in a comment or a string is found too.
    const std::string open = "Seam<", close = ">::" + what + "(";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        // The closing text found may belong to a later call. In "Seam<RobotModel>::get() ...
        // Seam<PortTests>::bind(" the first match spans both calls, is rejected for the characters
        // it contains, and the next round finds PortTests.
        const size_t end = text.find(close, at);
        const std::string name = end == std::string::npos ? "" : text.substr(at + open.size(), end - at - open.size());
        if (!name.empty() && name.size() < 40 && name.find_first_of("<> ;(){}") == std::string::npos && name != "I")
            names.insert(name);
    }
    return names;
}

// The seams of the table in docs/architecture.md (first column, each name in backticks).
std::set<std::string> documented_seams()
{
    const std::string doc = read_text(kDocs + "architecture.md");
    std::set<std::string> names;
    const size_t head = doc.find("| Seam | Declared in |");
    // Without the table heading the stream is empty and so is the result, which the caller reports
    // as a missing table.
    std::istringstream in(head == std::string::npos ? "" : doc.substr(head));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);  // the rule under the heading
    // The table ends at the first line whose first cell does not open with a backtick, so a row
    // without one hides the rows after it.
    while (std::getline(in, line) && line.rfind("| `", 0) == 0) {
        const std::string first = line.substr(2, line.find(" |", 2) - 2);
        // Steps through the backticks in pairs, so "`RobotModel`, `PortTests`" gives two names.
        // Moving on to the closing mark keeps it from being taken as the start of the next name.
        for (size_t a = first.find('`'); a != std::string::npos; a = first.find('`', a + 1)) {
            const size_t b = first.find('`', a + 1);
            names.insert(first.substr(a + 1, b - a - 1));
            a = b;
        }
    }
    return names;
}

// The seam table of docs/architecture.md is the code's: every seam the code
// binds has its row, and every row names a seam the code binds.
TEST(ArchitectureReference, SeamTableMatchesTheCode)
{
    std::set<std::string> bound;
    for (const auto& f : source_files())
        for (const std::string& n : seam_calls(f.second, "bind"))
            bound.insert(n);
    const std::set<std::string> documented = documented_seams();
    // Stops here if the table is missing, which gives one clear message and not one for every
    // seam.
    ASSERT_FALSE(documented.empty()) << "no seam table in docs/architecture.md";
    for (const std::string& n : bound)
        EXPECT_TRUE(documented.count(n) != 0) << "seam " << n << " is bound in src/ but has no row in docs/architecture.md";
    for (const std::string& n : documented)
        EXPECT_TRUE(bound.count(n) != 0)
            << "docs/architecture.md lists seam " << n << ", which nothing in src/ binds";
    // The composition root's own table, which its start and stop check, holds every one of them.
    int n = 0;
    // The number of rows comes back through the pointer. Names are compared as sets, so the order
    // of the table is free and a name entered twice is not noticed.
    const ComposedSeam* table = composed_seams(&n);
    std::set<std::string> composed;
    for (int i = 0; i < n; ++i)
        composed.insert(table[i].name);
    EXPECT_EQ(composed, bound) << "the composition root's seam table (src/rproc_hooks.cpp) differs from the seams bound in src/";
}

// What the composition root binds it unbinds again at teardown, but the few
// that live as long as the process (the model and the command-line tools).
TEST(ArchitectureReference, TheCompositionRootUnbindsWhatItBinds)
{
    // Binds in other files of src/ are not looked at here; the test above covers them for the
    // documentation alone.
    const std::string root = read_text(std::string(KELO_SOURCE_DIR) + "/src/rproc_hooks.cpp");
    const std::set<std::string> binds = seam_calls(root, "bind");
    // Compares the names found anywhere in the file. It shows that an unbind call is written for
    // each bind, not that it runs or in which order.
    const std::set<std::string> unbinds = seam_calls(root, "unbind");
    const std::set<std::string> process_long = {"RobotModel", "PortTests"};
    // A file that could not be read, or a search that no longer matches the way calls are written,
    // would give an empty set and let the loop pass without checking anything.
    ASSERT_GT(binds.size(), 20u);
    for (const std::string& n : binds)
        EXPECT_TRUE(unbinds.count(n) != 0 || process_long.count(n) != 0) << "seam " << n << " is never unbound";
}

}  // namespace
