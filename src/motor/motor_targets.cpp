/*
 * Produces one joint target per motor cycle and tells clients when the motion behind it starts and
 * ends. next_target picks the source by mode: the queue of planned records through pop_target, one
 * of the stream or velocity generators, or the filtered joints in teach mode. target_rec_ carries
 * the pose and flag from cycle to cycle, whichever source was used. pop_target tracks the running
 * task in exec_slot_, exec_seq_ and task_copy_, while stream_feedback does the same for online
 * streams with stream_id_ and stream_cmd_. Speeds and accelerations shared with other threads are
 * written under speed_lock.
 */
#include "motor/motor_proc.h"

#include <cstring>

#include "model/robotics.h"
#include "motor/motor_seams.h"
#include "runtime/ring_que.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_snapshot.h"
#include "ry_state/rque_type.h"
#include "ry_state/ry_state.h"

// The motor loop's targets: the one each cycle takes by motion mode, and the
// start and finish feedback of the tasks and streaming commands they belong to.

void MotorProc::send_task_feedback(int type, int32_t id, int code)
{
    seam<TaskFeedback>().send_feedback(&task_copy_.cmd, type, id, code, 0, nullptr);
}

void MotorProc::finish_feedback()
{
    // A slot above kTaskIdMax belongs to a motion without a queued task, so the slot number itself
    // serves as the id. This reads task_copy_, so it has to run before the next task is copied in.
    send_task_feedback(2, exec_slot_ > kTaskIdMax ? exec_slot_ : task_copy_.task_id, 0);
}

// Takes the next record and sends feedback whenever the task behind the records changes. Returns 0
// with target and flag set, or -1 with both untouched when there is no queue or no record. It
// loops because a record with feedback_mark yields no target.
int MotorProc::pop_target(double target[7], uint32_t* flag)
{
    for (;;) {
        if (joint_que_ == nullptr || joint_que_->pop(&target_rec_) != 0) {
            // An empty queue is what ends the last task. Clearing the slot makes later empty
            // cycles skip this, so the finish is sent once.
            if (exec_slot_ >= 0) {
                finish_feedback();
                exec_slot_ = -1;
                exec_seq_ = 0;
            }
            // No record means no planned acceleration, so the values of the last one must not stay
            // visible to readers.
            pthread_mutex_lock(&speed_lock);
            std::memset(motor_speeds.cmd_tcp_acc, 0, sizeof(motor_speeds.cmd_tcp_acc));
            std::memset(motor_speeds.fdb_tcp_acc, 0, sizeof(motor_speeds.fdb_tcp_acc));
            pthread_mutex_unlock(&speed_lock);
            return -1;
        }
        const step_t& rec = target_rec_;
        if (check_stop_state() != StopState::kNone) {
            // A stop arrived meanwhile: the popped record is still this cycle's
            // target, and nothing further is popped.
            std::memcpy(target, rec.angle, sizeof(JointArray));
            *flag = rec.flag;
            return 0;
        }
        pthread_mutex_lock(&speed_lock);
        std::memcpy(motor_speeds.cmd_tcp_acc, rec.tcp_acc, sizeof(motor_speeds.cmd_tcp_acc));
        pthread_mutex_unlock(&speed_lock);
        // A new task: another slot, or the same slot reused by a later task.
        if (rec.task_slot != exec_slot_ || rec.task_seq != exec_seq_) {
            if (exec_slot_ >= 0)
                finish_feedback();
            exec_slot_ = rec.task_slot;
            exec_seq_ = rec.task_seq;
            const bool queued = exec_slot_ <= kTaskIdMax;
            int origin = TaskFeedback::kNoTaskProcess;
            if (queued && rec.task_seq != 0) {
                // The task's own route; an unknown number gives no route at all
                // rather than another task's.
                int32_t id = 0;
                rybus_t cmd;
                std::memset(&cmd, 0, sizeof(cmd));
                origin = seam<TaskFeedback>().task_origin(rec.task_seq, &id, &cmd);
                // With an origin other than 0 the copy stays zeroed, so the feedback below carries
                // id 0 and an empty command.
                if (origin != TaskFeedback::kNoTaskProcess) {
                    std::memset(&task_copy_, 0, sizeof(task_copy_));
                    if (origin == 0) {
                        task_copy_.task_id = id;
                        task_copy_.cmd = cmd;
                    }
                }
            }
            // Reached when the record has no sequence number or the lookup knows no origin for it;
            // the task is then read from its slot in the task ring.
            if (queued && origin == TaskFeedback::kNoTaskProcess) {
                RingQue* q = nullptr;
                TaskRing* tq =
                    seam<ComponentTable>().que_get(RQUE_TASK, &q) == 0 ? ring_cast<task_t>(q) : nullptr;
                if (tq != nullptr)
                    tq->read_slot(&task_copy_, exec_slot_);
            } else if (!queued) {
                // A rebound motion has no queued task: its feedback must not
                // go to the client of whichever task ran before it.
                std::memset(&task_copy_, 0, sizeof(task_copy_));
            }
            const int32_t id = queued ? task_copy_.task_id : exec_slot_;
            // A marked record reports its task as finished with code 2 and never as started; other
            // records report a start.
            if (rec.feedback_mark)
                send_task_feedback(2, id, 2);
            else
                send_task_feedback(1, id, 0);
            if (!rec.feedback_mark && queued)
                set_curr_cmd(&task_copy_.cmd);
        }
        // Forgetting the slot keeps the next record, or an empty queue, from sending a second
        // finish for this task.
        if (rec.feedback_mark) {
            exec_slot_ = -1;
            exec_seq_ = 0;
            continue;
        }
        std::memcpy(target, rec.angle, sizeof(JointArray));
        *flag = rec.flag;
        return 0;
    }
}

// Turns a stream's per-cycle result into start and finish feedback. A nonzero result closes the
// open stream; a zero result opens a new one when the handed command differs from the kept one.
void MotorProc::stream_feedback(int result, const rybus_t& handed)
{
    TaskFeedback& fb = seam<TaskFeedback>();
    if (result != 0) {
        if (stream_id_ >= 0)
            fb.send_feedback(&stream_cmd_, 2, stream_id_, 0, 0, nullptr);
        stream_id_ = -1;
        return;
    }
    uint32_t now_word = 0, kept_word = 0;
    // Just the first four bytes are compared, so a command differing only in later bytes counts as
    // the same one and sends nothing.
    std::memcpy(&now_word, &handed, sizeof(now_word));
    std::memcpy(&kept_word, &stream_cmd_, sizeof(kept_word));
    if (now_word == kept_word)
        return;
    // The old stream is finished with its own command and id, so this must come before both are
    // replaced.
    if (stream_id_ >= 0)
        fb.send_feedback(&stream_cmd_, 2, stream_id_, 0, 0, nullptr);
    // -1 (none) gives 0; 59999 wraps to 1.
    stream_id_ = (stream_id_ % kStreamIdMax) + 1;
    stream_cmd_ = handed;
    fb.send_feedback(&stream_cmd_, 1, stream_id_, 0, 0, nullptr);
}

// The cycle's target by motion mode: target starts at the commanded joints and
// flag at the last record's; returns 0 when the mode produced a target.
int MotorProc::next_target(uint32_t mode, double target[7])
{
    std::memcpy(target, c_.cmd_joints, sizeof(c_.cmd_joints));
    uint32_t flag = target_rec_.flag;
    const uint32_t collis = get_fun_flag(RYFUN_COLLIS) != 0 ? 1u : 0u;
    int result = -1;
    switch (mode) {
    case MODE_POSITION:
        result = pop_target(target, &flag);
        if (c_.app_state != 0)
            flag |= collis;
        break;
    case MODE_SERVOJ:
        result = seam<ServojStream>().next_point(target);
        if (result == 0) {
            // Modes without planned records compute the pose from the joints, so target_rec_.tcp
            // matches the target; a popped record brings its own pose.
            fk(target, target_rec_.tcp);
            double twist[6] = {};
            seam<ServojStream>().tcp_velocity(twist);
            pthread_mutex_lock(&speed_lock);
            std::memcpy(c_.cmd_twist, twist, sizeof(c_.cmd_twist));
            // Acceleration is the change of twist since the previous streamed point, times the
            // cycle rate. prev_servoj_twist is updated in the same pass, after its old value was
            // used.
            for (int k = 0; k < 6; ++k) {
                motor_speeds.cmd_tcp_acc[k] = (twist[k] - motor_speeds.prev_servoj_twist[k]) * FREQUENCY;
                motor_speeds.prev_servoj_twist[k] = twist[k];
            }
            // With app_state 0 the stream's own joint speed and acceleration replace the published
            // ones.
            if (c_.app_state == 0) {
                seam<ServojStream>().joint_velocity(motor_speeds.cmd_joint_speed);
                seam<ServojStream>().joint_acceleration(motor_speeds.cmd_joint_acc);
            }
            pthread_mutex_unlock(&speed_lock);
        }
        break;
    case MODE_TEACH:
        // Without a model the hold torques keep their last values.
        (void)RoboticsDynamics::get_hold_torques(c_.q_filter, c_.dq_filter, c_.ddq_filter, c_.tau_hold, c_.temps);
        // Teach mode follows the filtered joints instead of the commanded ones and always yields a
        // target.
        std::memcpy(target, c_.q_filter, sizeof(c_.q_filter));
        fk(target, target_rec_.tcp);
        result = 0;
        break;
    case MODE_JOINT_VELOCITY:
    case MODE_CART_VELOCITY:
        result = seam<VelocityControl>().step(target, c_.cmd_joints, target_rec_.tcp);
        if (result == 0)
            fk(target, target_rec_.tcp);
        break;
    case MODE_ONLINE_JOINT:
        // Four quarter-period steps make up one cycle; the last step's result and target are the
        // ones that count.
        for (int k = 0; k < 4; ++k)
            result = seam<OnlineJointStream>().update(target, &stream_handed_, control_period / 4.0);
        stream_feedback(result, stream_handed_);
        if (result == 0)
            fk(target, target_rec_.tcp);
        break;
    case MODE_ONLINE_CART:
        // This step is handed target_rec_.tcp itself, so no forward kinematics follows.
        result = seam<OnlineCartStream>().step(target, c_.cmd_joints, target_rec_.tcp, &stream_handed_,
                                               control_period);
        stream_feedback(result, stream_handed_);
        break;
    case MODE_TRAJ_PLAYBACK:
        result = seam<TrajRecording>().play_next(target);
        if (result == 0)
            fk(target, target_rec_.tcp);
        break;
    default:
        break;
    }
    // Position mode has already decided on the collision bit above, depending on app_state, and
    // teach mode leaves the stored flag as it is.
    if (mode != MODE_TEACH && mode != MODE_POSITION)
        flag |= collis;
    if (mode != MODE_TEACH)
        target_rec_.flag = flag;
    return result;
}
