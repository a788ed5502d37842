#pragma once
#include <atomic>
// The process-wide configuration store: one private record of every tunable
// setting (config_t, in ry_config.cpp), static getters and setters that clamp
// or refuse out-of-range values, the configuration file "ry_config.ini", the
// robot identity taken from the dynamic-configuration file name, the
// configuration report blocks and the globals other subsystems read directly.
//
// Every setter that takes floating-point values refuses NaN and infinity
// (ConfigResult::kRefused, nothing stored). Setters change memory only; the file is
// rewritten only by write_to_file / clean_file.
// Lock order: config_mutex before the robot-state locks, never the reverse.
#include <atomic>
#include <cstdint>
#include <string>

// ---- Globals read without a lock by other subsystems ----
// The motor loop rewrites both every cycle while planners, reports and the
// model reload read them: atomic, so a reader never sees a torn value.
extern std::atomic<double> FREQUENCY;      // control frequency, Hz (250; 200 while the force/torque sensor samples)
extern std::atomic<double> control_period; // 1 / FREQUENCY, s
// Reduced mode changes these (a command, the control box's input) while the
// task thread and the motor loop read them: atomic.
extern std::atomic<double> trs_velo_max;  // linear speed maximum in force, mm/s (500 or the reduced value)
extern std::atomic<double> p2p_velo_max;  // joint speed maximum in force, rad/s (pi or the reduced value)
// Written under config_mutex; the checks read it as one set through Rconfig::get_fence_limits.
extern double fense_limit[6];       // active Cartesian fence, mm: x max, x min, y max, y min, z max, z min
extern double self_collis_dist;     // self-collision margin, mm
// The sensor-model limits change on a command while the motor loop checks
// every sample against them: written under config_mutex, read as one set
// through Rconfig::get_ft_limits.
extern double ft_limit[8];          // Fx, Fy, Fz (N), Tx, Ty, Tz (N·m) ranges, overload factor k1, negative-Fz factor k2
extern double ft_zero_limit[6];     // margins added to the overload limits
extern std::atomic<uint8_t> ft_model_ai15;  // 1 while the connected sensor reports model "AI15"
// The model reload (command 4) sets these again while the planners, the motor
// loop and the kinematics read them: atomic, so no reader sees a torn value.
extern std::atomic<int> robot_type;   // RobotType; 0 until a serial number sets it
extern std::atomic<int> model_number; // four-digit hardware number; 8200 when no file is found
extern char robot_sn_prefix[8];     // first 6 characters of the robot serial number (" " until set)
extern char controller_model[8];    // first 6 characters of the controller serial number ("QM4120" until set)
extern std::string motor_485_dev;   // joint bus device
extern std::string tgpio_485_dev;   // tool IO bus device
extern std::string port_485_dev;    // Modbus RTU slave port
extern std::string cgpio_485_dev;   // control-box IO bus device
extern std::string net_ifname;      // network interface name (" " until init)
extern std::string uds_path_prefix; // prefix of the Unix-socket paths
extern std::string bind_address;    // listening address of the TCP servers

// Result of the setters that can refuse a value and of the file writes; the
// command replies carry the value.
enum class ConfigResult : int {
    kOk = 0,        // stored (a clamped value counts as stored)
    kRefused = -1,  // a value not finite or out of range, an offset frame without an inverse or no
                    // seven-axis kinematics to take it: nothing stored (per-entry setters keep the
                    // accepted entries); for the file: not replaced or reset
};

// Result of taking the robot identity.
enum class IdentityResult : int {
    kOk = 0,
    kUnknown = -1,  // no usable dynamic-configuration file, a serial number, hardware number or HD type
                    // letter not known, or no joint answered
};

// Joint hardware type read from joint 1 of the drives; kOk with *out set.
[[nodiscard]] IdentityResult get_real_hd_type(int* out);

class Rconfig {
public:
    // ---- Start-up ----
    static void init(int kernel_type);
    static void init_serial_ports(int kernel_type);
    static void init_net_iface();

    // ---- Motion limits (no clamp; non-finite refused) ----
    [[nodiscard]] static ConfigResult set_trs_accmax(double v);
    static double get_trs_accmax();
    [[nodiscard]] static ConfigResult set_trs_jerk(double v);
    static double get_trs_jerk();
    [[nodiscard]] static ConfigResult set_p2p_accmax(double v);
    static double get_p2p_accmax();
    [[nodiscard]] static ConfigResult set_p2p_jerk(double v);
    static double get_p2p_jerk();
    static double get_rot_accmax();
    static double get_rot_jerk();

    // ---- Offsets, payload, gravity (locked) ----
    [[nodiscard]] static ConfigResult set_tcp_offset(const double pose[6]);
    [[nodiscard]] static ConfigResult set_world_offset(const double pose[6]);
    static void get_world_tcp_offset(double world[6], double tcp[6]);
    static void get_world_tcp_matrix(double world[16], double tcp[16]);
    static void get_world_tcp_matrix_inv(double world_inv[16], double tcp_inv[16]);
    [[nodiscard]] static ConfigResult set_load(double mass, const double com[3]);
    static void get_load(double* mass, double com[3]);
    // False from a start whose file gave a payload out of range (the record then
    // holds 0 for what was out of range) until a payload within range is set:
    // the arm must not move on a payload nobody gave, so the ready request is
    // refused meanwhile (set_runing).
    static bool payload_valid();
    [[nodiscard]] static ConfigResult set_gravity_direction(const double g[3]);
    static void get_gravity_direction(double g[3]);  // each component clamped to [-1, 1]
    static void get_mount_angles(double* tilt_deg, double* rot_deg);

    // ---- Flags and small settings ----
    static void set_collis_sens(int v);
    static uint8_t get_collis_sens();
    static void set_teach_sens(int v);
    static uint8_t get_teach_sens();
    static void set_cartesian_continuous(uint8_t v);
    static uint8_t get_cartesian_continuous();
    static void set_allow_approx_motion(uint8_t v);
    static uint8_t get_allow_approx_motion();
    static void set_stop_cio_reset(int v);
    static int get_stop_cio_reset();
    static void set_stop_tio_reset(int v);
    static int get_stop_tio_reset();
    static void set_collision_reb_on(int v);
    static int get_collision_reb_on();
    static void set_report_tau_or_i(uint8_t v);
    static int get_report_tau_or_i();
    static void set_self_collis_check(int v);
    static int get_self_collis_check();
    // n clamped to 0..6.
    [[nodiscard]] static ConfigResult set_collis_tool(int type, int n, const double* params);
    static int get_collis_tool(double params[6]);  // returns the tool type
    static int get_compat_flag();
    static void set_aux_io_config(const int32_t in[16], const int32_t out[16]);
    static void get_aux_io_config(int32_t in[16], int32_t out[16]);
    static void set_power_master_baud(int v);
    static int get_power_master_baud();
    static void set_tgpio_modbus_timeout(int us);
    static int get_tgpio_modbus_timeout();
    static void set_tgpio_agent_com_timeout(int us);
    static int get_tgpio_agent_com_timeout();
    static void set_controlbox_modbus_timeout(int us);
    static int get_controlbox_modbus_timeout();
    static void set_controlbox_agent_com_timeout(int us);
    static int get_controlbox_agent_com_timeout();
    [[nodiscard]] static ConfigResult set_linear_spd_limit_factor(double v);
    static double get_linear_spd_limit_factor();
    static void set_cmd_mat_history_num(int n);
    static int get_cmd_mat_history_num();
    static void set_fdb_mat_history_num(int n);
    static int get_fdb_mat_history_num();
    static void set_tgpio_monitor_type(int v);
    static int get_tgpio_monitor_type();
    static void set_tgpio_monitor_freq(int v);
    static int get_tgpio_monitor_freq();
    static void set_external_device_monitor_type(int v);
    static int get_external_device_monitor_type();
    static void set_external_device_monitor_freq(int v);
    static int get_external_device_monitor_freq();
    static void set_modbus_rtu_server_id(uint8_t v);
    static uint8_t get_modbus_rtu_server_id();
    static void set_modbus_rtu_server_baud_code(uint8_t v);
    static uint8_t get_modbus_rtu_server_baud_code();
    static void set_modbus_rtu_server_stop_bit(uint8_t v);
    static uint8_t get_modbus_rtu_server_stop_bit();
    static void set_modbus_rtu_server_parity_code(uint8_t v);
    static uint8_t get_modbus_rtu_server_parity_code();
    [[nodiscard]] static ConfigResult set_kelo7_ik_redundancy(const double jref[7], const double weights[7]);
    static void get_kelo7_ik_redundancy(double jref[7], double weights[7]);

    // ---- Fence and reduced mode ----
    static void set_fense_on(int v);
    static int get_fense_on();
    static void apply_fence_limits();
    static void get_fence_limits(double limits[6]);  // fense_limit, one set
    // x max, x min, y max, y min, z max, z min; kRefused when a max lies below its min (that axis kept).
    [[nodiscard]] static ConfigResult set_xyz_limit(const int32_t limits[6]);
    static void get_xyz_limit(int32_t limits[6]);
    static void set_fense_tolerance_enlarged(uint8_t v);
    static uint8_t get_fense_tolerance_enlarged();
    static void set_reduced_on(int v);
    static int get_reduced_on();
    [[nodiscard]] static ConfigResult set_reduced_vel_trs(double v);
    static double get_reduced_vel_trs();
    [[nodiscard]] static ConfigResult set_reduced_vel_p2p(double v);
    static double get_reduced_vel_p2p();
    // Clips joints 1..6 into the model's range and writes the clipped values back.
    [[nodiscard]] static ConfigResult set_reduced_joint_range(double lower[6], double upper[6]);
    static void get_reduced_joint_range(double lower[6], double upper[6]);

    // ---- Robot identity ----
    [[nodiscard]] static IdentityResult dynconfig_file();
    [[nodiscard]] static IdentityResult select_dynconfig_file(std::string& name);
    [[nodiscard]] static IdentityResult parse_hd_type(int first_underscore);  // position in the file name, -1 for none
    [[nodiscard]] static IdentityResult sn_to_robot_type(const std::string& sn, int* type, int* axes);
    static void read_controller_sn();
    static std::string get_robot_sn();
    // "robot serial prefix,controller model" as the version reply shows them.
    static std::string get_version_prefixes();
    static std::string get_controller_sn();
    static std::string get_dynconfig_file_name();
    static int get_controller_hd_type();
    static uint8_t get_hd_type_known();
    static void set_controller_hd_type(int v);

    // ---- Configuration file ----
    static const char* get_file_name();  // "ry_config.ini"
    static void read_from_file();  // a missing or oversized file ends the process
    [[nodiscard]] static ConfigResult write_to_file();  // kRefused when the file could not be replaced
    [[nodiscard]] static ConfigResult clean_file();     // kRefused when the file could not be reset
    static void print();

    // ---- Configuration report blocks (append at buf + *len, advance *len) ----
    static void pack_robot_info(uint8_t* buf, uint32_t* len);     // 84 bytes
    static void pack_offsets_load(uint8_t* buf, uint32_t* len);   // 54 bytes
    static void pack_reduced_state(uint8_t* buf, uint32_t* len);  // 79 bytes
    static void pack_safety_config(uint8_t* buf, uint32_t* len);  // 53 bytes

    // ---- Force/torque sensor and force-control settings ----
    [[nodiscard]] static ConfigResult set_imp_ctrl_threshold(const double thd[6]);
    static void get_imp_ctrl_threshold(double thd[6]);
    static void set_ft_collis_check(uint8_t v);
    static uint8_t get_ft_collis_check();
    static void set_ft_collis_reb_on(uint8_t v);
    static uint8_t get_ft_collis_reb_on();
    [[nodiscard]] static ConfigResult set_ft_collis_threshold(const double thd[6]);
    static void get_ft_collis_threshold(double thd[6]);
    [[nodiscard]] static ConfigResult set_ft_collis_reb_distance(const double dis[6]);
    static void get_ft_collis_reb_distance(double dis[6]);
    [[nodiscard]] static ConfigResult set_force_ctrl_params(double kp[6], double ki[6], double kd[6],
                                                            double velo_max[6]);
    static void get_force_ctrl_params(double kp[6], double ki[6], double kd[6], double velo_max[6]);
    [[nodiscard]] static ConfigResult set_imp_params(double mass[6], double stiffness[6], double damping[6]);
    static void get_imp_params(double mass[6], double stiffness[6], double damping[6]);
    [[nodiscard]] static ConfigResult set_ft_sen_load(const double zero[6], double mass,
                                                      const double centroid[3]);
    static void get_ft_sen_load(double zero[6], double* mass, double centroid[3]);
    [[nodiscard]] static ConfigResult set_ft_sen_zero(const double zero[6]);
    static void get_ft_sen_zero(double zero[6]);
    [[nodiscard]] static ConfigResult set_ft_dir_bias(double v);
    static void get_ft_dir_bias(double* out);
    static int get_ft_sen_id();
    static void get_ft_sen_config(int* type, int* id, int* freq, double* mass, double* bias,
                                  double centroid[3], double zero[6], double kp[6], double ki[6],
                                  double kd[6], double velo_max[6], double imp_mass[6],
                                  double imp_pos_k[6], double imp_b[6]);
    // 0, or -1 with ERR_FT_ZERO set when a zero offset exceeds factor x its range (defined
    // with the sensor in ry_state/ft_sensor.cpp, which sets the state's error).
    static int check_ft_zero_limit(double factor);
    static void update_ft_model_limits();
    static void get_ft_limits(double limit[8], double zero_limit[6]);  // ft_limit and ft_zero_limit, one set
};

// Set when a reduced-mode limit changes (the reduced mode itself or one of its
// speeds while it is on) and cleared once the planner and the interpolator
// have re-planned with the new limits. It lives with the configuration whose
// change raises it. set logs "set_reduced_changed, <0|1>"; reset clears it
// without a line (robot-state reset).
void set_reduced_changed(bool v);
int get_reduced_changed();
void reset_reduced_changed();
