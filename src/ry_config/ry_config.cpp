/*
 * Owns the controller's configuration record and the global settings derived from it, and offers
 * the setters and getters through which threads share them. Values that belong together are
 * written and copied out under one mutex, so a reader gets a matching set. Start-up resets the
 * record, takes the identity, loads the file and then rebuilds what depends on the loaded values:
 * fence, speed maxima and offset matrices. Later changes follow the same path, as a setter checks
 * or clamps its input, stores it and refreshes the derived globals. Code that writes the record
 * directly must do that refresh itself.
 */
#include "ry_config/ry_config.h"
#include "runtime/scoped_lock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "ry_config/joint_limits.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "runtime/platform_path.h"
#include "ry_config/config_t.h"
#include "ry_config/config_seams.h"
#include "ry_config/setting_ranges.h"

// ---- Globals ----
std::atomic<double> FREQUENCY{250.0};
// The reciprocal of FREQUENCY, 1/250 = 0.004; the two have to agree.
std::atomic<double> control_period{1.0 / 250.0};
std::atomic<double> trs_velo_max{500.0};
std::atomic<double> p2p_velo_max{M_PI};
// Pairs of maximum and minimum for x, y and z, in that order. These start values are the open
// fence. The array is not atomic, so other threads should read it through get_fence_limits.
double fense_limit[6] = {9999, -9999, 9999, -9999, 9999, -9999};
double self_collis_dist = 6.0;
std::atomic<int> robot_type{0};
// The same number dynconfig_file assigns when it finds no name.
std::atomic<int> model_number{8200};
char robot_sn_prefix[8] = " ";
char controller_model[8] = "QM4120";
// This and the next three device names hold only until Rconfig::init replaces them with the ttyAMA
// ports; net_ifname is replaced there too.
std::string motor_485_dev = "/dev/ttyXR0";
std::string tgpio_485_dev = "/dev/ttyXR1";
std::string port_485_dev = "/dev/ttyXR2";
std::string cgpio_485_dev = "/dev/ttyXR3";
std::string net_ifname = " ";
std::string uds_path_prefix = "/tmp/kelocontroller_uds_";
std::string bind_address = "0.0.0.0";

namespace {
config_t g_cfg{};
pthread_mutex_t g_config_mutex = PTHREAD_MUTEX_INITIALIZER;
// The motor loop reads settings every cycle while command threads change them.
const PiInit g_config_mutex_pi(&g_config_mutex);

constexpr double kTrsVeloNominal = 500.0;  // linear speed maximum outside reduced mode, mm/s
constexpr double kP2pVeloNominal = M_PI;   // joint speed maximum outside reduced mode, rad/s
constexpr double kMountTiltTolDeg = 1e-6;  // a tilt this close to 0 or 180 deg is upright or hanging

// The speed maxima in force; the caller holds the configuration mutex. Reduced
// speeds apply only while reduced mode is on; off means exactly the nominal
// maxima. A reduced speed never lifts a maximum: the file is loaded without the
// setters' clamps, and its joint default (3.141593) lies just above pi.
void apply_speed_maxima() {
    const bool on = g_cfg.reduced_on != 0;
    // A stored 0 counts as no reduction. With reduced mode on, 250 gives 250, 0 gives 500, and 800
    // loaded from the file is held at 500.
    trs_velo_max = on && g_cfg.reduced_v_trs != 0 ? std::min(g_cfg.reduced_v_trs, kTrsVeloNominal) : kTrsVeloNominal;
    p2p_velo_max = on && g_cfg.reduced_v_p2p != 0 ? std::min(g_cfg.reduced_v_p2p, kP2pVeloNominal) : kP2pVeloNominal;
}

void log_ints(const char* label, const int32_t* v, int n) {
    // The buffer has 16 words, so n must not be larger; both callers pass 16.
    uint32_t u[16];
    for (int i = 0; i < n; ++i) u[i] = static_cast<uint32_t>(v[i]);
    log_int_array(label, u, n, false);
}

// Offset setter shared by the TCP and the world offset.
ConfigResult set_offset(const double pose[6], double* dst_pose, double* dst_T, double* dst_Ti, const char* what,
                        const char* label) {
    // Stays refused unless the pose is finite and its matrix can be inverted, so each early
    // failure needs no branch of its own.
    ConfigResult ret = ConfigResult::kRefused;
    if (all_finite(pose, 6)) {
        double T[16];
        double Ti[16];
        pose_to_frame(pose, T);
        // Matrix and inverse are built in local arrays before the lock is taken. Pose, matrix and
        // inverse are then replaced together, so they always describe the same offset, and a
        // refused pose changes none of them.
        if (mat4_inverse(T, Ti) == SolveResult::kOk) {
            ret = ConfigResult::kOk;
            ScopedLock l(config_mutex());
            memcpy(dst_pose, pose, 6 * sizeof(double));
            memcpy(dst_T, T, sizeof(T));
            memcpy(dst_Ti, Ti, sizeof(Ti));
        }
    }
    // Reads back what is in force, so after a refusal the log shows the earlier offset, not the
    // rejected one.
    double held[6];
    {
        ScopedLock l(config_mutex());
        memcpy(held, dst_pose, sizeof(held));
    }
    log_printf("%s: ret=%d \n", what, static_cast<int>(ret));
    log_double_array(label, held, 6, false);
    return ret;
}

// A frequency of 0 or below leaves the setting as it is.
void set_monitor_freq(int v, int* dst, const char* fmt) {
    if (v <= 0) return;
    // A request of 1000 is stored as 250. The format passed in must take exactly one int, the
    // value as stored.
    const int freq = v > 250 ? 250 : v;
    config_set(*dst, freq);
    log_printf(fmt, freq);
}

// The fence in force from the record; the caller holds the configuration mutex.
void apply_fence_held() {
    // Turning the fence off writes these values back, so limits from an earlier fence do not
    // linger.
    static const double kOpen[6] = {9999, -9999, 9999, -9999, 9999, -9999};
    for (int i = 0; i < 6; ++i)
        fense_limit[i] = g_cfg.fense_on != 0 ? static_cast<double>(g_cfg.reduced_xyz_limit[i]) : kOpen[i];
}
}  // namespace

// Hands out the live record without locking; code that uses it has to hold config_mutex while
// touching shared members.
config_t& cfg() { return g_cfg; }

// Asks the robot model first and falls back to the configuration's own table when it returns
// nonzero. For a type without a table, the fallback leaves the arrays as the caller filled them.
void model_joint_range(double lower[7], double upper[7]) {
    if (seam<RobotModel>().joint_range(lower, upper) != 0) get_joint_range(lower, upper);
}
pthread_mutex_t* config_mutex() { return &g_config_mutex; }

// ---- Value rules ----
bool all_finite(const double* v, int n) {
    // Refuses NaN and both infinities; a count of 0 passes.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Results stay within 1 to 250: 0 becomes 1 and 300 becomes 250.
int clamp_history_num(int n) { return n <= 0 ? 1 : (n > 250 ? 250 : n); }

// A request of 0 becomes 0.1, so the setter cannot store the 0 that apply_speed_maxima takes as no
// reduction. NaN would pass through both comparisons, which is why the setter refuses it first.
double clamp_reduced_v_trs(double v) { return std::max(std::min(v, 500.0), 0.1); }

double clamp_reduced_v_p2p(double v) { return std::max(std::min(v, M_PI), 0.001); }

// Axes 0 to 2 have other bounds than the rest. Small and large values are moved to the nearest
// bound, so 0 on axis 0 becomes 0.1, while a refused value leaves out untouched.
bool accept_imp_ctrl_threshold(int axis, double v, double* out) {
    if (!(v >= 0) || !std::isfinite(v)) return false;  // negative or not a number
    *out = axis < 3 ? std::min(std::max(v, 0.1), 50.0) : std::min(std::max(v, 0.01), 2.0);
    return true;
}

// Values outside the range are refused, not clamped: on axis 0, 3 is rejected, while 0 is accepted
// apart from the range. NaN fails each comparison and is rejected too.
bool accept_ft_collis_threshold(int axis, double v, double* out) {
    const bool ok = axis < 3 ? (v == 0 || (v >= 5 && v <= 200)) : (v == 0 || (v >= 0.1 && v <= 4));
    if (ok) *out = v;
    return ok;
}

bool accept_ft_collis_reb_distance(int axis, double v, double* out) {
    if (axis < 3) {
        if (!(v == 0 || (v >= 2 && v <= 500))) return false;
        *out = v;
        return true;
    }
    // These bounds lie slightly outside the exact ones, so an angle rounded to a few digits, such
    // as 0.00349, is accepted and then moved to the exact end.
    if (!(v == 0 || (v >= 0.00349 && v <= 0.872665))) return false;
    // The accepted end points land exactly on 0.2 and 50 degrees.
    *out = v == 0 ? 0.0 : std::min(std::max(v, 0.003490658503988659), 0.8726646259971648);
    return true;
}

bool accept_force_ctrl_gain(int which, double v, double* out) {
    // The argument which indexes this table, so it must be 0 to 3. Values above the cap are
    // lowered to it, as a kp of 0.2 becomes 0.05.
    static const double kCap[4] = {0.05, 0.0005, 0.05, 200.0};  // kp, ki, kd, velo_max
    if (!std::isfinite(v) || v < 0) return false;                // keeps the stored value
    *out = std::min(v, kCap[which]);
    return true;
}

bool accept_imp_param(int which, int axis, double v, double* out) {
    if (!std::isfinite(v) || v < 0) return false;  // keeps the stored value
    const bool lin = axis < 3;
    // The first parameter is held between two bounds, so 0 on a linear axis becomes 0.02; the
    // second has only an upper cap, and 0 stays 0.
    if (which == 0)
        *out = lin ? std::min(std::max(v, 0.02), 1.0) : std::min(std::max(v, 0.0001), 0.01);
    else if (which == 1)
        *out = std::min(v, lin ? 2000.0 : 20.0);
    else
        *out = v;  // damping is not bounded
    return true;
}

// Narrows the caller's arrays in place to what the arm can reach. If joint 2 of type 5 is asked
// for -3 to 3 and the wide table applies, -2.059 to 2.0944 is left.
void clip_reduced_joint_range(double lower[6], double upper[6]) {
    double lo[7];
    double hi[7];
    for (int i = 0; i < 7; ++i) lo[i] = hi[i] = NAN;  // marks the joints the type lacks
    model_joint_range(lo, hi);
    for (int i = 0; i < 6; ++i) {
        // A joint the range source did not fill still holds NaN, and its requested bounds are
        // kept. The reduced range has six entries, so a seventh joint is not clipped here.
        if (std::isnan(lo[i]) || std::isnan(hi[i])) continue;
        lower[i] = std::max(lower[i], lo[i]);
        upper[i] = std::min(upper[i], hi[i]);
    }
}

// ---- Start-up ----
void Rconfig::init(int kernel_type) {
    {
        ScopedLock l(config_mutex());
        // Returns each setting to its default before the identity and the file are read, so
        // nothing from before survives in the record.
        g_cfg = config_t{};
    }
    (void)dynconfig_file();  // an unknown identity is logged and leaves the defaults
    init_serial_ports(kernel_type);
    init_net_iface();
    read_from_file();
    // The fence and speed globals are separate from the record, so they are rebuilt once the file
    // has been read.
    apply_fence_limits();
    // Setting the switch to its own value looks idle but makes the speed maxima follow the loaded
    // settings; it also raises the reduced-changed flag.
    set_reduced_on(get_reduced_on());
    double world[6];
    double tcp[6];
    // The poses are copied out and set again so that their matrices and inverses are computed from
    // them. Working on copies lets set_offset take the mutex itself.
    get_world_tcp_offset(world, tcp);
    if (set_world_offset(world) != ConfigResult::kOk) log_printf("src/ry_config  Error: Rconfig::init -> Rconfig::set_world_offset\n");
    if (set_tcp_offset(tcp) != ConfigResult::kOk) log_printf("src/ry_config  Error: Rconfig::init -> Rconfig::set_tcp_offset\n");
}

// The kernel type is accepted but has no effect on the names chosen.
void Rconfig::init_serial_ports(int) {
    motor_485_dev = platform_path("/dev/ttyAMA1");
    tgpio_485_dev = platform_path("/dev/ttyAMA2");
    port_485_dev = platform_path("/dev/ttyAMA3");
    cgpio_485_dev = platform_path("/dev/ttyAMA4");
}

void Rconfig::init_net_iface() { net_ifname = "eth0"; }

// ---- Motion limits ----
#define RY_MOTION_LIMIT(name, member, text)          \
    ConfigResult Rconfig::set_##name(double v) {     \
        if (!std::isfinite(v)) return ConfigResult::kRefused; \
        config_set(g_cfg.member, v);                 \
        log_printf(text ": %10.3f \n", v);           \
        return ConfigResult::kOk;                    \
    }                                                \
    double Rconfig::get_##name() { return config_get(g_cfg.member); }
// Each of these lines expands to a setter and a getter for one member. The setter refuses NaN and
// infinity but applies no range. The text must be a string literal, because it is joined to the
// log format when compiling.
RY_MOTION_LIMIT(trs_accmax, trs_acc_max, "set_trs_accmax")
RY_MOTION_LIMIT(trs_jerk, trs_jerk_def, "set_trs_jerk")
RY_MOTION_LIMIT(p2p_accmax, p2p_acc_max, "set_p2p_accmax")
RY_MOTION_LIMIT(p2p_jerk, p2p_jerk_def, "set_p2p_jerk")
#undef RY_MOTION_LIMIT
double Rconfig::get_rot_accmax() { return config_get(g_cfg.rot_acc_max); }
double Rconfig::get_rot_jerk() { return config_get(g_cfg.rot_jerk_def); }

// ---- Offsets, payload, gravity ----
ConfigResult Rconfig::set_tcp_offset(const double pose[6]) {
    // Only addresses inside the record are passed here; set_offset takes the mutex before it reads
    // or writes through them.
    return set_offset(pose, g_cfg.tcp_offset, g_cfg.tcp_matrix, g_cfg.tcp_matrix_inv, "set_tcp_offset",
                      "tcp offset: ");
}

ConfigResult Rconfig::set_world_offset(const double pose[6]) {
    return set_offset(pose, g_cfg.world_offset, g_cfg.world_matrix, g_cfg.world_matrix_inv, "set_world_offset",
                      "world offset: ");
}

// Both poses are copied under one lock, so they come from the same moment.
void Rconfig::get_world_tcp_offset(double world[6], double tcp[6]) {
    ScopedLock l(config_mutex());
    memcpy(world, g_cfg.world_offset, sizeof(g_cfg.world_offset));
    memcpy(tcp, g_cfg.tcp_offset, sizeof(g_cfg.tcp_offset));
}

// Since set_offset stores a pose together with its matrix, these matrices match the poses held at
// the time of the copy.
void Rconfig::get_world_tcp_matrix(double world[16], double tcp[16]) {
    ScopedLock l(config_mutex());
    memcpy(world, g_cfg.world_matrix, sizeof(g_cfg.world_matrix));
    memcpy(tcp, g_cfg.tcp_matrix, sizeof(g_cfg.tcp_matrix));
}

void Rconfig::get_world_tcp_matrix_inv(double world_inv[16], double tcp_inv[16]) {
    ScopedLock l(config_mutex());
    memcpy(world_inv, g_cfg.world_matrix_inv, sizeof(g_cfg.world_matrix_inv));
    memcpy(tcp_inv, g_cfg.tcp_matrix_inv, sizeof(g_cfg.tcp_matrix_inv));
}

namespace {
// Kept apart from the record as an atomic, so payload_valid can be asked without the configuration
// mutex.
std::atomic<bool> g_payload_valid{true};
}  // namespace

void set_payload_valid(bool valid) { g_payload_valid.store(valid); }
bool Rconfig::payload_valid() { return g_payload_valid.load(); }

ConfigResult Rconfig::set_load(double mass, const double com[3]) {
    if (!std::isfinite(mass) || !all_finite(com, 3)) return ConfigResult::kRefused;
    {
        ScopedLock l(config_mutex());
        g_cfg.load_mass = mass;
        memcpy(g_cfg.load_com, com, sizeof(g_cfg.load_com));
    }
    // A finite payload is stored even when it is out of range; the range only decides whether the
    // valid flag is raised. The flag is not lowered here, which takes a call of
    // set_payload_valid(false).
    if (payload_in_ranges(mass, com)) set_payload_valid(true);
    log_double_array("set load Mass(kg): ", &mass, 1, false);
    log_double_array("set load center of Mass(mm): ", com, 3, false);
    return ConfigResult::kOk;
}

void Rconfig::get_load(double* mass, double com[3]) {
    ScopedLock l(config_mutex());
    *mass = g_cfg.load_mass;
    memcpy(com, g_cfg.load_com, sizeof(g_cfg.load_com));
}

// The vector is stored as given, without scaling it to unit length.
ConfigResult Rconfig::set_gravity_direction(const double g[3]) {
    if (!all_finite(g, 3)) return ConfigResult::kRefused;
    {
        ScopedLock l(config_mutex());
        memcpy(g_cfg.gravity, g, sizeof(g_cfg.gravity));
    }
    log_double_array("set gravity direction: ", g, 3, false);
    return ConfigResult::kOk;
}

void Rconfig::get_gravity_direction(double g[3]) {
    ScopedLock l(config_mutex());
    // Limiting each component to -1 to 1 keeps the argument of acos in get_mount_angles within its
    // domain.
    for (int i = 0; i < 3; ++i) g[i] = std::min(std::max(g_cfg.gravity[i], -1.0), 1.0);
}

void Rconfig::get_mount_angles(double* tilt_deg, double* rot_deg) {
    double g[3];
    get_gravity_direction(g);
    // Gravity (0, 0, -1) gives a tilt of 0 and (0, 0, 1) gives 180. For (0, -1, 0) the tilt is 90,
    // and the rotation, -atan2(-1, 0), is 90 as well.
    const double tilt = acos(-g[2]) * 180.0 / M_PI;
    double rot = 0.0;
    // Upright or hanging: gravity along z has no direction of rotation.
    if (!(std::fabs(tilt) < kMountTiltTolDeg || std::fabs(tilt - 180.0) < kMountTiltTolDeg))
        rot = -atan2(g[1], g[0]) * 180.0 / M_PI;
    *tilt_deg = tilt;
    *rot_deg = rot;
    log_printf("Before LoadIden: Calculated tilt_deg: %lf, rot_deg: %lf\n", tilt, rot);
}

// ---- Flags and small settings ----
void Rconfig::set_collis_sens(int v) {
    // Expects 0 to 255, because the cast keeps only the low eight bits; the log shows the value as
    // stored.
    const uint8_t sens = static_cast<uint8_t>(v);
    config_set(g_cfg.collis_sens, sens);
    log_printf("set_collis_sens: %d\n", sens);
}
uint8_t Rconfig::get_collis_sens() { return config_get(g_cfg.collis_sens); }

void Rconfig::set_teach_sens(int v) {
    const uint8_t sens = static_cast<uint8_t>(v);
    config_set(g_cfg.teach_sens, sens);
    log_printf("set_teach_sens: %d \n", sens);
}
uint8_t Rconfig::get_teach_sens() { return config_get(g_cfg.teach_sens); }

void Rconfig::set_cartesian_continuous(uint8_t v) {
    config_set(g_cfg.cartesian_speed_continuous, v);
    log_printf("set_cartesian_continuous: %d\n", v);
}
uint8_t Rconfig::get_cartesian_continuous() { return config_get(g_cfg.cartesian_speed_continuous); }

void Rconfig::set_allow_approx_motion(uint8_t v) {
    config_set(g_cfg.allow_approx_motion, v);
    // The model is told the opposite: allowing approximate motion turns its enforcement off. The
    // exclusive or swaps 0 and 1 only, so v should be one of these.
    seam<RobotModel>().enforce_analytical_kinematics(static_cast<uint8_t>(v ^ 1));
}
uint8_t Rconfig::get_allow_approx_motion() { return config_get(g_cfg.allow_approx_motion); }

void Rconfig::set_stop_cio_reset(int v) { config_set(g_cfg.stop_cio_reset, v); }
int Rconfig::get_stop_cio_reset() { return config_get(g_cfg.stop_cio_reset); }
void Rconfig::set_stop_tio_reset(int v) { config_set(g_cfg.stop_tio_reset, v); }
int Rconfig::get_stop_tio_reset() { return config_get(g_cfg.stop_tio_reset); }
void Rconfig::set_collision_reb_on(int v) { config_set(g_cfg.collision_reb_on, v); }
int Rconfig::get_collision_reb_on() { return config_get(g_cfg.collision_reb_on); }
// Any nonzero value is stored as 1, whereas the switches around it keep the number they are given.
void Rconfig::set_report_tau_or_i(uint8_t v) { config_set(g_cfg.report_tau_or_i, v != 0 ? 1 : 0); }
int Rconfig::get_report_tau_or_i() { return config_get(g_cfg.report_tau_or_i); }
void Rconfig::set_self_collis_check(int v) { config_set(g_cfg.self_collis_check, v); }
int Rconfig::get_self_collis_check() { return config_get(g_cfg.self_collis_check); }

ConfigResult Rconfig::set_collis_tool(int type, int n, const double* params) {
    // The count comes from a command frame of any length: never copy more than 6.
    n = n < 0 ? 0 : (n > 6 ? 6 : n);
    // A null pointer is accepted only when there is nothing to copy.
    if (n > 0 && (!params || !all_finite(params, n))) return ConfigResult::kRefused;
    // Starts at zero so that a tool with two parameters leaves the other four at 0 instead of
    // keeping those of the previous tool.
    double p[6] = {};
    if (n > 0) memcpy(p, params, static_cast<size_t>(n) * sizeof(double));
    ScopedLock l(config_mutex());
    g_cfg.collis_tool_type = type;
    memcpy(g_cfg.collis_tool_params, p, sizeof(p));
    return ConfigResult::kOk;
}

// Type and parameters are read under one lock and therefore belong to the same tool.
int Rconfig::get_collis_tool(double params[6]) {
    ScopedLock l(config_mutex());
    memcpy(params, g_cfg.collis_tool_params, sizeof(g_cfg.collis_tool_params));
    return g_cfg.collis_tool_type;
}

int Rconfig::get_compat_flag() { return 1; }

void Rconfig::set_aux_io_config(const int32_t in[16], const int32_t out[16]) {
    {
        // Both tables change under one lock, so get_aux_io_config cannot return a new input table
        // with an old output table. Logging uses the caller's arrays and waits until the lock is
        // released.
        ScopedLock l(config_mutex());
        memcpy(g_cfg.cgpio_auxin, in, sizeof(g_cfg.cgpio_auxin));
        memcpy(g_cfg.cgpio_auxout, out, sizeof(g_cfg.cgpio_auxout));
    }
    log_ints("set auxinput_config : ", in, 16);
    log_ints("set auxoutput_config: ", out, 16);
}

void Rconfig::get_aux_io_config(int32_t in[16], int32_t out[16]) {
    ScopedLock l(config_mutex());
    memcpy(in, g_cfg.cgpio_auxin, sizeof(g_cfg.cgpio_auxin));
    memcpy(out, g_cfg.cgpio_auxout, sizeof(g_cfg.cgpio_auxout));
}

void Rconfig::set_power_master_baud(int v) { config_set(g_cfg.power_master_baud, v); }
int Rconfig::get_power_master_baud() { return config_get(g_cfg.power_master_baud); }
void Rconfig::set_tgpio_modbus_timeout(int us) { config_set(g_cfg.tgpio_modbus_timeout, us); }
int Rconfig::get_tgpio_modbus_timeout() { return config_get(g_cfg.tgpio_modbus_timeout); }
void Rconfig::set_tgpio_agent_com_timeout(int us) { config_set(g_cfg.tgpio_agent_com_timeout, us); }
int Rconfig::get_tgpio_agent_com_timeout() { return config_get(g_cfg.tgpio_agent_com_timeout); }
void Rconfig::set_controlbox_modbus_timeout(int us) { config_set(g_cfg.controlbox_modbus_timeout, us); }
int Rconfig::get_controlbox_modbus_timeout() { return config_get(g_cfg.controlbox_modbus_timeout); }
void Rconfig::set_controlbox_agent_com_timeout(int us) { config_set(g_cfg.controlbox_agent_com_timeout, us); }
int Rconfig::get_controlbox_agent_com_timeout() { return config_get(g_cfg.controlbox_agent_com_timeout); }

ConfigResult Rconfig::set_linear_spd_limit_factor(double v) {
    // NaN needs the separate test, because comparing it with 1 is false and would let it through.
    if (!std::isfinite(v) || v < 1) return ConfigResult::kRefused;
    config_set(g_cfg.linear_spd_limit_factor, v);
    log_printf("set linear_spd_limit_factor: %f\n", v);
    return ConfigResult::kOk;
}
double Rconfig::get_linear_spd_limit_factor() { return config_get(g_cfg.linear_spd_limit_factor); }

void Rconfig::set_cmd_mat_history_num(int n) {
    // The clamped number is both stored and logged, so the log shows what is in force.
    const int num = clamp_history_num(n);
    config_set(g_cfg.cmd_mat_history_num, num);
    log_printf("set cmd_mat_history_num: %d\n", num);
}
int Rconfig::get_cmd_mat_history_num() { return config_get(g_cfg.cmd_mat_history_num); }

void Rconfig::set_fdb_mat_history_num(int n) {
    const int num = clamp_history_num(n);
    config_set(g_cfg.fdb_mat_history_num, num);
    log_printf("set fdb_mat_history_num: %d\n", num);
}
int Rconfig::get_fdb_mat_history_num() { return config_get(g_cfg.fdb_mat_history_num); }

void Rconfig::set_tgpio_monitor_type(int v) {
    config_set(g_cfg.tgpio_monitor_type, v);
    log_printf("set tgpio_monitor_type: %d\n", v);
}
int Rconfig::get_tgpio_monitor_type() { return config_get(g_cfg.tgpio_monitor_type); }
void Rconfig::set_tgpio_monitor_freq(int v) {
    set_monitor_freq(v, &g_cfg.tgpio_monitor_freq, "set set_tgpio_monitor_freq: %d\n");
}
int Rconfig::get_tgpio_monitor_freq() { return config_get(g_cfg.tgpio_monitor_freq); }
void Rconfig::set_external_device_monitor_type(int v) {
    config_set(g_cfg.external_device_monitor_type, v);
    log_printf("set external_device_monitor_type: %d\n", v);
}
int Rconfig::get_external_device_monitor_type() { return config_get(g_cfg.external_device_monitor_type); }
void Rconfig::set_external_device_monitor_freq(int v) {
    set_monitor_freq(v, &g_cfg.external_device_monitor_freq, "set external_device_monitor_freq: %d\n");
}
int Rconfig::get_external_device_monitor_freq() { return config_get(g_cfg.external_device_monitor_freq); }

// Member, method names and log text all come from the one argument, so the member of config_t must
// be spelled exactly like the setting. The cast to unsigned matches the %u in the format.
#define RY_RTU_SETTING(name)                                   \
    void Rconfig::set_##name(uint8_t v) {                      \
        {                                                      \
            ScopedLock l(config_mutex());                      \
            g_cfg.name = v;                                    \
        }                                                      \
        log_printf("set_" #name ": %u.\n", static_cast<unsigned>(v)); \
    }                                                          \
    uint8_t Rconfig::get_##name() { return config_get(g_cfg.name); }
RY_RTU_SETTING(modbus_rtu_server_id)
RY_RTU_SETTING(modbus_rtu_server_baud_code)
RY_RTU_SETTING(modbus_rtu_server_stop_bit)
RY_RTU_SETTING(modbus_rtu_server_parity_code)
#undef RY_RTU_SETTING

ConfigResult Rconfig::set_kelo7_ik_redundancy(const double jref[7], const double weights[7]) {
    int ret = -1;  // no seven-axis kinematics object; the model's own result otherwise, logged as it is
    // Values that are not finite never reach the model, and ret keeps its -1.
    if (all_finite(jref, 7) && all_finite(weights, 7)) {
        ret = seam<RobotModel>().set_kelo7_ik_redundancy(jref, weights);
    }
    // The record is updated only after the model has accepted the values, so a refused set is not
    // kept as the current one.
    if (ret == 0) {
        ScopedLock l(config_mutex());
        memcpy(g_cfg.k7_ik_jref, jref, sizeof(g_cfg.k7_ik_jref));
        memcpy(g_cfg.k7_ik_punish_coeff, weights, sizeof(g_cfg.k7_ik_punish_coeff));
    }
    double held_jref[7];
    double held_weights[7];
    // Read back after the locked block, since the getter locks for itself; after a refusal the log
    // shows the values still held.
    get_kelo7_ik_redundancy(held_jref, held_weights);
    log_printf("set_kelo7_ik_redundancy: ret=%d \n", ret);
    log_double_array("k7_ik_jref: ", held_jref, 7, false);
    log_double_array("k7_ik_punish_coeff: ", held_weights, 7, false);
    return ret == 0 ? ConfigResult::kOk : ConfigResult::kRefused;
}

void Rconfig::get_kelo7_ik_redundancy(double jref[7], double weights[7]) {
    ScopedLock l(config_mutex());
    memcpy(jref, g_cfg.k7_ik_jref, sizeof(g_cfg.k7_ik_jref));
    memcpy(weights, g_cfg.k7_ik_punish_coeff, sizeof(g_cfg.k7_ik_punish_coeff));
}

// ---- Fence and reduced mode ----
void Rconfig::set_fense_on(int v) {
    // Switch and limits change in one locked step, so get_fence_limits cannot see the new switch
    // with the old fence.
    ScopedLock l(config_mutex());
    g_cfg.fense_on = v;
    apply_fence_held();
}
int Rconfig::get_fense_on() { return config_get(g_cfg.fense_on); }

// For callers that do not hold the mutex, as in start-up after the record has been loaded.
void Rconfig::apply_fence_limits() {
    ScopedLock l(config_mutex());
    apply_fence_held();
}

void Rconfig::get_fence_limits(double limits[6]) {
    ScopedLock l(config_mutex());
    memcpy(limits, fense_limit, sizeof(fense_limit));
}

// Each axis is judged alone, with the maximum given first. For {300, -300, 100, 200, 500, 0} x and
// z are stored, y keeps its old pair because 100 is below 200, and the result is kRefused. Equal
// limits are accepted.
ConfigResult Rconfig::set_xyz_limit(const int32_t limits[6]) {
    ConfigResult ret = ConfigResult::kOk;
    {
        ScopedLock l(config_mutex());
        for (int axis = 0; axis < 3; ++axis) {
            const int32_t mx = limits[2 * axis];
            const int32_t mn = limits[2 * axis + 1];
            if (mx >= mn) {
                g_cfg.reduced_xyz_limit[2 * axis] = mx;
                g_cfg.reduced_xyz_limit[2 * axis + 1] = mn;
            } else {
                ret = ConfigResult::kRefused;
            }
        }
        // Runs even after a refusal, because the other axes may have changed; with the fence off,
        // the open limits stay in force.
        apply_fence_held();
    }
    log_printf("set_xyz_limit() return: %d \n", static_cast<int>(ret));
    return ret;
}

void Rconfig::get_xyz_limit(int32_t limits[6]) {
    ScopedLock l(config_mutex());
    memcpy(limits, g_cfg.reduced_xyz_limit, sizeof(g_cfg.reduced_xyz_limit));
}

void Rconfig::set_fense_tolerance_enlarged(uint8_t v) { config_set(g_cfg.fense_tolerance_enlarged, v); }
uint8_t Rconfig::get_fense_tolerance_enlarged() { return config_get(g_cfg.fense_tolerance_enlarged); }

// Recomputes the speed maxima under the same lock as the switch and raises the changed flag, even
// if the switch already had this value.
void Rconfig::set_reduced_on(int v) {
    ScopedLock l(config_mutex());
    g_cfg.reduced_on = v;
    apply_speed_maxima();
    set_reduced_changed(true);
}
int Rconfig::get_reduced_on() { return config_get(g_cfg.reduced_on); }

ConfigResult Rconfig::set_reduced_vel_trs(double v) {
    if (!std::isfinite(v)) return ConfigResult::kRefused;  // a NaN must never lift the speed limit
    {
        ScopedLock l(config_mutex());
        g_cfg.reduced_v_trs = clamp_reduced_v_trs(v);
        // With reduced mode off the speed is only remembered; set_reduced_on brings it into force
        // later.
        if (g_cfg.reduced_on != 0) {
            apply_speed_maxima();
            set_reduced_changed(true);
        }
    }
    // Logs the requested speed, which can differ from the stored one: 900 is logged as 900 and
    // held as 500.
    log_printf("set_reduced_vel_trs() line_v_max: %lf \n", v);
    return ConfigResult::kOk;
}
double Rconfig::get_reduced_vel_trs() { return config_get(g_cfg.reduced_v_trs); }

ConfigResult Rconfig::set_reduced_vel_p2p(double v) {
    if (!std::isfinite(v)) return ConfigResult::kRefused;
    {
        ScopedLock l(config_mutex());
        // Held between 0.001 and pi, so a request of 5 is stored as pi.
        g_cfg.reduced_v_p2p = clamp_reduced_v_p2p(v);
        if (g_cfg.reduced_on != 0) {
            apply_speed_maxima();
            set_reduced_changed(true);
        }
    }
    log_printf("set_reduced_vel_p2p() jnt_v_max: %lf \n", v);
    return ConfigResult::kOk;
}
double Rconfig::get_reduced_vel_p2p() { return config_get(g_cfg.reduced_v_p2p); }

ConfigResult Rconfig::set_reduced_joint_range(double lower[6], double upper[6]) {
    if (!all_finite(lower, 6) || !all_finite(upper, 6)) return ConfigResult::kRefused;
    // Clipping changes the caller's arrays, so afterwards they hold exactly what is stored. It
    // runs before the mutex is taken, which keeps the call into the robot model outside the lock.
    clip_reduced_joint_range(lower, upper);
    ScopedLock l(config_mutex());
    memcpy(g_cfg.reduced_joint_min, lower, 6 * sizeof(double));
    memcpy(g_cfg.reduced_joint_max, upper, 6 * sizeof(double));
    return ConfigResult::kOk;
}

void Rconfig::get_reduced_joint_range(double lower[6], double upper[6]) {
    ScopedLock l(config_mutex());
    memcpy(lower, g_cfg.reduced_joint_min, 6 * sizeof(double));
    memcpy(upper, g_cfg.reduced_joint_max, 6 * sizeof(double));
}

namespace {
// An atomic of its own, so the flag can be polled without the configuration mutex.
std::atomic<int> g_reduced_changed{0};
}  // namespace

void set_reduced_changed(bool v) {
    g_reduced_changed.store(v ? 1 : 0);
    stdout_printf("set_reduced_changed, %d\n", v ? 1 : 0);
}

// Reading does not clear the flag; it stays raised until reset_reduced_changed or
// set_reduced_changed(false) is called.
int get_reduced_changed() { return g_reduced_changed.load() != 0 ? 1 : 0; }

void reset_reduced_changed() { g_reduced_changed.store(0); }
