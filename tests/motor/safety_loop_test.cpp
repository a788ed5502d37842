// The safety checks in the running motor loop against the simulated arm, whose
// drives draw the current of the arm's dynamics: a bump on a joint during a
// move stops the arm, an idle and a moving arm raise no collision, and the
// teach-mode payload check catches a joint that moves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_peer.h"
#include "device_sim/sim_harness.h"
#include "joint_bus_fixture.h"
#include "model/robotics_fixture.h"
#include "motor/motor_proc.h"
#include "motor/motor_seams.h"
#include "motor/rservo3_cmd.h"
#include "motor/rservo_fun.h"
#include "motor/safety_check.h"
#include "motor/safety_inputs.h"
#include "runtime/rt_helpers.h"
#include "seam/seam.h"
#include "support/proc_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

using test_support::wait_until;

constexpr const char* kArm = "dynconfig_KI840521010A01.yaml";  // type 6, 8405, HD 3
constexpr const char* kSerial = "KI840521010A01";
constexpr const char* kHdType = "3";
constexpr double kCycle = 0.004;  // s

// ---------------------------------------------------------------- motion of the test

// Jerk-limited rest-to-rest profile over distance d (any unit): jerk j, acceleration a
// and speed v limits, as the planner's S-curves have them. Sampled at one cycle.
std::vector<double> scurve(double d, double v, double a, double j)
{
    if (a * a / j > v)
        a = std::sqrt(v * j);
    double tj = a / j, ta = v / a - a / j, t1 = 2 * tj + ta, tc = (d - v * t1) / v;
    while (tc < 0) {  // too short to cruise: lower the speed
        v *= 0.95;
        if (a * a / j > v)
            a = std::sqrt(v * j);
        tj = a / j, ta = v / a - a / j, t1 = 2 * tj + ta, tc = (d - v * t1) / v;
    }
    const double phases[7] = {tj, ta, tj, tc, tj, ta, tj};
    const double jerks[7] = {j, 0, -j, 0, -j, 0, j};
    double t_end = 0;
    for (double p : phases)
        t_end += p;
    // Integrated in sub-steps of constant jerk.
    std::vector<double> s;
    double pos = 0, vel = 0, acc = 0, t = 0;
    const int sub = 40;
    const double h = kCycle / sub;
    for (int n = 1; t < t_end; ++n) {
        for (int k = 0; k < sub; ++k, t += h) {
            double tt = t, jerk = 0;
            for (int p = 0; p < 7; ++p) {
                if (tt < phases[p]) {
                    jerk = jerks[p];
                    break;
                }
                tt -= phases[p];
            }
            pos += vel * h + acc * h * h / 2 + jerk * h * h * h / 6;
            vel += acc * h + jerk * h * h / 2;
            acc += jerk * h;
        }
        s.push_back(pos);
    }
    for (double& x : s)
        x = std::min(1.0, x / pos);  // exact end
    return s;
}

step_t record_at(const double q[7])
{
    step_t r{};
    r.flag = 1;
    std::memcpy(r.angle, q, sizeof r.angle);
    Robotics::forward_kinematics(r.angle, r.tcp);
    return r;
}

// A joint move at full joint speed, acceleration and jerk.
void joint_move(std::vector<step_t>& out, const double from[7], const double to[7])
{
    double d = 0;
    for (int k = 0; k < 6; ++k)
        d = std::max(d, std::fabs(to[k] - from[k]));
    for (double s : scurve(d, p2p_velo_max, Rconfig::get_p2p_accmax(), Rconfig::get_p2p_jerk())) {
        double q[7] = {};
        for (int k = 0; k < 7; ++k)
            q[k] = from[k] + (to[k] - from[k]) * s;
        out.push_back(record_at(q));
    }
}

// A straight TCP line by dx, dz mm at full linear speed; false when a point has no inverse kinematics.
bool line_move(std::vector<step_t>& out, double q[7], double dx, double dz)
{
    Frame4x4 start;
    Robotics::forward_kinematics(q, start);
    const double len = std::hypot(dx, dz);
    for (double s : scurve(len, trs_velo_max, Rconfig::get_trs_accmax(), Rconfig::get_trs_jerk())) {
        Frame4x4 T;
        std::memcpy(T, start, sizeof T);
        T[3] += dx * s;
        T[11] += dz * s;
        double next[7] = {};
        int r = Robotics::inverse_kinematics(T, q, next, 1, nullptr, 1);
        if (r != 0) {
            // The solver near the seed may stop on a step below its resolution;
            // the searching one then, as long as it stays on the seed's branch.
            r = Robotics::inverse_kinematics(T, q, next, 0, nullptr, 1);
            for (int k = 0; k < 6 && r == 0; ++k)
                if (std::fabs(next[k] - q[k]) > 0.05)
                    r = -100;
        }
        if (r != 0) {
            std::printf("no inverse kinematics (%d) at %.1f %.1f %.1f (s %.6f, start %.1f %.1f %.1f)\n", r, T[3], T[7],
                        T[11], s, start[3], start[7], start[11]);
            return false;
        }
        std::memcpy(q, next, sizeof next);
        out.push_back(record_at(q));
    }
    return true;
}

void hold(std::vector<step_t>& out, const double q[7], int cycles)
{
    for (int i = 0; i < cycles; ++i)
        out.push_back(record_at(q));
}

constexpr double kHome[7] = {0.0, 0.3, -1.2, 0.0, 1.0, 0.0, 0};

// ---------------------------------------------------------------- the fixture

class SafetyLoopTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        build(kArm);
        ASSERT_EQ(Robotics::dyn_params_valid(), 1);
        const std::string friction = root_ + "/home/hv/Kelo/" + kArm;
        sim = std::make_unique<simtest::RunSim>(
            std::vector<std::string>{"--enabled", "--serial", kSerial, "--hd-type", kHdType, "--friction", friction});
        ASSERT_TRUE(sim->ready()) << "simulator did not come up";
        bustest::test_rx_priority();
        set_err(0);
        set_simulation(0);
        set_runing(RUN_READY);
        set_fun_flag(RYFUN_ALIMIT, 1);
        FREQUENCY = 250.0;
        control_period = kCycle;
        motor_safety().reset();
        joint_que = std::make_unique<StepRing>(kMotorQueLimitNormal, 0);
        auto* bus = new Rservo3Cmd((sim->root() + "/dev/ttyAMA1").c_str(), bustest::test_rx_priority(), "motor_485");
        ASSERT_TRUE(bus->is_open());
        bus->set_try_timeout_us(bustest::kTestTryTimeoutUs);
        RservoFun::set_motor_bus(bus);
        RservoFun::reset_error_window();
    }
    void TearDown() override
    {
        stop_feeding();
        mp.reset();
        Rservo3Cmd* bus = RservoFun::motor_bus();
        RservoFun::set_motor_bus(nullptr);
        delete bus;
        sim.reset();
        set_err(0);
        ModelTest::TearDown();
    }
    // The drives at joints q, then the loop from there.
    void start_loop_at(const double q[7])
    {
        std::vector<int32_t> p;
        for (int k = 0; k < 6; ++k) {
            int pulse = 0;
            RservoFun::angle_to_pulse(k + 1, &pulse, q[k]);
            ASSERT_EQ(sim->cmd("push " + std::to_string(k + 1) + " " + std::to_string(pulse)), "");
        }
        double start[7];
        ASSERT_EQ(RservoFun::get_curr_angles(start), ServoBusResult::kOk);
        // The checks as the composition root hands them in.
        mp = std::make_unique<MotorProc>(joint_que.get(), start, motor_safety_checks(), no_ft);
    }
    // Pushes the records into the joint queue, round after round, from a thread of its own.
    void feed(std::vector<step_t> records, bool repeat)
    {
        feeding = true;
        feeder = std::thread([this, records = std::move(records), repeat] {
            size_t i = 0;
            while (feeding.load() && (repeat || i < records.size())) {
                if (joint_que->is_full() || get_err() != 0) {
                    sleep_us(1000);  // paces the feed while the loop drains the queue
                    continue;
                }
                step_t r = records[i % records.size()];
                joint_que->push(&r);
                ++i;
            }
        });
    }
    // Lets the loop run n more cycles by its own count, however long a loaded
    // machine takes for them.
    void run_cycles(uint64_t n)
    {
        const uint64_t from = mp->cycles();
        ASSERT_TRUE(wait_until([&] { return mp->cycles() >= from + n; }, 60000000)) << "the loop stands still";
    }
    void stop_feeding()
    {
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    }

    std::unique_ptr<simtest::SimProcess> sim;
    ForceTorqueCycle no_ft;  // no force/torque sensor
    std::unique_ptr<StepRing> joint_que;
    std::unique_ptr<MotorProc> mp;
    std::thread feeder;
    std::atomic<bool> feeding{false};
};

// The simulated drives load the joints as the model says: at rest the torque
// the loop reads back is the model's (within the drives' current resolution).
TEST_F(SafetyLoopTest, DrivesReportTheModelTorquesAtRest)
{
    start_loop_at(kHome);
    std::vector<step_t> rec;
    hold(rec, kHome, 50);
    feed(rec, false);
    run_cycles(100);  // the 50 held records and the averages settled
    stop_feeding();
    EXPECT_EQ(get_err(), 0);
    double rb[7], fri[7];
    const double zero[7] = {};
    const MotorCycle c = mp->cycle_snapshot();  // the loop still runs
    EXPECT_EQ(Robotics::get_model_torques(kHome, zero, zero, rb, fri, c.temps), DynResult::kOk);
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(c.tau_filter[k], fri[k], 0.2) << "joint " << k + 1;
    EXPECT_GT(std::fabs(c.tau_filter[1]), 5.0) << "the shoulder carries the arm";
}

TEST_F(SafetyLoopTest, BumpOnJoint2DuringAJointMoveStopsTheArmWithinOneCycle)
{
    start_loop_at(kHome);
    std::vector<step_t> rec;
    const double to[7] = {2.5, 0.8, -0.6, 0.5, 0.5, 0.5, 0};
    joint_move(rec, kHome, to);
    ASSERT_GT(rec.size(), 200u);
    feed(rec, false);
    run_cycles(100);
    ASSERT_EQ(get_err(), 0) << "the move itself is no collision";
    testing::internal::CaptureStdout();
    ASSERT_EQ(sim->cmd("bump 2 80 600"), "");
    const bool hit = wait_until([] { return get_err() != 0; }, 600000);
    // From here on nothing may move the drives: no target frame reaches them.
    sim->cmd("log clear");
    const std::string targets = sim->cmd("targets");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(hit);
    EXPECT_EQ(get_err(), ERR_COLLISION);
    EXPECT_NE(out.find("src/motor/motor_proc  Error: tau collision at J2, temperature: 30\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("rebounce joint theoretical tau history: ["), std::string::npos);
    run_cycles(75);
    EXPECT_TRUE(bustest::lines_with(sim->cmd("log"), {"fc=0x67", "reg=0x0700"}).empty())
        << "a target frame after the detection";
    EXPECT_EQ(sim->cmd("targets"), targets) << "the drives hold the last position";
    // The arm stopped on its way, far from the move's end.
    double q[7];
    mp->get_cmd_joints(q);
    EXPECT_GT(std::fabs(q[0] - to[0]), 0.1);
    int32_t joint = 0;
    double model = 0, sensed = 0;
    motor_safety().get_tau_collision_info(&joint, &model, &sensed);
    EXPECT_EQ(joint, 2);
    EXPECT_GT(std::fabs(sensed - model), 40.0);
}

// Seconds of each run: KELO_CREDIT_RUN_S (the idle run is a quarter of it).
double run_seconds()
{
    const char* s = std::getenv("KELO_CREDIT_RUN_S");
    return s != nullptr && std::atof(s) > 0 ? std::atof(s) : 20.0;
}

TEST_F(SafetyLoopTest, IdleAndMovingArmRaiseNoCollision)
{
    start_loop_at(kHome);
    // Idle: the arm held at one pose (held targets, so the checks run every cycle).
    std::vector<step_t> still;
    hold(still, kHome, 250);
    feed(still, true);
    run_cycles(static_cast<uint64_t>(run_seconds() / 4 / kCycle));
    stop_feeding();
    EXPECT_EQ(get_err(), 0);
    const double idle_peak = motor_safety().peak_credit_fraction();
    motor_safety().reset_peak_credit();

    // Moving: joint moves and lines at full speed, round after round.
    std::vector<step_t> loop;
    double q[7];
    std::memcpy(q, kHome, sizeof q);
    const double a[7] = {1.2, 0.0, -1.6, 1.0, 0.4, 1.5, 0};
    const double b[7] = {-1.0, 0.5, -0.9, -1.0, 1.4, -1.5, 0};
    joint_move(loop, q, a);
    joint_move(loop, a, b);
    joint_move(loop, b, q);
    ASSERT_TRUE(line_move(loop, q, -200, 0));
    ASSERT_TRUE(line_move(loop, q, 0, 150));
    ASSERT_TRUE(line_move(loop, q, 200, -150));
    joint_move(loop, q, kHome);
    hold(loop, kHome, 25);
    feed(loop, true);
    // The run lasts by the loop's own cycle count (a collision ends it early).
    const uint64_t from = mp->cycles();
    const uint64_t moving_cycles = static_cast<uint64_t>(run_seconds() / kCycle);
    EXPECT_TRUE(wait_until([&] { return mp->cycles() >= from + moving_cycles || get_err() != 0; }, 600000000, 50000))
        << "the loop stands still";
    stop_feeding();
    const double moving_peak = motor_safety().peak_credit_fraction();
    std::printf("largest collision credit / limit: idle %.3f, moving %.3f (%.0f s moving, loop of %zu cycles)\n",
                idle_peak, moving_peak, run_seconds(), loop.size());
    EXPECT_EQ(get_err(), 0);
    EXPECT_LT(idle_peak, 1.0);
    EXPECT_LT(moving_peak, 1.0);
}

// Teach mode: the payload check compares the joints with the ones at the
// entry into teach mode every 20 ms, five times.
TEST_F(SafetyLoopTest, PayloadCheckCatchesAMovedJointAndStopsAfterFiveChecks)
{
    start_loop_at(kHome);
    run_cycles(25);
    set_payload_check_done(0);  // as the mode command does before teach mode
    // The mode command: run state 5 with the new mode, then the state command back to 0.
    ASSERT_EQ(set_runing_mode(MODE_TEACH), 0);
    set_runing(RUN_READY);
    ASSERT_TRUE(wait_until([&] { return mp->servo_mode() == MODE_TEACH; }, 500000));
    ASSERT_TRUE(wait_until([] { return get_payload_check_done() == 1 || get_err() != 0; }, 1000000));
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(mp->cycle_snapshot().payload_checks, kPayloadChecks);

    // Again, with joint 1 moving by 0.002 rad just after the entry. The
    // checks run 20 ms apart by the loop's clock, five in all; a push that a
    // starved machine delays until fewer than two of them are left proves
    // nothing either way, and that entry is repeated. A push with two checks
    // left to see it must raise the error.
    int pulse = 0;
    RservoFun::angle_to_pulse(1, &pulse, kHome[0] + 0.002);
    int home_pulse = 0;
    RservoFun::angle_to_pulse(1, &home_pulse, kHome[0]);
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
        sim->cmd("push 1 " + std::to_string(home_pulse));
        set_runing_mode(MODE_POSITION);
        set_runing(RUN_READY);
        ASSERT_TRUE(wait_until([&] { return mp->servo_mode() == MODE_POSITION; }, 2000000));
        set_payload_check_done(0);
        ASSERT_EQ(set_runing_mode(MODE_TEACH), 0);
        set_runing(RUN_READY);
        ASSERT_TRUE(wait_until([&] { return mp->servo_mode() == MODE_TEACH; }, 2000000));
        sim->cmd("push 1 " + std::to_string(pulse));
        const int32_t checks_at_push = mp->cycle_snapshot().payload_checks;
        ASSERT_TRUE(wait_until([] { return get_err() != 0 || get_payload_check_done() == 1; }, 2000000));
        judged = get_err() != 0 || checks_at_push <= kPayloadChecks - 2;
    }
    ASSERT_TRUE(judged) << "every push came after the checks had (almost) ended";
    EXPECT_EQ(get_err(), ERR_PAYLOAD);
    EXPECT_LE(mp->cycle_snapshot().payload_checks, kPayloadChecks);  // caught within the entry's checks
    int32_t joint = 0;
    double dev = 0;
    motor_safety().get_payload_check_info(&joint, &dev);
    EXPECT_EQ(joint, 1);
    EXPECT_NEAR(dev, 0.002, 1e-4);
}

}  // namespace
