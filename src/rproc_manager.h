#pragma once
// The process-wide component table: the five queues of the motion chain, the
// components that run it and the socket servers. Components find the queues
// and each other through this table (get / que_get), never through
// their constructors. The table owns every object it points to.
#include <cstddef>
#include <cstdint>

#include "rproc_hooks.h"  // the entries and the component steps
#include "ry_state/rque_type.h"

// Queue sizes of the table (limit, spare slots); each queue's record type
// fixes its record size (StepRing 448, PlanRing 1024, TaskRing 864,
// RybusRing 360, TrajRing 56 bytes).
constexpr int64_t kMotorQueLimit = 32;      // step_t records
constexpr int64_t kStepQueLimit = 16;       // plan_t records
constexpr int64_t kTaskQueLimit = 2048;     // task_t records
constexpr int64_t kTaskQueSpare = 52;       // keeps popped tasks readable by slot
constexpr int64_t kRybusQueLimit = 5;       // rybus_t records
constexpr int64_t kTrajQueLimit = 78750;    // TrajPoint records

// The table itself: its entries (ComponentEntries, rproc_hooks.h, which the
// component steps read) and the operations that assemble and tear it down.
class RprocManager : public ComponentEntries {
public:
    // Assembles the whole system in its fixed order through `parts` (the
    // composition root's steps, rproc_hooks.h), which must outlive the
    // following stop(); called once by main. joints: start-up joint position
    // (7 doubles, rad).
    static void start(int argc, char** argv, const double joints[7], Components& parts);
    // Teardown: destroys the components in creation order (each destructor ends
    // its threads first; the step and task processes stop, unlink and go as one
    // pair), then the five queues; every entry is left empty.
    static void stop();
    // Address of the process-wide table; always 0.
    static int get(RprocManager** out);
    // Queue of lookup type `type` (RqueType); 0, or -1 with *out = null.
    static int que_get(int type, RingQue** out);
    // Stop-and-resynchronise: reads the joints (from the drives when from_drives
    // and flag motor), empties the task, step and motor queues, waits until the
    // three stages are idle and resets them and the state to those joints.
    // kOk, or kDrivesUnread when reading the drives failed (then nothing else
    // happens). Calls are serialised: two callers never interleave.
    [[nodiscard]] static ResetResult reset(bool from_drives);
};

