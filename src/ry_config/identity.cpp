// Robot identity: the serial number, hardware number, robot type and joint
// hardware (HD) type taken from the name of the dynamic-configuration file,
// and the controller's own serial number.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug/log_write_buf.h"
#include "runtime/platform_path.h"
#include "ry_config/config_t.h"
#include "ry_config/ry_config.h"
#include "ry_config/config_seams.h"

namespace {

// The trailing slash is needed because file names are appended directly to the directory string
// that platform_path returns.
constexpr const char* kDynconfigDir = "/home/hv/Kelo/";
constexpr const char* kDynconfigPrefix = "dynconfig_";
constexpr const char* kDynconfigSuffix = ".yaml";
constexpr size_t kSnLength = 14;
// A valid file name holds "dynconfig_", a 14-character serial number and
// ".yaml": more than 28 characters after the directory.
constexpr size_t kMinNameLength = 28;

// The size test comes first so that s.size() - n cannot wrap around for a name shorter than the
// suffix.
bool has_suffix(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Only letters and digits may form a serial number: it becomes part of file
// paths elsewhere ("poe_calibration_" + serial number + ".yaml").
bool serial_is_clean(const std::string& name) {
    // The serial number starts after the first underscore. In a name that begins with "dynconfig_"
    // that underscore is at index 9, so the serial number takes indexes 10 to 23. What follows
    // those 14 characters, such as a "_B" part, is not tested here.
    const size_t p = name.find('_');
    if (p == std::string::npos || name.size() < p + 1 + kSnLength) return false;
    for (size_t i = p + 1; i < p + 1 + kSnLength; ++i)
        if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Base 10 keeps leading zeros from meaning octal: "08" gives 8. Conversion stops at the first
// character that is not a digit, and text without leading digits gives 0.
int to_int(const std::string& s) { return static_cast<int>(strtol(s.c_str(), nullptr, 10)); }


// The identity is taken again by the model reload (command 4) in one server
// thread while other threads read it: every member of it is written and read
// under the config_mutex.
void copy_prefix6(char dst[8], const std::string& src) {
    ScopedLock l(config_mutex());
    // Six characters and the terminator fit the 8-byte buffer; a shorter source is copied whole.
    snprintf(dst, 8, "%.6s", src.c_str());
}

// Takes the mutex itself, so the methods here call it after their own locked block has ended.
void store_hd_type(int v) {
    ScopedLock l(config_mutex());
    cfg().hd_type = v;
}

}  // namespace

// Keeps a logged value on one log line: a carriage return or line feed becomes a backslash and a
// letter. Only the returned copy is changed.
std::string escape_line_ends(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    return out;
}

// Scans the directory, keeps the first valid name in sorted order and deletes the other matching
// files from disk, so a call is more than a lookup. If two valid files exist, one with a KF serial
// number and one with KI, the KF file stays and the KI file is removed. On kUnknown the argument
// name is not written.
IdentityResult Rconfig::select_dynconfig_file(std::string& name) {
    const std::string dir = platform_path(kDynconfigDir);
    std::vector<std::string> files;
    // A directory that cannot be opened leaves the list empty and ends in kUnknown, just like a
    // directory without a match.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            if (n.rfind(kDynconfigPrefix, 0) == 0 && has_suffix(n, kDynconfigSuffix)) files.push_back(n);
        }
        closedir(d);
    }
    if (files.empty()) return IdentityResult::kUnknown;
    // Sorted by name, so the surviving file does not depend on directory order.
    std::sort(files.begin(), files.end());
    bool selected = false;
    for (const std::string& file : files) {
        const std::string path = dir + file;
        // The shortest valid name has 10 + 14 + 5 = 29 characters, so 28 is already too short.
        // This test runs before the one for an earlier selection, so a malformed name is reported
        // as such wherever it sorts.
        if (file.size() <= kMinNameLength || !serial_is_clean(file)) {
            stderr_printf("dynconfig_file %s is incorrent, delete\n", path.c_str());
            unlink(path.c_str());
        } else if (selected) {
            stderr_printf("delete dynconfig_file %s\n", path.c_str());
            unlink(path.c_str());
        } else {
            selected = true;
            name = file;
            stdout_printf("select dynconfig_file: %s\n", name.c_str());
        }
    }
    return selected ? IdentityResult::kOk : IdentityResult::kUnknown;
}

// Takes the identity from the file name in steps: model number, serial number, robot type, then HD
// type. When the scan selects nothing, the name already held in the record is used, so a repeated
// call can keep working with the earlier identity.
IdentityResult Rconfig::dynconfig_file() {
    config_t& c = cfg();
    std::string name;
    if (select_dynconfig_file(name) == IdentityResult::kOk) {
        ScopedLock l(config_mutex());
        c.dynconfig_file_name = name;
    } else {
        ScopedLock l(config_mutex());
        name = c.dynconfig_file_name;
    }
    if (name.empty()) {
        stderr_printf("[get serial No. Error: ] No correct dyn config file found!\n");
        // The identity is the file's name: say where it is looked for.
        stderr_printf("identity: no file %s%s<serial number>%s (a serial number of 14 letters or digits)\n",
                      platform_path(kDynconfigDir).c_str(), kDynconfigPrefix, kDynconfigSuffix);
        // Without any name, the HD type and model number get fixed fallback values, while
        // robot_type and robot_sn stay as they were.
        store_hd_type(1);
        model_number = 8200;
        return IdentityResult::kUnknown;
    }
    stderr_printf("dynconfig_file: %s\n", name.c_str());
    const size_t p = name.find('_');
    // The model number is the third to sixth character of the serial number: in
    // "dynconfig_KI8405..." p is 9, and the four characters from index 12 give 8405.
    model_number = to_int(name.substr(p + 3, 4));
    const std::string sn = name.substr(p + 1, kSnLength);
    stderr_printf("SN: %s, Model Number: %d\n", sn.c_str(), model_number.load());
    copy_prefix6(robot_sn_prefix, sn);
    {
        ScopedLock l(config_mutex());
        c.robot_sn = sn;
        // Starting from the current type matters because sn_to_robot_type writes its result only
        // for a prefix it knows.
        int type = robot_type;
        (void)sn_to_robot_type(sn, &type, nullptr);  // an unknown prefix keeps the type
        robot_type = type;
    }
    // This model number overrides the type the prefix gave. It and 8480 must be tested before the
    // ranges below, since both lie within 8100 to 8499 and would otherwise go on to parse_hd_type.
    if (model_number == 8350) {
        robot_type = 8;
        store_hd_type(1);
        return IdentityResult::kOk;
    }
    if (model_number == 8480) {
        robot_type = 11;
        store_hd_type(1);
        return IdentityResult::kOk;
    }
    // For a model number outside these ranges the serial number and robot type stored above
    // remain, although the result is kUnknown.
    if ((model_number >= 8100 && model_number <= 8499) || (model_number >= 8600 && model_number <= 8699))
        return parse_hd_type(static_cast<int>(p));
    return IdentityResult::kUnknown;
}

// Works on copies of the name and serial number taken under one lock. A second underscore in the
// name makes the letter after the last one decide the HD type; otherwise the twelfth character of
// the serial number decides.
IdentityResult Rconfig::parse_hd_type(int first_underscore) {
    config_t& c = cfg();
    std::string name;
    std::string sn;
    {
        ScopedLock l(config_mutex());
        name = c.dynconfig_file_name;
        sn = c.robot_sn;
    }
    // A name without an underscore arrives as -1, the narrowed npos.
    if (first_underscore < 0) return IdentityResult::kUnknown;
    if (sn.size() < kSnLength) return IdentityResult::kUnknown;  // no identity taken yet
    const size_t q = name.rfind('_');
    // The number n puts serial characters 9 and 10 before 7 and 8, so that it can be compared in
    // order. "0420" at indexes 6 to 9 gives 2004, and so does "0400" through the rule for 00,
    // while "0320" gives 2003 and falls below the limit for letter B.
    std::string y = sn.substr(8, 2);
    if (to_int(y) == 0) y = std::string("2") + sn[9];  // digits 00 count as 20
    const int n = to_int(y + sn.substr(6, 2));
    if (static_cast<size_t>(first_underscore) != q) {
        // A further part of the name names the HD type.
        const char letter = q + 1 < name.size() ? name[q + 1] : '\0';
        stderr_printf("HD type: %c\n", letter);
        switch (letter) {
        case 'A':
        case 'E':
            store_hd_type(3);
            break;
        case 'B':
            if (n < 2004) {
                store_hd_type(1);
            } else {
                store_hd_type(11);
                stderr_printf("HD type >> : B2\n");
            }
            break;
        case 'F':
            store_hd_type(4);
            break;
        case 'L':
            store_hd_type(2);
            break;
        // An unknown letter in the name is an error and leaves the stored HD type alone, unlike an
        // unknown letter in the serial number, which falls back to type 1.
        default:
            stderr_printf("HD type Not recognized, please check!\n");
            return IdentityResult::kUnknown;
        }
        {
            ScopedLock l(config_mutex());
            // Within this method the flag is set only when the file name itself names the type; a
            // type taken from the serial number does not touch it.
            c.hd_type_known = 1;
        }
        return IdentityResult::kOk;
    }
    switch (sn[11]) {
    case 'A':
        store_hd_type(3);
        stderr_printf("HD type: UJ_BR \n");
        break;
    case 'B':
        if (n < 2004) {
            store_hd_type(1);
            stderr_printf("HD type: B \n");
        } else {
            store_hd_type(11);
            stderr_printf("HD type: B2 \n");
        }
        break;
    case 'E':
        store_hd_type(3);
        stderr_printf("HD type: E (copy of UJ_BR, Kelo and Sable arms) \n");
        break;
    case 'F':
        store_hd_type(4);
        stderr_printf("HD type: F (Tiko6 arm) \n");
        break;
    case 'L':
        store_hd_type(2);
        stderr_printf("HD type: L \n");
        break;
    default:
        store_hd_type(1);
        stderr_printf("HD type: B (old)\n");
        break;
    }
    return IdentityResult::kOk;
}

// The axes pointer may be null. When given, it receives 6 first, even for an unknown prefix, and
// KF and KS then correct it to 5 and 7.
IdentityResult Rconfig::sn_to_robot_type(const std::string& sn, int* type, int* axes) {
    if (axes) *axes = 6;
    const std::string prefix = sn.substr(0, 2);
    if (prefix == "KF") {
        *type = 5;
        if (axes) *axes = 5;
    } else if (prefix == "KI") {
        *type = 6;
    } else if (prefix == "KS") {
        *type = 7;
        if (axes) *axes = 7;
    } else if (prefix == "TK") {
        *type = 9;
    } else if (prefix == "SB") {
        *type = 12;
    } else {
        return IdentityResult::kUnknown;
    }
    return IdentityResult::kOk;
}

void Rconfig::read_controller_sn() {
    std::string s = "KK000000000000";
    if (FILE* f = fopen("controller_info.txt", "r")) {
        char line[100];
        // The first call skips a line and the second reads the wanted one; if either fails, the
        // default serial number stays. The path is relative, so the file is looked for in the
        // working directory.
        if (fgets(line, sizeof(line), f) && fgets(line, sizeof(line), f)) s = line;
        fclose(f);
    }
    log_printf("controller SN : %s\n", escape_line_ends(s).c_str());
    {
        ScopedLock l(config_mutex());
        cfg().controller_sn = s;
    }
    // Fewer than six characters leave controller_model with its earlier value.
    if (s.size() > 5) copy_prefix6(controller_model, s);
}

// The returned string is copied before the lock is released, so the caller owns a private copy.
std::string Rconfig::get_robot_sn() {
    ScopedLock l(config_mutex());
    return cfg().robot_sn;
}

std::string Rconfig::get_controller_sn() {
    ScopedLock l(config_mutex());
    return cfg().controller_sn;
}

std::string Rconfig::get_dynconfig_file_name() {
    ScopedLock l(config_mutex());
    return cfg().dynconfig_file_name;
}

int Rconfig::get_controller_hd_type() {
    ScopedLock l(config_mutex());
    return cfg().hd_type;
}

uint8_t Rconfig::get_hd_type_known() {
    ScopedLock l(config_mutex());
    return cfg().hd_type_known;
}

std::string Rconfig::get_version_prefixes() {
    ScopedLock l(config_mutex());
    // copy_prefix6 fills both buffers under the same mutex, so neither is read half written.
    return std::string(robot_sn_prefix) + "," + controller_model;
}

void Rconfig::set_controller_hd_type(int v) {
    store_hd_type(v);
    log_printf("Initialization -- set_controller_hd_type: %d \n", v);
}

// Only hands the value to the caller; the configured hd_type is not changed, and out is written
// only on success.
IdentityResult get_real_hd_type(int* out) {
    int value = 0;
    if (seam<ServoBus>().get_hd_type(&value) != ServoBusResult::kOk) {  // kNotOpen without a joint bus
        log_printf("Update HD type from Motor failed, please check if joints are powered on!");
        return IdentityResult::kUnknown;
    }
    *out = value;
    return IdentityResult::kOk;
}
