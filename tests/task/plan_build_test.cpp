// Building path-segment plans: geometry, conditions, clamps, profile and push.
#include "task/plan_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "plan_velocity/plan.h"
#include "task/arc_geometry.h"

namespace {

// Frames are 4x4 and row-major, so the translation sits at indices 3, 7 and 11. The tests read
// mat_e[3] and pose[3] as x for that reason.
void identity_at(double T[16], double x, double y, double z) {
    const double t[16] = {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
    std::memcpy(T, t, sizeof t);
}

// Rotation about a unit axis by angle, at the origin.
void rot_frame(double T[16], double ax, double ay, double az, double angle) {
    // Axis-angle formula; it yields a rotation only if the axis has unit length. The whole frame
    // is overwritten, translation included, so a position has to be written after this call.
    const double c = std::cos(angle), s = std::sin(angle), v = 1 - c;
    const double t[16] = {ax * ax * v + c,      ax * ay * v - az * s, ax * az * v + ay * s, 0,
                          ax * ay * v + az * s, ay * ay * v + c,      ay * az * v - ax * s, 0,
                          ax * az * v - ay * s, ay * az * v + ax * s, az * az * v + c,      0,
                          0,                    0,                    0,                    1};
    std::memcpy(T, t, sizeof t);
}

// Task process stand-in: last target, queue and robot state as plain records.
class FakeHost : public PlanHost {
public:
    double pose[16];
    double joints[7] = {0, 0, 0, 0, 0, 0, 0};
    double velo = 0, acc = 0;
    // Counting the calls tells a target that was left alone from one rewritten with the same
    // values.
    int pose_sets = 0, joint_sets = 0;
    std::vector<plan_t> pushed;
    bool push_result = true;
    int err = 0;
    // Starts at -1 so that a test can tell a reported result, 0 included, from no report.
    int check_result = -1;
    int check_mode = -1;
    int ik_result = 0;
    double ik_joints[7] = {0.1, 0.2, 0.3, 0, 0, 0, 0};
    PlanLimits lim{3.14, 20.0, 10.0, 500.0, 2000.0, 10000.0, 250.0};

    FakeHost() { identity_at(pose, 0, 0, 0); }

    // Reads the same array that set_last_pose writes, so a plan that advances the target also
    // moves the start of the next one. Several tests plan two moves in a row and depend on this.
    void start_pose(uint8_t, double out[16]) override { std::memcpy(out, pose, sizeof pose); }
    void start_joints(uint8_t, double out[7]) override { std::memcpy(out, joints, sizeof joints); }
    double last_velo() override { return velo; }
    double last_acc() override { return acc; }
    void set_last_pose(const double p[16], double v, double a) override {
        std::memcpy(pose, p, sizeof pose);
        velo = v;
        acc = a;
        ++pose_sets;
    }
    // Speed and acceleration are shared with set_last_pose: whichever target was set last decides
    // what the next plan sees as its entry speed.
    void set_last_joints(const double q[7], double v, double a) override {
        std::memcpy(joints, q, sizeof joints);
        velo = v;
        acc = a;
        ++joint_sets;
    }
    // A toy arm: the TCP sits at 100 mm per rad of the first three joints.
    int forward_kinematics(const double q[7], double T[16]) override {
        identity_at(T, 100 * q[0], 100 * q[1], 100 * q[2]);
        return 0;
    }
    // Writes the joints only on success, so on a failure the caller's buffer keeps what it held
    // before. The step width is checked on each call.
    int ik_line_steps(const double*, const double*, const double*, double out[7], double step) override {
        EXPECT_EQ(step, 4.0);
        if (ik_result == 0) std::memcpy(out, ik_joints, sizeof ik_joints);
        return ik_result;
    }
    // With push_result false the plan is not stored and the caller is told so, which imitates a
    // queue that gave up.
    bool push_plan(const plan_t& p) override {
        if (push_result) pushed.push_back(p);
        return push_result;
    }
    int plan_queue_size() override { return static_cast<int>(pushed.size()); }
    void set_check_mode(uint8_t v) override { check_mode = v; }
    void set_err(int code) override { err = code; }
    void set_check_result(int code) override { check_result = code; }
    PlanLimits limits() override { return lim; }
};

class PlanBuildTest : public testing::Test {
protected:
    FakeHost host;
    PlanBuilder b{&host, {}, {}};
    curve_conditiont_t ct{}, cr{};
    plan_t plan{};

    task_t joint_task(double j1, double v, double a) {
        task_t t{};
        t.cm = 1;
        t.angle[0] = j1;
        t.velo = v;
        t.acc = a;
        t.radius = -1;
        t.task_id = 7;
        t.slot = 3;
        return t;
    }
    task_t line_task(double x, double y, double z, double v, double a) {
        task_t t{};
        t.cm = 6;
        identity_at(t.pos1, x, y, z);
        t.velo = v;
        t.acc = a;
        t.radius = -1;
        return t;
    }
    // The order matters: build_path fills the two conditions and the plan, and plam_curve then
    // works from them to compute the profile and push. The task is taken by reference because
    // build_path or plam_curve writes the clamped speeds back into it.
    void plan_task(task_t& t, int mvtype, ArcGeom* arc = nullptr, int blend_next = 0) {
        build_path(b, &t, &ct, &cr, arc, &plan, mvtype, blend_next);
        plam_curve(b, &plan, &ct, &cr, mvtype);
    }
};

}  // namespace

TEST_F(PlanBuildTest, JointMovePlansAndAdvancesJoints) {
    host.lim.p2p_jerk = 10;
    task_t t = joint_task(1.0, 1.0, 2.0);
    t.angle[1] = -0.5;
    plan_task(t, MOVE_JOINT);
    ASSERT_EQ(host.pushed.size(), 1u);
    const plan_t& p = host.pushed[0];
    // With speed 1, acceleration 2 and jerk 10, each ramp takes 1/2 + 2/10 = 0.7 s and covers 0.35
    // rad. The remaining 0.3 rad at full speed take 0.3 s, so the move lasts 1.7 s, which is 425
    // cycles of 4 ms.
    EXPECT_EQ(p.sum, 425);
    EXPECT_EQ(p.task_id, 7);
    EXPECT_EQ(p.task_slot, 3);
    EXPECT_EQ(p.start_flag, 1);
    EXPECT_DOUBLE_EQ(p.len, 1.0);
    EXPECT_DOUBLE_EQ(p.vect[0], 1.0);
    EXPECT_DOUBLE_EQ(p.vect[1], -0.5);
    EXPECT_DOUBLE_EQ(p.mat_e[3], 100.0);  // forward kinematics of the end joints
    EXPECT_EQ(host.joint_sets, 1);
    EXPECT_DOUBLE_EQ(host.joints[0], 1.0);
}

// A move of zero length is still pushed, with no cycles and a feedback mark, so that the task can
// report back although nothing moves.
TEST_F(PlanBuildTest, JointMoveToCurrentJointsOnlyYieldsFeedback) {
    task_t t = joint_task(0.0, 1.0, 2.0);
    plan_task(t, MOVE_JOINT);
    ASSERT_EQ(host.pushed.size(), 1u);
    EXPECT_EQ(host.pushed[0].sum, 0);
    EXPECT_EQ(host.pushed[0].feedback_mark, 1);
    EXPECT_EQ(host.check_mode, 0);
    EXPECT_EQ(host.joint_sets, 0);  // the last target stays
    // The direction is relative to the length, and dividing by a zero length would give NaN here.
    for (double v : host.pushed[0].vect) EXPECT_FALSE(std::isnan(v));
}

TEST_F(PlanBuildTest, SpeedClampsAndRememberedSpeeds) {
    // Both values exceed the joint limits of 3.14 and 20, so the clamped ones must show up in the
    // task as well as in the remembered speeds.
    task_t t = joint_task(1.0, 9.0, 99.0);
    plan_task(t, MOVE_JOINT);
    EXPECT_DOUBLE_EQ(t.velo, 3.14);
    EXPECT_DOUBLE_EQ(t.acc, 20.0);
    EXPECT_DOUBLE_EQ(b.speeds.last_joint_velo, 3.14);
    EXPECT_DOUBLE_EQ(b.speeds.last_joint_acc, 20.0);
    EXPECT_DOUBLE_EQ(b.speeds.last_line_velo, 100.0);  // untouched by joint tasks
    // Only the speed is over its limit: 800 becomes 500, while 1500 stays. Line speeds are
    // remembered apart from joint speeds.
    task_t l = line_task(10, 0, 0, 800, 1500);
    plan_task(l, MOVE_LINE);
    EXPECT_DOUBLE_EQ(l.velo, 500.0);
    EXPECT_DOUBLE_EQ(l.acc, 1500.0);
    EXPECT_DOUBLE_EQ(b.speeds.last_line_velo, 500.0);
    EXPECT_DOUBLE_EQ(b.speeds.last_line_acc, 1500.0);
}

TEST_F(PlanBuildTest, LineConditionsAndLastPose) {
    // Entry speed and acceleration come from the host's last target, not from the task, and must
    // land in element 0 of the conditions.
    host.velo = 20;
    host.acc = 5;
    task_t t = line_task(100, 0, 0, 100, 2000);
    build_path(b, &t, &ct, &cr, nullptr, &plan, MOVE_LINE_BLEND, 1);
    EXPECT_DOUBLE_EQ(ct.len, 100);
    EXPECT_DOUBLE_EQ(ct.velo[0], 20);
    EXPECT_DOUBLE_EQ(ct.velo[1], 100);
    EXPECT_DOUBLE_EQ(ct.velo[2], 100);  // blends into the next segment
    EXPECT_DOUBLE_EQ(ct.acc[0], 5);
    EXPECT_DOUBLE_EQ(ct.jerk, 10000);
    // The rotation gets speeds in proportion to the line's: 20 mm/s gives 20/500 of pi, about
    // 0.126 rad/s, and 100 mm/s gives about 0.628 rad/s.
    EXPECT_NEAR(cr.velo[0], 20 / 500.0 * M_PI, 1e-15);
    EXPECT_NEAR(cr.velo[1], 100 / 500.0 * M_PI, 1e-15);
    EXPECT_DOUBLE_EQ(cr.acc[1], 30);
    EXPECT_DOUBLE_EQ(cr.jerk, 500);
    plam_curve(b, &plan, &ct, &cr, MOVE_LINE_BLEND);
    ASSERT_EQ(host.pushed.size(), 1u);
    EXPECT_EQ(host.pose_sets, 1);
    EXPECT_DOUBLE_EQ(host.pose[3], 100);
    EXPECT_DOUBLE_EQ(host.velo, 100);  // ends at speed
}

// Arriving at 200 mm/s with 1 mm left: the only stop that fits breaks the
// jerk and acceleration limits, so the plan is not run (error 25) unless the
// combined profile of blended lines replaces it.
TEST_F(PlanBuildTest, StopBeyondTheLimitsIsAPlanningError) {
    // Stopping from 200 mm/s within 1 mm takes 200 * 200 / 2 = 20000 mm/s2, ten times the
    // acceleration the task asks for.
    host.velo = 200;
    task_t t = line_task(1, 0, 0, 200, 2000);
    testing::internal::CaptureStdout();
    plan_task(t, MOVE_LINE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.err, 25);
    EXPECT_TRUE(host.pushed.empty());
    EXPECT_EQ(plan.rest.type, static_cast<int>(PlanResult::kStopOverJerk));
    EXPECT_NE(out.find("src/task/task_proc  Error: plam_curve,ret=-17"), std::string::npos);
}

// With no translation the rotation sets the duration, marked by type 15. The direction of travel
// falls back to +z so that it stays a unit vector, and elements 3 to 5 hold the rotation axis.
TEST_F(PlanBuildTest, OrientationOnlyLineIsGovernedByRotation) {
    task_t t = line_task(0, 0, 0, 100, 2000);
    rot_frame(t.pos1, 1, 0, 0, 0.5);
    plan_task(t, MOVE_LINE);
    ASSERT_EQ(host.pushed.size(), 1u);
    const plan_t& p = host.pushed[0];
    EXPECT_EQ(p.rest.type, 15);
    EXPECT_DOUBLE_EQ(p.vect[0], 0);
    EXPECT_DOUBLE_EQ(p.vect[1], 0);
    EXPECT_DOUBLE_EQ(p.vect[2], 1);
    EXPECT_NEAR(p.rot, 0.5, 1e-12);
    EXPECT_NEAR(p.vect[3], 1.0, 1e-12);
}

// A blend needs a path to blend along. Without one the segment turns into a plain line that starts
// from rest, so the host's 50 mm/s must not reach either condition.
TEST_F(PlanBuildTest, BlendingLineWithoutTranslationBecomesPlainLine) {
    host.velo = 50;
    task_t t = line_task(0, 0, 0, 100, 2000);
    rot_frame(t.pos1, 0, 0, 1, 0.3);
    build_path(b, &t, &ct, &cr, nullptr, &plan, MOVE_LINE_BLEND, 1);
    EXPECT_EQ(plan.mvtype, MOVE_LINE);
    EXPECT_EQ(ct.velo[0], 0.0);
    EXPECT_EQ(cr.velo[0], 0.0);
}

// A frame cannot tell 3 pi from pi, nor 2 pi from no rotation at all. The task therefore also
// carries the commanded rotation vector, the number of half turns in tmp_a and the remainder in
// tmp_c, and the plan has to rebuild the full angle and its sign from them.
TEST_F(PlanBuildTest, RotationsBeyondHalfATurn) {
    struct Case {
        double commanded;  // angle about the axis, rad
        double axis_sign;  // +1 about +z, -1 about -z
        double want_rot;
    } cases[] = {
        {3 * M_PI, 1, 3 * M_PI},        // 1.5 turns: n = 3, no remainder
        {3 * M_PI, -1, 3 * M_PI},       // the same about -z keeps -z
        {1.5 * M_PI, 1, 1.5 * M_PI},    // n = 1 with a remainder
        {2.5 * M_PI, 1, 2.5 * M_PI},    // n = 2 with a remainder
        {2 * M_PI, 1, 2 * M_PI},        // n = 2, whole turn: commanded axis
        {4 * M_PI, -1, 4 * M_PI},       // n = 4, whole turns
    };
    for (const Case& k : cases) {
        b.combined = CombinedProfile{};
        task_t t = line_task(0, 0, 0, 100, 2000);
        rot_frame(t.pos1, 0, 0, k.axis_sign, k.commanded);
        t.rotvec[2] = k.axis_sign * k.commanded;
        // Truncation gives the whole half turns: 2.5 pi yields n = 2 and leaves 0.5 pi for tmp_c.
        // That field is a float, hence the tolerance of 1e-6 below.
        const int n = static_cast<int>(k.commanded / M_PI);
        t.tmp_a = n;
        t.tmp_c = static_cast<float>(k.commanded - n * M_PI);
        build_path(b, &t, &ct, &cr, nullptr, &plan, MOVE_LINE, 0);
        EXPECT_NEAR(plan.rot, k.want_rot, 1e-6) << k.commanded;
        EXPECT_NEAR(cr.len, k.want_rot, 1e-6) << k.commanded;
        // At an odd number of half turns the frame fits both axis directions, and at whole turns
        // it has no axis, so the sign can only come from the rotation vector.
        EXPECT_NEAR(plan.vect[5], k.axis_sign, 1e-6) << k.commanded << " " << k.axis_sign;
    }
    // More than four half turns is refused (the rotation stays as it is).
    task_t t = line_task(0, 0, 0, 100, 2000);
    t.tmp_a = 5;
    build_path(b, &t, &ct, &cr, nullptr, &plan, MOVE_LINE, 0);
    EXPECT_EQ(host.err, 25);
}

TEST_F(PlanBuildTest, CircleAtFiftyPercentEndsHalfWayRound) {
    double mid[16], end[16];
    identity_at(mid, 10, 10, 0);
    identity_at(end, 20, 0, 0);
    ArcGeom arc{};
    // The start (0, 0), (10, 10) and (20, 0) lie on a circle of radius 10 around (10, 0).
    ASSERT_EQ(circle_arc_cal_3d(host.pose, mid, end, &arc), CircleResult::kOk);
    task_t t = line_task(0, 0, 0, 100, 2000);
    t.cm = 11;
    std::memcpy(t.pos1, mid, sizeof mid);
    std::memcpy(t.pos2, end, sizeof end);
    // For a circle this field is the share of the full turn in percent: 50 gives an angle of pi, a
    // length of 10 pi and an end at (20, 0).
    t.radius = 50;
    plan_task(t, MOVE_CIRCLE, &arc);
    ASSERT_EQ(host.pushed.size(), 1u);
    const plan_t& p = host.pushed[0];
    EXPECT_NEAR(p.len, M_PI * 10, 1e-9);
    EXPECT_NEAR(p.arc.alpha, M_PI, 1e-12);
    EXPECT_NEAR(p.mat_e[3], 20, 1e-9);
    EXPECT_NEAR(p.mat_e[7], 0, 1e-9);
    EXPECT_NEAR(host.pose[3], 20, 1e-9);
}

TEST_F(PlanBuildTest, BlendArcLengthAndEndSpeed) {
    ArcGeom arc{};
    arc.r = 10;
    arc.alpha = M_PI / 2;
    task_t t = line_task(100, 10, 0, 150, 2000);
    t.cm = 7;
    host.velo = 150;
    identity_at(host.pose, 90, 0, 0);
    build_path(b, &t, &ct, &cr, &arc, &plan, MOVE_ARC_BLEND, 1);
    // Radius times angle: 10 * pi / 2 = 5 pi, about 15.7 mm. The straight distance between the two
    // poses plays no part.
    EXPECT_NEAR(plan.len, 5 * M_PI, 1e-12);
    EXPECT_NEAR(ct.len, 5 * M_PI, 1e-12);
    EXPECT_EQ(ct.velo[2], 150);
    EXPECT_EQ(plan.arc.r, 10);
}

TEST_F(PlanBuildTest, LineIntoJointMove) {
    task_t t = line_task(50, 0, 0, 100, 2000);
    t.cm = 7;
    t.radius = 5;
    plan_task(t, MOVE_LINE_TO_JOINT);
    ASSERT_EQ(host.pushed.size(), 1u);
    // The line is queued as a plain one, with aux telling that a joint solution for its end was
    // found. The last target then becomes those joints, at rest, instead of the pose.
    EXPECT_EQ(host.pushed[0].mvtype, MOVE_LINE);
    EXPECT_EQ(host.pushed[0].aux, 1);
    EXPECT_EQ(host.pushed[0].radius, 5);
    EXPECT_EQ(host.joint_sets, 1);
    EXPECT_DOUBLE_EQ(host.joints[1], 0.2);
    EXPECT_EQ(host.velo, 0);
    // Without a joint solution the line stays plain and the joints are not
    // overwritten with an empty end.
    host.ik_result = -1;
    // A marker value: if the failed solution were stored anyway, 0.7 would be gone.
    host.joints[1] = 0.7;
    task_t u = line_task(80, 0, 0, 100, 2000);
    u.cm = 7;
    testing::internal::CaptureStderr();
    plan_task(u, MOVE_LINE_TO_JOINT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("LINEB + JOINT calculation FAILED!!!! ret = -1"),
              std::string::npos);
    ASSERT_EQ(host.pushed.size(), 2u);
    EXPECT_EQ(host.pushed[1].aux, 0);
    EXPECT_EQ(host.joint_sets, 1);
    EXPECT_DOUBLE_EQ(host.joints[1], 0.7);
    EXPECT_DOUBLE_EQ(host.pose[3], 80);
}

TEST_F(PlanBuildTest, ProfileFailuresDropThePlan) {
    // A duration beyond the 32-bit cycle range.
    task_t t = joint_task(1e9, 1e-3, 2.0);
    testing::internal::CaptureStdout();
    plan_task(t, MOVE_JOINT);
    EXPECT_TRUE(host.pushed.empty());
    EXPECT_EQ(host.err, 25);
    // The same as a check-only move: a check result instead of an error.
    host.err = 0;
    // Rebuilt from scratch, since planning may have changed the speeds in the task. The error is
    // cleared first so that a new one would show.
    t = joint_task(1e9, 1e-3, 2.0);
    t.only_check = 1;
    plan_task(t, MOVE_JOINT);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(host.pushed.empty());
    EXPECT_EQ(host.err, 0);
    EXPECT_EQ(host.check_result, 25);
    EXPECT_NE(out.find("src/task/task_proc  Error: plam_curve,ret=0"), std::string::npos);
    EXPECT_EQ(host.joint_sets, 0);
}

TEST_F(PlanBuildTest, GivenUpPushLeavesLastTarget) {
    // If the target advanced without a queued plan, the next move would start from joints the
    // robot never reaches.
    host.push_result = false;
    task_t t = joint_task(1.0, 1.0, 2.0);
    plan_task(t, MOVE_JOINT);
    EXPECT_EQ(host.joint_sets, 0);
}

TEST_F(PlanBuildTest, UnknownKind) {
    task_t t = joint_task(1.0, 1.0, 2.0);
    // Captured only to keep the message out of the test output; the text is not checked.
    testing::internal::CaptureStdout();
    build_path(b, &t, &ct, &cr, nullptr, &plan, 42, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.err, 29);
}

// A playback plan takes tmp_a as aux and tmp_b as flag, plus the current joints as its start. Its
// end is not known here, so neither last target may change.
TEST_F(PlanBuildTest, PlaybackPlanCarriesStartOnly) {
    host.joints[0] = 0.4;
    task_t t{};
    t.cm = 12;
    t.tmp_a = 3;
    t.tmp_b = 2;
    testing::internal::CaptureStderr();
    plan_task(t, REC_TRAJ);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MOVE_TYPE::REC_TRAJ get_angle() end!!"), std::string::npos);
    ASSERT_EQ(host.pushed.size(), 1u);
    EXPECT_EQ(host.pushed[0].aux, 3);
    EXPECT_EQ(host.pushed[0].flag, 2u);
    EXPECT_EQ(host.pushed[0].angle_s[0], 0.4);
    EXPECT_EQ(host.joint_sets + host.pose_sets, 0);
}

TEST_F(PlanBuildTest, CombinedProfilePiecesReplaceTheirPlansProfiles) {
    CombinedProfile& cp = b.combined;
    cp.active = 1;
    // Piece k lasts 0.1 * (k + 1) s and has its own end speed, so the cycle count and the host's
    // speed reveal which piece a plan took.
    for (int k = 0; k < 3; ++k) {
        cp.piece[k].time[6] = 0.1 * (k + 1);
        cp.end_time[k] = 0.1 * (k + 1);
        cp.end_velo[k] = 10.0 * (k + 1);
        cp.end_acc[k] = 1.0 * (k + 1);
    }
    task_t t = line_task(100, 0, 0, 100, 2000);
    plan_task(t, MOVE_LINE_BLEND, nullptr, 1);
    ASSERT_EQ(host.pushed.size(), 1u);
    EXPECT_NEAR(host.pushed[0].time, 0.1, 1e-12);
    // The blended line takes the first piece: 0.1 s in 4 ms cycles is 25, and its end speed of 10
    // replaces the task's 100.
    EXPECT_EQ(host.pushed[0].sum, 25);
    EXPECT_EQ(host.velo, 10.0);
    EXPECT_EQ(cp.active, 1);
    task_t n = line_task(100, 100, 0, 100, 2000);
    plan_task(n, MOVE_LINE);
    // The closing plain line takes the third piece: 0.3 s is 75 cycles.
    EXPECT_EQ(host.pushed[1].sum, 75);
    EXPECT_EQ(cp.active, 0);  // the last piece ends the combined profile
    // A plan whose rotation governs ends the combined profile without using it.
    cp.active = 1;
    task_t r = line_task(100, 100, 0, 100, 2000);
    rot_frame(r.pos1, 0, 0, 1, 1.0);
    // Start and target share the position (100, 100, 0), which leaves a pure rotation of 1 rad.
    // The target's x and y are set after rot_frame because that call zeroes them.
    identity_at(host.pose, 100, 100, 0);
    r.pos1[3] = 100;
    r.pos1[7] = 100;
    plan_task(r, MOVE_LINE);
    EXPECT_EQ(cp.active, 0);
    EXPECT_EQ(host.pushed[2].rest.type, 15);
}
