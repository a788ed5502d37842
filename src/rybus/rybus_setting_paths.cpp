/*
 * Stops motion by setting the run state first and resetting the component table second, and checks
 * a payload's mass before its centre of mass, so that one log line names the first part that
 * fails.
 */
#include "rybus/rybus_setting_paths.h"

#include "debug/log_write_buf.h"
#include "ry_config/setting_ranges.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

void stop_for_setting()
{
    set_runing(RUN_STOP_CHANGE);
    seam<ComponentTable>().reset(get_simulation() == 0);
}

bool payload_in_range(double mass_kg, const double com_mm[3])
{
    if (!payload_mass_in_range(mass_kg)) {
        log_printf("set_load_to_task payload param error!\r\n");
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!payload_com_in_range(com_mm[i])) {
            log_printf("set_load_to_task xyz param error!\r\n");
            return false;
        }
    }
    return true;
}
