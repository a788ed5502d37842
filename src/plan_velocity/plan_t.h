#pragma once
// Records of the path planner: S-curve boundary conditions, the profile and
// one planned path segment (an element of the plan queue).
#include <cstdint>

#include "maths/robot_types_basic.h"
#include "runtime/typed_ring.h"

struct TcpClient;

// Boundary conditions of one S-curve (translation: mm; rotation or joint: rad).
struct curve_conditiont_t {
    double len;      // path length of the segment (>= 0)
    double velo[3];  // start, maximum, end velocity
    double acc[3];   // start, maximum, end acceleration
    double jerk;     // jerk magnitude
};

// Seven-segment jerk-limited profile (the plan's member `rest`).
struct ScurveProfile {
    int32_t type;     // 14 translation governs, 15 rotation, 0 joint; error code on failure
    double s[7];      // distance per segment (cumulative after planning)
    double time[7];   // duration per segment (cumulative end times after planning)
    double velo[7];   // velocity at the start of each segment
    double acc[7];    // acceleration at the start of each segment
    double jerk[7];   // jerk during each segment
};

// Kind of a plan.
enum MOVE_TYPE : int32_t {
    MOVE_LINE = 1,
    MOVE_JOINT = 2,
    MOVE_LINE_BLEND = 3,
    MOVE_ARC_BLEND = 4,
    MOVE_JOINT_HOME = 5,
    MOVE_CIRCLE = 6,
    REC_TRAJ = 7,
    MOVE_LINE_TO_JOINT = 8,
};

// Arc geometry of blend arcs and circles (14 doubles).
struct ArcGeom {
    double r;        // radius, mm
    double alpha;    // arc angle, rad
    double cent[3];  // centre, mm
    double u1[3];    // first in-plane unit axis
    double u2[3];    // second in-plane unit axis
    double off[3];   // offset, mm
};

// One path segment; cleared to zero before it is built.
struct plan_t {
    double time;             // total duration, s
    int32_t sum;             // control cycles of the plan; -1 when too long
    uint32_t flag;           // the task's flag (bit 0 checks on); REC_TRAJ: playback speed factor
    int32_t cm;              // the task kind
    int32_t aux;             // kind-dependent (play count, end-joints flag, output value)
    int32_t mvtype;          // MOVE_TYPE
    double start_len;        // path position at which the plan starts
    uint8_t start_flag;      // 1 for every plan with a path
    double len;              // path length: mm (Cartesian) or rad of the leading joint
    double rot;              // rotation angle from mat_s to mat_e, rad
    Frame4x4 mat_s;          // start pose
    Frame4x4 mat_e;          // end pose
    double angle_s[10];      // start joints (7 used), rad
    double angle_e[10];      // end joints (7 used), rad
    ArcGeom arc;             // arc geometry of kinds 4 and 6
    double vect[7];          // joint directions, or unit translation direction + rotation axis
    ScurveProfile rest;      // the governing S-curve profile
    uint8_t io_kind;         // IO event of in-plan kinds 53, 54, 101
    uint8_t io_index;
    uint8_t io_level;
    uint8_t only_check;      // the task's only_check
    double radius;           // blend radius (mm), or output delay (s) for kinds 53, 54
    double param[4];         // trigger position and tolerance, or payload mass and centre
    int32_t io_value;        // kind 54: raw output value
    int32_t task_id;         // the task's id (negated for a blend arc)
    int32_t task_slot;       // the task's slot in the task queue
    uint8_t feedback_mark;   // 1: moves nothing, only yields the task's finish feedback
    uint32_t task_seq;       // sequence stamp of the task, checked when the slot is read back
    uint32_t task_function;  // function code of the task's command
    TcpClient* task_client;  // connection of the task's command (feedback route)
    uint32_t task_client_gen;  // its generation when the command arrived
};

// Plans (step_que_): 1024-byte records.
using PlanRing = TypedRing<plan_t, 1024>;
