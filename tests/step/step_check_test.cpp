// Check-only moves in the chain: the result of the first failing check (or
// 0), nothing reaches the joint queue, no controller error; and the
// multi-configuration trial built on the same machinery.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ry_config/ry_config.h"
#include "task/chain_fixture.h"

namespace {

using chain::Chain;

// TCP at (300, 0, 100): inside the joint ranges of robot type 6 on the gantry.
const double kStart[7] = {0.3, 0.0, 0.1, 0, 0, 0, 0};

class CheckOnly : public ::testing::Test {
protected:
    void SetUp() override {
        saved_type_ = robot_type;
        robot_type = 6;
        set_fun_flag(RYFUN_ALIMIT, 1);
        Rconfig::set_self_collis_check(0);
    }
    void TearDown() override {
        robot_type = saved_type_;
        Rconfig::set_self_collis_check(0);
    }
    int saved_type_ = 0;
};

task_t checked_joint_move(const double q[7], uint8_t only_check) {
    task_t t = chain::joint_task(q, 1.0, 5.0);
    t.flag = 1;  // limit checks on
    t.only_check = only_check;
    return t;
}

struct CheckCase {
    const char* name;
    double joint2;     // target of joint 2, rad
    bool nan_target;   // joint 4 not a number
    bool self_collis;  // self-collision check on (no library loaded here: the check cannot pass)
    int result;
    const char* line;  // printed on standard output, or null
};

TEST_F(CheckOnly, ResultOfTheFirstFailingCheckAndNothingMoves) {
    const CheckCase cases[] = {
        {"reachable", 0.5, false, false, 0, nullptr},
        {"joint past its limit", 2.5, false, false, ERR_JOINT_LIMIT, "limit_check_angle, code=23\n"},
        {"target not a number", 0.5, true, false, ERR_JOINT_LIMIT, nullptr},
        {"self-collision check that cannot pass", 0.5, false, true, ERR_SELF_COLLISION,
         "check_self_collision, code=22\n"},
    };
    for (const CheckCase& k : cases) {
        SCOPED_TRACE(k.name);
        Chain c(kStart);
        Rconfig::set_self_collis_check(k.self_collis ? 1 : 0);
        double q[7];
        std::memcpy(q, kStart, sizeof q);
        q[1] = k.joint2;
        if (k.nan_target) q[3] = std::numeric_limits<double>::quiet_NaN();
        testing::internal::CaptureStdout();
        c.push(checked_joint_move(q, 1));
        const int r = wait_check_result(true, 8);
        ASSERT_TRUE(c.wait_idle());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, k.result);
        if (k.line != nullptr) {
            EXPECT_NE(out.find(k.line), std::string::npos) << out;
        }
        EXPECT_TRUE(c.steps().empty());
        EXPECT_EQ(get_err(), 0);
        Rconfig::set_self_collis_check(0);
    }
}

TEST_F(CheckOnly, CheckStopsAtTheFirstFailureAndARealMoveAfterItStartsFromBefore) {
    Chain c(kStart);
    double q[7];
    std::memcpy(q, kStart, sizeof q);
    q[1] = 2.5;
    testing::internal::CaptureStdout();
    c.push(checked_joint_move(q, 1));
    EXPECT_EQ(wait_check_result(true, 8), ERR_JOINT_LIMIT);
    const std::string out = testing::internal::GetCapturedStdout();
    // One failure line: the remaining samples are skipped.
    EXPECT_EQ(out.find("limit_check_angle, code=23\n"), out.rfind("limit_check_angle, code=23\n"));
    // A real move after the check runs from the arm's joints, not from where the check ended.
    double q2[7];
    std::memcpy(q2, kStart, sizeof q2);
    q2[0] = 0.35;
    c.push(chain::joint_task(q2, 1.0, 5.0));
    ASSERT_TRUE(c.wait_idle());
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_NEAR(steps.front().angle[1], 0.0, 1e-9);
    EXPECT_NEAR(steps.back().angle[0], 0.35, 1e-9);
    EXPECT_EQ(get_err(), 0);
}

TEST_F(CheckOnly, SingleCheckAfterAChainStepStartsFromBeforeTheChain) {
    Chain c(kStart);
    // A chain step (3) ending 0.3 rad away on joint 1 ...
    double a[7];
    std::memcpy(a, kStart, sizeof a);
    a[0] += 0.3;
    c.push(checked_joint_move(a, 3));
    EXPECT_EQ(wait_check_result(true, 8), 0);
    double last[7];
    c.step().get_last_joints(last);
    EXPECT_NEAR(last[0], a[0], 1e-9);
    // ... then a single check (1) of a short move from the real start: had it
    // kept the chain's end, its first target would jump 0.3 rad in one cycle (24).
    double b[7];
    std::memcpy(b, kStart, sizeof b);
    b[1] += 0.05;
    c.push(checked_joint_move(b, 1));
    EXPECT_EQ(wait_check_result(true, 8), 0);
    ASSERT_TRUE(c.wait_idle());
    EXPECT_TRUE(c.steps().empty());
}

// ---- Multi-configuration check ----

// IK of the trial: the first solution has joint 5 past its range (type 6:
// up to pi), the first alternative puts it back inside.
std::atomic<int> g_mc_calls{0};
int mc_ik(const double T[16], const double seed[7], double q[7], uint8_t j, IkSolutionList* alts, uint8_t c) {
    const int r = chain::gantry_ik(T, seed, q, j, alts, c);
    if (alts != nullptr) {
        g_mc_calls.fetch_add(1);
        q[4] = 3.5;
        alts->clear();
        std::vector<double> a(q, q + 7);
        a[4] = 0.25;
        alts->push_back(a);
    }
    return r;
}

TEST_F(CheckOnly, MultiConfigurationTriesTheSolutionThenItsAlternatives) {
    Chain c(kStart);
    chain::gantry_model().ik = &mc_ik;
    g_mc_calls.store(0);
    const double pose[6] = {400.0, 50.0, 100.0, 0, 0, 0};
    task_t t = chain::line_task(pose, 100.0, 1000.0);
    t.flag = 1;
    t.multi_config = 2;  // only the joint move to a configuration that passes
    c.push(t);
    ASSERT_TRUE(c.wait_idle());
    chain::gantry_model().ik = &chain::gantry_ik;
    EXPECT_EQ(g_mc_calls.load(), 1);
    EXPECT_EQ(get_err(), 0);
    const auto steps = c.steps();
    ASSERT_FALSE(steps.empty());
    // A joint move to the alternative: joint 5 at 0.25, joints 1-3 at the pose.
    EXPECT_NEAR(steps.back().angle[4], 0.25, 1e-9);
    EXPECT_NEAR(steps.back().angle[0], 0.4, 1e-9);
    EXPECT_NEAR(steps.back().angle[1], 0.05, 1e-9);
    // Joint motion: the TCP leaves the straight line between start and target.
    bool off_line = false;
    for (const step_t& s : steps)
        if (std::fabs(s.angle[4]) > 0.01 && std::fabs(s.angle[4] - 0.25) > 0.01) off_line = true;
    EXPECT_TRUE(off_line);
}

TEST_F(CheckOnly, MultiConfigurationWithoutAPassingCandidateRaises40) {
    Chain c(kStart);
    const double pose[6] = {300.0, 3000.0, 100.0, 0, 0, 0};  // joint 2 at 3 rad in every configuration
    task_t t = chain::line_task(pose, 100.0, 1000.0);
    t.flag = 1;
    t.multi_config = 1;
    testing::internal::CaptureStdout();
    c.push(t);
    ASSERT_TRUE(c.wait_idle());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_err(), ERR_LINE_FALLBACK);
    EXPECT_TRUE(c.steps().empty());
}

}  // namespace
