#include "rybus/rybus_state_seam.h"

#include "ry_state/ry_snapshot.h"
#include "ry_state/ry_state.h"

// The leading :: is needed: inside the class the plain name would find the member first, and the
// method would call itself.
int StateAccess::get_runing() { return ::get_runing(); }
int StateAccess::get_runing_mode() { return static_cast<int>(::get_runing_mode()); }
int StateAccess::get_err() { return ::get_err(); }
int StateAccess::get_war() { return ::get_war(); }
void StateAccess::set_err(int code) { ::set_err(code); }
void StateAccess::set_war(int code) { ::set_war(code); }
int StateAccess::get_fun_flag(int index) { return ::get_fun_flag(index); }
void StateAccess::set_busy(int index, int value) { ::set_busy(index, value); }
bool StateAccess::is_busy(int stage) { return ::is_busy(stage); }
int StateAccess::get_collision_reb() { return ::get_collision_reb(); }
int StateAccess::get_report_moving() { return ::get_report_moving(); }
int StateAccess::wait_check_result(bool wait, int seconds) { return ::wait_check_result(wait, seconds); }
void StateAccess::get_joint_pos(double q[7]) { ::get_joint_pos(q); }
void StateAccess::get_joint_pos_fdb(double q[7]) { ::get_joint_pos_fdb(q); }
void StateAccess::get_joint_tau(double v[7]) { ::get_joint_tau(v); }
int StateAccess::get_tcp_pose(double out[6], int r) { return ::get_tcp_pose(out, r); }
void StateAccess::get_curr_cmd(rybus_t* cmd) { ::get_curr_cmd(cmd); }
void StateAccess::reset_state_joints(const double joints[7], uint32_t enable_mask, uint32_t brake_mask)
{
    ::reset_state_joints(joints, enable_mask, brake_mask);
}
void StateAccess::clear_traj_load_pending() { ::clear_traj_load_pending(); }
