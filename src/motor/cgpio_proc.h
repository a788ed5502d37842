#pragma once
// Control-box IO process: the IO board of the control box (bus "cgpio_485",
// board id 1) polled every 10 ms. Its fixed inputs carry the emergency stop,
// the protective stop and the reset-IP input; 8 or 16 configurable digital
// inputs and outputs follow the function codes of the configuration; two
// analog inputs and outputs, an alarm word and the board versions complete it.
// Inputs become robot-state actions; long actions (enabling all joints, the
// teach-mode switch, the network reset) run in a worker thread so the poll
// keeps watching the stop inputs meanwhile.
//
// Everything else reaches the process through cgpio_control_box() and
// cgpio_estop_source(), which work without an instance (getters -99, setters
// nothing), bound behind the ControlBoxIo and EstopSource seams by the
// composition root.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "motor/rservo3_protocol.h"

class Rservo3Cmd;
struct ControlBoxIo;
struct EstopSource;

// Registers of the control-box IO board.
enum CgpioRegister : int {
    CGPIO_REG_ALARM = 0x0007,       // alarm word; non-zero raises error 39
    CGPIO_REG_INPUTS = 0x0A20,      // configurable inputs (bit n input n, 0 active); 0x0A21 fixed inputs
    CGPIO_REG_OUT1 = 0x0A22,        // outputs 0-7: bits 8-15 mask, bits 0-7 levels
    CGPIO_REG_OUT2 = 0x0A23,        // outputs 8-15, same layout
    CGPIO_REG_ANALOG_IN = 0x0A24,   // analog inputs 1, 2 (raw 12-bit)
    CGPIO_REG_ANALOG_OUT1 = 0x0A26, // analog output 1 (raw 12-bit)
    CGPIO_REG_ANALOG_OUT2 = 0x0A27, // analog output 2
    CGPIO_REG_POWER_VER = 0x0801,   // power-board version, 3 registers
    CGPIO_REG_SAFE_VER = 0x0901,    // safety-board version, 3 registers
};

// Bits of the fixed-input register 0x0A21.
enum CgpioFixedInput : uint32_t {
    CGPIO_FIX_ESTOP_MASK = 0x0007,  // bits 0-2: emergency-stop inputs (set = active)
    CGPIO_FIX_PSTOP_MASK = 0x0030,  // bits 4-5: protective-stop inputs (set = active)
    CGPIO_FIX_RESET_IP = 0x0100,    // bit 8: reset-IP input (clear = active)
};

// Function of a configurable input (255 is stored as 0).
enum CgpioInputFunc : int {
    CGPIO_IN_NONE = 0,
    CGPIO_IN_STOP = 1,          // external stop while active
    CGPIO_IN_PSTOP_RESET = 2,   // protective-stop reset
    CGPIO_IN_OFFLINE_TASK = 11, // starts the offline IO task
    CGPIO_IN_TEACH = 12,        // manual (teach) mode switch
    CGPIO_IN_REDUCED = 13,      // reduced mode switch
    CGPIO_IN_ENABLE_ALL = 14,   // enables all joints
};

// Function of a configurable output: the output is on while ...
enum CgpioOutputFunc : int {
    CGPIO_OUT_COMMAND = 0,      // ... commands set it
    CGPIO_OUT_STOPPED = 1,      // run state 4
    CGPIO_OUT_MOVING = 2,       // run state 1
    CGPIO_OUT_ERROR = 11,       // a controller error is set
    CGPIO_OUT_WARNING = 12,     // a controller warning is set
    CGPIO_OUT_COLLISION = 13,   // the error is 31
    CGPIO_OUT_TEACH = 14,       // motion mode 2
    CGPIO_OUT_OFFLINE_TASK = 15,// the offline IO task runs
    CGPIO_OUT_REDUCED = 16,     // reduced mode is on
    CGPIO_OUT_ENABLED = 17,     // joints 1-6 all enabled
    CGPIO_OUT_ESTOP = 18,       // emergency-stop input 1 or 2 active
};

constexpr int kCgpioBusId = 1;                  // board id on its bus
constexpr int kCgpioPriority = 32;              // SCHED_FIFO of the IO thread and its bus receiver
constexpr int kBoardSyncCore = 0;               // CPU core of the board parameter sync thread (or KELO_RT_CORES)
constexpr int64_t kCgpioPeriodNs = 10000000;    // poll period, ns
constexpr int kCgpioChannels = 16;              // configurable inputs and outputs at most
constexpr int kCgpioBusErrorCycles = 4;         // failures after the first before error 33
constexpr int32_t kCgpioAnalogMax = 4095;       // raw 12-bit analog value for 10 V

// Times of the start-up beeps and the reset-IP window; tests shorten them.
struct CgpioTiming {
    int64_t settle_after_beep_ns = 2000000000LL;   // pause between the start-up beeps and the window
    int64_t reset_ip_window_ns = 30000000000LL;    // the reset-IP input counts this long
};

// Offline IO task: interpreter (absolute path), script (relative to the working directory).
struct CgpioTaskProgram {
    char interpreter[256];  // absolute path of the interpreter
    char script[128];       // the script the interpreter runs
};

class CgpioProc {
public:
    // Stores (and saves) the function-code tables, opens the bus and starts the thread.
    CgpioProc(const int32_t in_funcs[16], const int32_t out_funcs[16]);
    // Asks the thread and the worker to end and joins both.
    ~CgpioProc();
    CgpioProc(const CgpioProc&) = delete;
    CgpioProc& operator=(const CgpioProc&) = delete;

    void enable(int on);
    void set_digit_auxoutput(uint32_t word);
    void set_auxin_func(int index, int code);
    void set_auxout_func(int index, int code);
    void pack_status(uint8_t* buf, uint32_t* len);
    // Output levels word: bits 0-7 outputs 0-7, bits 8-15 outputs 8-15.
    uint32_t output_levels();
    int output_level(int n);
    void set_output_level(int n, int on);
    void set_output_levels(uint32_t value);
    void set_analog_output(int which, int32_t raw);  // clamped to 0..4095

    // Values read by the last cycle (single words, read without a lock).
    int estop() const { return estop_.load(); }
    int alarm() const { return alarm_.load(); }
    uint32_t aux_inputs() const { return aux_inputs_.load(); }
    uint32_t fixed_inputs() const { return fixed_inputs_.load(); }
    int32_t analog_input(int which) const { return analog_in_[which == 2 ? 1 : 0].load(); }
    int32_t analog_output(int which) const { return analog_out_[which == 2 ? 1 : 0].load(); }
    int channels() const { return channels_; }
    int controller_number() const { return controller_number_; }
    Rservo3Cmd* bus() { return bus_.get(); }
    int64_t cycles() const { return cycles_.load(); }
    pthread_t thread() const { return tid_; }  // "cgpio_proc"

    static void set_timing(const CgpioTiming& t);
    static void set_task_program(const char* interpreter, const char* script);

private:
    static void* thread_main(void* arg);
    static void* worker_main(void* arg);
    static void* beep_main(void* arg);  // start-up beeps, then opens the reset-IP window
    void run();
    void cycle();
    // One poll of the box's registers / one write of its outputs: kOk, or the
    // first failed transaction's result (counted by check_ret_new).
    [[nodiscard]] ServoBusResult get_gpio();
    [[nodiscard]] ServoBusResult set_gpio(int32_t w1, int32_t w2, int32_t a1, int32_t a2);
    [[nodiscard]] ServoBusResult get_versions();
    // Counts a transaction's result in the bus-error window; hands it back.
    [[nodiscard]] ServoBusResult check_ret_new(ServoBusResult ret);
    void process_digit_coninput();
    void process_digit_auxinput();
    void process_digit_auxoutput();  // caller holds lock_
    void start_offline_task(int index);
    // Hands a long action to the worker: false (nothing done) while it still runs one.
    bool post_action(int kind);
    void apply_digit_auxoutput(uint32_t word);  // caller holds lock_
    void run_action(int kind);
    // Runs `step` under the stop lock unless an emergency stop came since the
    // action was posted: false (and nothing done) then.
    template <class Step>
    bool unless_stopped(Step step);
    // Enables every drive and sets the tables unless the emergency stop comes
    // first: false when it came (the action ends there).
    [[nodiscard]] bool enable_drives();
    void teach_on();
    void teach_off();
    void enable_all();
    void reset_ip();
    void check_reset_ip_window();
    void save_funcs();  // both function-code tables into the configuration

    pthread_mutex_t lock_;                       // guards the two output words (priority inheriting)
    pthread_mutex_t stop_lock_;                  // the emergency stop's clearing against the worker's steps (PI)
    std::atomic<uint64_t> stop_epoch_{0};        // counts emergency-stop presses
    uint64_t action_epoch_ = 0;                  // stop_epoch_ when the pending action was posted (action_lock_)
    uint64_t running_epoch_ = 0;                 // the same for the action the worker runs (worker only)
    int running_kind_ = 0;                       // the action the worker runs (worker only)
    int stop_seen_ = 0;                          // the running action met the stop (worker only)
    int reclear_tables_ = 0;                     // hold the stop's table clearing once the worker is idle (IO thread)
    std::unique_ptr<Rservo3Cmd> bus_;            // "cgpio_485"
    std::atomic<int32_t> alarm_{0};              // register 0x0007
    int32_t alarm_logged_ = 0;                   // last alarm value written to the log
    std::atomic<int> estop_{0};                  // 1 while any emergency-stop input is active
    std::atomic<int> pstop_latched_{0};          // 1 from a protective stop until its reset
    std::atomic<uint32_t> fixed_inputs_{0};      // register 0x0A21
    std::atomic<uint32_t> aux_inputs_{0xFFFF};   // register 0x0A20 (all inactive at construction)
    int32_t out_word1_ = 0;                      // register 0x0A22 image (lock_)
    int32_t out_word2_ = 0;                      // register 0x0A23 image (lock_)
    std::atomic<int32_t> in_funcs_[16];          // CgpioInputFunc per configurable input
    std::atomic<int32_t> out_funcs_[16];         // CgpioOutputFunc per configurable output
    uint32_t prev_inputs_ = 0xFFFF;              // configurable inputs of the previous cycle
    int32_t unsupported_told_[16] = {};          // the undefined input code last complained about, per input (IO thread)
    std::atomic<int32_t> analog_in_[2];          // raw analog inputs 1, 2
    std::atomic<int32_t> analog_out_[2];         // raw analog outputs 1, 2, written each cycle
    int controller_number_ = 0;                  // digits of the controller model after its prefix
    int channels_ = 8;                           // configurable channels processed: 8 or 16
    int pstop_reset_configured_ = 0;             // some input has function 2 (last pass)
    std::atomic<int> offline_running_{0};        // the offline IO task has not finished
    std::atomic<int> enabled_{0};                // input and output processing on
    int inputs_valid_ = 1;                       // cleared by a failed transaction or closed port
    int write_skipped_ = 0;                      // this cycle's output write is skipped
    int err_cnt_ = 0;                            // bus error window: failures counted
    int time_cnt_ = 0;                           // bus error window: failures after the first
    std::atomic<bool> stop_{false};              // asks both threads to end
    std::atomic<int64_t> cycles_{0};             // cycles run (tests, diagnostics)
    pthread_t tid_ = 0;                          // "cgpio_proc"
    pthread_t worker_tid_ = 0;                   // "cgpio_worker"
    pthread_t beep_tid_ = 0;                     // start-up beeps (started by the IO thread)
    pthread_t sync_tid_ = 0;                     // last board parameter sync (started by the IO thread)
    pthread_mutex_t action_lock_;                // guards the action request
    pthread_cond_t action_cond_;                 // wakes the worker
    int action_ = 0;                             // pending action (0 none)
    std::atomic<int> action_busy_{0};            // the worker runs or has an action pending
    int64_t last_reset_try_ns_ = 0;              // last reset-IP attempt of the input (monotonic ns)
};

// ---- The process-wide instance ----
// Its life, for the composition root; every operation on it goes through the
// two implementations below, which the composition root binds behind the seams.
void cgpio_init(const int32_t in_funcs[16], const int32_t out_funcs[16]);
void cgpio_destroy();                  // teardown: ends and frees the instance
CgpioProc* cgpio_instance();           // nullptr without the process
void cgpio_enable(int on);             // input and output processing on or off; nothing without the process

// The control box and its emergency-stop inputs for the rest of the
// controller: usable from any thread, also during teardown; without the
// process getters answer ControlBoxIo::kAbsent, setters do nothing, the
// status and alarm packers append zeros and the output byte is left out.
ControlBoxIo& cgpio_control_box();
EstopSource& cgpio_estop_source();
