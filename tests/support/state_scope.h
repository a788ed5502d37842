#pragma once
// The process's robot state as command-side tests drive it. When the scope
// begins it saves the fields those tests set or check (run state, mode,
// error, warning, collision detection flag, rebound flag, report-moving flag,
// check-only result, command-processor busy flag) and gives them an idle
// controller's values: stopped, mode 0, no codes, every flag clear, a stored
// check result of 255. They are put back when the scope ends.
//
// Run state, mode and error are stored as given (runing(), mode(), error()):
// their setters apply the transition rules, which these tests do not
// exercise. Everything else goes through the state's own setters.
#include <cstdint>

#include "ry_state/ry_state.h"

class RobotStateScope {
public:
    RobotStateScope()
        : runing_(get_runing()),
          mode_(get_runing_mode()),
          err_(get_err()),
          war_(get_war()),
          collis_(get_fun_flag(RYFUN_COLLIS)),
          reb_(get_collision_reb()),
          report_moving_(get_report_moving()),
          check_(wait_check_result(false, 0)),
          busy0_(ry_state_block().busy[0].load())
    {
        put(4, 0, 0, 0, 0, 0, 0, 255, 0);
    }
    ~RobotStateScope() { put(runing_, mode_, err_, war_, collis_, reb_, report_moving_, check_, busy0_); }
    RobotStateScope(const RobotStateScope&) = delete;
    RobotStateScope& operator=(const RobotStateScope&) = delete;

    static void runing(int v) { ry_state_block().runing.store(v); }
    static void mode(uint32_t m) { ry_state_block().runing_mode.store(m); }
    static void error(int e) { ry_state_block().error.store(e); }

private:
    static void put(int run, uint32_t m, int err, int war, int collis, int reb, int moving, int check, int busy0)
    {
        runing(run);
        mode(m);
        error(err);
        set_war(war);
        set_fun_flag(RYFUN_COLLIS, collis);
        set_collision_reb(reb);
        set_report_moving(moving);
        set_check_result(check);
        set_busy(0, busy0);
    }

    int runing_;
    uint32_t mode_;
    int err_, war_, collis_, reb_, report_moving_, check_, busy0_;
};
