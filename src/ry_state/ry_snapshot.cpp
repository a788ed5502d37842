/*
 * Keeps the shared robot snapshots: writers and readers exchange whole arrays under the state
 * mutex, so no reader sees a half-written one. Joint stores also raise a generation number and,
 * for the active array, enter a ring that watchers follow with their own cursor. The TCP pose is
 * computed on demand from the active joints and cached under the generation it belongs to. A
 * separate atomic counter tells whether the joint read-back has answered often enough in a row.
 */
#include "ry_state/ry_snapshot.h"

#include <atomic>
#include <cstring>

#include "debug/log_write_buf.h"
#include "maths/pose_geometry.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"
#include "runtime/scoped_lock.h"

namespace {

// The length comes from the state member, not from src, so src must hold at least N elements.
template <typename T, size_t N>
void copy_in(T (&dst)[N], const T* src) {
    ScopedLock l(ry_state_block().mutex);
    memcpy(dst, src, sizeof(dst));
}

// Here the source member sets the length; dst needs room for all N elements.
template <typename T, size_t N>
void copy_out(T* dst, const T (&src)[N]) {
    ScopedLock l(ry_state_block().mutex);
    memcpy(dst, src, sizeof(src));
}

// The joint trace, guarded by the state mutex: a fixed ring, so the motor
// loop's stores never allocate.
JointTraceEntry g_trace[kJointTraceSlots];
// Entries ever stored: changed under the mutex, read without it by
// joint_trace_end, so that a watcher with nothing to judge never takes the
// state mutex.
std::atomic<uint64_t> g_trace_end{0};

// Stores a joint position array; the caller's store marks the pose cache stale.
// A store of the active array (the one get_joint_pos reads) joins the trace.
void store_joints(double (&dst)[7], const double q[7], bool sim_array) {
    Rstate& s = ry_state_block();
    // Taken before the lock, so waiting for the mutex does not shift the time stamp.
    const int64_t at = now_us();
    ScopedLock l(ry_state_block().mutex);
    memcpy(dst, q, sizeof(dst));
    // Raised for either array, so a store to the inactive one also makes the cached pose stale.
    ++s.joint_gen;
    s.update.store(1);
    // True for the simulated array in simulation and for the real array outside it.
    if ((s.simulation.load() != 0) == sim_array) {
        const uint64_t end = g_trace_end.load(std::memory_order_relaxed);
        JointTraceEntry& e = g_trace[end % kJointTraceSlots];
        e.at_us = at;
        memcpy(e.q, q, sizeof(e.q));
        // Published after the entry is filled. Relaxed is enough for the load above, as the
        // counter changes only under this mutex.
        g_trace_end.store(end + 1, std::memory_order_release);
    }
}

// The cache entry of representation r; the caller holds the state mutex.
void copy_cache_entry(double out[6], int r) {
    const Rstate& s = ry_state_block();
    memcpy(out, r == 0 ? s.tcp_pose : s.tcp_pose_rotvec, 6 * sizeof(double));
}

}  // namespace

void set_joint_pos(const double q[7]) { store_joints(ry_state_block().joint_pos, q, false); }

// The simulation flag is read under the same lock as the copy and picks which array is active.
void get_joint_pos(double q[7]) {
    Rstate& s = ry_state_block();
    ScopedLock l(ry_state_block().mutex);
    memcpy(q, s.simulation.load() != 0 ? s.joint_pos_sim : s.joint_pos, 7 * sizeof(double));
}

void set_joint_pos_sim(const double q[7]) { store_joints(ry_state_block().joint_pos_sim, q, true); }

// The acquire load pairs with the release store in store_joints.
uint64_t joint_trace_end() { return g_trace_end.load(std::memory_order_acquire); }

// Copies up to max entries from *cursor on, oldest first, and moves the cursor past them; what
// does not fit waits for the next call. The return value is the number copied.
int read_joint_trace(uint64_t* cursor, JointTraceEntry* out, int max) {
    // Nothing new: no need for the mutex.
    if (*cursor == g_trace_end.load(std::memory_order_acquire)) return 0;
    ScopedLock l(ry_state_block().mutex);
    const uint64_t end = g_trace_end.load(std::memory_order_relaxed);
    // Must come before the subtraction below, which is unsigned and would wrap for a cursor beyond
    // the end.
    if (*cursor > end) *cursor = end;
    // Entries older than one ring length are overwritten, so a slow reader skips them: with cursor
    // 0 and end at kJointTraceSlots + 5, reading resumes at 5.
    if (end - *cursor > kJointTraceSlots) *cursor = end - kJointTraceSlots;
    int n = 0;
    while (n < max && *cursor < end) out[n++] = g_trace[(*cursor)++ % kJointTraceSlots];
    return n;
}
void set_joint_pos_fdb(const double q[7]) { copy_in(ry_state_block().joint_pos_fdb, q); }
void get_joint_pos_fdb(double q[7]) { copy_out(q, ry_state_block().joint_pos_fdb); }

namespace {
std::atomic<int> g_fdb_answered{0};  // joint reads answered in a row (capped)
}  // namespace

// Counts successful reads (ret 0) in a row; one failure starts again from zero. The count stops at
// kFreshJointReads, so it cannot overflow. Load and store are separate steps, so an exact count
// needs one calling thread.
void note_joint_fdb_result(int ret)
{
    if (ret != 0) {
        g_fdb_answered.store(0);
        return;
    }
    const int n = g_fdb_answered.load();
    if (n < kFreshJointReads)
        g_fdb_answered.store(n + 1);
}

bool joint_fdb_fresh() { return g_fdb_answered.load() >= kFreshJointReads; }
void set_joint_tau(const double v[7]) { copy_in(ry_state_block().joint_tau, v); }
void get_joint_tau(double v[7]) { copy_out(v, ry_state_block().joint_tau); }
void set_joint_current(const double v[7]) { copy_in(ry_state_block().joint_current, v); }
void get_joint_current(double v[7]) { copy_out(v, ry_state_block().joint_current); }
void set_joint_status(const int32_t v[7]) { copy_in(ry_state_block().joint_status, v); }
void get_joint_status(int32_t v[7]) { copy_out(v, ry_state_block().joint_status); }
void set_joint_temp(const int32_t v[7]) { copy_in(ry_state_block().joint_temp, v); }
void get_joint_temp(int32_t v[7]) { copy_out(v, ry_state_block().joint_temp); }

// Both frames are stored under one lock, so they always describe the same estimate.
void set_est_tcp_wrench(const double base[6], const double tool[6]) {
    Rstate& s = ry_state_block();
    ScopedLock l(ry_state_block().mutex);
    memcpy(s.est_tcp_wrench_base, base, sizeof(s.est_tcp_wrench_base));
    memcpy(s.est_tcp_wrench_tool, tool, sizeof(s.est_tcp_wrench_tool));
}

void get_est_tcp_wrench(double out[6], bool tool, bool negate) {
    const Rstate& s = ry_state_block();
    {
        ScopedLock l(ry_state_block().mutex);
        memcpy(out, tool ? s.est_tcp_wrench_tool : s.est_tcp_wrench_base, 6 * sizeof(double));
    }
    // Works on the caller's copy, so the stored wrench keeps its sign and the mutex is already
    // free.
    if (negate)
        for (int i = 0; i < 6; ++i) out[i] = -out[i];
}

void set_tgpio_state(const int32_t v[4]) { copy_in(ry_state_block().tgpio_state, v); }
void get_tgpio_state(int32_t v[4]) { copy_out(v, ry_state_block().tgpio_state); }
void set_external_device_state(const int32_t v[24]) { copy_in(ry_state_block().external_device_state, v); }
void get_external_device_state(int32_t v[24]) { copy_out(v, ry_state_block().external_device_state); }

void set_curr_cmd(const rybus_t* cmd) {
    ScopedLock l(ry_state_block().mutex);
    ry_state_block().curr_cmd = *cmd;
}

void get_curr_cmd(rybus_t* cmd) {
    ScopedLock l(ry_state_block().mutex);
    *cmd = ry_state_block().curr_cmd;
}

// Gives the pose of the active joints, as rpy for r = 0 and as rotation vector otherwise. A
// matching cache is copied at once; if none matches, the joints are copied, the kinematics runs
// unlocked and the result is offered to the cache.
int get_tcp_pose(double out[6], int r) {
    Rstate& s = ry_state_block();
    double q[7];
    uint64_t gen = 0;
    int sim = 0;
    {
        ScopedLock l(ry_state_block().mutex);
        sim = s.simulation.load() != 0 ? 1 : 0;
        // The generation alone is not enough: switching simulation changes the active array
        // without a joint store, so the cached mode must match too.
        if (s.tcp_cache_valid != 0 && s.tcp_cache_gen == s.joint_gen && s.tcp_cache_sim == sim) {
            copy_cache_entry(out, r);
            s.update.store(0);
            return 0;
        }
        memcpy(q, sim != 0 ? s.joint_pos_sim : s.joint_pos, sizeof(q));
        // Taken under the same lock as q, so gen names exactly these joints.
        gen = s.joint_gen;
    }
    // The kinematics runs outside the mutex: the motor loop publishes every
    // cycle and must not wait for another thread's forward kinematics.
    double T[16];
    if (seam<RobotModel>().forward_kinematics(q, T) != 0) {
        // Without a robot model there is no pose to compute: the cache keeps what it holds.
        ScopedLock l(ry_state_block().mutex);
        copy_cache_entry(out, r);
        return 0;
    }
    double rpy[6];
    double rotvec[6];
    frame_to_pose(T, rpy);
    frame_to_pos_rotvec(T, rotvec);
    {
        ScopedLock l(ry_state_block().mutex);
        // A concurrent caller may already have stored the pose of newer joints; never go back.
        const bool newer_stored = s.tcp_cache_valid != 0 && s.tcp_cache_sim == sim && s.tcp_cache_gen > gen;
        // If this call started from generation 10 and another stored 12 meanwhile, the cache keeps
        // 12. A pose cached for the other simulation mode is replaced regardless of its
        // generation.
        if (!newer_stored) {
            memcpy(s.tcp_pose, rpy, sizeof(rpy));
            memcpy(s.tcp_pose_rotvec, rotvec, sizeof(rotvec));
            memcpy(s.tcp_pose_matrix, T, sizeof(T));
            s.tcp_cache_gen = gen;
            s.tcp_cache_sim = sim;
            s.tcp_cache_valid = 1;
        }
        // update stays set while joints newer than this pose are waiting.
        s.update.store(s.joint_gen != gen ? 1 : 0);
    }
    // Returns this call's own result, not the cache, which may by now hold newer joints.
    memcpy(out, r == 0 ? rpy : rotvec, sizeof(rpy));
    return 0;
}

// Computes nothing: the matrix is the one last stored by get_tcp_pose, so call that first when it
// must follow the current joints.
void get_tcp_matrix(double out[16]) { copy_out(out, ry_state_block().tcp_pose_matrix); }

// Values are read one after another without a common lock, so the printout may mix cycles.
void print_state() {
    const Rstate& s = ry_state_block();
    log_printf("\n--------------------ry state--------------------\n");
    log_printf("runing : %d\n", get_runing());
    log_printf("runmode: %d\n", static_cast<int>(get_runing_mode()));
    log_printf("error  : %d\n", get_err());
    log_printf("war    : %d\n", get_war());
    log_printf("mtable : 0x%X\n", get_mtable());
    log_printf("mtbrake: 0x%X\n", get_mtbrake());
    log_printf("\n");
    log_printf("RYFUN  : log   %d\n", get_fun_flag(RYFUN_LOG));
    log_printf("        485pt  %d\n", get_fun_flag(RYFUN_485PT));
    log_printf("        model  %d\n", get_fun_flag(RYFUN_MODEL));
    log_printf("        plot   %d\n", get_fun_flag(RYFUN_PLOT));
    log_printf("        motor  %d\n", get_fun_flag(RYFUN_MOTOR));
    log_printf("        termi  %d\n", get_fun_flag(RYFUN_TERMI));
    log_printf("        collis %d\n", get_fun_flag(RYFUN_COLLIS));
    log_printf("        alimit %d\n", get_fun_flag(RYFUN_ALIMIT));
    log_printf("        tcppt  %d\n", get_fun_flag(RYFUN_TCPPT));
    log_printf("        tgpio  %d\n", get_fun_flag(RYFUN_TGPIO));
    log_printf("        cgpio  %d\n", get_fun_flag(RYFUN_CGPIO));
    log_printf("BUSY  : rybus  %d\n", s.busy[BUSY_RYBUS].load());
    log_printf("        task   %d\n", s.busy[BUSY_TASK].load());
    log_printf("        step   %d\n", s.busy[BUSY_STEP].load());
    log_printf("        motor  %d\n", s.busy[BUSY_MOTOR].load());
    log_printf("\n");
    // Printed before get_tcp_pose below, which can itself change this flag.
    log_printf("update: %d\n", s.update.load());
    double joints[7];
    double pose[6];
    double tau[7];
    // Reads the real joint array even in simulation, whereas the pose printed with it follows the
    // active array.
    copy_out(joints, s.joint_pos);
    get_tcp_pose(pose, 0);
    get_joint_tau(tau);
    log_double_array("joint : ", joints, 7, false);
    log_double_array("pose  : ", pose, 6, false);
    log_double_array("tau   : ", tau, 7, false);
    log_printf("\n");
}
