#pragma once
// The tool bus "tgpio_485": the tool board at the end of the arm (tool digital
// inputs and outputs, two analog inputs, an RS-485 port for an end device such
// as a gripper), the base board and the control box's own RS-485 port.
//
// Guarded register access and pass-through for command handlers, IO events,
// G-code and Modbus hooks; the cached tool output bits; the bus codes; the
// thread "tgpio_proc" that polls the tool IO and an end device and publishes
// both into the robot state; the board parameter sync (identity, friction and
// POE calibration kept on the boards) and the two parameter files it writes.
//
// Every function that addresses an id returns ServoBusResult::kNotOpen without
// traffic while there is no tool bus or the id may not be addressed (during an
// emergency stop only the control-box port, id 11, stays reachable).
#include <cstdint>
#include <string>

#include "motor/rservo3_protocol.h"

class Rservo3Cmd;
struct ToolIo;

// Bus ids on the tool bus.
enum ToolBusId : int {
    TOOL_ID_END_DEVICE = 8,
    TOOL_ID_BOARD = 9,
    TOOL_ID_BASE = 10,
    TOOL_ID_CONTROL_BOX = 11,
};

// Tool-board registers (id 9).
enum ToolRegister : int {
    TOOL_REG_DI2 = 0x0A12,     // bit 0: tool digital input 2 (robot types 9 and 12)
    TOOL_REG_DI = 0x0A14,      // bits 0 .. 3: tool inputs 0, 1, 3, 4
    TOOL_REG_DO = 0x0A15,      // write: bits 8 .. 12 select outputs 0 .. 4, bits 0 .. 4 their levels
    TOOL_REG_AI1 = 0x0A16,     // analog input 1, raw 0 .. 4095
    TOOL_REG_AI2 = 0x0A17,     // analog input 2, raw 0 .. 4095
    TOOL_REG_DO_READ = 0x0A18, // output levels: bit 0 out 0, bit 1 out 1, bit 4 out 2, bit 2 out 3, bit 3 out 4
};

constexpr int kToolBusPriority = 32;        // SCHED_FIFO priority of the tool bus receiver
constexpr int kToolProcPriority = 10;       // SCHED_FIFO priority of "tgpio_proc"
constexpr int kToolProcStartDelayUs = 5000000;  // the thread waits this long before its first pass
// Pass-through time-outs as a client may set them: one answer wait holds the
// tool-bus lock, so a wire value cannot hold every other user of the bus for minutes.
constexpr int kPassTimeoutMinUs = 1000;
constexpr int kPassTimeoutMaxUs = 1000000;
constexpr int kToolOutputMask = 0x1F;       // five tool outputs

// Results of the tool bus unit's own steps (its bus transactions give
// ServoBusResult). Each function says which it gives.
enum class ToolResult : int {
    kOk = 0,        // done: thread started, answer decoded and published, parameters read, file written or alike
    kDiffers = 1,   // a parameter file is missing or differs from the boards' values
    kFailed = -1,   // not done: no thread, an answer too short, a board read that failed, a file not created
    kInvalid = -2,  // a board value that is not a number or too large, or a serial number that is not alphanumeric
    kAllZero = -3,  // the board holds nothing but zeros: no parameters stored
};

// End-device monitor state of "tgpio_proc" (kept between passes).
struct EndDeviceMonitor {
    int zero_pending = 1;       // 1: the type-1 zero offset is still to be read
    int zero_offset = 0;        // type-1 zero offset, raw position units
    int last_raw_pos = -9999;   // type 3: raw position of the remembered position, -9999 none
    int last_pos = 0;           // type 3: the remembered position
};

namespace TgpioFun {

// ---- bus and thread ----

// Creates the tool bus on tgpio_485_dev, copies the four pass-through time-outs
// from the configuration (clamped) and starts "tgpio_proc". kOk, or kFailed
// when the thread could not start.
[[nodiscard]] ToolResult init();
// Asks "tgpio_proc" to stop, joins it and drops the tool bus (teardown).
void stop();
// Starts / stops only the polling thread (init, tests): start_delay_us before
// its first pass. kOk (also when it runs already), or kFailed.
[[nodiscard]] ToolResult start_proc(int start_delay_us);
void stop_proc();
// The process-wide tool bus (nullptr while the tgpio feature is off).
Rservo3Cmd* tool_bus();
// Installs a bus (init, tests); the caller keeps ownership when replacing one.
void set_tool_bus(Rservo3Cmd* bus);
// The ToolIo seam of this bus (bound by the composition root).
ToolIo& tool_io();

// True when `id` may be addressed now: id 11 always; any other id while the
// control box reports no emergency stop or there is no control-box process.
bool id_usable(int id);

// ---- register access (result of the bus transaction, kNotOpen unusable) ----
[[nodiscard]] ServoBusResult set_servo_16b(int id, int reg, int value);
[[nodiscard]] ServoBusResult get_servo_16b(int id, int reg, int* value);
[[nodiscard]] ServoBusResult get_servo_16bs(int id, int reg, int n, uint8_t* out);  // 2n raw bytes
[[nodiscard]] ServoBusResult set_servo_32b(int id, int reg, int value);
[[nodiscard]] ServoBusResult get_servo_32b(int id, int reg, int* value);
// As the reads above, without message and without raising an error.
[[nodiscard]] ServoBusResult get_servo_16b_raw(int id, int reg, int* value);
[[nodiscard]] ServoBusResult get_servo_32b_raw(int id, int reg, int* value);

// ---- pass-through to the device behind board `id` ----
// Request body (no CRC) of n bytes; the answer's data bytes go to answer, at most
// cap of them, their count to *answer_len. On failure (unless quiet is 1) the
// answer length is 0 and the failure is reported.
[[nodiscard]] ServoBusResult set_servo_modbus(int id, const uint8_t* req, int n, uint8_t* answer, int cap,
                                              int* answer_len, int quiet);
[[nodiscard]] ServoBusResult set_agent_com_data(int id, const uint8_t* req, int n, uint8_t* answer, int cap,
                                                int* answer_len);
// Time-outs in us, clamped to kPassTimeoutMinUs .. kPassTimeoutMaxUs; id 11 sets
// the control box's, any other id the tool's; also stored in the configuration.
void set_modbus_timeout(int us, int id);
void set_agent_com_timeout(int us, int id);
int modbus_timeout(int id);
int agent_com_timeout(int id);

// ---- codes and tool outputs ----
void get_codes(int id, int* result, int* code);
[[nodiscard]] ServoBusResult read_codes(int id, int* result, int* code);  // refreshes with one position read first
int get_tool_do();                  // tool output bits 0 .. 4
void update_tool_do(int word);      // applies a 0x0A15 word (mask in bits 8 .. 12)
void pack_tool_codes(uint8_t* buf, uint32_t* len);  // 2 bytes: result and code of id 8

// ---- monitor decoding (one pass of "tgpio_proc", also used by tests) ----
int analog_mv(int raw);                          // raw x 3300 / 4095, truncated
int map_tool_inputs(int di_word, int di2_word, bool has_di2);   // 0x0A14 (+ 0x0A12) to input bits
int map_tool_output_levels(int word);            // 0x0A18 to output bits 0 .. 4
// Decodes an end-device answer of monitor type 1 .. 4 into (status, position,
// speed, current); type 1 subtracts m's zero offset, type 3 keeps its remembered
// position in m. Returns kOk, or kFailed for an answer too short to decode.
[[nodiscard]] ToolResult decode_end_device(int type, const uint8_t* answer, int len, EndDeviceMonitor* m,
                                           int32_t out[4]);
// The type-1 zero offset from the answer of the zero-offset read: kOk, or kFailed when too short.
[[nodiscard]] ToolResult decode_zero_offset(const uint8_t* answer, int len, int* offset);
// One tool IO poll: reads the tool board and publishes (inputs, outputs, AI1 mV, AI2 mV).
void poll_tool_io();
// One end-device poll of monitor type `type`: kOk published, kFailed nothing published.
[[nodiscard]] ToolResult poll_end_device(int type, EndDeviceMonitor* m);

// ---- board parameter sync and parameter files ----

constexpr int kBoardSnChars = 14;
constexpr int kMaxAxes = 7;

// Values kept on the boards (joint j at index j - 1).
struct DynParams {
    double coulomb_p[kMaxAxes];         // N·m
    double coulomb_n[kMaxAxes];         // N·m
    double damping_p[kMaxAxes];         // N·m·s/rad
    double damping_n[kMaxAxes];         // N·m·s/rad
    double static_fr[kMaxAxes];         // N·m
    double restrained_ratio[kMaxAxes];  // ratio, 1
};
struct PoeParams {
    double omega[kMaxAxes][3];  // joint twist, rotation part
    double v[kMaxAxes][3];      // joint twist, translation part, m
    double home[4][4];          // home transform, translation column in m
};

// What a sync does besides the files: re-select the identity from the files on
// disk and rebuild the robot model. The defaults are the real steps; tests count them.
struct BoardSyncHost {
    virtual ~BoardSyncHost() = default;
    virtual void reselect_identity();
    virtual void rebuild_model();
};

// Directory of the dynamic-configuration files (under the platform root) and of
// the POE calibration files (the working directory, where the model reads them).
std::string dynconfig_dir();
std::string poe_dir();

void sync_board_params();
void sync_board_params(BoardSyncHost& host, int start_delay_us);
// No serial number could be read (no answer, or no tool bus at all): hardware number 8200, said on stdout.
void set_old_model_number();
// The serial number of the base board, else of the tool board, and the id that
// gave it: kOk; else the last board's kFailed (no answer) or kInvalid (a
// character that is not alphanumeric).
[[nodiscard]] ToolResult read_board_sn(char sn[kBoardSnChars + 1], int* board_id);
// The values of n joints: kOk, kFailed (a read failed), kInvalid (a value not a
// number or too large) or kAllZero. read_poe_params also gives kFailed for a
// board without calibration registers.
[[nodiscard]] ToolResult read_dyn_params(int board_id, int n, DynParams* out);
[[nodiscard]] ToolResult read_poe_params(int board_id, int n, PoeParams* out);
// kOk when the file holds the values' lines (possibly more after them), else kDiffers.
[[nodiscard]] ToolResult compare_dynconfig_file(const std::string& path, const DynParams& p);
[[nodiscard]] ToolResult compare_poe_file(const std::string& path, const PoeParams& p);
// replace_param_file of the file's text.
[[nodiscard]] ToolResult write_dynconfig_file(const std::string& path, int n, const DynParams& p);
[[nodiscard]] ToolResult write_poe_file(const std::string& path, int n, const PoeParams& p);
// The text the writers produce.
std::string dynconfig_text(int n, const DynParams& p);
std::string poe_text(int n, const PoeParams& p);

// Replaces dir/name by `text` so that a power loss at any point leaves either the
// old files or the new one complete: a new temporary file (O_CREAT | O_EXCL |
// O_NOFOLLOW) in dir, written and fsynced, renamed over the name, then every
// other file of the kind (name starts with `kind`, ends ".yaml") removed in each
// of `old_dirs` and the directory fsynced. before_rename (tests) runs between the
// fsync and the rename. kOk, or kFailed when the new file cannot be created.
[[nodiscard]] ToolResult replace_param_file(const std::string& dir, const std::string& name, const std::string& text,
                                            const char* kind, const char* label, const std::string* old_dirs,
                                            int n_old_dirs, void (*before_rename)() = nullptr);

}  // namespace TgpioFun
