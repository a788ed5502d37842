// Cost of the robot-state report blocks, built at every report tick of every
// report port, and of the TCP pose cache the motor loop reads each cycle.
#include <benchmark/benchmark.h>

#include <cmath>

#include "model/dh_tables.h"
#include "model/kelo6_kinematics.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

// The six-axis kinematics of robot type 6 behind the pose cache.
const Kelo6Kinematics& kinematics()
{
    static const Kelo6Kinematics* k = [] {
        DhTable dh{};
        (void)builtin_dh_table(6, &dh, nullptr);  // a type with a table
        const double upper[6] = {6.28, 6.28, 6.28, 6.28, 6.28, 6.28};
        const double lower[6] = {-6.28, -6.28, -6.28, -6.28, -6.28, -6.28};
        return new Kelo6Kinematics(dh, upper, lower);
    }();
    return *k;
}

void setup_state()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const double zero[7] = {};
    state_init(zero, 0x3F, 0x3F);
    kinematics();
    // The bench's kinematics as the robot model the report blocks reach.
    static struct BenchModel final : RobotModel {
        int forward_kinematics(const double q[7], double T[16]) override
        {
            kinematics().fk(q, T);
            return 0;
        }
    } model;
    Seam<RobotModel>::bind(&model);
}

// The body of the 30000 report (time stamp and full state).
void BM_FullStateReport(benchmark::State& state)
{
    setup_state();
    uint8_t buf[1024];
    for (auto _ : state) {
        uint32_t len = 4;
        pack_timestamp(buf, &len);
        pack_full_state(buf, &len);
        benchmark::DoNotOptimize(buf[len - 1]);
    }
}
BENCHMARK(BM_FullStateReport);

// The 30003 report; the joints change every round, as under motion.
void BM_StateJointsPoseMoving(benchmark::State& state)
{
    setup_state();
    uint8_t buf[1024];
    double q[7] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0};
    for (auto _ : state) {
        q[0] += 1e-6;
        set_joint_pos(q);
        uint32_t len = 4;
        pack_state_joints_pose(buf, &len);
        pack_ft_data(buf, &len);
        benchmark::DoNotOptimize(buf[len - 1]);
    }
}
BENCHMARK(BM_StateJointsPoseMoving);

// Pose reads without a joint change alternate between the representations:
// both come from the cache.
void BM_TcpPoseCachedBothRepresentations(benchmark::State& state)
{
    setup_state();
    double p[6];
    int r = 0;
    for (auto _ : state) {
        get_tcp_pose(p, (r++) & 1);
        benchmark::DoNotOptimize(p[0]);
    }
}
BENCHMARK(BM_TcpPoseCachedBothRepresentations);

}  // namespace
