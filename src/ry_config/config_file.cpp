// The configuration file "ry_config.ini": key table, loader, writer, reset to
// defaults and the configuration print.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>

#include "debug/log_write_buf.h"
#include "inifile/inifile.h"
#include "ry_config/config_keys.h"
#include "ry_config/config_t.h"
#include "ry_config/ry_config.h"
#include "ry_config/setting_ranges.h"

namespace {

constexpr const char* kFileName = "ry_config.ini";
constexpr const char* kSection = "section_wr";
constexpr const char* kSoftVersion = "v2.8.2";

enum class KeyType { Double, Int, Byte };

struct KeyDef {
    std::string key;                           // key in section "section_wr"
    KeyType type;                              // text conversion of the value
    std::function<void*(config_t&)> member;    // the member the key holds
    double def;                                // default; NAN: the member's value before the read
};

// Serialises saves and resets of the file against each other.
pthread_mutex_t g_save_mutex = PTHREAD_MUTEX_INITIALIZER;

#define KD(name, kind, field, dflt) \
    KeyDef { name, KeyType::kind, [](config_t& c) -> void* { return &c.field; }, static_cast<double>(dflt) }
#define KDI(name, kind, field, idx, dflt) \
    KeyDef { name, KeyType::kind, [ix = (idx)](config_t& c) -> void* { return &c.field[ix]; }, static_cast<double>(dflt) }

// Every key of the file, in the order in which it is read; trs_acc_max first.
const std::vector<KeyDef>& key_table() {
    static const std::vector<KeyDef> table = [] {
        std::vector<KeyDef> t;
        t.push_back(KD("trs_acc_max", Double, trs_acc_max, 50000));
        t.push_back(KD("trs_jerk_def", Double, trs_jerk_def, 7000));
        t.push_back(KD("p2p_acc_max", Double, p2p_acc_max, 20));
        t.push_back(KD("p2p_jerk_def", Double, p2p_jerk_def, 200));
        t.push_back(KD("rot_acc_max", Double, rot_acc_max, 30));
        t.push_back(KD("rot_jerk_def", Double, rot_jerk_def, 500));
        const char* axes = "xyzabc";
        for (int i = 0; i < 6; ++i) t.push_back(KDI(std::string("tcp_offset_") + axes[i], Double, tcp_offset, i, 0));
        for (int i = 0; i < 6; ++i)
            t.push_back(KDI(std::string("world_offset_") + axes[i], Double, world_offset, i, 0));
        t.push_back(KD("load_mass", Double, load_mass, 0));
        for (int i = 0; i < 3; ++i) t.push_back(KDI(std::string("load_com_") + axes[i], Double, load_com, i, 0));
        t.push_back(KDI("gravity_x", Double, gravity, 0, 0));
        t.push_back(KDI("gravity_y", Double, gravity, 1, 0));
        t.push_back(KDI("gravity_z", Double, gravity, 2, -1));
        t.push_back(KD("collis_sens", Byte, collis_sens, 3));
        t.push_back(KD("teach_sens", Byte, teach_sens, 3));
        for (int i = 0; i < 16; ++i) {
            t.push_back(KDI("cgpio auxin_" + std::to_string(i), Int, cgpio_auxin, i, 0));
            t.push_back(KDI("cgpio auxout_" + std::to_string(i), Int, cgpio_auxout, i, 0));
        }
        t.push_back(KD("stop_cio_reset", Int, stop_cio_reset, 0));
        t.push_back(KD("stop_tio_reset", Int, stop_tio_reset, 0));
        t.push_back(KD("allow_approx_motion", Byte, allow_approx_motion, 1));
        t.push_back(KD("cartesian_speed_continuous", Byte, cartesian_speed_continuous, 0));
        t.push_back(KD("reduced_on", Int, reduced_on, 0));
        t.push_back(KD("reduced_v_trs", Double, reduced_v_trs, 500));
        t.push_back(KD("reduced_v_p2p", Double, reduced_v_p2p, M_PI));
        const char* xyz_keys[6] = {"reduced_xp_limit", "reduced_xm_limit", "reduced_yp_limit",
                                   "reduced_ym_limit", "reduced_zp_limit", "reduced_zm_limit"};
        for (int i = 0; i < 6; ++i)
            t.push_back(KDI(xyz_keys[i], Int, reduced_xyz_limit, i, (i % 2 == 0) ? 9999 : -9999));
        t.push_back(KD("fense_on", Int, fense_on, 0));
        t.push_back(KD("collision_reb_on", Int, collision_reb_on, 1));
        t.push_back(KD("report_tau_or_i", Int, report_tau_or_i, 0));
        t.push_back(KD("self_collis_check", Int, self_collis_check, 1));
        t.push_back(KD("collis_tool_type", Int, collis_tool_type, 0));
        t.push_back(KD("power_master_baud", Int, power_master_baud, 11));
        t.push_back(KD("tgpio_modbus_timeout", Int, tgpio_modbus_timeout, 50000));
        t.push_back(KD("tgpio_agent_com_timeout", Int, tgpio_agent_com_timeout, 50000));
        t.push_back(KD("controlbox_modbus_timeout", Int, controlbox_modbus_timeout, 50000));
        t.push_back(KD("controlbox_agent_com_timeout", Int, controlbox_agent_com_timeout, 50000));
        t.push_back(KD("linear_spd_limit_factor", Double, linear_spd_limit_factor, 1.2));
        t.push_back(KD("cmd_mat_history_num", Int, cmd_mat_history_num, 5));
        t.push_back(KD("fdb_mat_history_num", Int, fdb_mat_history_num, 30));
        t.push_back(KD("ft_collis_check", Byte, ft_collis_check, 0));
        t.push_back(KD("ft_collis_reb_on", Byte, ft_collis_reb_on, 1));
        for (int i = 0; i < 6; ++i)
            t.push_back(KDI("collis_tool_params_" + std::to_string(i + 1), Double, collis_tool_params, i, 0));
        // The model's joint limits, filled in just before these keys, are their defaults.
        for (int i = 0; i < 6; ++i) {
            t.push_back(KDI("reduced_joint_min_" + std::to_string(i + 1), Double, reduced_joint_min, i, NAN));
            t.push_back(KDI("reduced_joint_max_" + std::to_string(i + 1), Double, reduced_joint_max, i, NAN));
        }
        t.push_back(KD("ft_sen_type", Int, ft_sen_type, 0));
        t.push_back(KD("ft_sen_id", Int, ft_sen_id, 8));
        t.push_back(KD("ft_sen_freq", Int, ft_sen_freq, 1000));
        t.push_back(KD("ft_sen_mass", Double, ft_sen_mass, 0));
        t.push_back(KD("ft_dir_bias", Double, ft_dir_bias, 0));
        for (int i = 0; i < 3; ++i)
            t.push_back(KDI(std::string("ft_sen_centroid_") + axes[i], Double, ft_sen_centroid, i, 0));
        for (int i = 0; i < 6; ++i) {
            const std::string n = std::to_string(i + 1);
            const bool lin = i < 3;
            t.push_back(KDI("ft_sen_zero_" + n, Double, ft_sen_zero, i, 0));
            t.push_back(KDI("force_ctrl_kp_" + n, Double, force_ctrl_kp, i, 0.01));
            t.push_back(KDI("force_ctrl_ki_" + n, Double, force_ctrl_ki, i, 0.00005));
            t.push_back(KDI("force_ctrl_kd_" + n, Double, force_ctrl_kd, i, 0));
            t.push_back(KDI("force_ctrl_velo_max_" + n, Double, force_ctrl_velo_max, i, 100));
            t.push_back(KDI("imp_pos_k_" + n, Double, imp_pos_k, i, lin ? 200 : 2));
            t.push_back(KDI("imp_b_" + n, Double, imp_b, i, lin ? 4 : 0.04));
            t.push_back(KDI("imp_mass_" + n, Double, imp_mass, i, lin ? 0.1 : 0.001));
            t.push_back(KDI("impctrl_ft_thd_" + n, Double, impctrl_ft_thd, i, lin ? 0.6 : 0.08));
            t.push_back(KDI("ft_collis_thd_" + n, Double, ft_collis_thd, i, lin ? 30 : 0));
            t.push_back(KDI("ft_collis_reb_dis_" + n, Double, ft_collis_reb_dis, i, lin ? 10 : 0.03490658));
        }
        t.push_back(KD("modbus_rtu_server_id", Byte, modbus_rtu_server_id, 1));
        t.push_back(KD("modbus_rtu_server_baud_code", Byte, modbus_rtu_server_baud_code, 1));
        t.push_back(KD("modbus_rtu_server_stop_bit", Byte, modbus_rtu_server_stop_bit, 1));
        t.push_back(KD("modbus_rtu_server_parity_code", Byte, modbus_rtu_server_parity_code, 0));
        return t;
    }();
    return table;
}
#undef KD
#undef KDI

// The default as it reaches a member: through its "%f" or "%d" text.
double default_as_read(double def) { return strtod(ini_format_double(def).c_str(), nullptr); }

// Reads an int or byte key. The number is taken as the C conversion takes it
// (its leading digits; no digits read as 0), but a number outside the
// member's type (collis_sens=300, ft_sen_id=4294967296) is refused: instead
// of wrapping into some other value the key takes its default, logged.
IniLookup read_integer(const IniFile& ini, const KeyDef& k, int* as_int, uint8_t* as_byte) {
    const int def = static_cast<int>(k.def);
    std::string text;
    const IniLookup r = ini.get_string(kSection, k.key, ini_format_int(def).c_str(), text);
    errno = 0;
    const long long v = strtoll(text.c_str(), nullptr, 10);
    const long long lo = as_byte ? 0 : INT_MIN;
    const long long hi = as_byte ? 255 : INT_MAX;
    long long use = v;
    if (errno == ERANGE || v < lo || v > hi) {
        log_printf("ry_config.ini: %s=%s is out of range, default %d used\n", k.key.c_str(), text.c_str(), def);
        use = def;
    }
    if (as_byte)
        *as_byte = static_cast<uint8_t>(use);
    else
        *as_int = static_cast<int>(use);
    return r;
}

// Reads one key into `c`. Non-finite numbers ("nan", "inf") are not values:
// the key then takes its default.
IniLookup read_key(const IniFile& ini, const KeyDef& k, config_t& c) {
    void* m = k.member(c);
    switch (k.type) {
    case KeyType::Double: {
        double* d = static_cast<double*>(m);
        const double def = std::isnan(k.def) ? *d : k.def;
        double v = 0;
        const IniLookup r = ini.get_double(kSection, k.key, def, &v);
        *d = v;
        if (!std::isfinite(v)) {
            *d = default_as_read(def);
            std::string text;
            (void)ini.get_string(kSection, k.key, "", text);  // found: the value was not finite
            log_printf("ry_config.ini: %s=%s is not a number, default %f used\n", k.key.c_str(), text.c_str(), *d);
        }
        return r;
    }
    case KeyType::Int:
        return read_integer(ini, k, static_cast<int*>(m), nullptr);
    case KeyType::Byte:
        return read_integer(ini, k, nullptr, static_cast<uint8_t*>(m));
    }
    return IniLookup::kDefaultUsed;
}

void write_key(IniFile& ini, const KeyDef& k, config_t& c) {
    void* m = k.member(c);
    switch (k.type) {
    case KeyType::Double:
        ini.set_double(kSection, k.key, *static_cast<double*>(m));
        break;
    case KeyType::Int:
        ini.set_int(kSection, k.key, *static_cast<int*>(m));
        break;
    case KeyType::Byte:
        ini.set_int(kSection, k.key, *static_cast<uint8_t*>(m));
        break;
    }
}

// A joint whose reduced range is empty (its minimum above its maximum) cannot
// move in reduced mode: that is what the file asks for, and the safe reading
// of it, so the range is kept as written. One line names the joint, so the
// blocked joint is not a mystery. Joints the type lacks are not checked.
void log_inverted_reduced_joint_range(const double lower[6], const double upper[6]) {
    double lo[7];
    double hi[7];
    for (int i = 0; i < 7; ++i) lo[i] = hi[i] = NAN;
    model_joint_range(lo, hi);
    for (int i = 0; i < 6; ++i) {
        if (std::isnan(lo[i]) || std::isnan(hi[i]) || lower[i] <= upper[i]) continue;
        log_printf("ry_config.ini: joint %d is inverted (reduced_joint_min_%d=%f above reduced_joint_max_%d=%f): "
                   "kept, so reduced mode blocks joint %d\n",
                   i + 1, i + 1, lower[i], i + 1, upper[i], i + 1);
    }
}

bool within(double v, double limit) { return v <= limit && v >= -limit; }

// Offsets and payload are held to the ranges of the commands that set them;
// a value beyond takes its default, 0. A mass of 1e300 or below zero would
// reach the dynamics model as written and fail every move, or none that should.
// A payload held so is not the tool's, though: the arm stays at rest until a
// client sets one (payload_valid).
void hold_offsets_and_payload(config_t& c) {
    for (int i = 0; i < 6; ++i) {
        const double limit = i < 3 ? kOffsetXyzMax : kOffsetRpyMax;
        if (!within(c.tcp_offset[i], limit)) c.tcp_offset[i] = 0;
        if (!within(c.world_offset[i], limit)) c.world_offset[i] = 0;
    }
    if (!payload_mass_in_range(c.load_mass)) c.load_mass = 0;
    for (int i = 0; i < 3; ++i) {
        if (!payload_com_in_range(c.load_com[i])) c.load_com[i] = 0;
    }
}

// Gravity is a direction. A vector too short to have one (0, 0, 0) takes the
// default, straight down; one whose length is not 1 is scaled to length 1, as
// the command scales it. The "%f" text of a unit vector (0.707107) is within
// the model's tolerance of 1 and stays as written.
// Shortest gravity vector (unitless) that still has a direction.
constexpr double kGravityMinNorm = 1e-6;
// |g|^2 this close to 1 counts as unit length: the dynamic model's own tolerance.
constexpr double kGravityUnitTol2 = 1e-4;
void hold_gravity(double g[3]) {
    const double n = std::hypot(g[0], g[1], g[2]);  // no overflow for components of 1e300
    if (!(n >= kGravityMinNorm)) {
        g[0] = 0;
        g[1] = 0;
        g[2] = -1;
        return;
    }
    if (std::fabs(n * n - 1) <= kGravityUnitTol2) return;
    for (int i = 0; i < 3; ++i) g[i] /= n;
}

// Holds values from the file to the limits of their setters, so a history
// length can never index outside its window and no limit is switched off.
void sanitize(config_t& c) {
    // Acceleration and jerk maxima: the ranges of the commands that set them
    // (a maximum of 1e300 would switch the limit off, a negative one invert
    // it). The rotational pair has no command; the fixed limits of the
    // Cartesian angular ramp are its maxima.
    c.trs_jerk_def = std::clamp(c.trs_jerk_def, 1.0, 100000.0);
    c.trs_acc_max = std::clamp(c.trs_acc_max, 1.0, 50000.0);
    c.p2p_jerk_def = std::clamp(c.p2p_jerk_def, 0.1, 500.0);
    c.p2p_acc_max = std::clamp(c.p2p_acc_max, 0.01, 20.0);
    c.rot_jerk_def = std::clamp(c.rot_jerk_def, 0.1, 500.0);
    c.rot_acc_max = std::clamp(c.rot_acc_max, 0.01, 30.0);
    c.reduced_v_trs = clamp_reduced_v_trs(c.reduced_v_trs);
    // pi as the file writes it ("%f": 3.141593) is the largest joint speed the
    // file can hold; it is what the default reads as, so it stays unclamped.
    if (c.reduced_v_p2p < 3.141593) c.reduced_v_p2p = clamp_reduced_v_p2p(c.reduced_v_p2p);
    if (c.reduced_v_p2p > 3.141593) c.reduced_v_p2p = 3.141593;
    for (int axis = 0; axis < 3; ++axis) {
        if (c.reduced_xyz_limit[2 * axis] < c.reduced_xyz_limit[2 * axis + 1]) {
            c.reduced_xyz_limit[2 * axis] = 9999;
            c.reduced_xyz_limit[2 * axis + 1] = -9999;
        }
    }
    c.report_tau_or_i = c.report_tau_or_i != 0 ? 1 : 0;
    if (c.linear_spd_limit_factor < 1) c.linear_spd_limit_factor = 1.2;
    c.cmd_mat_history_num = clamp_history_num(c.cmd_mat_history_num);
    c.fdb_mat_history_num = clamp_history_num(c.fdb_mat_history_num);
    clip_reduced_joint_range(c.reduced_joint_min, c.reduced_joint_max);
    hold_offsets_and_payload(c);
    hold_gravity(c.gravity);
    if (c.ft_sen_id < kFtSensorIdMin || c.ft_sen_id > kFtSensorIdMax) c.ft_sen_id = 8;
    if (c.ft_sen_freq < 1 || c.ft_sen_freq > kFtSensorFreqMax) c.ft_sen_freq = 1000;
    static const double kThd[6] = {0.6, 0.6, 0.6, 0.08, 0.08, 0.08};
    static const double kColl[6] = {30, 30, 30, 0, 0, 0};
    static const double kReb[6] = {10, 10, 10, 0.034907, 0.034907, 0.034907};
    static const double kGain[4][6] = {{0.01, 0.01, 0.01, 0.01, 0.01, 0.01},
                                       {0.00005, 0.00005, 0.00005, 0.00005, 0.00005, 0.00005},
                                       {0, 0, 0, 0, 0, 0},
                                       {100, 100, 100, 100, 100, 100}};
    static const double kImp[3][6] = {{0.1, 0.1, 0.1, 0.001, 0.001, 0.001},
                                      {200, 200, 200, 2, 2, 2},
                                      {4, 4, 4, 0.04, 0.04, 0.04}};
    double* gains[4] = {c.force_ctrl_kp, c.force_ctrl_ki, c.force_ctrl_kd, c.force_ctrl_velo_max};
    double* imp[3] = {c.imp_mass, c.imp_pos_k, c.imp_b};
    for (int i = 0; i < 6; ++i) {
        double v;
        c.impctrl_ft_thd[i] = accept_imp_ctrl_threshold(i, c.impctrl_ft_thd[i], &v) ? v : kThd[i];
        c.ft_collis_thd[i] = accept_ft_collis_threshold(i, c.ft_collis_thd[i], &v) ? v : kColl[i];
        c.ft_collis_reb_dis[i] = accept_ft_collis_reb_distance(i, c.ft_collis_reb_dis[i], &v) ? v : kReb[i];
        for (int g = 0; g < 4; ++g) gains[g][i] = accept_force_ctrl_gain(g, gains[g][i], &v) ? v : kGain[g][i];
        for (int w = 0; w < 3; ++w) imp[w][i] = accept_imp_param(w, i, imp[w][i], &v) ? v : kImp[w][i];
    }
}

size_t member_size(const KeyDef& k) {
    return k.type == KeyType::Double ? sizeof(double) : (k.type == KeyType::Int ? sizeof(int) : 1);
}

// One line for each key of the file whose value the limits changed, so a
// hostile or corrupt file shows what was not taken as written.
void log_held_values(const IniFile& ini, config_t& a, config_t& h) {
    for (const KeyDef& k : key_table()) {
        if (memcmp(k.member(a), k.member(h), member_size(k)) == 0) continue;
        std::string text;
        if (ini.get_string(kSection, k.key, "", text) != IniLookup::kFound) continue;  // a default, not the file's value
        std::string used;
        switch (k.type) {
        case KeyType::Double: used = ini_format_double(*static_cast<double*>(k.member(h))); break;
        case KeyType::Int: used = ini_format_int(*static_cast<int*>(k.member(h))); break;
        case KeyType::Byte: used = ini_format_int(*static_cast<uint8_t*>(k.member(h))); break;
        }
        log_printf("ry_config.ini: %s=%s is out of range, %s used\n", k.key.c_str(), text.c_str(), used.c_str());
    }
}

// Loads `ini` (possibly empty) into the record: every key or its default,
// held to the setters' limits, stored together under the config_mutex.
void load_record(const IniFile& ini) {
    config_t next;
    {
        ScopedLock l(config_mutex());
        next = cfg();
    }
    const auto& keys = key_table();
    const IniLookup first = read_key(ini, keys[0], next);
    if (first == IniLookup::kDefaultUsed)
        log_printf("Rconfig::read_from_file(): seems no previously saved config, returns: %d, use default "
                   "configurations..",
                   static_cast<int>(first));
    bool range_filled = false;
    for (size_t i = 1; i < keys.size(); ++i) {
        if (!range_filled && std::isnan(keys[i].def)) {
            // The model's joint limits serve as the defaults of the reduced joint keys.
            model_joint_range(next.reduced_joint_min, next.reduced_joint_max);
            range_filled = true;
        }
        (void)read_key(ini, keys[i], next);  // an absent key takes its default
    }
    config_t as_read = next;
    sanitize(next);
    log_held_values(ini, as_read, next);
    log_inverted_reduced_joint_range(next.reduced_joint_min, next.reduced_joint_max);
    const bool payload_given = payload_in_ranges(as_read.load_mass, as_read.load_com);
    if (!payload_given)
        log_printf("ry_config.ini: the payload is out of range: motion is refused until a client sets a payload "
                   "(command 36)\n");
    ScopedLock l(config_mutex());
    config_t& c = cfg();
    for (const KeyDef& k : keys) {
        memcpy(k.member(c), k.member(next), member_size(k));
    }
    // The seventh entries have no key but follow the model's limits.
    c.reduced_joint_min[6] = next.reduced_joint_min[6];
    c.reduced_joint_max[6] = next.reduced_joint_max[6];
    set_payload_valid(payload_given);
}

bool payload_key(const KeyDef& k) { return k.key == "load_mass" || k.key.compare(0, 9, "load_com_") == 0; }

// Puts every key of the record into `ini`, reading the record under the
// config_mutex. While the payload the file gave is not valid, its keys keep
// the file's text: a save must not turn it into a valid-looking 0 that the
// next start would move on.
void store_record(IniFile& ini) {
    const bool keep_payload = !Rconfig::payload_valid();
    ScopedLock l(config_mutex());
    for (const KeyDef& k : key_table()) {
        if (keep_payload && payload_key(k)) continue;
        write_key(ini, k, cfg());
    }
}

void log_load_failure() {
    // access() gives the reason afresh: the open's errno may be gone by now.
    const int err = access(kFileName, R_OK) == 0 ? 0 : errno;
    struct stat st;
    const bool not_regular = err == 0 && stat(kFileName, &st) == 0 && !S_ISREG(st.st_mode);
    log_printf("ERROR!! config file load failed! exit!\r\n");
    char cwd[512];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) snprintf(cwd, sizeof(cwd), ".");
    log_printf("config file %s/%s: %s (the controller reads it from its working directory; an empty file gives "
               "every setting its default)\n",
               cwd, kFileName,
               err != 0 ? strerror(err)
                        : (not_regular ? "not a regular file" : "not readable as a configuration file"));
}

// A save writes "ry_config.ini.XXXXXX" (mkstemp) and renames it over the
// file; a process killed in between leaves the temporary behind. At start no
// save of ours runs, so every such regular file of ours is stale. Only the
// exact mkstemp pattern is touched, never a symlink or another user's file.
void remove_stale_temporaries() {
    const std::string prefix = std::string(kFileName) + ".";
    DIR* d = opendir(".");
    if (!d) return;
    while (const struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                         [](char ch) { return isalnum(static_cast<unsigned char>(ch)) != 0; }))
            continue;
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (unlink(name.c_str()) == 0) log_printf("removed stale temporary %s\n", name.c_str());
    }
    closedir(d);
}

}  // namespace

const char* Rconfig::get_file_name() { return kFileName; }

void Rconfig::read_from_file() {
    remove_stale_temporaries();
    IniFile ini;
    const IniReadResult r = ini.open(kFileName);
    if (r == IniReadResult::kTooLarge) {
        // Not a configuration: an endless device or a runaway file.
        log_printf("ERROR!! config file %s is larger than %zu bytes, refused! exit!\r\n", kFileName, kIniMaxBytes);
        sync();
        exit(1);
    }
    if (r == IniReadResult::kNoFile) {
        // The controller cannot run without its configuration file.
        log_load_failure();
        sync();
        exit(1);
    }
    load_record(ini);
}

namespace {
// Opens the existing file for a runtime save or reset; a missing file fails
// the call (the process goes on). The caller holds the save lock. False when
// the file cannot be read.
bool open_existing(IniFile& ini) {
    const IniReadResult r = ini.open(kFileName);
    if (r != IniReadResult::kNoFile && r != IniReadResult::kTooLarge) return true;
    log_load_failure();
    return false;
}

// Writes the record into `ini` and replaces the file with it. The caller holds the save lock.
ConfigResult replace_with_record(IniFile& ini) {
    store_record(ini);
    const IniWriteResult ret = ini.save_replace();
    sync();
    log_printf("write_to_file()\n");
    return ret == IniWriteResult::kOk ? ConfigResult::kOk : ConfigResult::kRefused;
}
}  // namespace

ConfigResult Rconfig::write_to_file() {
    ScopedLock save(g_save_mutex);
    IniFile ini;
    if (!open_existing(ini)) return ConfigResult::kRefused;
    return replace_with_record(ini);
}

ConfigResult Rconfig::clean_file() {
    ScopedLock save(g_save_mutex);
    IniFile out;
    if (!open_existing(out)) return ConfigResult::kRefused;
    if (access(kFileName, W_OK) != 0) return ConfigResult::kRefused;  // the file cannot be reset
    log_printf("clean_file()\n");
    sync();
    // The empty content gives every key its default; the file is then
    // replaced in one step, so no empty file ever lies on disk.
    out.clear();
    load_record(out);
    sync();
    return replace_with_record(out);  // only the defaults remain
}

void Rconfig::print() {
    // A copy taken under the mutex: the task thread and commands change settings meanwhile.
    config_t c;
    {
        ScopedLock l(config_mutex());
        c = cfg();
    }
    log_printf("\n--------------------ry config--------------------\n");
    log_printf("ROBOT_TYPE: %d\n", robot_type.load());
    log_printf("AXIS      : %d\n", 6);
    log_printf("GRIPP_ID  : %d\n", 8);
    log_printf("RYBUS_MID : %d\n", 170);
    log_printf("RYBUS_SID : %d\n", 85);
    log_printf("FREQUENCY : %lf\n", FREQUENCY.load());
    log_printf("ROBOT SN: %s\n", get_robot_sn().c_str());
    log_printf("CONTROLLER SN: %s\n", escape_line_ends(get_controller_sn()).c_str());
    log_printf("soft_ver  : %s\n", kSoftVersion);
    log_printf("trs jerk  : %10.3f \n", c.trs_jerk_def);
    log_printf("trs velo  : %10.3f %10.3f\n", 0.1, 500.0);
    log_printf("trs acc   : %10.3f %10.3f\n", 1.0, c.trs_acc_max);
    log_printf("p2p jerk  : %10.3f \n", c.p2p_jerk_def);
    log_printf("p2p velo  : %10.3f %10.3f\n", 0.001, M_PI);
    log_printf("p2p acc   : %10.3f %10.3f\n", 0.01, c.p2p_acc_max);
    log_printf("rot jerk  : %10.3f \n", c.rot_jerk_def);
    log_printf("rot acc   : %10.3f \n", c.rot_acc_max);
    log_double_array("tcp offset: ", c.tcp_offset, 6, false);
    log_double_array("world offset: ", c.world_offset, 6, false);
    log_printf("load mass : %10.3f \n", c.load_mass);
    log_double_array("load coM  : ", c.load_com, 3, false);
    log_double_array("gravity direction: ", c.gravity, 3, false);
    log_printf("colli_sens: %d\n", c.collis_sens);
    log_printf("teach_sens: %d\n", c.teach_sens);
    uint32_t ints[16];
    for (int i = 0; i < 16; ++i) ints[i] = static_cast<uint32_t>(c.cgpio_auxin[i]);
    log_int_array("set auxinput_config : ", ints, 16, false);
    for (int i = 0; i < 16; ++i) ints[i] = static_cast<uint32_t>(c.cgpio_auxout[i]);
    log_int_array("set auxoutput_config: ", ints, 16, false);
    log_printf("stop_cio_reset: %d\n", c.stop_cio_reset);
    log_printf("stop_tio_reset: %d\n", c.stop_tio_reset);
    log_printf("allow_approx_motion: %d\n", c.allow_approx_motion);
    log_printf("cartesian_speed_continuous: %d\n", c.cartesian_speed_continuous);
    log_printf("reduced_on: %d\n", c.reduced_on);
    log_printf("collision_reb_on: %d\n", c.collision_reb_on);
    log_printf("report_tau_or_i: %d\n", c.report_tau_or_i);
    log_printf("self_collis_check: %d\n", c.self_collis_check);
    log_printf("collis_tool_type: %d\n", c.collis_tool_type);
    log_printf("reduced_v_trs: %10.3f\n", c.reduced_v_trs);
    log_printf("reduced_v_p2p: %10.3f\n", c.reduced_v_p2p);
    for (int i = 0; i < 6; ++i) ints[i] = static_cast<uint32_t>(c.reduced_xyz_limit[i]);
    log_int_array("set reduced_xyz_limit: ", ints, 6, false);
    log_double_array("set_reduced_joint_min: ", c.reduced_joint_min, 6, false);
    log_double_array("set_reduced_joint_max: ", c.reduced_joint_max, 6, false);
    double lo[7] = {};
    double hi[7] = {};
    model_joint_range(lo, hi);
    log_double_array("max_mt_angle: ", hi, 6, false);
    log_double_array("min_mt_angle: ", lo, 6, false);
    log_printf("ft_sen_type: %d\n", c.ft_sen_type);
    log_printf("ft_sen_id:   %d\n", c.ft_sen_id);
    log_printf("ft_sen_freq: %d\n", c.ft_sen_freq);
    log_printf("ft_sen_mass: %3.3f\n", c.ft_sen_mass);
    log_printf("ft_dir_bias: %3.3f\n", c.ft_dir_bias);
    log_double_array("ft_sen_centroid: ", c.ft_sen_centroid, 3, false);
    log_double_array("ft_sen_zero: ", c.ft_sen_zero, 6, false);
    log_double_array("force_ctrl_kp: ", c.force_ctrl_kp, 6, false);
    log_double_array("force_ctrl_ki: ", c.force_ctrl_ki, 6, false);
    log_double_array("force_ctrl_kd: ", c.force_ctrl_kd, 6, false);
    log_double_array("force_ctrl_velo_max: ", c.force_ctrl_velo_max, 6, false);
    log_double_array("imp_pos_k: ", c.imp_pos_k, 6, false);
    log_double_array("imp_b: ", c.imp_b, 6, false);
    log_double_array("imp_mass: ", c.imp_mass, 6, false);
    log_printf("ft_collis_check: %d\n", c.ft_collis_check);
    log_printf("ft_collis_reb_on: %d\n", c.ft_collis_reb_on);
    log_double_array("ft_collis_threshold: ", c.ft_collis_thd, 6, false);
    log_double_array("ft_collis_reb_distance: ", c.ft_collis_reb_dis, 6, false);
    log_printf("modbus_rtu_server_id: %u\n", static_cast<unsigned>(c.modbus_rtu_server_id));
    log_printf("modbus_rtu_server_baud_code: %u\n", static_cast<unsigned>(c.modbus_rtu_server_baud_code));
    log_printf("modbus_rtu_server_stop_bit: %u\n", static_cast<unsigned>(c.modbus_rtu_server_stop_bit));
    log_printf("modbus_rtu_server_parity_code: %u\n", static_cast<unsigned>(c.modbus_rtu_server_parity_code));
    log_printf("\n");
}

std::vector<ConfigKeyInfo> config_file_keys() {
    std::vector<ConfigKeyInfo> out;
    for (const KeyDef& k : key_table()) {
        ConfigKeyInfo info;
        info.key = k.key;
        switch (k.type) {
        case KeyType::Double:
            info.type = "real";
            if (!std::isnan(k.def)) info.default_text = ini_format_double(k.def);
            break;
        case KeyType::Int:
            info.type = "integer";
            info.default_text = std::to_string(static_cast<int>(k.def));
            break;
        case KeyType::Byte:
            info.type = "byte";
            info.default_text = std::to_string(static_cast<int>(k.def));
            break;
        }
        out.push_back(info);
    }
    return out;
}
