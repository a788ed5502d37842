// Newton-Euler model: gravity load of the type-6 arm, cross-check against an
// independent rigid-body library, payload, gravity direction, differencing and
// concurrent use during rebuilds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "dyn_chain_fixture.h"
#include "model/dynamic_model.h"
#include "model/robotics_dynamics.h"

#ifdef KELO_HAVE_KDL
#include <kdl/chaindynparam.hpp>
#include <kdl/chainidsolver_recursive_newton_euler.hpp>
#endif

namespace {

// Torque constants, one per joint. A model reads them through the pointer it is given and keeps no
// copy, so the table must outlive the model; a namespace-scope constant does.
const double kKt[6] = {0.0612, 0.0612, 0.0678165, 0.67, 0.67, 0.67};

// A fresh model built directly (no files touched beyond a scratch directory).
dynamic_model make_model(const LinkParams& lp, int joints = 6)
{
    dynamic_model m;
    // The path names no file, so the build reports kUnreadable, yet the model can still compute
    // rigid-body torques. EXPECT is needed here because the ASSERT macros return without a value
    // and do not compile in a function that returns a model.
    EXPECT_EQ(m.Dyn_model(joints, lp, "/nonexistent/friction.yaml", kKt), DynParamResult::kUnreadable);
    return m;
}

// Moves the process into a fresh temporary directory and back again in the destructor. Building a
// model can write loaded_dyn_params.yaml into the working directory, so declare this before the
// first build. The working directory belongs to the whole process, so objects of this type must
// not overlap across threads.
struct ScratchDir {
    std::string path;
    std::string old;
    ScratchDir()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/dynmodelXXXXXX";
        path = mkdtemp(tmpl);
        char buf[4096];
        // Must be read before chdir, because the destructor needs the directory the test started
        // in.
        old = getcwd(buf, sizeof(buf));
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~ScratchDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

// Friction file with the same values for joints 1-6 (restrained ratio 0.5).
bool write_friction_file(const char* path, double cp, double cn, double dp, double dn, double st)
{
    FILE* f = std::fopen(path, "w");
    if (!f) return false;
    // Axis names in the file count from 1 while the parameter arrays count from 0, so KELO_AXIS1
    // fills index 0. %g keeps six significant digits, so pass short values when a test compares
    // exactly.
    for (int n = 1; n <= 6; ++n)
        std::fprintf(f,
                     "KELO_AXIS%d:\n  coulomb_p: %g\n  coulomb_n: %g\n  damping_p: %g\n  damping_n: %g\n"
                     "  static: %g\n  restrained_ratio: 0.5\n",
                     n, cp, cn, dp, dn, st);
    std::fclose(f);
    return true;
}

}  // namespace

TEST(DynamicModel, GravityLoadOfType6AtZero)
{
    ScratchDir dir;
    const dynamic_model m = make_model(dynfix::type6_link_params());
    const double q[7] = {};
    double tau[7] = {};
    m.gravity_torques(tau, q);
    // Expected torques rounded to four decimals, hence the 1e-4 tolerance. In this pose only
    // joints 2, 3 and 5 carry a load.
    const double expect[6] = {0, -7.0146, -4.0275, 0, -0.8824, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(tau[i], expect[i], 1e-4) << "joint " << i + 1;
}

TEST(DynamicModel, GravityDirectionFlipsSignAndBadNormIsRefused)
{
    ScratchDir dir;
    dynamic_model m = make_model(dynfix::type6_link_params());
    const double q[7] = {0.3, -0.4, 0.9, 0.2, 1.1, -0.5, 0};
    double down[7], up[7];
    m.gravity_torques(down, q);
    const double dir_up[3] = {0, 0, 1};
    ASSERT_EQ(m.SetGravity(dir_up), DynResult::kOk);
    m.gravity_torques(up, q);
    // Gravity torques are linear in the gravity vector, so reversing it must negate each of them.
    // This also pins the default direction as straight down.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(up[i], -down[i], 1e-12);
    // Length 0.99, so not a unit vector; accepting it would shrink the gravity torques by 1%.
    const double short_dir[3] = {0, 0, 0.99};
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.SetGravity(short_dir), DynResult::kRefused);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("vector norm is not 1"), std::string::npos);
    // The stored vector is opposite to the given direction: z = 1 is kept as -kGravity. Had the
    // refused call been applied, this would read -0.99 * kGravity.
    EXPECT_DOUBLE_EQ(m.gravity_acc()[2], -kGravity);  // still pointing up
}

TEST(DynamicModel, PayloadReplacesInsteadOfAccumulating)
{
    ScratchDir dir;
    dynamic_model m = make_model(dynfix::type6_link_params());
    const double q[7] = {0.1, 0.5, -0.7, 0.4, 0.9, 0.3, 0};
    double base[7], once[7], twice[7], cleared[7];
    m.gravity_torques(base, q);
    // The payload centre is in millimetres and its mass in kilograms, so this is 50 mm along z.
    const double com[3] = {0, 0, 50};
    ASSERT_EQ(m.set_user_load(com, 1.0), DynResult::kOk);
    m.gravity_torques(once, q);
    // The same load again must replace the first. If loads added up, the payload would now be 2 kg
    // and the torques would differ from the first result.
    ASSERT_EQ(m.set_user_load(com, 1.0), DynResult::kOk);
    m.gravity_torques(twice, q);
    // Zero mass is the way to remove a payload, whatever centre comes with it.
    ASSERT_EQ(m.set_user_load(com, 0.0), DynResult::kOk);
    m.gravity_torques(cleared, q);
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(once[i], twice[i]);
        EXPECT_NEAR(cleared[i], base[i], 1e-12);
    }
    EXPECT_GT(std::fabs(once[1] - base[1]), 1.0);  // 1 kg on the flange loads joint 2
    EXPECT_NEAR(m.last_link_mass(), 0.17, 1e-15);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.set_user_load(com, -0.5), DynResult::kRefused);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("should not be negative"), std::string::npos);
    // A refused mass leaves the last link at its bare 0.17 kg instead of 0.17 - 0.5 = -0.33 kg.
    EXPECT_NEAR(m.last_link_mass(), 0.17, 1e-15);
}

TEST(DynamicModel, LoadFromIdentifiedLastLink)
{
    ScratchDir dir;
    dynamic_model m = make_model(dynfix::type6_link_params());
    const double c0[3] = {0, -0.00677, -0.01098};
    double mass = -9, com[3] = {-9, -9, -9};
    // An identified link of 1.17 kg with the load 1 kg at 50 mm along z.
    const double c[3] = {0, (c0[1] * 0.17) / 1.17, (c0[2] * 0.17 + 0.05) / 1.17};
    // The centre goes in as metres and comes out as millimetres. The call undoes the weighted
    // mean: z is (1.17 * c[2] - 0.17 * c0[2]) / (1.17 - 0.17) = 0.05 m, returned as 50.
    ASSERT_EQ(m.GetLoadParamFromIden(&mass, com, c, 1.17), DynResult::kOk);
    EXPECT_NEAR(mass, 1.0, 1e-12);
    EXPECT_NEAR(com[0], 0.0, 1e-9);
    EXPECT_NEAR(com[1], 0.0, 1e-9);
    EXPECT_NEAR(com[2], 50.0, 1e-9);
    // The identified mass equal to the built-in one is no payload, not 0/0.
    ASSERT_EQ(m.GetLoadParamFromIden(&mass, com, c0, 0.17 + 5e-5), DynResult::kOk);
    // The 5e-5 kg difference is small enough to count as no load. The centre is zeroed too, so it
    // does not keep the 50 mm from the previous call.
    EXPECT_EQ(mass, 0.0);
    EXPECT_EQ(com[2], 0.0);
    // Below the built-in mass, or negative: refused.
    testing::internal::CaptureStderr();
    // 0.1 kg would leave 0.1 - 0.17 = -0.07 kg for the load, which is refused just like a negative
    // input.
    EXPECT_EQ(m.GetLoadParamFromIden(&mass, com, c0, 0.1), DynResult::kRefused);
    EXPECT_EQ(m.GetLoadParamFromIden(&mass, com, c0, -1.0), DynResult::kRefused);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("link_mass should not be negative"), std::string::npos);
}

TEST(DynamicModel, SixAxisArmIgnoresSeventhLinkAndVerticalJointCarriesNoGravity)
{
    ScratchDir dir;
    LinkParams lp = dynfix::type6_link_params();
    const dynamic_model m = make_model(lp);
    // 100 kg at 1 m is chosen large so that a leak of the seventh link into a six-joint model
    // would show clearly in the torques.
    lp.mass[6] = 100.0;
    lp.CoM_trans[6][0] = 1.0;
    const dynamic_model m7 = make_model(lp);
    const double q[7] = {0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 3.0};
    double a[7], b[7];
    m.gravity_torques(a, q);
    m7.gravity_torques(b, q);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(a[i], b[i]);
    // Gravity is parallel to this axis and so has no moment about it, in any pose.
    EXPECT_NEAR(a[0], 0.0, 1e-12);  // joint 1's axis is vertical
}

TEST(DynamicModel, TorqueConstantsReadThroughPointerAndSeventhJointDefined)
{
    ScratchDir dir;
    double kt[6] = {1, 2, 3, 4, 5, 6};
    LinkParams lp = dynfix::type6_link_params();
    dynamic_model m;
    // Seven joints against a table of six constants: joint 7 must not read past the end, so it
    // reuses the sixth entry, as the checks on out[5] and out[6] show.
    EXPECT_EQ(m.Dyn_model(7, lp, "", kt), DynParamResult::kUnreadable);  // no friction file
    double out[7];
    m.torque_constants(out);
    EXPECT_EQ(out[5], 6.0);
    EXPECT_EQ(out[6], 6.0);
    kt[2] = 30.0;  // a later change of the drives' table is seen
    m.torque_constants(out);
    EXPECT_EQ(out[2], 30.0);
    dynamic_model none;
    EXPECT_EQ(none.Dyn_model(6, lp, "", nullptr), DynParamResult::kUnreadable);
    none.torque_constants(out);
    // A null table gives zero constants for all seven entries instead of being dereferenced.
    for (double v : out) EXPECT_EQ(v, 0.0);
}

#ifdef KELO_HAVE_KDL
TEST(DynamicModel, MatchesIndependentRigidBodyLibrary)
{
    ScratchDir dir;
    const LinkParams lp = dynfix::type6_link_params();
    dynamic_model m = make_model(lp);
    const double load_com_mm[3] = {10, -20, 60};
    const double load_mass = 1.5;
    // The bare arm comes first because a payload set on m stays in effect; the second pass adds
    // it.
    for (int with_load = 0; with_load < 2; ++with_load) {
        double last_com[3] = {lp.CoM_trans[5][0], lp.CoM_trans[5][1], lp.CoM_trans[5][2]};
        double last_mass = lp.mass[5];
        if (with_load) {
            ASSERT_EQ(m.set_user_load(load_com_mm, load_mass), DynResult::kOk);
            // The total must be updated before the loop, which divides by it: 0.17 + 1.5 = 1.67
            // kg. The loop then forms the mass-weighted centre, with 0.001 turning the load's
            // millimetres into metres.
            last_mass += load_mass;
            for (int k = 0; k < 3; ++k)
                last_com[k] = (lp.CoM_trans[5][k] * lp.mass[5] + load_com_mm[k] * 0.001 * load_mass) / last_mass;
        }
        const KDL::Chain chain = dynfix::kdl_chain(lp, 6, last_com, last_mass);
        ASSERT_EQ(chain.getNrOfJoints(), 6u);
        // One segment per link: the configuration the benchmark compares with.
        ASSERT_EQ(chain.getNrOfSegments(), 6u);
        KDL::ChainIdSolver_RNE rne(chain, KDL::Vector(0, 0, -9.81));
        KDL::ChainDynParam dyn(chain, KDL::Vector(0, 0, -9.81));
        // Fixed seeds, 42 without and 43 with the load, make a failing trial repeatable.
        std::mt19937 gen(42 + with_load);
        std::uniform_real_distribution<double> ang(-3.0, 3.0), vel(-2.0, 2.0), acc(-5.0, 5.0);
        for (int trial = 0; trial < 50; ++trial) {
            KDL::JntArray q(6), qd(6), qdd(6), tau(6), grav(6), cor(6);
            double qa[7] = {}, qda[7] = {}, qdda[7] = {};
            for (int i = 0; i < 6; ++i) {
                qa[i] = q(i) = ang(gen);
                qda[i] = qd(i) = vel(gen);
                qdda[i] = qdd(i) = acc(gen);
            }
            // KDL wants one external wrench per segment; zeros mean that nothing touches the arm.
            KDL::Wrenches f_ext(chain.getNrOfSegments(), KDL::Wrench::Zero());
            ASSERT_GE(rne.CartToJnt(q, qd, qdd, f_ext, tau), 0);
            ASSERT_GE(dyn.JntToGravity(q, grav), 0);
            ASSERT_GE(dyn.JntToCoriolis(q, qd, cor), 0);
            double ours[7], g[7], hold[7];
            m.rne(qa, qda, qdda, ours);
            m.gravity_torques(g, qa);
            const double zero[7] = {};
            // With zero acceleration the inertial part drops out, so the result must equal the
            // gravity and Coriolis terms that KDL returns separately.
            m.rne(qa, qda, zero, hold);
            for (int i = 0; i < 6; ++i) {
                EXPECT_NEAR(ours[i], tau(i), 1e-9) << "trial " << trial << " joint " << i + 1;
                EXPECT_NEAR(g[i], grav(i), 1e-9);
                EXPECT_NEAR(hold[i], grav(i) + cor(i), 1e-9);
            }
        }
    }
}
#endif

TEST(DynamicModelGlobal, BuildsFrictionFileAndDifferencing)
{
    ScratchDir dir;
    ASSERT_TRUE(write_friction_file("fric.yaml", 1.5, 1.0, 2.0, 3.0, 0.5));
    const LinkParams lp = dynfix::type6_link_params();
    // The dyn_ functions work on one model shared by the whole process, so each test of this group
    // starts by building its own.
    ASSERT_EQ(dyn_model_init(6, lp, "fric.yaml", kKt, 250.0), DynParamResult::kOk);
    auto m = dyn_model_current();
    ASSERT_TRUE(m);
    // The last two restrained ratios are fixed whatever the file says.
    EXPECT_EQ(m->friction().restrained_ratio[5], 1.2);
    EXPECT_EQ(m->friction().restrained_ratio[4], 1.0);
    EXPECT_EQ(m->friction().restrained_ratio[3], 0.5);
    // The link file is written in the working directory.
    FILE* lf = std::fopen("loaded_dyn_params.yaml", "r");
    ASSERT_TRUE(lf);
    std::fclose(lf);

    // Model torques = rigid body + plain friction (static 0.5: no offset).
    const double q[7] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0};
    const double dq[7] = {0.5, -0.5, 1e-4, 0, 0, 0, 0};
    const double ddq[7] = {};
    double fri[7], rb[7];
    ASSERT_EQ(dyn_model_torques(fri, rb, q, dq, ddq, nullptr), DynResult::kOk);
    // Joint 1 moves forward and takes the _p values: 0.5 * 2.0 + 1.5 = 2.5. Joint 2 moves backward
    // and takes the _n values, giving -2.5.
    EXPECT_NEAR(fri[0] - rb[0], 0.5 * 2.0 + 1.5, 1e-12);
    EXPECT_NEAR(fri[1] - rb[1], -0.5 * 3.0 - 1.0, 1e-12);
    EXPECT_EQ(fri[2], rb[2]);  // exactly 1e-4 rad/s is standing still

    // Differencing: first call zero velocity, second (q2 - q1) * rate and v * rate / 2.
    double t1[7], t2[7], expect[7];
    const double q1[7] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0};
    double q2[7];
    for (int i = 0; i < 7; ++i) q2[i] = q1[i] + 0.001;
    // The first call after a build has no earlier sample to subtract, so it must act as if the arm
    // stood still. The call with q2 then depends on this one having stored q1.
    ASSERT_EQ(dyn_torques_from_joints(q1, t1), DynResult::kOk);
    const double zero[7] = {};
    m->torques(expect, q1, zero, zero);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(t1[i], expect[i]);
    ASSERT_EQ(dyn_torques_from_joints(q2, t2), DynResult::kOk);
    double v[7], a[7];
    for (int i = 0; i < 7; ++i) {
        // A step of 0.001 rad at 250 Hz gives 0.25 rad/s, and the acceleration is 0.25 * 250 / 2 =
        // 31.25 rad/s^2.
        v[i] = (q2[i] - q1[i]) * 250.0;
        a[i] = v[i] * 250.0 / 2.0;
    }
    m->torques(expect, q2, v, a);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t2[i], expect[i], 1e-9);

    // A rebuild keeps the friction values the file does not supply and
    // restarts the differencing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dyn_model_init(6, lp, "missing.yaml", kKt, 250.0), DynParamResult::kUnreadable);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No valid config.yaml"), std::string::npos);
    EXPECT_EQ(dyn_model_current()->friction().coulomb_p[0], 1.5);
    ASSERT_EQ(dyn_torques_from_joints(q2, t2), DynResult::kOk);
    dyn_model_current()->torques(expect, q2, zero, zero);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(t2[i], expect[i]);
}

TEST(DynamicModelGlobal, ComputationsRunWhileModelIsRebuiltAndChanged)
{
    ScratchDir dir;
    const LinkParams lp = dynfix::type6_link_params();
    ASSERT_EQ(dyn_model_init(6, lp, "", kKt, 250.0), DynParamResult::kUnreadable);  // no friction file
    const double q[7] = {0.3, -0.2, 0.8, 0.1, -0.6, 0.4, 0};
    const double com[3] = {0, 0, 40};
    double ref[7], loaded[7], none[7];
    // Reference results for both payload states are taken before the reader starts, since they are
    // what it compares with.
    EXPECT_EQ(dyn_gravity_torques(ref, q), DynResult::kOk);
    EXPECT_EQ(dyn_set_user_load(com, 2.0), DynResult::kOk);
    EXPECT_EQ(dyn_gravity_torques(loaded, q), DynResult::kOk);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        double tau[7];
        while (!stop.load()) {
            EXPECT_EQ(dyn_gravity_torques(tau, q), DynResult::kOk);
            // Every result is one of the two consistent models (no payload or 2 kg).
            bool is_ref = true, is_loaded = true;
            for (int i = 0; i < 6; ++i) {
                // Exact comparison is intended: a torque set mixed from two models would match
                // neither reference in full, and rebuilding must reproduce the same bits.
                is_ref = is_ref && tau[i] == ref[i];
                is_loaded = is_loaded && tau[i] == loaded[i];
            }
            if (!is_ref && !is_loaded) bad.fetch_add(1);
        }
    });
    for (int k = 0; k < 200; ++k) {
        EXPECT_EQ(dyn_set_user_load(com, (k % 2) ? 2.0 : 0.0), DynResult::kOk);
        // These k are even, so the payload has just been set to zero when the model is rebuilt.
        // The outcome therefore does not hinge on what a rebuild does with a payload.
        if (k % 50 == 0) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(dyn_model_init(6, lp, "", kKt, 250.0), DynParamResult::kUnreadable);
            testing::internal::GetCapturedStderr();
        }
    }
    // Must come before join, or the reader would loop forever.
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // The last pass, k = 199, left 2 kg on the shared model, so it is removed before the final
    // comparison.
    EXPECT_EQ(dyn_set_user_load(com, 0.0), DynResult::kOk);
    EXPECT_EQ(dyn_gravity_torques(none, q), DynResult::kOk);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(none[i], ref[i], 1e-12);
}

TEST(DynamicModelGlobal, FacadeHoldTorquesClampSpeedAndUseRestrainedFriction)
{
    ScratchDir dir;
    ASSERT_TRUE(write_friction_file("fric.yaml", 2.0, 2.0, 1.0, 1.0, 0.1));
    testing::internal::CaptureStderr();
    ASSERT_EQ(dyn_model_init(6, dynfix::type6_link_params(), "fric.yaml", kKt, 250.0), DynParamResult::kOk);
    ASSERT_EQ(dyn_set_fric_sensitivity(2), DynResult::kOk);
    // The refused level must leave level 2 in force; the blend of 0.5 expected below relies on it.
    EXPECT_EQ(dyn_set_fric_sensitivity(7), DynResult::kRefused);
    testing::internal::GetCapturedStderr();
    const double q[7] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0};
    const double fast[7] = {3.0, -3.0, 0.7, 0, 0, 0, 0};
    // The facade limits joint speed to 1.5 rad/s either way, so 3.0 becomes 1.5 while 0.7 passes
    // unchanged.
    const double clamped[7] = {1.5, -1.5, 0.7, 0, 0, 0, 0};
    const double ddq[7] = {9, 9, 9, 9, 9, 9, 9};  // not used by the hold torques
    const double zero[7] = {};
    double hold[7], expect[7], rb[7];
    ASSERT_EQ(RoboticsDynamics::get_hold_torques(q, fast, ddq, hold, nullptr), DynResult::kOk);
    ASSERT_EQ(dyn_hold_torques(q, clamped, expect, nullptr), DynResult::kOk);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(hold[i], expect[i]);
    // Joint 3 at 0.7 rad/s, level 2: viscous x ratio 0.5 x blend 0.5, plus the static offset.
    dyn_model_current()->rne(q, clamped, zero, rb);
    // 0.7 * 1.0 * 0.5 * 0.5 = 0.175, less an offset of about 0.00644. The Coulomb value of 2.0 has
    // no part in it.
    EXPECT_NEAR(hold[2] - rb[2], 0.7 * 1.0 * 0.5 * 0.5 - 0.1 * kKt[2] * 0.95, 1e-12);
    // Joint 1 at 1.5 rad/s is beyond the band: static offset only.
    EXPECT_NEAR(hold[0] - rb[0], -0.1 * kKt[0] * 0.95, 1e-12);
    // Static friction test through the facade (1.4 x 2.0 = 2.8).
    const double a[7] = {2.7, 3.0, 0, 0, 0, 0, 0};
    double excess = 0;
    // 2.7 lies within the limit of 2.8 and 3.0 does not. The excess is measured from the Coulomb
    // value, not from the limit: 3.0 - 2.0 = 1.0.
    EXPECT_EQ(RoboticsDynamics::within_static_friction(0, a, zero, &excess), 1);
    EXPECT_EQ(RoboticsDynamics::within_static_friction(1, a, zero, &excess), 0);
    EXPECT_DOUBLE_EQ(excess, 1.0);
    double tau = 0.0;
    // Joint indices count from 0, so 6 is one past the last joint of this arm and the torque stays
    // untouched.
    EXPECT_EQ(RoboticsDynamics::add_joint_friction(&tau, 6, 1.0), DynResult::kRefused);
    EXPECT_EQ(tau, 0.0);
}
