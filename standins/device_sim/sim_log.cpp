/*
 * Keeps the latest requests in a fixed ring and turns them into text lines on demand. Writers
 * overwrite the oldest slot once the ring is full, and a reader copies records out under the same
 * mutex before formatting them.
 */
#include "sim_log.h"

#include <cstdio>

namespace sim {

const char* bus_name(int index)
{
    static const char* names[] = {"motor", "tool", "cgpio"};
    return index >= 0 && index < 3 ? names[index] : "?";
}

void RequestLog::add(const LogRecord& r)
{
    std::lock_guard<PiMutex> lock(mu_);
    ring_[head_] = r;
    head_ = (head_ + 1) % ring_.size();
    if (count_ < ring_.size())
        ++count_;
}

void RequestLog::clear()
{
    std::lock_guard<PiMutex> lock(mu_);
    // Resetting the count is enough, since readers locate the oldest record from head_ and count_.
    count_ = 0;
}

std::vector<std::string> RequestLog::lines(bool clear)
{
    // The records are copied under the lock and formatted after it: the bus
    // threads wait for the lock with every request they log.
    std::vector<LogRecord> records;
    {
        std::lock_guard<PiMutex> lock(mu_);
        records.reserve(count_);
        // Oldest record: with 8 slots, head_ 2 and count_ 5, this gives slot 5, then 6, 7, 0, 1.
        // Adding the size first keeps the unsigned subtraction from wrapping.
        const size_t first = (head_ + ring_.size() - count_) % ring_.size();
        for (size_t i = 0; i < count_; ++i)
            records.push_back(ring_[(first + i) % ring_.size()]);
        // Emptied under the same lock as the copy, so no record added in between is lost.
        if (clear)
            count_ = 0;
    }
    std::vector<std::string> out;
    out.reserve(records.size());
    for (const LogRecord& r : records)
        out.push_back(format_record(r));
    return out;
}

std::string format_record(const LogRecord& r)
{
    // Indexed by Outcome's numeric value, so the order must match the enum.
    static const char* outcomes[] = {"answered", "silenced", "refused", "broadcast", "nodevice", "ignored"};
    char buf[256];
    int len = std::snprintf(buf, sizeof buf, "%lld %s id=%u fc=0x%02x reg=0x%04x n=%u %s%s",
                            static_cast<long long>(r.t_us), bus_name(r.bus), r.id, r.fc, r.reg, r.n,
                            outcomes[static_cast<int>(r.outcome)], r.fault ? " fault" : "");
    int shown = 0;
    if (r.fc == 0x64 || r.fc == 0x65)
        shown = 1;
    else if (r.fc == 0x66 || r.fc == 0x67)
        shown = r.n < 7 ? r.n : 7;
    // The 16 spare bytes hold a comma, the longest int32 (11 characters) and the terminator.
    for (int i = 0; i < shown && len < static_cast<int>(sizeof buf) - 16; ++i)
        len += std::snprintf(buf + len, sizeof buf - len, "%s%d", i ? "," : " values=", r.values[i]);
    return buf;
}

}  // namespace sim
