// End to end with the control-box IO process (option -c): the controller
// against the device simulator's joint bus and IO board. An emergency-stop
// input stops a running move within a cycle and its release has the boards on
// the tool bus read 1.6 s later; the reports carry the board's
// registers; a G-code output word reaches the board.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include "runtime/rt_helpers.h"
#include "support/controller_fixture.h"

namespace {

class ControllerWithControlBoxTest : public ControllerServersTest {
protected:
    ControllerWithControlBoxTest()
    {
        with_arm_ = true;
        extra_options_ = " -c";
    }
    int reg(int r) { return std::stoi(sim("get cgpio 1 " + std::to_string(r))); }
    std::string out() { return read_file(dir_ + "/out.txt"); }
    void wait_enabled()
    {
        ASSERT_TRUE(wait_until([&] { return out().find("CgpioProc Now Enabled!") != std::string::npos; }, 10000000))
            << out();
    }
};

struct LogLine {
    int64_t t_us;
    std::string bus;
    int id;
    int fc;
    int reg;
};

std::vector<LogLine> parse(const std::string& text)
{
    std::vector<LogLine> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        LogLine l{};
        char bus[32];
        if (std::sscanf(line.c_str(), "%ld %31s id=%d fc=0x%x reg=0x%x", &l.t_us, bus, &l.id, &l.fc, &l.reg) == 5) {
            l.bus = bus;
            v.push_back(l);
        }
    }
    return v;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// With the tool bus too (option -e), as the controller runs on the arm: the
// power-on after an emergency stop reads the boards on it.
class ControllerWithControlBoxAndToolBusTest : public ControllerWithControlBoxTest {
protected:
    ControllerWithControlBoxAndToolBusTest() { extra_options_ = " -c -e"; }
};

TEST_F(ControllerWithControlBoxAndToolBusTest, EmergencyStopInputStopsAMovingArmWithinACycle)
{
    wait_enabled();
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(connect_enabled(&fd, 3));
    // A slow joint move that is still running when the stop comes.
    ASSERT_EQ(command(fd, 23, float_bytes({1.5, 0, 0, 0, 0, 0, 0, 0.2, 1.0, 0})).size(), 3u);
    ASSERT_EQ(next_feedback(fd, 5000).type, 1) << out();
    ASSERT_TRUE(loop_cycles_pass(75));  // under way

    sim("log clear");
    const int64_t pressed = now_us();  // the simulator logs with the same monotonic clock
    sim_prompt("set cgpio 1 0x0A21 0x0101");
    // The simulator sets the register before it answers: every board read it
    // logs from here on sees the pressed input.
    const int64_t applied = now_us();
    // The board's requests for 0.6 s after the press, by the simulator's
    // stamps: until it logs a poll after them.
    constexpr int64_t kWatchedUs = 600000;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const LogLine& l : parse(sim("log peek")))
                if (l.bus == "cgpio" && l.t_us > pressed + kWatchedUs)
                    return true;
            return false;
        },
        10000000 * kSanitizerTimeScale, 20000));
    const std::vector<LogLine> log = parse(sim("log"));
    int64_t last_target = 0;
    int64_t seen = 0;  // the first input read that surely saw the press
    // Rounds of feedback reads per drive in the watched window: a read more
    // than 100 ms after the start of its drive's round starts the next one,
    // so a read retried after a late answer is not a round of its own.
    int reads_after = 0;
    std::map<int, int64_t> round_start;
    for (const LogLine& l : log) {
        if (l.bus == "cgpio" && l.reg == 0x0A20 && l.t_us >= applied && seen == 0)
            seen = l.t_us;
        if (l.bus.find("motor") == std::string::npos)
            continue;
        if (l.fc == 0x67)
            last_target = std::max(last_target, l.t_us);
        if (l.fc == 0x44 && l.reg == 0x0040 && l.t_us > pressed + 50000 && l.t_us <= pressed + kWatchedUs) {
            auto at = round_start.find(l.id);
            if (at == round_start.end() || l.t_us - at->second > 100000) {
                round_start[l.id] = l.t_us;
                ++reads_after;
            }
        }
    }
    ASSERT_GT(last_target, 0) << "no target was broadcast after the log was cleared";
    ASSERT_GT(seen, 0) << "the board's inputs were not read after the press";
    std::printf("emergency stop: press to the read that saw it %.1f ms (set took %.1f ms), "
                "that read to the last target %.1f ms, joint reads after it: %d\n",
                static_cast<double>(seen - pressed) / 1000.0, static_cast<double>(applied - pressed) / 1000.0,
                static_cast<double>(last_target - seen) / 1000.0, reads_after);
    // The board is polled every 10 ms: the press is read within a poll of the
    // moment it was set, plus scheduling on a loaded host.
    EXPECT_LE(seen - applied, 10000 + 10000 * kSanitizerTimeScale) << "the board's inputs were not polled";
    // Once read, the motor loop sends no further target after its next 4 ms
    // cycle. The margin covers the answer's way back over the board's bus and a
    // late wake of the reading thread; the control channel's own latency (the
    // time the set command took) is not the controller's and is left out.
    EXPECT_LE(last_target - seen, 4000 + 8000 * kSanitizerTimeScale)
        << "targets went on " << (last_target - seen) / 1000.0 << " ms after the press was read";
    // While stopped by the emergency stop the drives are read only periodically
    // (every 100 cycles, 0.4 s): at most two rounds of the six joints.
    EXPECT_LE(reads_after, 12) << "rounds of drive reads while stopped";
    const Bytes st = command(fd, 13, {});
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1], 4);
    EXPECT_TRUE(output_shows("[EMG:1] CgpioProc::process_digit_coninput : EI STOP!")) << out();

    // Release: "POWER ON!" once, and the board parameter sync reads the arm's
    // serial number over the tool bus, base board (id 10) first, after waiting
    // 1.6 s for the boards to come up.
    sim("log clear");
    const int64_t released = now_us();
    sim("set cgpio 1 0x0A21 0x0100");
    int64_t sn_read = 0;
    const bool read = wait_until(
        [&] {
            for (const LogLine& l : parse(sim("log")))
                if (sn_read == 0 && l.bus == "tool" && l.id == 10 && l.reg == 0x0900)
                    sn_read = l.t_us;
            return sn_read != 0;
        },
        1600000 + 1400000 * kSanitizerTimeScale);
    ASSERT_TRUE(read) << "no serial-number read on the tool bus after the release\n" << out();
    std::printf("release to the serial-number read: %.1f ms\n", static_cast<double>(sn_read - released) / 1000.0);
    EXPECT_GE(sn_read - released, 1500000);
    ASSERT_TRUE(wait_until([&] { return out().find("base_sn: KI840521010A01") != std::string::npos; },
                           2000000 * kSanitizerTimeScale))
        << out();
    EXPECT_EQ(count(out(), "CgpioProc::process_digit_coninput : POWER ON!"), 1u);
    close(fd);
    EXPECT_FALSE(process_gone(pid_));
}

TEST_F(ControllerWithControlBoxTest, ReportsCarryTheBoardAndGcodeOutputsReachIt)
{
    wait_enabled();
    sim("set cgpio 1 0x0A20 0xFF0F");
    sim("set cgpio 1 0x0A24 1234");
    sim("set cgpio 1 0x0A25 4000");
    int text = -1;
    ASSERT_TRUE(wait_until([&] { return (text = connect_uds(uds(504))) >= 0; }, 5000000));
    for (const char* line : {"M64 P0\n", "M64 P2\n"}) {
        send_all(text, Bytes(line, line + std::strlen(line)));
        EXPECT_EQ(read_for(text, 5, 2000).size(), 5u);
    }
    close(text);
    ASSERT_TRUE(wait_until([&] { return (reg(0x0A22) & 0x0505) == 0x0505; }, 2000000)) << reg(0x0A22);
    ASSERT_TRUE(io_polls_pass(5));  // the polls after the write hold the outputs the reports show

    // Port 30004: the output byte after the length.
    int r4 = connect_uds(uds(30004));
    ASSERT_GE(r4, 0);
    const Bytes rep4 = read_for(r4, 5, 2000);
    close(r4);
    ASSERT_EQ(rep4.size(), 5u);
    EXPECT_EQ(rep4[3], 5);  // with the control-box process the report grows by its byte
    EXPECT_EQ(rep4[4], reg(0x0A22) & 0xFF);

    // Port 30002: the 50-byte status block, built here from the simulator's registers.
    const int levels = (reg(0x0A22) & 0xFF) | ((reg(0x0A23) & 0xFF) << 8);
    const int words[] = {reg(0x0A21), reg(0x0A20) & 0xFFFF, 0, levels, reg(0x0A24), reg(0x0A25), reg(0x0A26),
                         reg(0x0A27)};
    Bytes block = {0, 0};
    for (int w : words) {
        block.push_back(static_cast<uint8_t>(w >> 8));
        block.push_back(static_cast<uint8_t>(w));
    }
    block.resize(50, 0);  // function codes: the empty configuration
    int r2 = connect_uds(uds(30002));
    ASSERT_GE(r2, 0);
    const Bytes rep2 = read_for(r2, 587, 2000);
    close(r2);
    ASSERT_EQ(rep2.size(), 587u);
    EXPECT_NE(std::search(rep2.begin(), rep2.end(), block.begin(), block.end()), rep2.end())
        << "status block not found in report 30002";
    EXPECT_FALSE(process_gone(pid_));
}

TEST_F(ControllerWithControlBoxTest, ResetIpInputAboutFiveSecondsAfterStartRestoresTheNetworkUnderTheRoot)
{
    const std::string net = dir_ + "/root/etc/network/interfaces";
    ASSERT_EQ(system(("mkdir -p " + dir_ + "/root/etc/network").c_str()), 0);
    std::ofstream(net) << "auto eth0\niface eth0 inet dhcp\n";
    const int64_t t0 = now_us();
    ASSERT_TRUE(wait_until([&] { return out().find("wait reset net!") != std::string::npos; }, 10000000)) << out();
    // The window opens after the start-up beeps and 2 s; the controller started
    // a second or two before this test's body: the input comes about 5 s after start.
    sleep_us(std::max<int64_t>(0, 3500000 - (now_us() - t0)));
    sim("set cgpio 1 0x0A21 0x0000");
    // The rewrite is synced to disk before the reboot is asked for: a busy
    // disk may take seconds.
    ASSERT_TRUE(wait_until([&] { return power_request_recorded(dir_ + "/root/power_request"); }, 15000000)) << out();
    sim("set cgpio 1 0x0A21 0x0100");
    EXPECT_EQ(read_file(dir_ + "/root/power_request"), "/sbin/reboot\n");
    EXPECT_NE(read_file(net).find("address 192.168.1.111"), std::string::npos) << read_file(net);
    EXPECT_TRUE(output_shows("RI0 detect, start to reset ip"));
    EXPECT_TRUE(output_shows("reset net config, ret=0"));
}

}  // namespace
