// Playback of the queue: the approach move to the first point and the passes
// (the worker's side), the motor loop's points, and the checks of what is loaded.
#include <atomic>
#include <cmath>
#include <cstring>

#include "debug/log_write_buf.h"
#include "ry_state/move_limit.h"
#include "online/traj_recorder.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"
#include "runtime/rt_helpers.h"
#include "task/task_proc.h"

using namespace traj_internal;

namespace {

constexpr double kStartTol = 0.03;                  // rad: the arm counts as standing at the last point
constexpr double kApproachTol = 0.001;              // rad: the approach move reached the first point
constexpr double kApproachSpeed = 0.6;              // rad/s
constexpr double kApproachAcc = 4.0;                // rad/s^2
constexpr int64_t kPlayPollUs = 200000;             // the play thread's poll of passes and run state
constexpr int64_t kApproachPollUs = 10000;          // the play thread's poll of the approach move
constexpr int kApproachIdleMaxPolls = 100;          // 1 s of an idle chain with the arm elsewhere: no move is coming

// The joint-speed check of loaded trajectories counts on its own.
SpeedLimitCount g_check_speed_count;

// Waits until the approach move has brought the arm to `first` and the
// motion chain is idle. The move may not have started when this begins, so a
// run state outside motion is no sign of its end. False on an error, a stop
// or a shutdown.
bool wait_approach(const TrajPoint& first)
{
    int idle_away = 0;  // polls in a row with the chain idle and the arm elsewhere
    for (;;) {
        if (rec().stopping.load() || !robot_ok() || get_runing() == RUN_STOP_CHANGE)
            return false;
        double q[7];
        get_joint_pos(q);
        bool there = true;
        for (int j = 0; j < 6; ++j)
            if (!(std::fabs(q[j] - first.joint[j]) <= kApproachTol))
                there = false;
        const int rs = get_runing();
        const bool idle = !is_busy(BUSY_TASK) && !is_busy(BUSY_STEP) && !is_busy(BUSY_MOTOR) && rs != RUN_MOVING &&
                          rs != RUN_PAUSED;
        if (there && idle)
            return true;
        // A move that was dropped (a collision rebound discards new tasks)
        // never arrives: an idle chain for this long means it is not coming.
        idle_away = idle ? idle_away + 1 : 0;
        if (idle_away >= kApproachIdleMaxPolls) {
            stdout_printf("[Error: ] the move to the first trajectory point did not arrive\n");
            return false;
        }
        sleep_us(kApproachPollUs);
    }
}

bool play_fail(bool clear_flags)
{
    if (clear_flags) {
        rec().recording.store(0);
        rec().do_not_flush.store(0);
    }
    return false;
}

// Moves the arm to the first point and hands the queue to the motor loop;
// false when the playback could not start (or, for a first pass from
// elsewhere, did not finish).
bool play_exec(const TrajTaskRef& task)
{
    Recorder& r = rec();
    TrajRing* q = que();
    stdout_printf("\n @@ Traj_record::play_exec called, cycles_left_: %d, do_not_flush_: %d, \n",
                static_cast<int>(r.cycles_left.load()), r.do_not_flush.load());
    if (!robot_ok() || q == nullptr) {
        stdout_printf("[Robot in Error or STOP: ] Failed to transfer/complete to TRAJ_PLAY\n");
        return play_fail(true);
    }
    r.start_differs.store(0);
    TrajPoint first{}, last{};
    const int64_t n = q->size();
    if (q->peek(&first) != 0 || q->peek_at(static_cast<int32_t>(n - 1), &last) != 0) {
        stdout_printf("failed to pop first trajectory point! exitting..\n");
        r.start_differs.store(-1);
        return play_fail(true);
    }
    r.kept_len.store(n);
    double now[7];
    get_joint_pos(now);
    for (int j = 0; j < 7; ++j)
        if (!(std::fabs(now[j] - last.joint[j]) <= kStartTol))
            r.start_differs.store(-1);
    bool single = false;
    if (r.start_differs.load() != 0 && r.cycles_left.load() > 1) {
        stdout_printf("Starting position not at end_jpose, just execute once!!\n");
        single = true;
    }
    // Cut the repeated tail: one point of the final rest is kept.
    TrajPoint p{};
    for (int64_t k = n - 2; k >= 0; --k) {
        if (q->peek_at(static_cast<int32_t>(k), &p) == 0 && !traj_repeats(p, last)) {
            r.kept_len.store(k + 2);
            q->set_size(k + 2);
            break;
        }
    }
    // With more passes to come, the approach move is recorded behind the
    // trajectory: it becomes the way back from the last point to the first.
    if (r.cycles_left.load() > 1 && !single)
        r.recording.store(1);
    r.do_not_flush.store(1);

    TaskProc* tp = r.task_proc.load(std::memory_order_acquire);
    if (tp == nullptr)
        return play_fail(true);
    if (tp->push_joint_move(first.joint, false, kApproachSpeed, kApproachAcc) != 0)
        return play_fail(true);
    if (!wait_approach(first))
        return play_fail(true);

    const int32_t ws = r.wait_state.load();
    if (ws == 1 || ws == -1)
        r.wait_state.store(0);
    if (!robot_ok() || set_runing_mode(MODE_TRAJ_PLAYBACK) != 0) {
        stdout_printf("[Robot in Error or STOP: ] Failed to transfer/complete to TRAJ_PLAY\n");
        return play_fail(true);
    }
    // The passes are settled before the motor loop may take the first point.
    if (r.cycles_left.load() != 0) {
        r.recording.store(0);
        if (!single)
            r.cycles_left.fetch_sub(1);
    }
    r.do_not_flush.store(0);
    set_runing(RUN_READY);

    if (single) {
        const uint32_t before = r.cycles_left.load();
        stdout_printf("Waiting for completing first cycle ... (cycles_left_ now : %u, target: %u)\n", before,
                    before - 1);
        r.wait_state.store(1);
        while (r.cycles_left.load() == before) {
            // A playback ended by another mode never finishes its pass.
            if (r.stopping.load() || !robot_ok() || get_runing_mode() != MODE_TRAJ_PLAYBACK)
                return false;
            sleep_us(kPlayPollUs);
        }
        const uint32_t after = r.cycles_left.load();
        stdout_printf("Waiting Over! (cycles_left_ now : %u, target: %u)\n", after, before - 1);
        stderr_printf("cycles_left_: %u\n", after);
        if (after + 1 == before) {
            stdout_printf("Excecuting 2nd play_exec() ... (cycles_left_ now : %u)\n", after);
            r.do_not_flush.store(1);
            set_runing_mode(MODE_POSITION);
            set_runing(RUN_READY);
            if (!play_exec(task))  // the arm now stands at the last point
                return false;
        }
    }
    stdout_printf("\n @@ Traj_record::play_exec returned, cycles_left_: %d, do_not_flush_: %d, \n",
                static_cast<int>(r.cycles_left.load()), r.do_not_flush.load());
    return true;
}

}  // namespace

namespace traj_internal {

uint32_t speed_factor(int64_t f)
{
    return f == 1 || f == 2 || f == 4 ? static_cast<uint32_t>(f) : 1u;
}

void play_job(const TrajJob& job)
{
    Recorder& r = rec();
    // A pass count below 1 plays once (an unsigned wrap would play for ever).
    r.cycles_left.store(job.count < 1 ? 1u : static_cast<uint32_t>(job.count));
    r.factor.store(speed_factor(job.factor));
    r.wait_state.store(0);
    const bool played = play_exec(job.task);
    if (played && (job.task.cmd.feedback_type & FB_TRAJECTORY) != 0) {
        // Until the motor loop has no more points: it reports run state 2
        // (or a stop, an error or another mode ends the playback).
        uint32_t shown = r.cycles_left.load();
        while (!r.stopping.load() && get_err() == 0 && get_runing_mode() == MODE_TRAJ_PLAYBACK) {
            const int rs = get_runing();
            if (rs != RUN_READY && rs != RUN_MOVING && rs != RUN_PAUSED)
                break;
            const uint32_t c = r.cycles_left.load();
            if (c != shown) {
                stderr_printf("cycles_left_: %u\n", c);
                shown = c;
            }
            sleep_us(kPlayPollUs);
        }
    }
    feedback(job.task.cmd, job.task.task_id, played ? TrajFeedback::kOk : TrajFeedback::kFail);
    r.wait_state.store(0);
}

}  // namespace traj_internal

TrajResult Traj_record::start_play(int count, int factor, const TrajTaskRef& task)
{
    rec().recording.store(0);
    TrajJob job{};
    job.kind = JOB_PLAY;
    job.count = count;
    job.factor = factor;
    job.task = task;
    if (post_job(job))
        return TrajResult::kOk;
    stderr_printf("Error creating thread to save recorded trajectory!!\n");
    feedback(task.cmd, task.task_id, TrajFeedback::kFail);
    return TrajResult::kFailed;
}

TrajResult Traj_record::play_next(double q[7])
{
    Recorder& r = rec();
    TrajRing* tq = que();
    if (tq == nullptr)
        return TrajResult::kFailed;
    const uint32_t f = r.factor.load();
    TrajPoint p{};
    int got = 0;
    if (r.cycles_left.load() == 0) {
        // The last pass consumes the queue; the points of a short last step are still sent.
        for (uint32_t k = 0; k < f && tq->pop(&p) == 0; ++k)
            ++got;
        if (got == 0)
            return TrajResult::kFailed;
        std::memcpy(q, p.joint, sizeof p.joint);
        return TrajResult::kOk;
    }
    if (r.wait_state.load() == -1)
        return TrajResult::kFailed;
    int32_t idx = r.index.load();
    const int64_t n = tq->size();
    for (uint32_t k = 0; k < f && idx < n && tq->peek_at(idx, &p) == 0; ++k) {
        ++idx;
        ++got;
    }
    if (idx >= n) {
        // End of a pass by index: the next one starts over (the play thread reports the count).
        idx = 0;
        if (r.cycles_left.fetch_sub(1) == 1)
            tq->set_size(r.kept_len.load());  // the recorded way back is not part of the last pass
        if (r.wait_state.load() == 1)
            r.wait_state.store(-1);
    }
    r.index.store(idx);
    if (got == 0)
        return TrajResult::kFailed;
    std::memcpy(q, p.joint, sizeof p.joint);
    return TrajResult::kOk;
}

void Traj_record::set_playback(uint32_t passes_by_index, uint32_t factor)
{
    Recorder& r = rec();
    r.cycles_left.store(passes_by_index);
    r.factor.store(speed_factor(factor));
    r.index.store(0);
    r.kept_len.store(size());
    r.wait_state.store(0);
}

double Traj_record::get_duration()
{
    TrajRing* q = que();
    if (q == nullptr || !(FREQUENCY > 0))
        return 0.0;
    const int64_t n = q->size();
    if (n == 0)
        return 0.0;
    TrajPoint first{}, last{}, p{};
    q->peek_at(0, &first);
    q->peek_at(static_cast<int32_t>(n - 1), &last);
    int64_t head = 0, tail = 0;
    for (int64_t i = 1; i < n && q->peek_at(static_cast<int32_t>(i), &p) == 0 && traj_repeats(p, first); ++i)
        ++head;
    if (rec().recording.load() == 0)
        for (int64_t i = n - 2; i > head && q->peek_at(static_cast<int32_t>(i), &p) == 0 && traj_repeats(p, last);
             --i)
            ++tail;
    return static_cast<double>(n - head - tail) / FREQUENCY;
}

TrajCheckResult Traj_record::valid_check_loaded_traj(int step, int* joint, double* speed)
{
    if (step <= 0)
        return TrajCheckResult::kBadStep;
    Recorder& r = rec();
    TrajRing* q = que();
    const auto status_ok = [&] {
        const TrajRwStatus s = r.rw_status.load();
        return s == TrajRwStatus::kIdle || s == TrajRwStatus::kLoaded;
    };
    if (q == nullptr || q->size() == 0 || !status_ok()) {
        stdout_printf("[Error: Traj_record::valid_check_loaded_traj()] It seems no valid trajectory is loaded yet.\n");
        return TrajCheckResult::kNotLoaded;
    }
    TrajPoint prev{}, cur{};
    bool have_prev = false;
    const int64_t n = q->size();
    for (int64_t i = step - 1; i < n; i += step) {
        if (!status_ok()) {
            stdout_printf("[Error: Traj_record::valid_check_loaded_traj()] rw_status_now changed (%d) during speed "
                        "valid check, Failed!\n",
                        static_cast<int>(r.rw_status.load()));
            return TrajCheckResult::kNotLoaded;
        }
        if (q->peek_at(static_cast<int32_t>(i), &cur) != 0)
            break;
        if (!have_prev) {
            prev = cur;  // the first point is compared with itself
            have_prev = true;
        }
        switch (check_limit_speed(g_check_speed_count, prev.joint, cur.joint, false, joint, speed)) {
        case MoveLimitResult::kWithin: break;
        case MoveLimitResult::kOutside: return TrajCheckResult::kSpeedLimit1;
        case MoveLimitResult::kLimit2Held: return TrajCheckResult::kSpeedLimit3;
        }
        prev = cur;
    }
    return TrajCheckResult::kPassed;
}
