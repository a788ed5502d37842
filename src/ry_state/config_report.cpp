// Configuration report blocks appended to the periodic reports and to the
// reply of the reduced-mode query.
#include <cstring>

#include "runtime/packers.h"
#include "ry_config/config_t.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {
// Must stay shorter than kVersionBytes: the text is copied by its own length into a zeroed field.
// The present 6 characters leave 24 zero bytes behind them.
constexpr const char* kSoftVersion = "v2.8.2";
constexpr int kVersionBytes = 30;
}  // namespace

// The block carries no field names, so the order and number of the appended values are the format
// a reader depends on. The same holds for the other pack methods here.
void Rconfig::pack_robot_info(uint8_t* buf, uint32_t* len) {
    const config_t& c = cfg();
    const int32_t head[6] = {robot_type, 6, 0xAA, 0x55, 0, 0};
    append_int8s(head, 6, buf, len);
    uint8_t version[kVersionBytes] = {};
    memcpy(version, kSoftVersion, strlen(kSoftVersion));
    append_bytes(version, kVersionBytes, buf, len);
    // Held until the last append, so the jerk and acceleration values come from one state of the
    // configuration.
    ScopedLock l(config_mutex());
    const double linear[5] = {c.trs_jerk_def, 1.0, c.trs_acc_max, 0.1, trs_velo_max};
    const double joint[5] = {c.p2p_jerk_def, 0.01, c.p2p_acc_max, 0.001, p2p_velo_max};
    const double rot[2] = {c.rot_jerk_def, c.rot_acc_max};
    append_fp32s_le(linear, 5, buf, len);
    append_fp32s_le(joint, 5, buf, len);
    append_fp32s_le(rot, 2, buf, len);
}

void Rconfig::pack_offsets_load(uint8_t* buf, uint32_t* len) {
    // The getter fills both offsets, but this block sends only the TCP one; the world offset goes
    // out in pack_safety_config.
    double world[6];
    double tcp[6];
    double mass = 0;
    double com[3];
    double gravity[3];
    get_world_tcp_offset(world, tcp);
    get_load(&mass, com);
    get_gravity_direction(gravity);
    append_fp32s_le(tcp, 6, buf, len);
    append_fp32s_le(&mass, 1, buf, len);
    append_fp32s_le(com, 3, buf, len);
    const int32_t sens[2] = {get_collis_sens(), get_teach_sens()};
    append_int8s(sens, 2, buf, len);
    append_fp32s_le(gravity, 3, buf, len);
}

void Rconfig::pack_reduced_state(uint8_t* buf, uint32_t* len) {
    const config_t& c = cfg();
    ScopedLock l(config_mutex());
    const int32_t on = c.reduced_on;
    append_int8s(&on, 1, buf, len);
    append_u16s_be(c.reduced_xyz_limit, 6, buf, len);
    const double speeds[2] = {c.reduced_v_trs, c.reduced_v_p2p};
    append_fp32s_le(speeds, 2, buf, len);
    // Limits go out interleaved, minimum then maximum for each joint, 14 values in all, not as two
    // arrays of 7.
    for (int j = 0; j < 7; ++j) {
        const double pair[2] = {c.reduced_joint_min[j], c.reduced_joint_max[j]};
        append_fp32s_le(pair, 2, buf, len);
    }
    const int32_t tail[2] = {c.fense_on, c.collision_reb_on};
    append_int8s(tail, 2, buf, len);
}

// The five flags sit between two groups of six values: the world offset before them, the collision
// tool parameters after.
void Rconfig::pack_safety_config(uint8_t* buf, uint32_t* len) {
    const config_t& c = cfg();
    ScopedLock l(config_mutex());
    append_fp32s_le(c.world_offset, 6, buf, len);
    const int32_t flags[5] = {c.stop_cio_reset, c.stop_tio_reset, get_simulation(), c.self_collis_check,
                              c.collis_tool_type};
    append_int8s(flags, 5, buf, len);
    append_fp32s_le(c.collis_tool_params, 6, buf, len);
}
