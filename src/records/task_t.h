#pragma once
// The motion or command task: one queued command for the task process.
// Plain and trivially copyable (ring-queue element); cleared before filling.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "maths/robot_types_basic.h"
#include "records/rybus_t.h"
#include "runtime/typed_ring.h"

struct task_t {
    int32_t cm;                 // task kind
    uint32_t flag;              // bit 0: self-collision and limit checks on
    Frame4x4 pos1;              // target pose (kind 11: middle point of the circle)
    Frame4x4 pos2;              // second pose: end point of a three-point circle
    JointArray angle;           // target joints, rad
    double velo;                // mm/s (Cartesian) or rad/s (joint)
    double acc;                 // mm/s^2 or rad/s^2
    double time;                // move time; kinds 53, 54: output delay, s
    double radius;              // blend radius, mm (negative: none); kinds 11, 15: arc percentage
    uint8_t move_flags;         // target interpretation bits
    int32_t tmp_a;              // kind-dependent integer
    int32_t tmp_b;              // kind-dependent integer
    float tmp_c;                // kind-dependent real
    double rotvec[3];           // commanded orientation as a rotation vector
    double param[4];            // kind 54: trigger x, y, z, tolerance; kind 102: payload
    uint8_t io_kind;            // IO event kind
    uint8_t io_index;           // IO event output index
    uint8_t io_level;           // IO event output level
    int32_t io_value;           // raw output value of an IO event at a position
    uint8_t only_check;         // 0 execute; 1, 2, 3 check modes; above 3 as 0
    uint8_t multi_config;       // multi-configuration mode
    int32_t task_id;            // cyclic id 1..59999
    uint32_t slot;              // slot in task_que_ (or rebound id 60000..65535)
    rybus_t cmd;                // the command frame that made the task, with its reply route
    uint32_t arc_dir;           // G-code arc: 1 counter-clockwise, 0 clockwise
    uint32_t arc_turns;         // G-code arc passes
    uint8_t arc_radius_form;    // G-code arc given by radius (1) or centre (0)
    double arc_radius;          // G-code arc radius, mm
    double arc_centre[3];       // G-code arc centre, mm
    uint32_t arc_plane;         // 0 xy, 1 zx, 2 yz
    uint32_t seq;               // sequence stamp, checked when the slot is read back
};

static_assert(std::is_trivially_copyable_v<task_t>, "task_t is a ring-queue element");

// Task records (task_que_): 864-byte records.
using TaskRing = TypedRing<task_t, 864>;

// A record ready to fill: every byte zero (no kind, no route, no client).
inline void task_clear(task_t* t) { std::memset(t, 0, sizeof(*t)); }
