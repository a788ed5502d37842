#pragma once
// Controller side of the outside-program runner: hands programs with their
// argument lists to the command child through the shared-memory channel (the
// child execs them, no shell reads a word), waits for their start and end
// when asked, stops them, and reads the identification status that
// identification programs leave in the channel's header.
#include <string>
#include <vector>

struct TcpClient;

// Longest wait of a stop with wait: the child ends the program's group with
// SIGKILL after its 2 s grace; this bound only guards against a child that is gone (s).
constexpr double kStopWaitLimitS = 5.0;

class Rprocess {
public:
    // Writes the program argv[0] (an absolute path) and its arguments into a
    // free slot. Time-outs (s): < 0 skip that wait, 0 wait without limit, > 0
    // longest wait; a wait ends early when `client` (may be null) disconnects.
    // Returns the slot 0..3, or -1 (logged, nothing runs) for an empty list, a
    // list that cannot be carried (a relative program, an empty word or one
    // with a line end), one longer than a slot holds, no free slot or no
    // channel this process can trust. Wait results are only logged.
    static int execute(const std::vector<std::string>& argv, const TcpClient* client, double run_timeout_s,
                       double finish_timeout_s);
    // Asks the child to stop the slot's program (SIGTERM to its process group,
    // SIGKILL after the grace period); with wait, returns once the slot is finished.
    static void stop(int slot, bool wait);
    static int get_finished(int slot);
    static int get_stop(int slot);
    static void init_iden_status();
    static int get_iden_code();
    static int get_iden_progress();
    // Opens the channel and forgets any earlier offline task; called once by main.
    static void init();
};

// Offline tasks: one at a time, shared by the control-box inputs and the Modbus registers.
int offline_task_execute(const std::vector<std::string>& argv);  // slot, -1 (not started) or -2 (one still runs)
int offline_task_is_finished();                    // 1 when none recorded or it finished
int offline_task_is_stopping();                    // 1 when none recorded or its stop byte is set
void offline_task_stop();                          // stop without waiting
