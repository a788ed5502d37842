// Trajectory commands: start and stop a recording, save it, queue a load or a
// playback, the recorder's status and the speed check of a loaded trajectory.
#include <cstring>

#include "online/traj_record.h"
#include "ry_state/ry_state.h"
#include "interface/intf_reply.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_fun_families.h"
#include "rybus/rybus_proc.h"
#include "ry_state/ry_state.h"
#include "records/task_t.h"

namespace {

// Task kinds made here.
constexpr int32_t kKindPlay = 12;
constexpr int32_t kKindLoad = 55;

ReplyResult traj_record(Rybus_proc& p, rybus_t* f, task_t*)
{
    if (f->frame.data[0] != 0)
        Traj_record::start_record();
    else
        Traj_record::stop_record();
    return p.reply_state(f, 1);
}

ReplyResult traj_save(Rybus_proc& p, rybus_t* f, task_t*)
{
    // Always terminated, whatever the client sent; the recorder accepts only
    // plain names and reports anything else as a failed save.
    char name[kTrajNameBuf] = {};
    f->frame.copy_bytes(reinterpret_cast<uint8_t*>(name), kTrajWireNameBytes, 0);
    // The reply leaves before the save starts, so its feedback (a refused
    // name fails at once) can never overtake it on the connection.
    const rybus_t cmd = *f;
    const ReplyResult sent = p.reply_state(f, 1);
    Traj_record::start_save(name, cmd);
    return sent;
}

ReplyResult traj_load(Rybus_proc& p, rybus_t* f, task_t* t)
{
    add_traj_load_pending(+1);
    t->cm = kKindLoad;  // the step process takes the name from the task's copy of the frame
    if (p.push_task(f, t, false) != PushResult::kQueued)
        add_traj_load_pending(-1);  // nothing is queued, so nothing is pending
    return p.reply_state(f, 1);
}

ReplyResult traj_play(Rybus_proc& p, rybus_t* f, task_t* t)
{
    int32_t v[2] = {};
    f->frame.get_i32s(v, 2, 0);
    t->tmp_a = v[0];  // passes
    t->tmp_b = v[1];  // speed factor: 1, 2 or 4 (others play at 1x)
    t->cm = kKindPlay;
    (void)p.push_task(f, t, false);  // a full queue warns by itself; the reply goes anyway
    return p.reply_state(f, 1);
}

ReplyResult traj_status(Rybus_proc& p, rybus_t* f, task_t*)
{
    const uint8_t s = static_cast<uint8_t>(Traj_record::get_rw_status());
    return p.reply_bytes(f, &s, 1);
}

ReplyResult traj_check(Rybus_proc&, rybus_t* f, task_t*)
{
    const int n = f->frame.data[0];
    int32_t result = 2, joint = 0;
    double speed = 0.0;
    if (n == 1 || n == 2 || n == 4) {
        result = static_cast<int32_t>(Traj_record::valid_check_loaded_traj(n, &joint, &speed));
    } else {
        set_war(WAR_BAD_PARAM);
    }
    reply_begin(f, 1);
    const int32_t v[2] = {result, joint};
    f->frame.put_i32s(v, 2);
    f->frame.put_fp32(speed);
    return intf_reply(f);
}

}  // namespace

void rybus_register_traj_handlers()
{
    rybus_register_builtin(61, traj_record);
    rybus_register_builtin(62, traj_save);
    rybus_register_builtin(63, traj_load);
    rybus_register_builtin(64, traj_play);
    rybus_register_builtin(65, traj_status);
    rybus_register_builtin(230, traj_check);
}
