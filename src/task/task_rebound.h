#pragma once
// Collision rebound: after a collision the arm is stopped, moved a short way
// back from the obstacle through the ordinary planning path, and only then is
// the collision error raised. Armed by the motor loop
// (TaskProc::trigger_collision_rebound), run by the task thread.
#include <cstdint>

#include "records/task_t.h"
#include "task/task_proc.h"

// Rebound ids: the slot value of each rebound motion's task, 60000..65535.
constexpr int32_t kReboundIdFirst = 60000;
constexpr int32_t kReboundIdLast = 65535;
constexpr double kReboundJointRad = 0.0522;   // joint back-off of a torque collision
constexpr int64_t kReboundWaitUs = 5000000;   // longest wait for a rebound motion

// The rebound id the next rebound motion uses, and the id that follows id.
int32_t rebound_next_id();
inline int32_t rebound_id_after(int32_t id) { return id >= kReboundIdLast ? kReboundIdFirst : id + 1; }

// Plans one internal task with the rebound id as its slot and, with wait, polls
// every 4 ms until its finish feedback arrived and the arm is idle (or the
// time-out, a stop state above 3 or an error ends the wait); then advances the
// rebound id. timeout_us <= 0 waits without a time-out.
void rebound_motion(TaskProc& tp, task_t* task, bool wait, int64_t timeout_us);

struct ReboundSequence final : ReboundMotion {
    void run(TaskProc& tp, int kind, int index, int dir) override;
};
