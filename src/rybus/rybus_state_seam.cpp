#include "rybus/rybus_state_seam.h"

#include "ry_state/ry_state.h"

int RybusState::get_runing() { return ::get_runing(); }
int RybusState::get_runing_mode() { return static_cast<int>(::get_runing_mode()); }
int RybusState::get_err() { return ::get_err(); }
int RybusState::get_war() { return ::get_war(); }
void RybusState::set_err(int code) { ::set_err(code); }
void RybusState::set_war(int code) { ::set_war(code); }
int RybusState::get_fun_flag(int index) { return ::get_fun_flag(index); }
void RybusState::set_busy(int index, int value) { ::set_busy(index, value); }
int RybusState::get_collision_reb() { return ::get_collision_reb(); }
int RybusState::get_report_moving() { return ::get_report_moving(); }
int RybusState::wait_check_result(bool wait, int seconds) { return ::wait_check_result(wait, seconds); }
