// Force/torque sensor, force-control, impedance and force/torque collision
// settings of the configuration store, and the sensor-model limits.
#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "ry_config/config_t.h"
#include "ry_config/ry_config.h"
#include "ry_config/config_seams.h"

// Checks, stores and hands out the force/torque sensor, force-control, impedance and collision
// settings, which live in the shared record behind config_mutex. Setters pass values through the
// shared accept rules or a finiteness test, write under the lock and log after releasing it;
// getters copy out under the same lock. Two policies coexist: per-axis setters keep the good
// entries of a partly bad array, while the sensor load, zero and bias setters take the whole input
// or nothing. The sensor limits are kept apart from the record, in globals that
// update_ft_model_limits fills from the model text read over the joint bus.
double ft_limit[8] = {150, 150, 200, 4, 4, 4, 1.5, 3.0};
// Stays all zero until update_ft_model_limits has run; the AI15 branch sets it to zero again, the
// other branch loads non-zero values.
double ft_zero_limit[6] = {0, 0, 0, 0, 0, 0};
// Atomic, so it can be read without config_mutex; the two limit arrays are plain doubles and need
// the lock.
std::atomic<uint8_t> ft_model_ai15{0};

namespace {
// Per-axis acceptance into one six-value array: refused entries keep their
// old values. kRefused when an entry was refused.
ConfigResult store_accepted(const double in[6], double stored[6], bool (*accept)(int, double, double*)) {
    ConfigResult ret = ConfigResult::kOk;
    // Held over the whole loop, so a reader that takes the lock sees the array before or after the
    // update, not a mix of both.
    ScopedLock l(config_mutex());
    for (int i = 0; i < 6; ++i) {
        // Left uninitialised on purpose: it is read only after accept has returned true and filled
        // it.
        double v;
        if (accept(i, in[i], &v))
            stored[i] = v;
        else
            ret = ConfigResult::kRefused;
    }
    return ret;
}

// Callers pass a record array without holding the lock; that hands over only its address, and the
// values are first read here, inside the lock.
void copy6_locked(double out[6], const double src[6]) {
    ScopedLock l(config_mutex());
    memcpy(out, src, 6 * sizeof(double));
}
}  // namespace

ConfigResult Rconfig::set_imp_ctrl_threshold(const double thd[6]) {
    config_t& c = cfg();
    const ConfigResult ret = store_accepted(thd, c.impctrl_ft_thd, accept_imp_ctrl_threshold);
    double held[6];
    // Logs what the record holds rather than what was asked for, so refused entries show their
    // kept values.
    copy6_locked(held, c.impctrl_ft_thd);
    log_double_array("set_imp_ctrl_threshold: ", held, 6, false);
    return ret;
}

void Rconfig::get_imp_ctrl_threshold(double thd[6]) { copy6_locked(thd, cfg().impctrl_ft_thd); }

void Rconfig::set_ft_collis_check(uint8_t v) {
    // The byte is stored as given, not reduced to 0 or 1: a 2 reads back as 2.
    config_set(cfg().ft_collis_check, v);
    log_printf("set_ft_collis_check: %d\n", v);
}
uint8_t Rconfig::get_ft_collis_check() { return config_get(cfg().ft_collis_check); }

void Rconfig::set_ft_collis_reb_on(uint8_t v) {
    config_set(cfg().ft_collis_reb_on, v);
    log_printf("set_ft_collis_reb_on: %d\n", v);
}
uint8_t Rconfig::get_ft_collis_reb_on() { return config_get(cfg().ft_collis_reb_on); }

ConfigResult Rconfig::set_ft_collis_threshold(const double thd[6]) {
    config_t& c = cfg();
    const ConfigResult ret = store_accepted(thd, c.ft_collis_thd, accept_ft_collis_threshold);
    double held[6];
    copy6_locked(held, c.ft_collis_thd);
    // The "[Failed]" text also covers a partial update; the six values printed are those in force,
    // including entries accepted by this call.
    log_double_array(ret == ConfigResult::kOk ? "[Success] set_ft_collis_threshold: " : "[Failed] set_ft_collis_threshold:", held,
                     6, false);
    return ret;
}

void Rconfig::get_ft_collis_threshold(double thd[6]) { copy6_locked(thd, cfg().ft_collis_thd); }

ConfigResult Rconfig::set_ft_collis_reb_distance(const double dis[6]) {
    config_t& c = cfg();
    const ConfigResult ret = store_accepted(dis, c.ft_collis_reb_dis, accept_ft_collis_reb_distance);
    double held[6];
    copy6_locked(held, c.ft_collis_reb_dis);
    log_double_array(ret == ConfigResult::kOk ? "[Success]set_ft_collis_reb_distance: " : "[Failed] set_ft_collis_reb_distance:",
                     held, 6, false);
    return ret;
}

void Rconfig::get_ft_collis_reb_distance(double dis[6]) { copy6_locked(dis, cfg().ft_collis_reb_dis); }

// All four arrays are both input and output: on return they hold the values in force. The return
// value reports only non-finite entries, so a caller detects a finite value that was turned down
// by comparing what comes back with what it sent.
ConfigResult Rconfig::set_force_ctrl_params(double kp[6], double ki[6], double kd[6], double velo_max[6]) {
    config_t& c = cfg();
    double* in[4] = {kp, ki, kd, velo_max};
    // The order must match the group codes of accept_force_ctrl_gain (0 kp, 1 ki, 2 kd, 3
    // velo_max), since g indexes both arrays and selects the rule.
    double* stored[4] = {c.force_ctrl_kp, c.force_ctrl_ki, c.force_ctrl_kd, c.force_ctrl_velo_max};
    ConfigResult ret = ConfigResult::kOk;
    double held[4][6];
    {
        // One lock spans all four groups, so get_force_ctrl_params cannot return new kp values
        // beside old kd values.
        ScopedLock l(config_mutex());
        for (int g = 0; g < 4; ++g) {
            for (int i = 0; i < 6; ++i) {
                double v;
                // Example: NaN in kp[2] leaves the stored kp[2] alone, is overwritten by it in the
                // caller's array and makes the result kRefused; a finite value the rule turns down
                // does the same but leaves the result unchanged.
                if (accept_force_ctrl_gain(g, in[g][i], &v))
                    stored[g][i] = v;
                else if (!std::isfinite(in[g][i]))
                    ret = ConfigResult::kRefused;  // a non-finite gain is refused, not taken as "keep"
                in[g][i] = stored[g][i];  // the value in force goes back to the caller
            }
            // The snapshot lets the logging below run after the lock is released.
            memcpy(held[g], stored[g], sizeof(held[g]));
        }
    }
    log_double_array("force_ctrl_kp: ", held[0], 6, false);
    log_double_array("force_ctrl_ki: ", held[1], 6, false);
    log_double_array("force_ctrl_kd: ", held[2], 6, false);
    log_double_array("force_ctrl_velo_max: ", held[3], 6, false);
    return ret;
}

void Rconfig::get_force_ctrl_params(double kp[6], double ki[6], double kd[6], double velo_max[6]) {
    config_t& c = cfg();
    ScopedLock l(config_mutex());
    memcpy(kp, c.force_ctrl_kp, sizeof(c.force_ctrl_kp));
    memcpy(ki, c.force_ctrl_ki, sizeof(c.force_ctrl_ki));
    memcpy(kd, c.force_ctrl_kd, sizeof(c.force_ctrl_kd));
    memcpy(velo_max, c.force_ctrl_velo_max, sizeof(c.force_ctrl_velo_max));
}

// Works like set_force_ctrl_params, with the arrays again overwritten by the values in force; here
// the accept rule also depends on the axis.
ConfigResult Rconfig::set_imp_params(double mass[6], double stiffness[6], double damping[6]) {
    config_t& c = cfg();
    double* in[3] = {mass, stiffness, damping};
    // Order fixed by accept_imp_param: 0 mass, 1 stiffness, 2 damping. The log lines below print
    // the groups in another order, hence the indices 1, 2, 0.
    double* stored[3] = {c.imp_mass, c.imp_pos_k, c.imp_b};
    ConfigResult ret = ConfigResult::kOk;
    double held[3][6];
    {
        ScopedLock l(config_mutex());
        for (int w = 0; w < 3; ++w) {
            for (int i = 0; i < 6; ++i) {
                double v;
                if (accept_imp_param(w, i, in[w][i], &v))
                    stored[w][i] = v;
                else if (!std::isfinite(in[w][i]))
                    ret = ConfigResult::kRefused;
                in[w][i] = stored[w][i];
            }
            memcpy(held[w], stored[w], sizeof(held[w]));
        }
    }
    log_double_array("imp_pos_k: ", held[1], 6, false);
    log_double_array("imp_b: ", held[2], 6, false);
    log_double_array("imp_mass: ", held[0], 6, false);
    return ret;
}

void Rconfig::get_imp_params(double mass[6], double stiffness[6], double damping[6]) {
    config_t& c = cfg();
    ScopedLock l(config_mutex());
    memcpy(mass, c.imp_mass, sizeof(c.imp_mass));
    memcpy(stiffness, c.imp_pos_k, sizeof(c.imp_pos_k));
    memcpy(damping, c.imp_b, sizeof(c.imp_b));
}

ConfigResult Rconfig::set_ft_sen_load(const double zero[6], double mass, const double centroid[3]) {
    // Everything is tested before the first write, so one NaN or infinity leaves zero, mass and
    // centroid all unchanged.
    if (!all_finite(zero, 6) || !std::isfinite(mass) || !all_finite(centroid, 3)) return ConfigResult::kRefused;
    config_t& c = cfg();
    {
        ScopedLock l(config_mutex());
        // The size comes from the record's array; sizeof(zero) would give the size of a pointer,
        // because array parameters decay.
        memcpy(c.ft_sen_zero, zero, sizeof(c.ft_sen_zero));
        c.ft_sen_mass = mass;
        memcpy(c.ft_sen_centroid, centroid, sizeof(c.ft_sen_centroid));
    }
    log_printf("ft_sen_mass: %3.3f\n", mass);
    log_double_array("ft_sen_centroid: ", centroid, 3, false);
    log_double_array("ft_sen_zero: ", zero, 6, false);
    return ConfigResult::kOk;
}

void Rconfig::get_ft_sen_load(double zero[6], double* mass, double centroid[3]) {
    config_t& c = cfg();
    ScopedLock l(config_mutex());
    memcpy(zero, c.ft_sen_zero, sizeof(c.ft_sen_zero));
    *mass = c.ft_sen_mass;
    memcpy(centroid, c.ft_sen_centroid, sizeof(c.ft_sen_centroid));
}

// Replaces only the zero, leaving the mass and centroid stored by set_ft_sen_load as they are.
ConfigResult Rconfig::set_ft_sen_zero(const double zero[6]) {
    if (!all_finite(zero, 6)) return ConfigResult::kRefused;
    config_t& c = cfg();
    {
        ScopedLock l(config_mutex());
        memcpy(c.ft_sen_zero, zero, sizeof(c.ft_sen_zero));
    }
    log_double_array("ft_sen_zero: ", zero, 6, false);
    return ConfigResult::kOk;
}

void Rconfig::get_ft_sen_zero(double zero[6]) { copy6_locked(zero, cfg().ft_sen_zero); }

ConfigResult Rconfig::set_ft_dir_bias(double v) {
    if (!std::isfinite(v)) return ConfigResult::kRefused;
    {
        ScopedLock l(config_mutex());
        cfg().ft_dir_bias = v;
    }
    log_printf("ft_dir_bias: %3.3f\n", v);
    return ConfigResult::kOk;
}

void Rconfig::get_ft_dir_bias(double* out) {
    ScopedLock l(config_mutex());
    *out = cfg().ft_dir_bias;
}

int Rconfig::get_ft_sen_id() { return config_get(cfg().ft_sen_id); }

void Rconfig::get_ft_sen_config(int* type, int* id, int* freq, double* mass, double* bias, double centroid[3],
                                double zero[6], double kp[6], double ki[6], double kd[6], double velo_max[6],
                                double imp_mass[6], double imp_pos_k[6], double imp_b[6]) {
    const config_t& c = cfg();
    // A single lock for all fourteen outputs makes them one consistent snapshot, which separate
    // getter calls would not give.
    ScopedLock l(config_mutex());
    *type = c.ft_sen_type;
    *id = c.ft_sen_id;
    *freq = c.ft_sen_freq;
    *mass = c.ft_sen_mass;
    *bias = c.ft_dir_bias;
    memcpy(centroid, c.ft_sen_centroid, sizeof(c.ft_sen_centroid));
    memcpy(zero, c.ft_sen_zero, sizeof(c.ft_sen_zero));
    memcpy(kp, c.force_ctrl_kp, sizeof(c.force_ctrl_kp));
    memcpy(ki, c.force_ctrl_ki, sizeof(c.force_ctrl_ki));
    memcpy(kd, c.force_ctrl_kd, sizeof(c.force_ctrl_kd));
    memcpy(velo_max, c.force_ctrl_velo_max, sizeof(c.force_ctrl_velo_max));
    memcpy(imp_mass, c.imp_mass, sizeof(c.imp_mass));
    memcpy(imp_pos_k, c.imp_pos_k, sizeof(c.imp_pos_k));
    memcpy(imp_b, c.imp_b, sizeof(c.imp_b));
}

void Rconfig::update_ft_model_limits() {
    char model[5] = {};
    int value = 0;  // stays 0 without a joint bus, so the text is then empty
    // Fetched through the locking getter, so config_mutex is free again during the bus reads
    // below.
    const int id = get_ft_sen_id();
    ServoBus& bus = seam<ServoBus>();
    // Registers 768 to 771 each carry one character in the low byte; model[4] stays zero and ends
    // the string for strcmp.
    for (int i = 0; i < 4; ++i) {
        bus.get_servo_16b(id, 768 + i, &value);
        model[i] = static_cast<char>(value & 0xFF);
    }
    if (strcmp(model, "AI15") == 0) {
        log_printf("FT (AI15) Model Limit Update...\n");
        ft_model_ai15 = 1;
        const double lim[8] = {400, 400, 400, 20, 20, 20, 1.25, 1.25};
        ScopedLock l(config_mutex());
        memcpy(ft_limit, lim, sizeof(lim));
        memset(ft_zero_limit, 0, sizeof(ft_zero_limit));
    } else {
        // Every text other than "AI15" ends up here, including the empty one left when there is no
        // joint bus, so these limits are also the fallback.
        log_printf("FT (AI13) Model Limit Update...\n");
        ft_model_ai15 = 0;
        const double lim[8] = {150, 150, 200, 4, 4, 4, 1.5, 3.0};
        const double zl[6] = {30, 30, 50, 2, 1, 1};
        // Both arrays change under one lock, so get_ft_limits returns a pair that belongs to the
        // same model.
        ScopedLock l(config_mutex());
        memcpy(ft_limit, lim, sizeof(lim));
        memcpy(ft_zero_limit, zl, sizeof(zl));
    }
}

void Rconfig::get_ft_limits(double limit[8], double zero_limit[6]) {
    ScopedLock l(config_mutex());
    // sizeof works on the global arrays here, giving 8 and 6 doubles; the caller's buffers must be
    // at least that large.
    memcpy(limit, ft_limit, sizeof(ft_limit));
    memcpy(zero_limit, ft_zero_limit, sizeof(ft_zero_limit));
}
