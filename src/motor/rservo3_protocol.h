#pragma once
// Master side of one RS-485 register bus. The object owns the serial device,
// runs a receive thread that cuts the byte stream into answer frames, and
// offers request/answer transactions and unanswered broadcasts.
//
// Frame: AA id fc aH aL data CRC-16/MODBUS (low byte, then high byte); 16- and
// 32-bit values big-endian. Nothing here allocates per transaction.
//
// Matching answers. A frame answers a request only when it carries the id the
// request was sent to and, for register requests, the request's register
// address, and only when it arrived within the request's answer wait: an
// answer later than that missed it, whatever it carries. The frames carry no
// sequence number, and the tries of a transaction are the same request, so a
// late answer is told from the answer to the current try by what the bus has
// seen:
// - Before a retry the master watches the line a fifth of the answer wait
//   longer for the late answer of the try that timed out (kLateAnswerDrainShare):
//   one that comes then is counted late, and the retry goes out on a quiet line.
// - A try that ended without its answer, even so, leaves an answer owed by that
//   id (for kOwedAnswerWaits answer waits). While answers are owed, a frame of
//   the id pays the oldest one, dropped and counted, unless it comes within a
//   fifth of the answer wait of the current request (kPromptAnswerShare): a
//   drive that missed a request answers the next one that promptly. A prompt
//   answer ends the debt (the drive answers in order, so the owed ones came
//   before it or never will).
// - A drive that has answered late (any frame counted late) is held to the
//   stricter rule until a first try of it is answered on time with nothing
//   owed: an answer to a retry pays what an earlier try of the same
//   transaction owes, however promptly it comes. Its late answers, later than
//   the watch before the retry and prompt after it, are so never taken for
//   the retry's.
// Frames of another id, and frames nobody waits for (cleared when the next
// request is written), are dropped and counted late the same way. A drive
// that keeps answering later than the answer wait therefore fails its reads
// instead of handing each read the answer of the one before.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "records/bus_result.h"

// Value handed out by a read that timed out.
constexpr int kBusTimeoutValue = 1003;

// Function codes of the frames.
enum ServoBusFunction : uint8_t {
    FC_READ16 = 0x41,
    FC_READ32 = 0x42,
    FC_READ32_ERRVAL = 0x43,
    FC_READ32_ERRVAL_ANSWER = 0xC3,
    FC_READ16S = 0x44,
    FC_WRITE16 = 0x64,
    FC_WRITE32 = 0x65,
    FC_BCAST16 = 0x66,
    FC_BCAST32 = 0x67,
    FC_MODBUS = 0x30,
    FC_AGENT = 0x20,
};

constexpr uint8_t kBusStartByte = 0xAA;
constexpr uint8_t kBroadcastId = 0x55;
constexpr int kBusFrameMax = 256;        // longest frame either way, bytes
constexpr int kPassThroughMax = 250;     // data bytes of one pass-through frame
constexpr int kRead16sMax = 124;         // registers of one 0x44 read (2n + 8 <= 256)
constexpr int kBusIdCount = 256;         // per-id tables cover every id byte
constexpr int kAnswerStackSlots = 20;    // the last slot is written but never counted
constexpr int kBusTryTimeoutUs = 5000;   // answer wait per try, unless the environment sets another
constexpr int kBusTries = 3;
constexpr int kOwedAnswers = 8;          // owed answers kept per id (the oldest go first)
constexpr int kOwedAnswerWaits = 4;      // an owed answer is given up after this many answer waits
constexpr int kPromptAnswerShare = 5;    // an answer within wait / this of its request is the request's own
constexpr int kLateAnswerDrainShare = 5; // before a retry the line is watched wait / this longer for the late answer
// Environment variable that sets the answer wait per try of every bus, in us
// (kBusAnswerWaitMinUs .. kBusAnswerWaitMaxUs). Simulated buses on a loaded
// development machine answer later than drives do; a real arm keeps 5000.
constexpr const char* kBusAnswerWaitEnv = "KELO_BUS_ANSWER_WAIT_US";
constexpr int kBusAnswerWaitMinUs = 1000;
constexpr int kBusAnswerWaitMaxUs = 1000000;
// Prefix of the bus's own log lines, whichever of its files (the line, the
// protocol) writes them.
constexpr const char* kBusLogSrc = "src/motor/rservo3_protocol";
// The answer wait per try of the register transactions: kBusTryTimeoutUs, or
// the value of kBusAnswerWaitEnv when it is a number in range.
int bus_answer_wait_us();

class Rservo3Protocol {
public:
    // Opens the device (O_RDWR | O_NOCTTY, no line settings; a device node that
    // is a Unix socket is connected to instead: a simulated bus) and starts the
    // receive thread. priority > 0: SCHED_FIFO priority of the receive thread,
    // pinned to the receivers' core; 0 leaves it unpinned at the creator's
    // scheduling (tools, tests without real-time rights).
    Rservo3Protocol(const char* device, int priority, const char* bus_name);
    // Serves an already open descriptor (one end of a socketpair in tests);
    // the object owns it from now on.
    Rservo3Protocol(int fd, int priority, const char* bus_name);
    // Stops the receive thread and closes the device. The controller's buses
    // live for the whole process; tests create and drop them.
    virtual ~Rservo3Protocol();
    Rservo3Protocol(const Rservo3Protocol&) = delete;
    Rservo3Protocol& operator=(const Rservo3Protocol&) = delete;

    bool is_open() const { return open_ != 0; }
    // Answer wait per try of the register transactions (bus_answer_wait_us() at
    // construction). Test benches on machines that stall for milliseconds lengthen it.
    void set_try_timeout_us(int us) { try_timeout_us_ = us; }
    int try_timeout_us() const { return try_timeout_us_; }
    const char* name() const { return name_; }
    // A check of each register write just before its request is sent, on
    // every try and under the transaction lock: it answers nullptr when the
    // write may go, else the reason it may not. A refused write is not sent;
    // the transaction ends with kNotOpen and the bus logs the reason. width:
    // 2 for a 16-bit write, 4 for a 32-bit one. nullptr (the default) lets
    // every write go.
    using WriteGate = const char* (*)(int id, int reg, int32_t value, int width);
    void set_write_gate(WriteGate gate) { write_gate_.store(gate); }

    // ---- transactions ----
    [[nodiscard]] ServoBusResult write_16b(int id, int reg, int value);
    [[nodiscard]] ServoBusResult write_32b(int id, int reg, int value);
    // value: the register (signed 16-bit) after 0, the error code after 1, 1003 after 3.
    [[nodiscard]] ServoBusResult read_16b(int id, int reg, int* value);
    // value: the register (signed 32-bit) after 0; after an error answer to 0x42 its code;
    // 1003 after 3. error_value != 0 reads with 0x43 (any answer with the address is 0).
    [[nodiscard]] ServoBusResult read_32b(int id, int reg, int* value, int error_value);
    // n in 1 .. 124 (else -1, nothing sent). Copies the data bytes that arrived (from
    // frame byte 6, at most 2n) and zeros for the rest, after every result but -1.
    [[nodiscard]] ServoBusResult read_16bs_raw(int id, int reg, int n, uint8_t* out);
    // On result 0 the n values as signed 16-bit numbers; untouched otherwise.
    [[nodiscard]] ServoBusResult read_16bs(int id, int reg, int n, int* values);
    void bcast_write_16bs(int n, int reg, const int* values);
    void bcast_write_32bs(int n, int reg, const int* values);
    // Pass-through (0x30 Modbus, 0x20 agent): up to 250 data bytes out; the answer's
    // data bytes (frame bytes 4 ..) and their count; timeout_us per try. Only a 0x30
    // answer whose count + 6 is its length, or an error answer (no data), ends the
    // wait; any other frame (a late answer of an earlier request) is dropped.
    // out_data must hold 250 bytes.
    [[nodiscard]] ServoBusResult modbus_pass_through(int id, const uint8_t* data, int length, uint8_t* out_data,
                                                     int* out_length, int timeout_us);
    [[nodiscard]] ServoBusResult agent_com_pass_through(int id, const uint8_t* data, int length, uint8_t* out_data,
                                                        int* out_length, int timeout_us);

    // Stored last result and error code of an id; no traffic. Ids outside 0 .. 255 give 0, 0.
    void get_id_codes(int id, int* result, int* code) const;
    // Answers dropped since start because they answered an earlier request or
    // another id (late answers), or came while nobody waited; any thread.
    uint64_t late_answers() const { return late_answers_.load(); }

    // Empties the answer stack and resets the receiver.
    void clear_rx();

    // ---- frame builders: assemble, clear_rx, ser_writes ----
    // kOk once the frame is handed to the line (a failed write is logged, and
    // shows as a missing answer); kNotOpen when nothing was sent (not open, or
    // a broadcast count that does not fit a frame).
    [[nodiscard]] ServoBusResult tx_write16(int id, int reg, int value);
    [[nodiscard]] ServoBusResult tx_write32(int id, int reg, int value);
    [[nodiscard]] ServoBusResult tx_read16(int id, int reg);
    [[nodiscard]] ServoBusResult tx_read32(int id, int reg, int error_value);
    [[nodiscard]] ServoBusResult tx_read16s(int id, int reg, int n);
    [[nodiscard]] ServoBusResult tx_bcast_write16s(int n, int reg, const int* values);
    [[nodiscard]] ServoBusResult tx_bcast_write32s(int n, int reg, const int* values);
    [[nodiscard]] ServoBusResult tx_modbus(int id, const uint8_t* data, int length);
    [[nodiscard]] ServoBusResult tx_agent_com(int id, const uint8_t* data, int length);
    // kNotOpen when not open; else copies the frame as the last request, pauses 5 us and writes it: kOk.
    [[nodiscard]] ServoBusResult ser_writes(const uint8_t* frame, int length);

    // Receiver: feeds received bytes through the frame state machine. Public so
    // that the receive loop and unit tests share one entry.
    void serrx_parse(const uint8_t* bytes, int n);
    // Frames counted on the answer stack (tests, diagnostics).
    int stacked_frames();
    // What the last try of a transaction makes of the frames received so far,
    // without waiting: the answer to a request of register reg (0 takes any
    // answer, -1 only a well-formed pass-through or error answer) is taken
    // from the answer stack into frame (kBusFrameMax bytes) and checked as the
    // transaction checks it; kTimeout when none is there.
    // Public so that the receive path can be checked end to end without a
    // device answering in time.
    [[nodiscard]] ServoBusResult take_answer(int id, int reg, int error_value, uint8_t* frame, int* frame_len);

private:
    void init_common(int priority, const char* bus_name);
    void start_receiver();
    static void* serrx_proc_thread(void* arg);
    void serrx_loop();
    // Opens the device path again and puts the new line under fd_ (dup2, so
    // writers keep the same descriptor): true when the line is back.
    bool reopen_line();
    void parse_byte(uint8_t byte);  // caller holds stack_lock_
    // Expected address of a pass-through wait: no register, but only a well-formed
    // pass-through answer (0x30 with count + 6 bytes) or an error answer completes it.
    static constexpr int kPassAnswer = -1;
    // One try's wait for its answer: timeout_us, then drain_us more for its
    // late answer when it timed out (0: none). txn: the transaction's serial.
    struct TryWait {
        int id;
        int reg;
        int timeout_us;
        int drain_us;
        int error_value;
        int try_index;
        uint32_t txn;
    };
    ServoBusResult wait_answer(const TryWait& w, uint8_t* frame, int* frame_len);
    // Runs the request built by `send` up to three times and waits for its answer.
    template <typename Send>
    ServoBusResult transact(int id, int reg, int timeout_us, int error_value, Send send, uint8_t* answer,
                            int* answer_len);
    ServoBusResult pass_through(uint8_t fc, int id, const uint8_t* data, int length, uint8_t* out_data,
                                int* out_length, int timeout_us);
    ServoBusResult tx_pass(uint8_t fc, int id, const uint8_t* data, int length);
    ServoBusResult tx_bcast(uint8_t fc, int width, int n, int reg, const int* values);  // width: bytes per value
    // One register write (width 2 or 4 bytes) through the write gate.
    ServoBusResult gated_write(int id, int reg, int value, int width);
    ServoBusResult finish_frame(int length);  // CRC, clear_rx, ser_writes of tx_buf_
    void dump_failure(const uint8_t* answer, int answer_len);
    bool id_ok(int id) const { return id >= 0 && id < kBusIdCount; }

    int fd_ = -1;                                // device descriptor
    bool socket_line_ = false;                   // fd_ is a socket (a simulated bus), not a serial device
    int open_ = 0;                               // 1 when the device opened
    pthread_mutex_t tx_lock_;                    // one transaction or broadcast at a time
    pthread_mutex_t stack_lock_;                 // receiver state and answer stack
    pthread_cond_t answer_cond_;                 // signalled for each accepted frame (CLOCK_MONOTONIC)
    int rx_count_ = 0;                           // bytes of the frame being received
    int rx_state_ = 0;                           // receiver state 0 .. 6
    uint8_t rx_buf_[kBusFrameMax] = {};          // the frame being received
    int rx_expected_ = 0;                        // its total length, 0 while open
    int rx_len_base_ = 0;                        // variable length: count x multiplier + base + 1
    int rx_len_mult_ = 1;
    int stack_top_ = 0;                          // frames counted on the answer stack, 0 .. 19
    int stack_next_ = 0;                         // the oldest frame not yet taken (frames are taken in arrival order)
    int stack_len_[kAnswerStackSlots] = {};      // length of each stacked frame
    int64_t stack_us_[kAnswerStackSlots] = {};   // when each frame was complete, monotonic us
    uint8_t stack_[kAnswerStackSlots][kBusFrameMax] = {};  // accepted frames, newest on top
    pthread_t rx_thread_ = 0;                    // receive thread (joinable), 0 none
    int wake_fd_ = -1;                           // eventfd the receiver also waits on; written to stop it
    std::atomic<int> rx_stop_{0};                // 1 asks the receive thread to end
    std::atomic<int> rx_ready_{0};               // 1 once the receive thread reads the device
    int priority_ = 0;                           // SCHED_FIFO priority of the receive thread, 0 none
    int try_timeout_us_ = kBusTryTimeoutUs;      // answer wait per try of register transactions, us
    std::atomic<WriteGate> write_gate_{nullptr}; // check of each register write before it is sent
    char name_[80] = {};                         // bus name, also the receive thread's name
    char path_[256] = {};                        // device path the line is reopened from; "" for a handed-in descriptor
    uint8_t last_tx_[kBusFrameMax] = {};         // the last request written (failure dump)
    int last_tx_len_ = 0;
    int64_t tx_start_us_ = 0;                    // when the last request's write began, monotonic us
    uint8_t tx_buf_[kBusFrameMax] = {};          // request being built (under tx_lock_)
    std::atomic<int> id_result_[kBusIdCount];    // last result per id (0, 1 or 3)
    std::atomic<int> id_code_[kBusIdCount];      // last error code per id, 0 after a good answer
    // Answers owed per id by tries that ended without theirs: when each is
    // given up, monotonic us, and the transaction of the try (a ring, oldest
    // first; under stack_lock_).
    struct Owed {
        int64_t until_us[kOwedAnswers];
        uint32_t txn[kOwedAnswers];
        int first;
        int count;
    };
    Owed owed_[kBusIdCount] = {};
    // Per id: it answered late since a first try of it was last answered on
    // time with nothing owed (under stack_lock_).
    bool answered_late_[kBusIdCount] = {};
    std::atomic<uint64_t> late_answers_{0};
    std::atomic<uint32_t> txn_serial_{0};           // serial of the last transaction begun
    // The rest of the owed-answer book; callers hold stack_lock_.
    void owe_answer(int id, int64_t until_us, uint32_t txn);
    bool take_owed_answer(int id, int64_t now_us);  // pops the oldest live one
    int live_owed(int id, int64_t now_us);          // drops the given-up ones; how many are left
    bool owed_by(int id, uint32_t txn, int64_t now_us);  // a live one owed by a try of transaction txn
    // A frame of id that answers a request already given up on: pays the
    // oldest answer the id owes, if any, marks the id and counts the frame.
    void settle_late_answer(int id, int64_t arrived_us);
};
