/*
 * Exercises Robotics::init and the calls that change a built model: which parts exist afterwards,
 * which error is raised and what falls back. A test picks an identity, which sets robot type and
 * hardware, and then runs a build against it. Results are read from global state such as get_err,
 * collision_loaded and self_collis_dist, or from captured log output. Later tests switch settings
 * or replace the DH table on a live model and check what follows.
 */
#include <cmath>
#include <cstring>

#include "model/dh_tables.h"
#include "model/self_collision.h"
#include "robotics_fixture.h"

namespace {

TEST_F(ModelTest, BuildOfAKnownArmRaisesNothingAndServesKinematics)
{
    build(kType6);
    EXPECT_EQ(robot_type, 6);
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(Robotics::dyn_params_valid(), 1);
    EXPECT_EQ(collision_loaded(), 1);
    EXPECT_EQ(get_poe_calibrated(), 0);
    const double q[7] = {0.1, -0.2, -0.5, 0.3, 0.4, 0.5, 0};
    double T[16];
    Robotics::forward_kinematics(q, T);
    EXPECT_EQ(T[15], 1.0);
    // A coarse check that the flange is well away from the origin, in millimetres, which a zero or
    // identity frame would fail.
    EXPECT_GT(std::fabs(T[3]) + std::fabs(T[7]) + std::fabs(T[11]), 100.0);
    double tau[7] = {}, tau_fri[7] = {};
    const double zero[7] = {};
    EXPECT_EQ(Robotics::get_model_torques(q, zero, zero, tau, tau_fri, nullptr), DynResult::kOk);
}

TEST_F(ModelTest, NoParameterSetForTheHardwareRaises43)
{
    // The arm is still type 6, but no dynamic parameters match HD type 4. That alone must raise 43
    // and mark the dynamics invalid.
    build(kType6Hd4);
    EXPECT_EQ(Rconfig::get_controller_hd_type(), 4);
    EXPECT_EQ(get_err(), 43);
    EXPECT_EQ(Robotics::dyn_params_valid(), 0);
}

TEST_F(ModelTest, TypeWithoutMeshesOnNewHardwareLoadsNoCollisionLibrary)
{
    install_collision_library();
    identity(kType8);
    // Set after identity(), which reads the configuration again, and before init, which chooses by
    // this number. The library itself is installed, so its absence cannot be why nothing gets
    // loaded.
    model_number = 8405;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Robotics::init(false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\n[Error: Robotics::init()]  Undefined 8405 Model!\n"), std::string::npos);
    EXPECT_NE(err.find("[ERROR: ] collision_set_tool() function not loaded!\n"), std::string::npos);
    EXPECT_EQ(collision_loaded(), 0);
    double dist = 0;
    const double q[7] = {};
    // With no library the check must not return 0, since a caller reads 0 as free of collision.
    EXPECT_NE(collision_check(q, &dist, self_collis_dist), 0);
}

TEST_F(ModelTest, Type9BuildNarrowsTheSelfCollisionMargin)
{
    identity(kType6);
    // Pins the margin before the type-9 build, so the 3.0 below is shown to be a change.
    EXPECT_EQ(self_collis_dist, 6.0);
    install_collision_library();
    identity(kType9);
    ASSERT_EQ(robot_type, 9);
    Robotics::init(false);
    EXPECT_EQ(self_collis_dist, 3.0);
}

TEST_F(ModelTest, UnknownTypeBuildsNoKinematicsAndRaises43)
{
    // A complete type-6 model is built first, so the test also shows that a later build for an
    // unknown type does not go on serving the old kinematics.
    build(kType6);
    robot_type = 4;
    testing::internal::CaptureStderr();
    Robotics::init(false);
    double T[16];
    const double q[7] = {};
    Robotics::forward_kinematics(q, T);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR! Undefined robot type (4)! FK MAY NOT WORK PROPERLY\n"), std::string::npos);
    // T was never initialised, so the zeros must have been written by forward_kinematics itself.
    for (double v : T) EXPECT_EQ(v, 0.0);
    double out[7];
    EXPECT_EQ(Robotics::inverse_kinematics(T, q, out, 1, nullptr, 1), -1);
    EXPECT_EQ(get_err(), 43);
    EXPECT_EQ(Robotics::dyn_params_valid(), 0);
}

TEST_F(ModelTest, RegistersItsSeamsWithTheStateAndConfiguration)
{
    build(kType7);
    const double q[7] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    double a[16], b[16];
    // The seam must lead to the same model as the direct call, hence the exact comparison below.
    ASSERT_EQ(seam<RobotModel>().forward_kinematics(q, a), 0);
    Robotics::forward_kinematics(q, b);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], b[i]);
    // The seven-axis redundancy is validated by the object through the configuration.
    const double jref[7] = {0, 0.5, 0, 1, 0, 0, 0};
    const double good[7] = {1, 2, 1, 1, 1, 1, 1};
    // Differs from the accepted set in the second value alone, 20 instead of 2, so that value
    // causes the refusal.
    const double bad[7] = {1, 20, 1, 1, 1, 1, 1};
    EXPECT_EQ(Rconfig::set_kelo7_ik_redundancy(jref, good), ConfigResult::kOk);
    EXPECT_EQ(Rconfig::set_kelo7_ik_redundancy(jref, bad), ConfigResult::kRefused);
    EXPECT_EQ(Robotics::set_kelo7_ik_redundancy(jref, good), 0);
}

TEST_F(ModelTest, AnalyticalSwitchAndDampingReachOnlyExistingObjects)
{
    build(kType6);
    // Capturing starts after the build, so messages logged during it cannot satisfy or spoil the
    // searches below.
    testing::internal::CaptureStdout();
    Robotics::enforce_analytical_kinematics(1);
    set_dls_ik_use_incremental_damping(4, true);
    const std::string six = testing::internal::GetCapturedStdout();
    EXPECT_EQ(six.find("Enforce Kelo5"), std::string::npos);
    EXPECT_NE(six.find("set_dls_ik_use_incremental_damping(): DOF 4 undefined!"), std::string::npos);

    build(kType5);
    testing::internal::CaptureStdout();
    // The setting travels from the configuration to the model and arrives inverted: allowing
    // approximate motion switches the enforced analytical kinematics to 0.
    Rconfig::set_allow_approx_motion(1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Enforce Kelo5 Analytical Kinematics: 0\n"),
              std::string::npos);
}

TEST_F(ModelTest, DhChangeRebuildsTheKinematicsWithoutPoe)
{
    build(kType6);
    const double q[7] = {0.3, -0.2, -0.5, 0.3, 0.4, 0.5, 0};
    double before[16], after[16];
    Robotics::forward_kinematics(q, before);
    double dh[28];
    get_dh_params(dh);
    // The table has four values per joint with d at index 1. Joint 1 turns about the vertical base
    // axis, so only the height T[11] may change.
    dh[4 * 0 + 1] += 10.0;  // joint 1 d: the flange rises by 10 mm
    // The flag is set by hand, with no calibration loaded, so that the DH change can be seen to
    // clear it.
    set_poe_calibrated(1);
    EXPECT_EQ(Robotics::set_dh_params(dh, 0), 0);
    EXPECT_EQ(get_poe_calibrated(), 0);
    Robotics::forward_kinematics(q, after);
    EXPECT_NEAR(after[11] - before[11], 10.0, 1e-9);
    EXPECT_NEAR(after[3], before[3], 1e-9);
    // Values that are not valid change nothing, not even back to the built-in
    // table, and are answered as failed.
    double bad[28];
    get_dh_params(bad);
    // Index 11, the fourth value of joint 3. One invalid number must make the whole table fail.
    bad[4 * 2 + 3] = NAN;
    EXPECT_EQ(Robotics::set_dh_params(bad, 1), -1);
    get_dh_params(dh);
    EXPECT_FALSE(std::isnan(dh[4 * 2 + 3]));
    // Repeats the failing call with the flag set. A refused table must leave the flag alone,
    // whereas the accepted one above cleared it.
    set_poe_calibrated(1);
    EXPECT_EQ(Robotics::set_dh_params(bad, 1), -1);
    EXPECT_EQ(get_poe_calibrated(), 1);
    Robotics::forward_kinematics(q, before);
    EXPECT_NEAR(before[11], after[11], 1e-9);
}

}  // namespace

namespace {

// Whether a dynamics model that rejects its friction file raises error 41
// depends on the type: always on types 5 and 12, below -1 on 6, 7 and 9, never
// on 3, 8 and 11.
TEST_F(ModelTest, DynamicsModelFailureRaises41ByType)
{
    struct Case {
        const char* identity;
        const char* friction;  // file content
        int err;
    };
    // The two type-6 rows mark the threshold: a result of -2 raises the error and -1 does not.
    // Type 12 raises it for -1 as well, and types 8 and 11 stay silent even for the file with too
    // few entries.
    const Case cases[] = {
        {kType6, "KELO_AXIS1: 1\n", 41},   // too few entries: -2
        {kType6, "[1, 2\n", 0},            // unreadable: -1
        {kType12, "[1, 2\n", 41},
        {kType8, "KELO_AXIS1: 1\n", 0},
        {kType11, "KELO_AXIS1: 1\n", 0},
    };
    install_collision_library();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.identity) + " / " + c.friction);
        identity(c.identity);
        // identity() has just written an acceptable friction section to this path. The bad content
        // must replace it before init builds the dynamics model.
        write_text(root_ + "/home/hv/Kelo/" + c.identity, c.friction);
        // Clears the error of the previous case, so the value checked below comes from this build.
        set_err(0);
        Robotics::init(false);
        EXPECT_EQ(get_err(), c.err);
    }
}

}  // namespace
