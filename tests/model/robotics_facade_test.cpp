/*
 * Checks the public Robotics calls on built arms: forward and inverse kinematics with world and
 * TCP offsets, reduced joint ranges, distances to joint axes, straight-line stepping and speed
 * conversion. Expected values come from plain geometry or from composing frames by hand. Offsets
 * go through Rconfig and take effect with Robotics::update_params, so tests call the two in that
 * order. The last test runs this update in one thread while another keeps reading frames.
 */
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "ry_config/joint_limits.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "model/robotics_model.h"
#include "robotics_fixture.h"

namespace {

double g_current[7] = {};  // joint position the robot state reports to the model
// Handed to the model as its source of the current joint position. It copies without a lock, so
// g_current must not be written while the model may be reading it.
void read_current(double q[7]) { std::memcpy(q, g_current, sizeof g_current); }

void expect_frame_near(const double* a, const double* b, double tol)
{
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// Builds the expected frame as world * flange * tcp from the bare kinematics object, then undoes
// the offsets and solves back to joints. Arms with five, six and seven axes take part.
TEST_F(ModelTest, FkAndIkRoundTripWithWorldAndTcpOffsets)
{
    struct Case {
        const char* identity;
        double q[7];
    };
    const Case cases[] = {
        {kType6, {0.3, -0.4, -0.8, 0.5, 0.9, -0.7, 0}},
        {kType7, {0.3, -0.4, 0.2, 1.0, 0.5, 0.6, -0.3}},
        {kType5, {0.3, -0.4, -0.8, 0.9, -0.7, 0, 0}},
        {kType12, {0.3, -0.4, -0.8, 0.5, 0.9, -0.7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        build(c.identity);
        const double world[6] = {100, -50, 20, 0.0, 0.0, 0.4};
        const double tcp[6] = {0, 0, 80, 0, 0, 0};
        ASSERT_EQ(Rconfig::set_world_offset(world), ConfigResult::kOk);
        ASSERT_EQ(Rconfig::set_tcp_offset(tcp), ConfigResult::kOk);
        Robotics::update_params();

        // The snapshot is kept in a named variable because k is obtained from it and is used
        // further down.
        const auto s = model_snapshot();
        const KeloKinematicsBase* k = kinematics_of_type(*s, robot_type);
        ASSERT_NE(k, nullptr);
        double flange[16], W[16], C[16], M[16], expected[16], T[16];
        k->fk(c.q, flange);
        pose_to_frame(world, W);
        pose_to_frame(tcp, C);
        // The order of the products matters: the world offset acts on the left, in the base frame,
        // and the tool on the right, in the flange frame.
        mat4_mul(W, flange, M);
        mat4_mul(M, C, expected);
        Robotics::forward_kinematics(c.q, T);
        expect_frame_near(T, expected, 1e-9);

        double base[16];
        Robotics::remove_world_tool(T, base);
        expect_frame_near(base, flange, 1e-9);

        double seed[7];
        // The seed is 0.002 rad off on each joint, so the solver has to move, yet stays close to
        // the known answer.
        for (int i = 0; i < 7; ++i) seed[i] = c.q[i] + 0.002;
        double q[7] = {}, T2[16];
        // The jump-limited solve takes one damped step when the answer lies
        // beyond its step limit; the search solves exactly.
        ASSERT_EQ(Robotics::inverse_kinematics(T, seed, q, robot_type == 6 ? 1 : 0, nullptr, 1), 0);
        Robotics::forward_kinematics(q, T2);
        expect_frame_near(T2, T, 1e-2);  // mm; the numeric solvers stop within a few micrometres

        const double v[3] = {1, 2, 3};
        double w[3], b[3];
        Robotics::rotate_to_world(v, w);
        Robotics::rotate_to_base(w, b);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], v[i], 1e-12);
        // Fixes the direction of rotation: with yaw 0.4, w[0] is 0.92106 - 0.77884 = 0.14222,
        // while the opposite sign would give about 1.69990. The 100 mm world shift must not
        // appear, since v is a direction and not a point.
        EXPECT_NEAR(w[0], std::cos(0.4) * 1 - std::sin(0.4) * 2, 1e-12);
    }
}

TEST_F(ModelTest, ReducedModeRangesBindTheSearch)
{
    build(kType6);
    const double q[7] = {1.5, -0.4, -0.8, 0.5, 0.9, -0.7, 0};
    double T[16], out[7];
    Robotics::forward_kinematics(q, T);
    const double seed[7] = {1.4, -0.4, -0.8, 0.5, 0.9, -0.7, 0};
    // The same target must be solvable in the full range first, so the later failure can be put
    // down to the reduced one.
    ASSERT_EQ(Robotics::inverse_kinematics(T, seed, out, 0, nullptr, 1), 0);

    // Of the joints in q, only joint 1 lies outside: 1.5 against an upper limit of 1. The other
    // five fit their ranges.
    double lower[6] = {-1, -2, -3.9, -6, -1.6, -6}, upper[6] = {1, 2, 0.19, 6, 3.1, 6};
    ASSERT_EQ(Rconfig::set_reduced_joint_range(lower, upper), ConfigResult::kOk);
    Rconfig::set_reduced_on(1);
    const int r = Robotics::inverse_kinematics(T, seed, out, 0, nullptr, 1);
    EXPECT_TRUE(r == -3 || r == -5) << r;
}

TEST_F(ModelTest, DistanceToAJointAxis)
{
    build(kType6);
    const double q[7] = {0.3, -0.4, -0.8, 0.5, 0.9, -0.7, 0};
    const double p[3] = {1, 2, 3};
    // Joint numbers start at 1, so 0 and 8 are refused with -1, a value no real distance can take.
    EXPECT_EQ(Robotics::dist_to_joint_axis(0, q, p), -1.0);
    EXPECT_EQ(Robotics::dist_to_joint_axis(8, q, p), -1.0);
    LinkFrames f;
    ASSERT_EQ(Robotics::get_link_frames(q, &f), ModelResult::kOk);
    for (int n = 1; n <= 6; ++n) {
        const double* R = f.rot[n - 1];
        // A point 250 mm along the joint's z axis from its origin lies on the axis, so its
        // distance must vanish at each joint.
        const double on_axis[3] = {f.origin[n - 1][0] + 250 * R[2], f.origin[n - 1][1] + 250 * R[5],
                                   f.origin[n - 1][2] + 250 * R[8]};
        EXPECT_NEAR(Robotics::dist_to_joint_axis(n, q, on_axis), 0.0, 1e-9);
    }
    // Axis 1 is the base's vertical axis.
    const double off[3] = {30, 40, 500};
    // The height of 500 does not count: the distance is hypot(30, 40) = 50.
    EXPECT_NEAR(Robotics::dist_to_joint_axis(1, q, off), 50.0, 1e-9);
}

TEST_F(ModelTest, LineStepsCheckTheStepAndFollowTheLine)
{
    build(kType6);
    const double q0[7] = {0.3, -0.4, -0.8, 0.5, 0.9, -0.7, 0};
    double start[16], target[16], out[7];
    Robotics::forward_kinematics(q0, start);
    std::memcpy(target, start, sizeof target);
    target[3] += 3.0;

    testing::internal::CaptureStderr();
    // A step of 10.5 mm is too long and a step of 0 would never advance. Both must be refused
    // before any solving.
    EXPECT_EQ(Robotics::ik_line_steps(q0, start, target, out, 10.5), kIkBadLineStep);
    EXPECT_EQ(Robotics::ik_line_steps(q0, start, target, out, 0.0), kIkBadLineStep);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Given delta_d_mm (10.500000) not appropriate! \n"), std::string::npos);

    // 3 mm with a 4 mm step: the target directly.
    double direct[7];
    ASSERT_EQ(Robotics::ik_line_steps(q0, start, target, out, 4.0), 0);
    ASSERT_EQ(Robotics::inverse_kinematics(target, q0, direct, 1, nullptr, 1), 0);
    // Compared exactly, since with a single step the call comes down to the same solve from the
    // same seed.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], direct[i]);

    // About 110 mm away: steps of 4 mm, each from the previous solution.
    target[3] += 100.0;
    target[11] -= 47.0;
    // The target now lies 103 mm away in x and 47 mm in z, together about 113.2 mm, which makes
    // roughly 28 steps of 4 mm.
    ASSERT_EQ(Robotics::ik_line_steps(q0, start, target, out, 4.0), 0);
    double reached[16];
    Robotics::forward_kinematics(out, reached);
    expect_frame_near(reached, target, 1e-3);
}

TEST_F(ModelTest, TcpSpeedOfAJointOneMove)
{
    build(kType6);
    set_joint_position_reader(&read_current);
    const double c[7] = {0.0, -0.4, -0.8, 0.5, 0.9, -0.7, 0};
    std::memcpy(g_current, c, sizeof c);
    double t[7];
    std::memcpy(t, c, sizeof t);
    t[0] = 0.8;
    // Joint 1 alone: the flange turns about the base axis at its distance from it.
    double T[16];
    Robotics::remove_tcp_offset(T, T);
    Robotics::forward_kinematics(c, T);
    // The horizontal distance of the flange from the base axis, in millimetres. A linear speed of
    // 100 divided by this radius is the joint speed expected below.
    const double radius = std::hypot(T[3], T[7]);
    double speed = 0;
    ASSERT_EQ(Robotics::tcp_speed_to_joint_speed(t, &speed, 100.0), ModelResult::kOk);
    EXPECT_NEAR(speed, 100.0 / radius, 1e-9);
    // A marker value. With the target equal to the current position there is no motion to scale,
    // so the call must refuse and leave the output untouched.
    speed = -5;
    EXPECT_EQ(Robotics::tcp_speed_to_joint_speed(c, &speed, 100.0), ModelResult::kRefused);
    EXPECT_EQ(speed, -5);
}

TEST_F(ModelTest, TypesWithoutLinkFrames)
{
    build(kType8);
    const double q[7] = {};
    LinkFrames f;
    EXPECT_EQ(Robotics::get_link_frames(q, &f), ModelResult::kRefused);
    const double p[3] = {100, 0, 0};
    // A valid joint number on a type without link frames gives 0.0, unlike the -1 for a joint
    // number out of range.
    EXPECT_EQ(Robotics::dist_to_joint_axis(1, q, p), 0.0);
    double J[36] = {};
    EXPECT_EQ(Robotics::jacobian_6axis(q, J), 0);
    EXPECT_NE(J[0] + J[1] + J[6] + J[7], 0.0);  // type 8 is six-axis
}

// Offsets are published whole: a loop reading the TCP frame while a command
// thread switches the world offset sees one offset or the other, never a mix.
TEST_F(ModelTest, OffsetChangesAreNeverSeenTorn)
{
    build(kType6);
    const double q[7] = {0.3, -0.4, -0.8, 0.5, 0.9, -0.7, 0};
    const double a[6] = {100, 200, 300, 0.1, 0.2, 0.3};
    const double b[6] = {-400, 50, -30, -0.5, 0.4, -1.0};
    // Reference frames for the two offsets, computed before the second thread exists. The reading
    // loop accepts nothing but these two.
    double Ta[16], Tb[16];
    ASSERT_EQ(Rconfig::set_world_offset(a), ConfigResult::kOk);
    Robotics::update_params();
    Robotics::forward_kinematics(q, Ta);
    ASSERT_EQ(Rconfig::set_world_offset(b), ConfigResult::kOk);
    Robotics::update_params();
    Robotics::forward_kinematics(q, Tb);

    std::atomic<bool> stop{false};
    // The lambda uses locals by reference, and destroying a joinable std::thread ends the process.
    // Nothing between here and join() may therefore leave the function early, which rules out an
    // ASSERT in the loop.
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            // Odd rounds set a and even rounds set b, so each round after the first changes the
            // offset.
            EXPECT_EQ(Rconfig::set_world_offset(i % 2 ? a : b), ConfigResult::kOk);
            Robotics::update_params();
        }
        stop = true;
    });
    int torn = 0, reads = 0;
    // Goes on for at least 100 reads even if the writer has finished first, so the final count
    // never rests on an empty sample.
    while (!stop || reads < 100) {
        double T[16];
        Robotics::forward_kinematics(q, T);
        bool is_a = true, is_b = true;
        for (int i = 0; i < 16; ++i) {
            is_a = is_a && std::fabs(T[i] - Ta[i]) < 1e-9;
            is_b = is_b && std::fabs(T[i] - Tb[i]) < 1e-9;
        }
        // A frame mixing both offsets matches neither reference in all sixteen elements and counts
        // as torn.
        torn += (is_a || is_b) ? 0 : 1;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
