/*
 * Turns raw force/torque samples into zeroed, filtered and load-compensated values, and decides
 * when a force-control application may run on them. Samples enter through update(), which either
 * collects them for a zeroing or filters them; ft_ssr_compensate() later reads the result, checks
 * it for overload, subtracts the weight of the load and turns it to the TCP orientation. The
 * filter and offsets are guarded by the sensor mutex, the load by the load mutex, and the raw
 * readings by the robot state's mutex. The stream must be enabled, then started, before a zeroing
 * or an application is accepted.
 */
#include "ry_state/ft_sensor.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"

namespace {

constexpr double kGravity = 9.81;             // m/s^2
constexpr double kMmToM = 0.001;              // centre of mass: settings in mm, load model in m
constexpr double kZeroLimitFactor = 0.7;      // share of a range a zero offset may take before an application
constexpr int64_t kAppSwitchPauseUs = 100000; // lets the motor loop leave the old application first

struct FtLoad {
    double mass;             // load mass, kg (load mutex)
    double load_CoM[3];      // load centre of mass in the sensor frame, m (load mutex)
    pthread_mutex_t mutex;   // the load mutex
};

// The load and its mutex are built together on the first call, so no caller can lock a mutex that
// is not yet initialised.
FtLoad& ft_load()
{
    static FtLoad l = [] {
        FtLoad x{};
        init_pi_mutex(&x.mutex);  // shared with the motor loop
        return x;
    }();
    return l;
}

bool all_finite6(const double v[6])
{
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// The product goes to a temporary first, because each output component needs all three old
// components of v.
void rotate3(const double R[9], double v[3])
{
    double out[3];
    mat3_mul_vec(R, v, out);
    std::memcpy(v, out, sizeof(out));
}

}  // namespace

// ---- FTSensor ----

FTSensor::FTSensor()
{
    // The mutex has to exist before init(), which locks it.
    init_pi_mutex(&mutex_);  // shared with the motor loop
    init();
}

FTSensor::~FTSensor()
{
    // stop() may lock the mutex, so it comes before the destroy.
    stop();
    pthread_mutex_destroy(&mutex_);
}

int FTSensor::init()
{
    ScopedLock l(mutex_);
    clear_filter_locked();
    std::memset(zero_, 0, sizeof(zero_));
    std::memset(samples_, 0, sizeof(samples_));
    std::memset(average_, 0, sizeof(average_));
    zeroing_ = 0;
    zero_count_ = 0;
    enabled_ = 0;
    started_ = 0;
    return 0;
}

// The caller must hold mutex_. The zero offsets are not part of the filter state and survive this
// call.
void FTSensor::clear_filter_locked()
{
    std::memset(values_, 0, sizeof(values_));
    std::memset(previous_, 0, sizeof(previous_));
    std::memset(history_, 0, sizeof(history_));
}

int FTSensor::enable()
{
    enabled_ = 1;
    return 0;
}

int FTSensor::disable()
{
    enabled_ = 0;
    return 0;
}

int FTSensor::start()
{
    if (enabled_ == 0)
        return 1;
    started_ = 1;
    return 0;
}

// Leaves enabled_ and the zero offsets as they are, so a later start() works without another
// enable() and keeps the old zero.
int FTSensor::stop()
{
    if (enabled_ == 0)
        return 0;
    ScopedLock l(mutex_);
    started_ = 0;
    clear_filter_locked();
    // A zeroing cut short by a stop must not finish later with samples of two
    // different streams.
    zeroing_ = 0;
    zero_count_ = 0;
    return 0;
}

int FTSensor::set_zero()
{
    if (started_ == 0)
        return 1;
    ScopedLock l(mutex_);
    zero_count_ = 0;  // every accepted request averages a full fresh set
    zeroing_ = 1;
    return 0;
}

// A stream that is not enabled answers 1, so code waiting for 0 does not take it for a finished
// zeroing.
int FTSensor::is_zeroing()
{
    if (enabled_ == 0)
        return 1;
    ScopedLock l(mutex_);
    return zeroing_;
}

int FTSensor::get_data(double out[6])
{
    ScopedLock l(mutex_);
    if (zeroing_ != 0)
        return 1;
    std::memcpy(out, values_, sizeof(values_));
    return 0;
}

int FTSensor::get_zero(double out[6])
{
    ScopedLock l(mutex_);
    std::memcpy(out, zero_, sizeof(zero_));
    return 0;
}

int FTSensor::set_zero_offset(const double in[6])
{
    ScopedLock l(mutex_);
    std::memcpy(zero_, in, sizeof(zero_));
    return 0;
}

int FTSensor::zero_count()
{
    ScopedLock l(mutex_);
    return zero_count_;
}

void FTSensor::get_average(double out[6])
{
    ScopedLock l(mutex_);
    std::memcpy(out, average_, sizeof(average_));
}

// A zeroing takes 21 calls: 20 fill samples_, and the next one computes the average, stores it as
// the new zero and is itself the first sample measured against it. In normal running each sample
// has the zero subtracted, then passes the low-pass, then the average of the last four low-pass
// outputs.
int FTSensor::update(const double s[6])
{
    // A non-finite sample would stay in the low-pass and the average for good.
    if (!all_finite6(s))
        return kBadSample;
    double avg[kChannels];
    bool zeroed = false;
    {
        ScopedLock l(mutex_);
        if (zeroing_ != 0) {
            if (zero_count_ < kZeroSamples) {
                std::memcpy(samples_[zero_count_], s, sizeof(samples_[0]));
                ++zero_count_;
                // While samples are collected the filter stands still, and get_data() refuses to
                // hand out its values.
                return kUpdated;
            }
            for (int i = 0; i < kChannels; ++i) {
                double sum = 0.0;
                for (int k = 0; k < kZeroSamples; ++k)
                    sum += samples_[k][i];
                average_[i] = sum * (1.0 / kZeroSamples);
            }
            zero_count_ = 0;
            std::memcpy(zero_, average_, sizeof(zero_));
            // Filling the low-pass and all history rows with the current sample avoids a transient
            // from values measured against the old zero. With an average of 2.0 and a sample of
            // 2.5, every row starts at 0.5.
            for (int i = 0; i < kChannels; ++i) {
                const double x = s[i] - zero_[i];
                values_[i] = x;
                previous_[i] = x;
                for (int r = 0; r < kHistoryRows; ++r)
                    history_[r][i] = x;
            }
            zeroing_ = 0;
            std::memcpy(avg, average_, sizeof(avg));
            zeroed = true;
        } else {
            for (int i = 0; i < kChannels; ++i) {
                const double x = s[i] - zero_[i];
                // Equals 0.8 of the new value plus 0.2 of the previous output. From a cleared
                // filter, a constant input of 10 gives 8, then 9.6; averaged over four rows, the
                // outputs are 2, then 4.4.
                const double v = x + (previous_[i] - x) * kLowPassKeep;
                previous_[i] = v;
                // Shifts from the oldest row down, so no row is overwritten before it has been
                // copied.
                for (int r = kHistoryRows - 1; r > 0; --r)
                    history_[r][i] = history_[r - 1][i];
                history_[0][i] = v;
                double sum = 0.0;
                for (int r = 0; r < kHistoryRows; ++r)
                    sum += history_[r][i];
                values_[i] = sum / kHistoryRows;
            }
        }
    }
    // Printing and storing the setting happen after the sensor mutex is released, working on the
    // copy in avg, so they do not hold up other users of the sensor.
    if (zeroed) {
        stderr_printf("\n torque offset: \n");
        for (int i = 0; i < kChannels; ++i)
            stderr_printf("%f\t", avg[i]);
        stderr_printf("\n");
        (void)Rconfig::set_ft_sen_zero(avg);  // a non-finite average is not stored
    }
    return kUpdated;
}

FTSensor& ft_sensor()
{
    static FTSensor s;
    return s;
}

// ---- Free functions ----

int ft_ssr_update(const double raw[6]) { return ft_sensor().update(raw); }

// Enable has to precede start, which refuses otherwise. Switching off only stops the stream; the
// enabled flag stays set.
int ft_ssr_set_enable(int on)
{
    FTSensor& s = ft_sensor();
    if (on != 0) {
        s.enable();
        return s.start();
    }
    s.stop();
    return 0;
}

int ft_ssr_is_started() { return ft_sensor().is_started(); }

int ft_ssr_is_zeroing() { return ft_sensor().is_zeroing(); }

// The averaged zero already contains the weight hanging on the sensor, so the load is cleared on
// acceptance; otherwise that weight would be subtracted twice.
int ft_ssr_set_zero()
{
    const int r = ft_sensor().set_zero();
    if (r != 0)
        stderr_printf("[FTSensor set_zero(): ] time out!\n");
    else
        ft_ssr_clear_load();
    return r;
}

int ft_ssr_set_offset(const double zero[6])
{
    // The sensor mutex alone guards the offsets, so the filter never sees half a set.
    return ft_sensor().set_zero_offset(zero);
}

// The sensor mutex is released before the load mutex is taken. The functions here do not hold both
// at once, which rules out a deadlock between the two.
int ft_ssr_set_load_offset(const double zero[6], const double com_m[3], double mass)
{
    ft_sensor().set_zero_offset(zero);
    FtLoad& l = ft_load();
    {
        ScopedLock g(l.mutex);
        l.mass = mass;
        std::memcpy(l.load_CoM, com_m, sizeof(l.load_CoM));
    }
    stderr_printf("ft_ssr_set_load_offset() -- set mass: %lf, set_com: [%lf, %lf, %lf], sizeof(load_CoM): %lu\n",
            mass, com_m[0], com_m[1], com_m[2], static_cast<unsigned long>(sizeof(l.load_CoM)));
    return 0;
}

int ft_ssr_set_load_offset_mm(const double zero[6], const double com_mm[3], double mass)
{
    // For example, 50 mm becomes 0.05 m, which makes force times lever arm come out in N·m.
    const double com_m[3] = {com_mm[0] * kMmToM, com_mm[1] * kMmToM, com_mm[2] * kMmToM};
    return ft_ssr_set_load_offset(zero, com_m, mass);
}

int ft_ssr_get_load_offset(double zero[6], double load[4])
{
    ft_sensor().get_zero(zero);
    FtLoad& l = ft_load();
    ScopedLock g(l.mutex);
    load[0] = l.mass;
    std::memcpy(load + 1, l.load_CoM, sizeof(l.load_CoM));
    return 0;
}

int ft_ssr_clear_load()
{
    FtLoad& l = ft_load();
    ScopedLock g(l.mutex);
    l.mass = 0.0;
    std::memset(l.load_CoM, 0, sizeof(l.load_CoM));
    return 0;
}

void set_ft_raw_data(const double v[6])
{
    Rstate& s = ry_state_block();
    ScopedLock l(s.mutex);
    std::memcpy(s.ft_raw_data, v, sizeof(s.ft_raw_data));
}

void get_ft_raw_data(double v[6])
{
    Rstate& s = ry_state_block();
    ScopedLock l(s.mutex);
    std::memcpy(v, s.ft_raw_data, sizeof(s.ft_raw_data));
}

void set_ft_ext_data(const double v[6])
{
    Rstate& s = ry_state_block();
    ScopedLock l(s.mutex);
    std::memcpy(s.ft_ext_data, v, sizeof(s.ft_ext_data));
}

void get_ft_ext_data(double v[6])
{
    Rstate& s = ry_state_block();
    ScopedLock l(s.mutex);
    std::memcpy(v, s.ft_ext_data, sizeof(s.ft_ext_data));
}

int get_ft_sensor_data(double out[6], bool filtered)
{
    // get_data() copies nothing while zeroing, so this is what gives the caller zeros instead of
    // leftovers.
    std::memset(out, 0, 6 * sizeof(double));
    if (filtered)
        return ft_sensor().get_data(out);
    double raw[6], zero[6];
    get_ft_raw_data(raw);
    ft_sensor().get_zero(zero);
    for (int i = 0; i < 6; ++i)
        out[i] = raw[i] - zero[i];
    return 0;
}

// The torque is the centre of mass crossed with the weight just computed, so the force part must
// be filled first. For 2 kg at (0.1, 0, 0) m and g = (0, 0, -1), the force is (0, 0, -19.62) N and
// the torque (0, 1.962, 0) N·m.
void ft_load_wrench(double mass, const double com[3], const double g[3], double out[6])
{
    for (int i = 0; i < 3; ++i)
        out[i] = mass * kGravity * g[i];
    vec_cross(com, out, out + 3);
}

uint32_t ft_overload_mask(const double c[6])
{
    double limit[8];
    double zero_limit[6];
    Rconfig::get_ft_limits(limit, zero_limit);
    // The last two entries are factors, not channel limits: the first scales the upper bounds, the
    // second the lower bound of Fz.
    const double k1 = limit[6];
    const double k2 = limit[7];
    uint32_t mask = 0;
    for (int i = 0; i < 6; ++i) {
        // The zero limit widens the bound. A limit of 100, a factor of 1.2 and a zero limit of 5
        // give 125. Fz alone has its own lower bound: with a second factor of 0.5, it is -55.
        const double hi = limit[i] * k1 + zero_limit[i];
        bool over;
        if (i == 2)
            over = c[2] > hi || c[2] < -limit[2] * k2 - zero_limit[2];
        else
            over = std::fabs(c[i]) > hi;
        if (over)
            mask |= 1u << i;
    }
    return mask;
}

// Works on local copies throughout. The load is subtracted in the sensor frame, where its wrench
// is computed, and only then are the results turned to the TCP frame.
int ft_ssr_compensate(double f[6], double r[6], double bias_deg)
{
    int result = kFtCompOk;
    double g[3];
    Rconfig::get_gravity_direction(g);

    // Sensor frame: flange frame (TCP frame without the TCP offset) turned by the bias about z.
    double tcp[16], world_inv[16], tcp_inv[16], flange[16], S[16], Si[16];
    get_tcp_matrix(tcp);
    Rconfig::get_world_tcp_matrix_inv(world_inv, tcp_inv);
    // Multiplying by the inverse TCP offset on the right takes the tool back out of the pose.
    mat4_mul(tcp, tcp_inv, flange);
    const double th = bias_deg * M_PI / 180.0;
    const double Rz[16] = {std::cos(th), -std::sin(th), 0, 0, std::sin(th), std::cos(th), 0, 0,
                           0, 0, 1, 0, 0, 0, 0, 1};
    mat4_mul(flange, Rz, S);
    double load[6] = {};
    if (mat4_inverse(S, Si) == SolveResult::kOk) {
        double Ri[9], gs[3];
        frame_rotation(Si, Ri);
        // The rotation part of the inverse takes the gravity direction into the sensor frame,
        // where the centre of mass is given.
        mat3_mul_vec(Ri, g, gs);
        FtLoad& l = ft_load();
        ScopedLock gl(l.mutex);
        ft_load_wrench(l.mass, l.load_CoM, gs, load);
    } else {
        // No valid pose yet (no model, or a degenerate frame): the load's
        // direction is unknown, so nothing is subtracted rather than a NaN.
        result = kFtCompNoFrame;
    }

    get_ft_sensor_data(f, true);
    get_ft_sensor_data(r, false);

    double raw[6];
    get_ft_raw_data(raw);
    const bool ai15 = ft_model_ai15.load() != 0;
    // The overload check runs before the load is subtracted, since the sensor itself has to bear
    // that weight. The flag selects the raw reading instead of the filtered, zeroed one.
    const double* c = ai15 ? raw : f;
    const uint32_t over = ft_overload_mask(c);
    if (over != 0) {
        for (int i = 0; i < 6; ++i) {
            if ((over & (1u << i)) == 0)
                continue;
            // Stopping clears the sensor's filter, but c points to a local copy, so the log still
            // shows the values that tripped the check.
            stop_ft_app();
            set_err(ERR_FT_OVERLOAD);
            log_double_array(ai15 ? "FT_OVERLOAD_ERR! raw_force : "
                                  : "FT_OVERLOAD_ERR! ext_force(no load compensate, but zero compensated) : ",
                             c, 6, false);
        }
        // Replaces kFtCompNoFrame when both apply. The outputs below are still computed.
        result = kFtCompOverload;
    }

    for (int i = 0; i < 6; ++i) {
        f[i] -= load[i];
        r[i] -= load[i];
    }
    // Force and torque are turned separately, as plain vectors. No lever arm is added, so the
    // torque keeps its reference point.
    double Rt[9];
    frame_rotation(tcp_inv, Rt);
    rotate3(Rt, f);
    rotate3(Rt, f + 3);
    rotate3(Rt, r);
    rotate3(Rt, r + 3);
    return result;
}

// ---- Application state ----

int ft_app_set_state(int v)
{
    Rstate& st = ry_state_block();
    const int cur = st.app_state.load();
    if (v == cur && v == kFtAppNone)
        return 0;
    if (v != kFtAppNone && (ft_ssr_is_started() == 0 || Rconfig::check_ft_zero_limit(kZeroLimitFactor) != 0))
        return 1;
    const uint32_t mode = get_runing_mode();
    if (mode == MODE_TEACH || v > kFtAppForce || v < kFtAppNone) {
        set_err(ERR_FT_APP);
        stderr_printf("FAILED! curr_app_state: %u, curr_mode: %d, ft_ssr started: %d, set_app_value: %u\n",
                static_cast<unsigned>(cur), static_cast<int>(mode), ft_ssr_is_started(), static_cast<unsigned>(v));
        return v > kFtAppForce || v < kFtAppNone ? 2 : 3;
    }
    // A direct change between applications passes through none: impedance to force stores 0,
    // blocks the caller for 0.1 s, then stores 2.
    if (v != kFtAppNone && cur != kFtAppNone && cur != v) {
        st.app_state.store(kFtAppNone);
        sleep_us(kAppSwitchPauseUs);
    }
    st.app_state.store(v);
    return 0;
}

// Reading also corrects the state: with the stream stopped, a stored application is reset before
// it is returned.
int get_app_state()
{
    Rstate& st = ry_state_block();
    if (ft_ssr_is_started() == 0)
        st.app_state.store(kFtAppNone);
    return st.app_state.load();
}

int stop_ft_app()
{
    // The application goes first, and the stream is stopped only if that succeeded, so a refused
    // application does not lose its data.
    const int a = seam<ForceTorqueState>().set_app_state(kFtAppNone);
    int b = 0;
    if (a == 0)
        b = ft_ssr_set_enable(0);
    return a != 0 || b != 0 ? 1 : 0;
}

// The zero-offset check of the configured sensor sits with the sensor: a zero
// too far out is a sensor fault of the robot state (ERR_FT_ZERO).
int Rconfig::check_ft_zero_limit(double factor) {
    double zero[6];
    double limit[8];
    double zero_limit[6];
    get_ft_sen_zero(zero);
    get_ft_limits(limit, zero_limit);
    for (int i = 0; i < 6; ++i) {
        // Written as "not within" so that a NaN zero or factor fails the check.
        if (!(std::fabs(zero[i]) <= limit[i] * factor)) {
            set_err(ERR_FT_ZERO);
            return -1;
        }
    }
    return 0;
}
