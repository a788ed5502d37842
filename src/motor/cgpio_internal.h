#pragma once
// What the files of the control-box IO process share among themselves, and
// nothing outside them uses: the long actions the poll hands to the worker
// and the process-wide gate of the reset-IP input.
#include <atomic>

namespace cgpio_internal {

constexpr const char* kSrc = "src/motor/cgpio_proc";  // names the process in its bus lines of the log
constexpr int kWideChannelsFrom = 4230;               // controller numbers from here have 16 channels

// Long actions of the inputs, run by the worker thread.
enum Action : int {
    ACT_NONE = 0,
    ACT_TEACH_ON = 1,
    ACT_TEACH_OFF = 2,
    ACT_ENABLE_ALL = 3,
    ACT_RESET_IP = 4,
    ACT_OFFLINE_TASK = 5,  // + 16 * input index
};

// The reset-IP input counts only while 0: the start-up beep thread opens the
// window, the IO thread closes it when it times out, a reset closes it too.
extern std::atomic<int> g_reset_ip_blocked;

}  // namespace cgpio_internal
