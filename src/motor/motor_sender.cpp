#include "motor/motor_sender.h"

#include "debug/log_write_buf.h"
#include "motor/rservo_fun.h"
#include "runtime/rt_helpers.h"

MotorSender::MotorSender()
{
    for (int32_t& offset : reset_offsets)
        offset = 0;
    reset();
}

void MotorSender::reset()
{
    const int zeros[kServoJoints] = {};
    (void)RservoFun::set_noack_nums(zeros);  // a drive that refuses has raised its error (10 + id)
    sends = 0;
    mark = 0;
    step_sends = 0;
    base = 0;
    cycled = 0;
    step = 0;
}

void MotorSender::send_angles(const double joints[7])
{
    RservoFun::set_target_angles_bcast(joints);
    sleep_us(kSendPauseUs);
    sends += 1;
}

void MotorSender::send_torques(const double torques[7])
{
    RservoFun::set_torques_bcast(torques);
    sleep_us(kSendPauseUs);
    sends += 1;
}

void MotorSender::check_noack()
{
    if (sends < kNoackCheckAfter && step == 0)
        return;
    if (step == 0) {
        base = sends;
        sends = 0;
    } else {
        step_sends = sends - mark;
    }
    mark = sends;
    step += 1;
    if (step % 2 == 1) {
        // Read joint j. Before the first full cycle every counter has run since
        // start; joint j was read (j - 1) x 2 steps into the cycle.
        int j = (step + 1) / 2;
        int expected = cycled == 1 ? base - reset_offsets[j] : base + step_sends * (j - 1) * 2;
        int counter = 0;
        if (RservoFun::get_noack_num(j, &counter) == ServoBusResult::kOk &&
            (expected > counter + 2 || expected < counter))
            log_printf("get_ack_nums = %d, servo_id=%d  ack_num=%d\n", counter, j, expected);
    } else {
        int j = step / 2;
        (void)RservoFun::set_noack_num(j, 0);  // a drive that refuses has raised its error (10 + id)
        reset_offsets[j] = step_sends;
    }
    if (step >= kNoackCheckSteps) {
        step = 0;
        cycled = 1;
    }
}
