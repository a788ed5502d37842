#pragma once
// Rolling log files under "./log/" and the topic writers of class Rlog.
// setup_loggers() must run once before the first record; until it has, every
// writer drops its record (nothing is written to a logger without appender).
#include <cstdint>

struct rybus_t;
struct task_t;
struct plan_t;
struct step_t;
struct curve_conditiont_t;

int setup_loggers();
bool loggers_ready();

// Writes count bytes as "%02x " each; `buf` must hold 3 * count + 1 characters.
void format_hex(const uint8_t* bytes, char* buf, int count);

class Rlog {
public:
    static void write_buf_rybin(char port, char direction, int length, const unsigned char* bytes);
    static void write_buf_rybus(int ignored, const rybus_t* frame);
    static void write_gcode_rybus(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void write_buf_task(int remain, const task_t* task);
    static void write_buf_plan(int remain, const plan_t* plan, const curve_conditiont_t* cdt_t,
                               const curve_conditiont_t* cdt_r);
    static void write_buf_motor(char received, int length, const unsigned char* bytes);
    static void write_buf_print(const char* text, int length);
    static void write_buf_step(int remain, double length, const step_t* step);
    static void write_buf_ik(int result, const double frame[16], const double prev_joints[7],
                             const double joints[7]);
    static void write_buf_fk(const double joints[7], const double frame[16]);
    static void write_buf_velo(double pose_speed, const double joint_speeds[7]);
    // Publishes one snapshot to the torque-data streams while a client is connected.
    static void write_buf_tau(const double q[7], const double dq[7], const double ddq[7],
                              const double tau_sensed[7], const double tau_model[7],
                              const double tau_friction[7], const double tau_hold[7], const double ft[6],
                              int32_t state);
};
