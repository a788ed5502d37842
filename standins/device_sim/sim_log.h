#pragma once
// Time-stamped record of every request the simulator decoded, for tests that
// check what a bus master sent and when. A bounded ring: the oldest records
// give way when it is full.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/scoped_lock.h"

namespace sim {

// What happened to a request.
enum class Outcome : uint8_t {
    Answered,   // answered normally (possibly delayed, split, or with a wrong address or CRC)
    Silenced,   // not answered and not applied (injected silence)
    Refused,    // answered with an error code, not applied
    Broadcast,  // broadcast, applied, not answered
    NoDevice,   // no device with that id on this bus
    Ignored,    // a request the simulator does not answer (misaddressed broadcast)
};

struct LogRecord {
    int64_t t_us;      // CLOCK_MONOTONIC time the request was decoded (us)
    uint8_t bus;       // bus index: 0 motor, 1 tool, 2 cgpio
    uint8_t id;        // addressed id (0x55 for broadcasts)
    uint8_t fc;        // function code
    Outcome outcome;   // what the simulator did with it
    uint16_t reg;      // register address (0 for pass-through)
    uint8_t n;         // register count (0x44), value count (broadcasts), data bytes (pass-through)
    uint8_t fault;     // non-zero when an injected fault changed the answer
    int32_t values[7]; // written values (writes, broadcasts: the first 7)
};

class RequestLog {
public:
    explicit RequestLog(size_t capacity) : ring_(capacity) {}
    void add(const LogRecord& r);
    // Every record in time order as text lines; clear: empty the log afterwards.
    std::vector<std::string> lines(bool clear);
    void clear();

private:
    // Priority-inheriting: the bus threads add to the log at real-time
    // priority while the control channel, at normal priority, reads it; a
    // plain mutex held by a starved reader made drive answers late.
    PiMutex mu_;
    std::vector<LogRecord> ring_;  // fixed capacity, allocated once
    size_t head_ = 0;              // next slot to write
    size_t count_ = 0;             // records held
};

std::string format_record(const LogRecord& r);
const char* bus_name(int index);

}  // namespace sim
