#pragma once
// The force/torque sensor as the robot state keeps it: zero offsets, the
// zeroing by averaging, the low-pass and moving-average filter, the load on the
// sensor with its gravity compensation and overload check, and the state of the
// force-control application running on top of it.
//
// Vectors are 6 doubles: Fx, Fy, Fz (N), then Tx, Ty, Tz (N·m).
#include <pthread.h>

#include <atomic>
#include <cstdint>

class FTSensor {
public:
    static constexpr int kChannels = 6;         // force and torque channels
    static constexpr int kZeroSamples = 20;     // samples averaged by a zeroing
    static constexpr int kHistoryRows = 4;      // rows of the moving average
    static constexpr double kLowPassKeep = 0.2; // weight of the previous output in the low-pass

    // Update results.
    static constexpr int kUpdated = 0;          // sample filtered (or collected)
    static constexpr int kBadSample = -1;       // non-finite sample: refused, nothing changed

    FTSensor();
    ~FTSensor();
    FTSensor(const FTSensor&) = delete;
    FTSensor& operator=(const FTSensor&) = delete;

    int init();                   // everything to 0, flags cleared
    int enable();                 // 0
    int disable();                // 0
    int start();                  // 0, or 1 when not enabled
    int stop();                   // 0; values, filter and a pending zeroing cleared
    int set_zero();               // 0 zeroing started (count restarted), or 1 when not started
    int is_zeroing();             // zeroing flag, 1 when not enabled
    int is_started() const { return started_.load(); }
    int is_enabled() const { return enabled_.load(); }
    int get_data(double out[6]);  // filtered values: 0, or 1 (nothing copied) while zeroing
    int get_zero(double out[6]);
    int set_zero_offset(const double in[6]);
    int update(const double s[6]);       // kUpdated or kBadSample
    int zero_count();                    // samples collected by the running zeroing
    void get_average(double out[6]);     // the last zeroing result

private:
    void clear_filter_locked();

    int zeroing_;                              // 1 while a zeroing collects samples (sensor mutex)
    std::atomic<int> enabled_;                 // 1 once the stream was enabled (set by commands, read by the motor loop)
    std::atomic<int> started_;                 // 1 while the stream is started (set by commands, read by the motor loop)
    int zero_count_;                           // samples collected by the running zeroing (sensor mutex)
    double values_[kChannels];                 // filtered output, N / N·m (sensor mutex)
    double previous_[kChannels];               // low-pass state, N / N·m (sensor mutex)
    double zero_[kChannels];                   // zero offsets subtracted from every sample (sensor mutex)
    double history_[kHistoryRows][kChannels];  // moving-average rows, row 0 newest (sensor mutex)
    double samples_[kZeroSamples][kChannels];  // samples collected by a zeroing (sensor mutex)
    double average_[kChannels];                // last zeroing result (sensor mutex)
    pthread_mutex_t mutex_;                    // the sensor mutex
};

// The process-wide sensor of the robot state.
FTSensor& ft_sensor();

// ---- Free functions over the sensor and the load ----
int ft_ssr_update(const double raw[6]);  // FTSensor::update
int ft_ssr_set_enable(int on);           // on: enable + start (start's result); off: stop, 0
int ft_ssr_is_started();
int ft_ssr_is_zeroing();
int ft_ssr_set_zero();                   // 0 accepted (load cleared), 1 refused
int ft_ssr_set_offset(const double zero[6]);
// Zero offsets, centre of mass of the load in the sensor frame (m), mass (kg).
int ft_ssr_set_load_offset(const double zero[6], const double com_m[3], double mass);
// The same with the centre in millimetres, as the settings and the wire carry it:
// the one place where it becomes metres.
int ft_ssr_set_load_offset_mm(const double zero[6], const double com_mm[3], double mass);
// Out zero offsets (6), out load: mass kg, then centre of mass m (4).
int ft_ssr_get_load_offset(double zero[6], double load[4]);
int ft_ssr_clear_load();

void set_ft_raw_data(const double v[6]);
void get_ft_raw_data(double v[6]);
void set_ft_ext_data(const double v[6]);
void get_ft_ext_data(double v[6]);
// Out 6 doubles; filtered: FTSensor::get_data (1 and zeros while zeroing);
// unfiltered: raw reading minus zero offsets. 0 or 1.
int get_ft_sensor_data(double out[6], bool filtered);

// Compensation results.
constexpr int kFtCompOk = 0;
constexpr int kFtCompOverload = 1;     // a channel overloaded: error 53 raised, application stopped
constexpr int kFtCompNoFrame = -1;     // the sensor frame could not be inverted: outputs are the uncompensated data
// Once per motor cycle: filtered out f, raw-minus-zero out r (both compensated
// for the load and given in the orientation of the TCP frame), direction bias
// of the sensor about the flange z axis in degrees.
int ft_ssr_compensate(double f[6], double r[6], double bias_deg);

// Load wrench (w, m) of mass kg at com m for a gravity direction g (unit, sensor frame).
void ft_load_wrench(double mass, const double com[3], const double g[3], double out[6]);
// Overload check of c with the limits in force: bit i set when channel i overloads.
uint32_t ft_overload_mask(const double c[6]);

// ---- Force-control application state ----
constexpr int kFtAppNone = 0;
constexpr int kFtAppImpedance = 1;
constexpr int kFtAppForce = 2;
// The state library's part of set_app_state: 0 set, 1 refused (sensor not
// ready), 2 or 3 refused with error 51.
int ft_app_set_state(int v);
int get_app_state();   // forced to 0 while the sensor is not started
// Ends the application (through the component's set_app_state) and the stream: 1 when either refused.
int stop_ft_app();
