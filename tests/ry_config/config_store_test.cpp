/*
 * Exercises the setters and getters of the configuration store, above all what happens to requests
 * that are out of range or not finite. Each test starts from an empty ini file, so the defaults
 * apply, then sets a value and reads it back through a getter or through the globals that hold the
 * limits in force. The settings follow different policies: some clamp, some refuse and keep the
 * held value, and some decide axis by axis. A kRefused result therefore doesn't always mean that
 * nothing was stored.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "config_fixture.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ConfigStoreTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        init_with("");
    }
};

// History lengths are held within 1 to 250, so 0 and -7 both become 1 and 300 becomes 250. The
// tool GPIO rate shares the upper bound of 250 but treats 0 differently: the call is ignored and
// the earlier rate of 100 stays.
TEST_F(ConfigStoreTest, HistoryLengthsAndMonitorRatesClamp) {
    struct Row {
        int in;
        int want;
    } rows[] = {{0, 1}, {-7, 1}, {1, 1}, {250, 250}, {300, 250}, {42, 42}};
    for (const Row& r : rows) {
        testing::internal::CaptureStdout();
        Rconfig::set_cmd_mat_history_num(r.in);
        // The log line shows the clamped number, not the requested one.
        EXPECT_NE(testing::internal::GetCapturedStdout().find("set cmd_mat_history_num: " + std::to_string(r.want)),
                  std::string::npos);
        EXPECT_EQ(Rconfig::get_cmd_mat_history_num(), r.want);
        Rconfig::set_fdb_mat_history_num(r.in);
        EXPECT_EQ(Rconfig::get_fdb_mat_history_num(), r.want);
    }
    Rconfig::set_tgpio_monitor_freq(100);
    testing::internal::CaptureStdout();
    Rconfig::set_tgpio_monitor_freq(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "ignored, nothing logged";
    EXPECT_EQ(Rconfig::get_tgpio_monitor_freq(), 100);
    Rconfig::set_tgpio_monitor_freq(1000);
    EXPECT_EQ(Rconfig::get_tgpio_monitor_freq(), 250);
    Rconfig::set_external_device_monitor_freq(-1);
    EXPECT_EQ(Rconfig::get_external_device_monitor_freq(), 0);
}

TEST_F(ConfigStoreTest, ReducedSpeedsClampAndApplyOnlyInReducedMode) {
    Rconfig::set_reduced_on(0);
    // Clearing the flag here lets the check below prove that storing a reduced speed while the
    // mode is off doesn't signal a change.
    set_reduced_changed(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Rconfig::set_reduced_vel_trs(1000), ConfigResult::kOk);
    // This message carries the request as it came in, 1000, although the stored speed is clamped
    // to 500.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("set_reduced_vel_trs() line_v_max: 1000.000000 \n"),
              std::string::npos);
    EXPECT_DOUBLE_EQ(Rconfig::get_reduced_vel_trs(), 500);
    EXPECT_DOUBLE_EQ(trs_velo_max, 500);
    EXPECT_EQ(get_reduced_changed(), 0);

    EXPECT_EQ(Rconfig::set_reduced_vel_trs(100), ConfigResult::kOk);
    // The stored 100 takes effect at the moment the mode is switched on. From here each setter
    // changes the maximum in force directly, within 0.1 to 500 for linear speed and 0.001 to pi
    // for joint speed.
    Rconfig::set_reduced_on(1);
    EXPECT_DOUBLE_EQ(trs_velo_max, 100);
    EXPECT_EQ(Rconfig::set_reduced_vel_trs(0.01), ConfigResult::kOk);
    EXPECT_DOUBLE_EQ(trs_velo_max, 0.1);
    EXPECT_EQ(Rconfig::set_reduced_vel_p2p(10), ConfigResult::kOk);
    EXPECT_DOUBLE_EQ(p2p_velo_max, M_PI);
    EXPECT_EQ(Rconfig::set_reduced_vel_p2p(0), ConfigResult::kOk);
    EXPECT_DOUBLE_EQ(p2p_velo_max, 0.001);

    // A non-finite request never lifts the limit in force.
    for (double bad : {kNaN, kInf, -kInf}) {
        // Infinity is refused rather than clamped to the upper bound, so a broken request can't
        // raise a low limit to 500 or pi.
        EXPECT_EQ(Rconfig::set_reduced_vel_trs(bad), ConfigResult::kRefused);
        EXPECT_EQ(Rconfig::set_reduced_vel_p2p(bad), ConfigResult::kRefused);
    }
    EXPECT_DOUBLE_EQ(trs_velo_max, 0.1);
    EXPECT_DOUBLE_EQ(p2p_velo_max, 0.001);

    // Leaving reduced mode restores exactly the nominal maxima, whatever the
    // reduced speeds; they come back when reduced mode is switched on again.
    set_reduced_changed(false);
    Rconfig::set_reduced_on(0);
    // Compared with exact equality, because the nominal maxima must come back as the same values
    // and not as the result of a calculation.
    EXPECT_EQ(trs_velo_max, 500.0);
    EXPECT_EQ(p2p_velo_max, M_PI);
    EXPECT_EQ(get_reduced_changed(), 1);
    EXPECT_EQ(Rconfig::set_reduced_vel_trs(100), ConfigResult::kOk);
    EXPECT_EQ(Rconfig::set_reduced_vel_p2p(1), ConfigResult::kOk);
    EXPECT_EQ(trs_velo_max, 500.0) << "reduced speeds set while off are not in force";
    EXPECT_EQ(p2p_velo_max, M_PI);
    Rconfig::set_reduced_on(1);
    EXPECT_EQ(trs_velo_max, 100.0);
    EXPECT_EQ(p2p_velo_max, 1.0);
    Rconfig::set_reduced_on(0);
    EXPECT_EQ(trs_velo_max, 500.0);
    EXPECT_EQ(p2p_velo_max, M_PI);
}

// Limits come in pairs, upper bound before lower bound, and each pair is judged on its own. The
// limits in force follow the stored ones only while the fence is on; switching it off opens them
// to 9999 and -9999.
TEST_F(ConfigStoreTest, FenceLimitsPerAxis) {
    const int32_t first[6] = {500, -500, 400, -400, 300, 0};
    EXPECT_EQ(Rconfig::set_xyz_limit(first), ConfigResult::kOk);
    Rconfig::set_fense_on(1);
    EXPECT_EQ(fense_limit[0], 500);
    EXPECT_EQ(fense_limit[5], 0);
    // The first pair has its upper bound of -10 below its lower bound of 10, so 500 and -500 are
    // kept. The second pair is stored, and so is the third, since equal bounds are allowed. The
    // call reports kRefused although two of the three pairs changed.
    const int32_t partial[6] = {-10, 10, 40, -40, 30, 30};
    EXPECT_EQ(Rconfig::set_xyz_limit(partial), ConfigResult::kRefused);
    int32_t held[6];
    Rconfig::get_xyz_limit(held);
    const int32_t want[6] = {500, -500, 40, -40, 30, 30};
    EXPECT_EQ(0, memcmp(held, want, sizeof(want)));
    // The accepted pair is in force at once, even though the call as a whole was refused.
    EXPECT_EQ(fense_limit[2], 40);
    Rconfig::set_fense_on(0);
    EXPECT_EQ(fense_limit[0], 9999);
    EXPECT_EQ(fense_limit[1], -9999);
}

TEST_F(ConfigStoreTest, GravityClampsOnReadAndMountAngles) {
    const double g[3] = {0, 0, -2};
    EXPECT_EQ(Rconfig::set_gravity_direction(g), ConfigResult::kOk);
    double out[3];
    Rconfig::get_gravity_direction(out);
    EXPECT_EQ(out[2], -1);
    // Starting at -1 proves that the zeros expected for gravity pointing straight down were really
    // written.
    double tilt = -1, rot = -1;
    Rconfig::get_mount_angles(&tilt, &rot);
    EXPECT_DOUBLE_EQ(tilt, 0);
    EXPECT_DOUBLE_EQ(rot, 0);
    // Gravity along positive y stands for a sideways mount: a tilt of 90 degrees and a rotation of
    // -90.
    const double side[3] = {0, 1, 0};
    EXPECT_EQ(Rconfig::set_gravity_direction(side), ConfigResult::kOk);
    Rconfig::get_mount_angles(&tilt, &rot);
    EXPECT_NEAR(tilt, 90, 1e-9);
    EXPECT_NEAR(rot, -90, 1e-9);
    // One NaN component refuses the whole vector, so the sideways direction set before is still
    // held.
    const double bad[3] = {0, kNaN, 0};
    EXPECT_EQ(Rconfig::set_gravity_direction(bad), ConfigResult::kRefused);
    Rconfig::get_gravity_direction(out);
    EXPECT_EQ(out[1], 1);
}

TEST_F(ConfigStoreTest, SmallSettings) {
    Rconfig::set_report_tau_or_i(5);
    EXPECT_EQ(Rconfig::get_report_tau_or_i(), 1);
    // Only the low byte is kept, so 0x105 is stored as 5.
    Rconfig::set_collis_sens(0x105);
    EXPECT_EQ(Rconfig::get_collis_sens(), 5);
    const double f0 = Rconfig::get_linear_spd_limit_factor();
    // A factor of 0.5 is refused instead of being raised to an accepted value, and the earlier
    // factor stays. Exactly 1.0 is accepted.
    EXPECT_EQ(Rconfig::set_linear_spd_limit_factor(0.5), ConfigResult::kRefused);
    EXPECT_EQ(Rconfig::set_linear_spd_limit_factor(kNaN), ConfigResult::kRefused);
    EXPECT_EQ(Rconfig::set_linear_spd_limit_factor(kInf), ConfigResult::kRefused);
    EXPECT_DOUBLE_EQ(Rconfig::get_linear_spd_limit_factor(), f0);
    EXPECT_EQ(Rconfig::set_linear_spd_limit_factor(1.0), ConfigResult::kOk);
    EXPECT_EQ(Rconfig::set_trs_accmax(kNaN), ConfigResult::kRefused);
    EXPECT_DOUBLE_EQ(Rconfig::get_trs_accmax(), 50000);
    EXPECT_EQ(Rconfig::get_compat_flag(), 1);
}

TEST_F(ConfigStoreTest, CollisionToolCountIsClampedToSix) {
    // The array has eight entries so that the requested count of 100 must be cut to six before
    // anything is copied. Callers must provide room for six values when reading back.
    double params[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Rconfig::set_collis_tool(3, 100, params), ConfigResult::kOk);
    double out[6];
    EXPECT_EQ(Rconfig::get_collis_tool(out), 3);
    EXPECT_EQ(out[5], 6);
    EXPECT_EQ(Rconfig::set_collis_tool(4, 2, params), ConfigResult::kOk);
    Rconfig::get_collis_tool(out);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 0) << "the rest is zeroed";
    // A negative count becomes zero, so the null pointer is never read and all the parameters are
    // cleared.
    EXPECT_EQ(Rconfig::set_collis_tool(5, -3, nullptr), ConfigResult::kOk);
    Rconfig::get_collis_tool(out);
    EXPECT_EQ(out[0], 0);
    params[0] = kNaN;
    EXPECT_EQ(Rconfig::set_collis_tool(6, 1, params), ConfigResult::kRefused);
    // The refused call leaves the tool type at 5 as well, so type and parameters don't get out of
    // step.
    EXPECT_EQ(Rconfig::get_collis_tool(out), 5);
}

// The frame and its inverse must be updated by the same call, because a reader combining a new
// frame with an old inverse would compute wrong poses. The quarter turn about z makes the rotation
// unsymmetric, so an inverse that forgot to transpose it would fail.
TEST_F(ConfigStoreTest, OffsetsStoreFrameAndInverseTogether) {
    const double pose[6] = {10, 20, 30, 0, 0, M_PI / 2};
    EXPECT_EQ(Rconfig::set_tcp_offset(pose), ConfigResult::kOk);
    double w[16], t[16], wi[16], ti[16];
    Rconfig::get_world_tcp_matrix(w, t);
    Rconfig::get_world_tcp_matrix_inv(wi, ti);
    // T * Ti = I
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            double s = 0;
            // The matrices are stored row by row with the translation in the fourth column. The
            // sum covers three terms, and the fourth row of the inverse, 0 0 0 1, is supplied by
            // adding the translation when c is 3. For r = 0 and c = 3 the inverse translation is
            // -20, 10, -30, which gives -10 + 10 = 0.
            for (int k = 0; k < 3; ++k) s += t[r * 4 + k] * ti[k * 4 + c];
            if (c == 3) s += t[r * 4 + 3];
            EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-12);
        }
    }
    const double bad[6] = {kNaN, 0, 0, 0, 0, 0};
    EXPECT_EQ(Rconfig::set_tcp_offset(bad), ConfigResult::kRefused);
    double wp[6], tp[6];
    Rconfig::get_world_tcp_offset(wp, tp);
    EXPECT_EQ(tp[0], 10);
}

TEST_F(ConfigStoreTest, ReducedJointRangeClipsIntoModelRange) {
    state_stubs().get_joint_range = [](double lo[7], double hi[7]) {
        for (int i = 0; i < 6; ++i) {  // a six-axis type writes six joints
            lo[i] = -2.0;
            hi[i] = 2.0;
        }
    };
    // Even entries ask for -3 to 3 and are cut to the model's -2 to 2; odd entries at -1 to 1
    // already fit and stay. The setter changes the caller's arrays, so they hold the range really
    // stored.
    double lower[6] = {-3, -1, -3, -1, -3, -1};
    double upper[6] = {3, 1, 3, 1, 3, 1};
    EXPECT_EQ(Rconfig::set_reduced_joint_range(lower, upper), ConfigResult::kOk);
    EXPECT_EQ(lower[0], -2.0) << "written back";
    EXPECT_EQ(upper[0], 2.0);
    EXPECT_EQ(lower[1], -1.0);
    double out_lo[6], out_hi[6];
    Rconfig::get_reduced_joint_range(out_lo, out_hi);
    EXPECT_EQ(out_lo[0], -2.0);
    lower[3] = kNaN;
    EXPECT_EQ(Rconfig::set_reduced_joint_range(lower, upper), ConfigResult::kRefused);
}

TEST_F(ConfigStoreTest, SevenAxisRedundancyIsValidatedByTheKinematics) {
    const double jref[7] = {1, 2, 3, 4, 5, 6, 7};
    const double w[7] = {1, 1, 1, 1, 1, 1, 1};
    // The kinematics decides whether the values are acceptable. The fixture's default answer is a
    // refusal, and the stub below returns 0, which counts as acceptance and lets the values be
    // stored.
    EXPECT_EQ(Rconfig::set_kelo7_ik_redundancy(jref, w), ConfigResult::kRefused) << "no seven-axis kinematics";
    state_stubs().set_kelo7_ik_redundancy = [](const double*, const double*) { return 0; };
    EXPECT_EQ(Rconfig::set_kelo7_ik_redundancy(jref, w), ConfigResult::kOk);
    double out_j[7], out_w[7];
    Rconfig::get_kelo7_ik_redundancy(out_j, out_w);
    EXPECT_EQ(out_j[6], 7);
}

// ---- Force/torque settings: accept and clamp rows ----

struct AxisRow {
    int axis;
    double in;
    bool accepted;
    double stored;  // when accepted
};

// Translation axes accept 0 or a value from 2 to 500. Rotation axes accept about 0.2 to 50 degrees
// in radians, with a little slack for rounded input: 0.00349 lies just under the lower bound and
// is stored as the bound, 0.00349065..., whereas 0.003 is too far off and is refused.
TEST_F(ConfigStoreTest, ForceTorqueCollisionRebDistanceRows) {
    const AxisRow rows[] = {
        {0, 0, true, 0},        {0, -0.0, true, -0.0},  {0, 2, true, 2},
        {0, 500, true, 500},    {0, 1.9, false, 0},     {0, 501, false, 0},
        {0, kNaN, false, 0},    {0, kInf, false, 0},    {3, 0.00349, true, 0.003490658503988659},
        {3, 0.872665, true, 0.8726646259971648},        {3, 0.1, true, 0.1},
        {3, 0.9, false, 0},     {3, 0.003, false, 0},   {3, kNaN, false, 0},
        {5, -kInf, false, 0},
    };
    for (const AxisRow& r : rows) {
        SCOPED_TRACE("axis " + std::to_string(r.axis) + " value " + std::to_string(r.in));
        const double before[6] = {10, 10, 10, 0.2, 0.2, 0.2};
        // The same accepted baseline is stored before each row, so a refused value can be
        // recognised by the baseline remaining on that axis.
        ASSERT_EQ(Rconfig::set_ft_collis_reb_distance(before), ConfigResult::kOk);
        double in[6];
        memcpy(in, before, sizeof(in));
        in[r.axis] = r.in;
        EXPECT_EQ(Rconfig::set_ft_collis_reb_distance(in), r.accepted ? ConfigResult::kOk : ConfigResult::kRefused);
        double out[6];
        Rconfig::get_ft_collis_reb_distance(out);
        EXPECT_EQ(out[r.axis], r.accepted ? r.stored : before[r.axis]);
    }
}

// Each axis is decided separately. Here 0 is stored, as is 4 on the last axis, while 4 and 250 on
// translation axes and 0.05 on a rotation axis are outside their ranges and leave 30, 30 and 1 in
// place. The call returns kRefused although three axes were updated.
TEST_F(ConfigStoreTest, ForceTorqueCollisionThreshold) {
    const double start[6] = {30, 30, 30, 1, 1, 1};
    EXPECT_EQ(Rconfig::set_ft_collis_threshold(start), ConfigResult::kOk);
    const double in[6] = {0, 4, 250, 0, 0.05, 4};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Rconfig::set_ft_collis_threshold(in), ConfigResult::kRefused);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Failed] set_ft_collis_threshold:"), std::string::npos);
    double out[6];
    Rconfig::get_ft_collis_threshold(out);
    const double want[6] = {0, 30, 30, 0, 1, 4};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
    const double nan_in[6] = {kNaN, 30, 30, 1, 1, 1};
    EXPECT_EQ(Rconfig::set_ft_collis_threshold(nan_in), ConfigResult::kRefused);
    Rconfig::get_ft_collis_threshold(out);
    EXPECT_EQ(out[0], 0) << "NaN never switches a check off or on";
}

// Out-of-range values are clamped here instead of being dropped: 0 becomes 0.1, 100 becomes 50, 3
// becomes 2 and 0.005 becomes 0.01. A negative value is the exception and keeps the held 1. NaN
// and infinity also leave their axes alone, and kRefused is returned even though other axes were
// stored.
TEST_F(ConfigStoreTest, ImpedanceThreshold) {
    const double start[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(Rconfig::set_imp_ctrl_threshold(start), ConfigResult::kOk);
    const double in[6] = {0, 100, 1, -1, 3, 0.005};
    EXPECT_EQ(Rconfig::set_imp_ctrl_threshold(in), ConfigResult::kRefused);
    double out[6];
    Rconfig::get_imp_ctrl_threshold(out);
    const double want[6] = {0.1, 50, 1, 1, 2, 0.01};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
    const double nan_in[6] = {kNaN, 1, 1, 1, kInf, 1};
    EXPECT_EQ(Rconfig::set_imp_ctrl_threshold(nan_in), ConfigResult::kRefused);
    Rconfig::get_imp_ctrl_threshold(out);
    EXPECT_EQ(out[0], 0.1);
    EXPECT_EQ(out[4], 2);
}

// The arrays are both input and output, so after the call they show the gains in use. Caps apply
// per array: 0.1 becomes 0.05 in kp, 1 becomes 0.0005 in ki and 300 becomes 200 in the speed
// limits.
TEST_F(ConfigStoreTest, ForceControlGainsCapAndWriteBack) {
    double kp[6] = {-1, 0.1, 0.01, 0.01, 0.01, 0.01};
    double ki[6] = {0, 0, 0, 0, 0, 1};
    double kd[6] = {0, 0, 0, 0, 0, 0};
    double v[6] = {300, 100, 100, 100, 100, 100};
    EXPECT_EQ(Rconfig::set_force_ctrl_params(kp, ki, kd, v), ConfigResult::kOk);
    EXPECT_EQ(kp[0], 0.01) << "negative keeps the stored default";
    EXPECT_EQ(kp[1], 0.05);
    EXPECT_EQ(kp[2], 0.01);
    EXPECT_EQ(ki[5], 0.0005);
    EXPECT_EQ(v[0], 200);
    double nan_kp[6] = {kNaN, 0.01, 0.01, 0.01, 0.01, 0.01};
    EXPECT_EQ(Rconfig::set_force_ctrl_params(nan_kp, ki, kd, v), ConfigResult::kRefused);
    // Even a refused call writes back, replacing the NaN with the value still held.
    EXPECT_EQ(nan_kp[0], 0.01);
}

// Mass has a lower bound, so 0 becomes 0.0001 and can't act as a zero divisor. Stiffness is capped
// at 2000, while a damping of 1e6 passes unchanged.
TEST_F(ConfigStoreTest, ImpedanceParamsClamp) {
    double mass[6] = {0.5, 0.5, 0.5, 0, 0.005, 0.005};
    double k[6] = {5000, 100, 100, 10, 10, 10};
    double b[6] = {1e6, 1, 1, -1, 1, 1};
    EXPECT_EQ(Rconfig::set_imp_params(mass, k, b), ConfigResult::kOk);
    EXPECT_EQ(mass[3], 0.0001);
    EXPECT_EQ(k[0], 2000);
    EXPECT_EQ(b[0], 1e6);
    EXPECT_EQ(b[3], 0.04) << "negative keeps the stored default";
    double m2[6], k2[6], b2[6];
    Rconfig::get_imp_params(m2, k2, b2);
    EXPECT_EQ(k2[0], 2000);
}

TEST_F(ConfigStoreTest, ZeroLimitCheckRaisesError52) {
    Rconfig::update_ft_model_limits();  // no joint bus: the second model set
    EXPECT_EQ(ft_model_ai15, 0);
    EXPECT_EQ(ft_zero_limit[2], 50);
    const double zero[6] = {0, 0, 101, 0, 0, 0};
    const double com[3] = {};
    // The check works on the stored zero offsets, so this call must succeed first. The third
    // offset, 101, fails at a factor of 0.5 and passes at 0.6: a larger factor allows a larger
    // offset.
    ASSERT_EQ(Rconfig::set_ft_sen_load(zero, 0, com), ConfigResult::kOk);
    EXPECT_EQ(Rconfig::check_ft_zero_limit(0.5), -1);
    EXPECT_EQ(get_err(), ERR_FT_ZERO);
    EXPECT_EQ(Rconfig::check_ft_zero_limit(0.6), 0);
    EXPECT_EQ(Rconfig::check_ft_zero_limit(kNaN), -1) << "NaN never passes the check";
}

TEST_F(ConfigStoreTest, SensorModelFromRegisters) {
    state_stubs().get_servo_16b = [](int id, int reg, int* value) {
        EXPECT_EQ(id, 8);
        // Registers 768 to 771 each carry one character in the low byte. The 0x33 in the high byte
        // must be masked off, or the text would never match.
        static const char text[] = "AI15";
        *value = 0x3300 | text[reg - 768];
        return 0;
    };
    Rconfig::update_ft_model_limits();
    EXPECT_EQ(ft_model_ai15, 1);
    EXPECT_EQ(ft_limit[0], 400);
    EXPECT_EQ(ft_limit[7], 1.25);
    state_stubs().get_servo_16b = [](int, int reg, int* value) {
        *value = reg == 771 ? 0x100 : "AI15"[reg - 768];  // fourth low byte 0: a three-character text
        return 0;
    };
    Rconfig::update_ft_model_limits();
    EXPECT_EQ(ft_model_ai15, 0);
}

TEST_F(ConfigStoreTest, SensorSettingsRefuseNonFinite) {
    const double zero[6] = {1, 2, 3, 4, 5, 6};
    const double com[3] = {7, 8, 9};
    EXPECT_EQ(Rconfig::set_ft_sen_load(zero, 1.5, com), ConfigResult::kOk);
    EXPECT_EQ(Rconfig::set_ft_sen_load(zero, kNaN, com), ConfigResult::kRefused);
    const double bad_zero[6] = {1, 2, kInf, 4, 5, 6};
    EXPECT_EQ(Rconfig::set_ft_sen_zero(bad_zero), ConfigResult::kRefused);
    EXPECT_EQ(Rconfig::set_ft_dir_bias(kNaN), ConfigResult::kRefused);
    double z[6], m = 0, c[3];
    Rconfig::get_ft_sen_load(z, &m, c);
    EXPECT_EQ(m, 1.5);
    EXPECT_EQ(z[2], 3);
}

}  // namespace
