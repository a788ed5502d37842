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
    // Written so that values that are not numbers are refused too.
    if (!(mass_kg <= kPayloadMassMax && mass_kg >= 0.0)) {
        log_printf("set_load_to_task payload param error!\r\n");
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!(com_mm[i] <= kPayloadComMax && com_mm[i] >= -kPayloadComMax)) {
            log_printf("set_load_to_task xyz param error!\r\n");
            return false;
        }
    }
    return true;
}
