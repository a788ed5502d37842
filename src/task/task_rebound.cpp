// Collision rebound. See task_rebound.h.
#include "task/task_rebound.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "runtime/rt_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int64_t kPollUs = 4000;            // wait for the rebound motion
constexpr int64_t kSettleUs = 100000;        // after the rebound motion
constexpr int64_t kAfterErrorUs = 500000;    // between the collision error and the end of the rebound
constexpr uint8_t kMoveToolFrame = 0x01;
constexpr double kRotTolRad = 1e-6;          // an orientation offset this small counts as none

std::atomic<int32_t> g_rebound_id{kReboundIdFirst};

void log_values(const char* head, const double* v, int n) {
    log_printf("%s %f %f %f %f %f %f %f\n", head, v[0], v[1], v[2], v[3], v[4], v[5], n > 6 ? v[6] : 0.0);
}

bool arm_idle() { return !is_busy(BUSY_STEP) && !is_busy(BUSY_MOTOR) && get_runing() != RUN_MOVING; }

}  // namespace

int32_t rebound_next_id() { return g_rebound_id.load(std::memory_order_acquire); }

void rebound_motion(TaskProc& tp, task_t* task, bool wait, int64_t timeout_us) {
    log_printf("[REB] collision reb motion start\n");
    const int32_t id = g_rebound_id.load(std::memory_order_acquire);
    set_busy(BUSY_TASK, 1);
    task->slot = static_cast<uint32_t>(id);
    tp.task_parse(task, 0);
    set_busy(BUSY_TASK, 0);
    if (wait) {
        const int64_t end = now_us() + timeout_us;
        while (!(tp.rebound_finished_id() == id && arm_idle())) {
            if (timeout_us > 0 && now_us() >= end) break;
            if (get_runing() > RUN_PAUSED || get_err() != 0) break;
            sleep_us(kPollUs);
        }
        sleep_us(kSettleUs);
    }
    log_printf("[REB] collision reb motion finish\n");
    g_rebound_id.store(rebound_id_after(id), std::memory_order_release);
    tp.clear_rebound_finished();
}

void ReboundSequence::run(TaskProc& tp, int kind, int index, int dir) {
    const uint8_t sens = Rconfig::get_collis_sens();
    const bool sim = get_simulation() != 0;
    const int own = kind == 1 ? ERR_FT_COLLISION : ERR_COLLISION;
    // The rebound starts where the arm was last commanded: a read-back taken
    // while a drive answers late may hold anything.
    double q[7];
    get_joint_pos(q);
    set_runing_mode(MODE_POSITION);
    set_runing(RUN_STOP_CHANGE);
    const ResetResult resync = seam<ComponentTable>().reset(false);
    Rconfig::set_collis_sens(0);  // no detection while backing away
    Robotics::update_params();

    // Backing away needs an arm that answers: no drive or bus error (1-20), no
    // error but the collision's own, and joints read back fresh. The only error
    // the rebound clears is the one it raises again at its end.
    const int err = get_err();
    const bool fresh = sim || joint_fdb_fresh();
    bool moves = resync == ResetResult::kOk && fresh && (err == 0 || err == own);
    if (moves) {
        clear_err_if(own);
        moves = resume_ready_if_clear();
    }
    if (!moves)
        log_printf("[REB] no rebound motion: error %d, joints read back %s, resync %d\n", get_err(),
                   fresh ? "fresh" : "stale", static_cast<int>(resync));
    else
        set_joint_pos(q);

    const uint32_t flag = get_fun_flag(RYFUN_COLLIS) ? 1u : 0u;
    if (!moves) {
        // Nothing moves; the stop, the resynchronisation and the error below still happen.
    } else if (kind == 1) {
        // The configured distances (10 mm and 1 degree until changed), mm and rad.
        double dist[6] = {};
        Rconfig::get_ft_collis_reb_distance(dist);
        if (index >= 0 && index < 6 && dist[index] > 0.0) {
            task_t t{};
            t.cm = 8;
            t.flag = flag;
            t.move_flags = kMoveToolFrame;
            double off[6] = {};
            off[index] = dir * dist[index];
            pose_to_frame(off, t.pos1);
            if (std::fabs(off[3]) < kRotTolRad && std::fabs(off[4]) < kRotTolRad &&
                (std::fabs(off[5]) > M_PI || std::fabs(off[5] - M_PI) < kRotTolRad)) {
                // More than half a turn about z: kept as a rotation vector, in half turns and a rest.
                t.rotvec[2] = off[5];
                t.tmp_a = static_cast<int32_t>(off[5] / M_PI);
                t.tmp_c = static_cast<float>(off[5] - t.tmp_a * M_PI);
            }
            t.velo = std::fmin(200.0, trs_velo_max);
            t.acc = std::fmin(2000.0, Rconfig::get_trs_accmax());
            t.time = 0.0;
            t.radius = -1.0;
            double p[6];
            get_tcp_pose(p, 0);
            log_values("[RRB] start_pose:", p, 6);
            rebound_motion(tp, &t, true, kReboundWaitUs);
            get_tcp_pose(p, 0);
            log_values("[RRB] target_pose:", p, 6);
            log_printf("[REB] TOOL_POSE[%d] = %0.6f\n", index, off[index]);
        }
    } else {
        double j[7];
        get_joint_pos(j);
        log_values("[RRB] start_jpose:", j, 7);
        if (index >= 0 && index < 7) {
            j[index] += dir * kReboundJointRad;
            task_t t{};
            t.cm = 1;
            t.flag = flag;
            std::memcpy(t.angle, j, sizeof t.angle);
            t.velo = std::fmin(0.5, p2p_velo_max);
            t.acc = std::fmin(4.0, Rconfig::get_p2p_accmax());
            t.radius = -1.0;
            rebound_motion(tp, &t, true, kReboundWaitUs);
        }
        get_joint_pos_fdb(j);
        log_values("[RRB] target_jpose:", j, 7);
    }

    set_runing(RUN_STOP_CHANGE);
    seam<ComponentTable>().reset(false);
    Rconfig::set_collis_sens(sens);
    Robotics::update_params();

    ::set_err(kind == 1 ? ERR_FT_COLLISION : ERR_COLLISION);
    set_runing(RUN_STOPPED);
    sleep_us(kAfterErrorUs);
}
