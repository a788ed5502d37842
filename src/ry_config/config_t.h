#pragma once
// The private record behind Rconfig, shared by the files of the configuration
// unit only. config_mutex guards every field and the speed maxima derived from
// them: the motor loop, the task thread and the IO processes read settings
// while command threads change them and a save copies the whole record.
#include <pthread.h>

#include <cstdint>
#include <string>

#include "runtime/scoped_lock.h"

struct config_t {
    double trs_acc_max;                 // maximum linear acceleration, mm/s^2
    double trs_jerk_def;                // linear jerk, mm/s^3
    double p2p_acc_max;                 // maximum joint acceleration, rad/s^2
    double p2p_jerk_def;                // joint jerk, rad/s^3
    double rot_acc_max;                 // maximum rotational TCP acceleration, rad/s^2
    double rot_jerk_def;                // rotational jerk, rad/s^3
    double tcp_offset[6];               // TCP offset, PoseRpy (mm, rad)
    double world_offset[6];             // world (base) offset, PoseRpy (mm, rad)
    double tcp_matrix[16];              // Frame4x4 of tcp_offset
    double tcp_matrix_inv[16];          // its inverse
    double world_matrix[16];            // Frame4x4 of world_offset
    double world_matrix_inv[16];        // its inverse
    double load_mass;                   // payload mass, kg
    double load_com[3];                 // payload centre of mass, mm
    double gravity[3];                  // gravity direction in the base frame (unitless)
    uint8_t collis_sens;                // collision sensitivity code
    uint8_t teach_sens;                 // teach (hand-guiding) sensitivity code
    int32_t cgpio_auxin[16];            // function code of each configurable control-box input
    int32_t cgpio_auxout[16];           // function code of each configurable control-box output
    std::string robot_sn;               // robot serial number, 14 characters (config_mutex)
    std::string controller_sn;          // controller serial number (config_mutex)
    std::string dynconfig_file_name;    // selected dynamic-configuration file name, from "dynconfig_" on
    int hd_type;                        // joint hardware type code (1 B, 2 L, 3 A/E, 4 F, 11 B2)
    uint8_t hd_type_known;              // 1 once the HD type came from a letter after a second "_"
    int stop_cio_reset;                 // reset the control-box outputs when the robot stops
    int stop_tio_reset;                 // reset the tool outputs when the robot stops
    int reduced_on;                     // reduced mode on when non-zero
    double reduced_v_trs;               // reduced-mode linear speed maximum, mm/s
    double reduced_v_p2p;               // reduced-mode joint speed maximum, rad/s
    double reduced_joint_min[7];        // reduced-mode lower joint limits, rad
    double reduced_joint_max[7];        // reduced-mode upper joint limits, rad
    int fense_on;                       // Cartesian fence on when non-zero
    int32_t reduced_xyz_limit[6];       // fence, mm: x max, x min, y max, y min, z max, z min
    uint8_t fense_tolerance_enlarged;   // fence checks add 20 mm while set
    int collision_reb_on;               // move back after a torque collision
    int report_tau_or_i;                // 0: reports carry joint torques; 1: joint currents
    int self_collis_check;              // self-collision check on
    int collis_tool_type;               // tool model of the self-collision check
    double collis_tool_params[6];       // parameters of that tool model
    int ft_sen_type;                    // force/torque sensor type code
    int ft_sen_id;                      // bus id of the sensor on the joint bus
    int ft_sen_freq;                    // sensor rate, Hz
    double ft_dir_bias;                 // direction bias of the sensor mounting, degrees
    double ft_sen_mass;                 // load mass of the sensor's load compensation, kg
    double ft_sen_centroid[3];          // its centre of mass, mm
    double ft_sen_zero[6];              // sensor zero: Fx, Fy, Fz (N), Tx, Ty, Tz (N·m)
    double force_ctrl_kp[6];            // force-control proportional gain per axis
    double force_ctrl_ki[6];            // integral gain per axis
    double force_ctrl_kd[6];            // derivative gain per axis
    double force_ctrl_velo_max[6];      // force-control speed limit per axis (mm/s, rad/s)
    double imp_pos_k[6];                // impedance stiffness per axis
    double imp_b[6];                    // impedance damping per axis
    double imp_mass[6];                 // impedance mass per axis
    double k7_ik_jref[7];               // reference joints of the seven-axis redundancy resolution, rad
    double k7_ik_punish_coeff[7];       // their weights
    int power_master_baud;              // baud-rate code of the power board's master port
    uint8_t cartesian_speed_continuous; // keep the Cartesian speed continuous between segments
    uint8_t allow_approx_motion;        // allow approximate (numerical) inverse kinematics
    int tgpio_modbus_timeout;           // tool Modbus pass-through time-out, us
    int tgpio_agent_com_timeout;        // tool agent-communication time-out, us
    int controlbox_modbus_timeout;      // control-box Modbus pass-through time-out, us
    int controlbox_agent_com_timeout;   // control-box agent-communication time-out, us
    double linear_spd_limit_factor;     // error 60 above this factor times trs_velo_max
    int cmd_mat_history_num;            // commanded TCP frame history length, 1..250
    int fdb_mat_history_num;            // fed-back TCP frame history length, 1..250
    double impctrl_ft_thd[6];           // impedance-control force/torque thresholds
    double ft_collis_thd[6];            // force/torque collision thresholds (N, N·m); 0 = axis off
    double ft_collis_reb_dis[6];        // rebound distance after a force/torque collision (mm, rad)
    uint8_t ft_collis_check;            // force/torque collision check on
    uint8_t ft_collis_reb_on;           // rebound after a force/torque collision
    int tgpio_monitor_type;             // tool IO monitor type
    int tgpio_monitor_freq;             // tool IO monitor rate, 1..250
    int external_device_monitor_type;   // external device monitor type
    int external_device_monitor_freq;   // external device monitor rate, 1..250
    uint8_t modbus_rtu_server_id;       // Modbus RTU slave id
    uint8_t modbus_rtu_server_baud_code;// Modbus RTU baud-rate code
    uint8_t modbus_rtu_server_stop_bit; // Modbus RTU stop bits
    uint8_t modbus_rtu_server_parity_code; // Modbus RTU parity code
};

// The one record and its mutex.
config_t& cfg();
pthread_mutex_t* config_mutex();

// One field of the record, read or written under the config_mutex.
template <class T>
T config_get(const T& field) {
    ScopedLock l(config_mutex());
    return field;
}
template <class T, class V>
void config_set(T& field, V v) {
    ScopedLock l(config_mutex());
    field = static_cast<T>(v);
}

// Value rules shared by the setters and the file loader, so a value from the
// file is held to the same limits as one from a command. Each returns whether
// the value is accepted and, when so, the value to store in *out.
bool all_finite(const double* v, int n);
int clamp_history_num(int n);                          // 1..250
double clamp_reduced_v_trs(double v);                  // [0.1, 500] mm/s
double clamp_reduced_v_p2p(double v);                  // [0.001, pi] rad/s
bool accept_imp_ctrl_threshold(int axis, double v, double* out);
bool accept_ft_collis_threshold(int axis, double v, double* out);
bool accept_ft_collis_reb_distance(int axis, double v, double* out);
bool accept_force_ctrl_gain(int which, double v, double* out);  // which: 0 kp, 1 ki, 2 kd, 3 velo_max
bool accept_imp_param(int which, int axis, double v, double* out);  // which: 0 mass, 1 stiffness, 2 damping
// Clips joints 1..6 into the model's range (joints the type lacks stay as given).
void clip_reduced_joint_range(double lower[6], double upper[6]);

// Marks whether the payload in force was validly given (Rconfig::payload_valid).
void set_payload_valid(bool valid);

// The joint-range table of the running robot type: the bound robot model's,
// else the model table's; it leaves both arrays untouched for an unknown type.
void model_joint_range(double lower[7], double upper[7]);

// The text as it is logged: line ends shown as \r and \n, so a serial number
// read from a file cannot start a forged log line.
std::string escape_line_ends(const std::string& s);
