// The bus master against a scripted device on a packet socketpair: frame
// forms, the receiver's state machine, answer matching, retries and failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bus_peer.h"
#include "debug/log_write_buf.h"
#include "motor/rservo3_protocol.h"
#include "seam/seam.h"
#include "support/proc_helpers.h"

// A failed expectation shows the result as the number the logs show.
void PrintTo(ServoBusResult r, std::ostream* os)
{
    *os << bus_code(r);
}

namespace {

using bustest::answer;
using bustest::BusPeer;
using bustest::req_reg;
using simtest::Bytes;
using simtest::frame;

// A bus master on the peer's socket.
std::unique_ptr<Rservo3Protocol> master_of(BusPeer& peer)
{
    auto bus = std::make_unique<Rservo3Protocol>(peer.master_fd(), bustest::test_rx_priority(), "test_485");
    bus->set_try_timeout_us(bustest::kTestTryTimeoutUs);
    return bus;
}

// Swaps the two CRC bytes of a frame.
Bytes swap_crc(Bytes f)
{
    std::swap(f[f.size() - 1], f[f.size() - 2]);
    return f;
}

double since_ms(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ServoBusFrames, RequestsAreBuiltAsOnTheWire)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        uint8_t fc = req[2];
        if (fc == 0x64 || fc == 0x65)
            return {answer(req[1], fc, req_reg(req), {})};
        if (fc == 0x41)
            return {answer(req[1], fc, req_reg(req), {0x12, 0x34})};
        if (fc == 0x42)
            return {answer(req[1], fc, req_reg(req), {0x00, 0x02, 0x80, 0x00})};
        if (fc == 0x44) {
            Bytes data = {req[5]};
            for (int i = 0; i < req[5]; ++i)
                data.insert(data.end(), {0x00, uint8_t(i + 1)});
            return {answer(req[1], fc, req_reg(req), data)};
        }
        return {};
    });
    auto bus = master_of(peer);
    ASSERT_TRUE(bus->is_open());
    int v = 0;
    EXPECT_EQ(bus->write_16b(3, 0x0100, 1), ServoBusResult::kOk);
    EXPECT_EQ(bus->write_32b(2, 0x0700, -2), ServoBusResult::kOk);
    EXPECT_EQ(bus->read_16b(1, 0x0019, &v), ServoBusResult::kOk);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(bus->read_32b(2, 0x0702, &v, 0), ServoBusResult::kOk);
    EXPECT_EQ(v, 163840);  // 0x00028000: the low word's top bit is not sign-extended
    int values[5] = {};
    EXPECT_EQ(bus->read_16bs(4, 0x0040, 5, values), ServoBusResult::kOk);
    EXPECT_EQ(values[4], 5);
    const int targets[6] = {260759, 0, 0, 0, 0, -1};
    bus->bcast_write_32bs(6, 0x0700, targets);
    const int feeds[2] = {16, -16};
    bus->bcast_write_16bs(2, 0x0B05, feeds);

    // A late answer on a loaded machine makes the master try again with the
    // same frame. The broadcasts get no answer: they are waited for on the line.
    std::vector<Bytes> reqs;
    test_support::wait_until(
        [&] {
            reqs = peer.requests();
            reqs.erase(std::unique(reqs.begin(), reqs.end()), reqs.end());
            return reqs.size() >= 7;
        },
        5000000, 1000);
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_EQ(reqs[0], frame({0xAA, 3, 0x64, 0x01, 0x00, 0x00, 0x01}));
    EXPECT_EQ(reqs[1], frame({0xAA, 2, 0x65, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(reqs[2], frame({0xAA, 1, 0x41, 0x00, 0x19}));
    EXPECT_EQ(reqs[3], frame({0xAA, 2, 0x42, 0x07, 0x02}));
    EXPECT_EQ(reqs[4], frame({0xAA, 4, 0x44, 0x00, 0x40, 5}));
    // One 32-byte broadcast carries the targets of ids 1 .. 6; L counts address and values.
    Bytes bcast = {0xAA, 0x55, 0x67, 0x1A, 0x07, 0x00, 0x00, 0x03, 0xFA, 0x97};
    for (int i = 0; i < 4; ++i)
        bcast.insert(bcast.end(), {0, 0, 0, 0});
    bcast.insert(bcast.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(reqs[5], frame(bcast));
    EXPECT_EQ(reqs[5].size(), 32u);
    EXPECT_EQ(reqs[6], frame({0xAA, 0x55, 0x66, 0x06, 0x0B, 0x05, 0x00, 0x10, 0xFF, 0xF0}));
}

TEST(ServoBusFrames, PassThroughCutsToTwoHundredFiftyBytes)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        return {frame({0xAA, req[1], 0x30, 3, 0x01, 0x03, 0x00})};
    });
    auto bus = master_of(peer);
    Bytes data(300, 0x5A);
    uint8_t out[250] = {};
    int out_len = -1;
    EXPECT_EQ(bus->modbus_pass_through(9, data.data(), 300, out, &out_len, bustest::kTestTryTimeoutUs),
              ServoBusResult::kOk);
    EXPECT_EQ(out_len, 3);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x03);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].size(), 256u);
    EXPECT_EQ(reqs[0][2], 0x30);
    EXPECT_EQ(reqs[0][3], 250);
    EXPECT_TRUE(simtest::crc_ok(reqs[0]));
}

TEST(ServoBusAnswers, ValuesDecodeSigned)
{
    struct Case {
        Bytes data;
        int expected;
    } cases[] = {{{0x80, 0x00}, -32768}, {{0xFF, 0xFF}, -1}, {{0x7F, 0xFF}, 32767}, {{0x00, 0x1E}, 30}};
    for (const Case& c : cases) {
        BusPeer peer([&](const Bytes& req) -> std::vector<Bytes> { return {answer(req[1], 0x41, req_reg(req), c.data)}; });
        auto bus = master_of(peer);
        int v = 0;
        EXPECT_EQ(bus->read_16b(1, 0x0044, &v), ServoBusResult::kOk);
        EXPECT_EQ(v, c.expected);
        int result = -1, code = -1;
        bus->get_id_codes(1, &result, &code);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(code, 0);
    }
}

TEST(ServoBusReceiver, StrayByteAfterStartDoesNotLoseTheFrame)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        Bytes a = answer(req[1], 0x41, req_reg(req), {0x00, 0x07});
        a.insert(a.begin() + 1, 0x00);  // AA 00 id 41 ...
        return {a};
    });
    auto bus = master_of(peer);
    int v = 0;
    EXPECT_EQ(bus->read_16b(2, 0x0100, &v), ServoBusResult::kOk);
    EXPECT_EQ(v, 7);
}

TEST(ServoBusReceiver, AnswerArrivingInPiecesIsAssembled)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        Bytes a = answer(req[1], 0x44, req_reg(req), {2, 0x12, 0x34, 0xAB, 0xCD});
        return {Bytes(a.begin(), a.begin() + 4), Bytes(a.begin() + 4, a.begin() + 7), Bytes(a.begin() + 7, a.end())};
    });
    auto bus = master_of(peer);
    int values[2] = {};
    EXPECT_EQ(bus->read_16bs(1, 0x0040, 2, values), ServoBusResult::kOk);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], int16_t(0xABCD));
}

TEST(ServoBusReceiver, BadFramesAreDroppedAndTheTransactionTimesOut)
{
    // Each answer is spoiled one way; the master must see nothing and retry three times.
    std::vector<std::function<Bytes(const Bytes&)>> spoilers = {
        [](const Bytes& req) { return swap_crc(answer(req[1], 0x41, req_reg(req), {0x00, 0x01})); },
        [](const Bytes& req) { return answer(req[1], 0x21, req_reg(req), {0x00, 0x01}); },  // unknown function
        [](const Bytes& req) { return answer(99, 0x41, req_reg(req), {0x00, 0x01}); },      // id outside 1 .. 65
    };
    for (auto& spoil : spoilers) {
        BusPeer peer([&](const Bytes& req) -> std::vector<Bytes> { return {spoil(req)}; });
        auto bus = master_of(peer);
        bus->set_try_timeout_us(kBusTryTimeoutUs);  // the controller's own wait
        int v = 0;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(bus->read_16b(5, 0x0100, &v), ServoBusResult::kTimeout);
        EXPECT_GE(since_ms(t0), 15.0);
        EXPECT_EQ(v, 1003);
        EXPECT_EQ(peer.requests().size(), 3u);
        int result = 0, code = 0;
        bus->get_id_codes(5, &result, &code);
        EXPECT_EQ(result, 3);
    }
}

TEST(ServoBusReceiver, OversizeCountIsDroppedAndTheNextFrameTaken)
{
    // A 0x44 answer announcing 125 registers (258 bytes) cannot fit the buffer: it is
    // dropped at its count byte, and the good answer right behind it is accepted.
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        Bytes huge = {0xAA, req[1], 0x44, 0x00, 0x40, 125};
        return {huge, answer(req[1], 0x44, req_reg(req), {1, 0x00, 0x09})};
    });
    auto bus = master_of(peer);
    int v[1] = {};
    EXPECT_EQ(bus->read_16bs(1, 0x0040, 1, v), ServoBusResult::kOk);
    EXPECT_EQ(v[0], 9);
}

TEST(ServoBusReceiver, TwentyUnclaimedAnswersLeaveNineteenCounted)
{
    Rservo3Protocol bus(-1, 0, "test_485");  // no device: only the receiver is exercised
    EXPECT_FALSE(bus.is_open());
    for (int i = 0; i < 20; ++i) {
        Bytes a = answer(1, 0x64, uint16_t(i), {});
        bus.serrx_parse(a.data(), int(a.size()));
    }
    EXPECT_EQ(bus.stacked_frames(), 19);
    bus.clear_rx();
    EXPECT_EQ(bus.stacked_frames(), 0);
}

TEST(ServoBusAnswers, AnswerForAnotherRegisterIsRefused)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> { return {answer(req[1], 0x42, 0x0100, {0, 0, 0, 1})}; });
    auto bus = master_of(peer);
    int v = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus->read_32b(2, 0x0702, &v, 0), ServoBusResult::kTimeout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[test_485] addr error: id=2, inx=1, tx_addr=702, rx_addr=100"), std::string::npos) << out;
    EXPECT_NE(out.find("[test_485] TOUT, INX=3, ID=2"), std::string::npos) << out;
    EXPECT_EQ(out.find("TOUT, INX=1"), std::string::npos) << out;
    EXPECT_EQ(peer.requests().size(), 3u);
}

TEST(ServoBusAnswers, ErrorAnswerEndsAfterOneTryWithItsCode)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        return {answer(req[1], uint8_t(req[2] | 0x80), req_reg(req), {0x05})};
    });
    auto bus = master_of(peer);
    EXPECT_EQ(bus->write_16b(4, 0x0100, 1), ServoBusResult::kErrorAnswer);
    // Every request gets an error answer, so trying again after one would always
    // make three; a second request can only follow an answer that came late.
    EXPECT_LT(peer.requests().size(), 3u);
    int result = 0, code = 0;
    bus->get_id_codes(4, &result, &code);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(code, 5);
    int v = 0;
    EXPECT_EQ(bus->read_32b(4, 0x0702, &v, 0), ServoBusResult::kErrorAnswer);
    EXPECT_EQ(v, 5);
}

TEST(ServoBusAnswers, ErrorValueReadTakesTheC3AnswerAndStoresNothing)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        if (req[2] == 0x43)
            return {answer(req[1], 0xC3, req_reg(req), {0x00, 0x00, 0x00, 0x2A})};
        return {answer(req[1], uint8_t(req[2] | 0x80), req_reg(req), {0x07})};
    });
    auto bus = master_of(peer);
    EXPECT_EQ(bus->write_16b(6, 0x0100, 1), ServoBusResult::kErrorAnswer);  // stored: (1, 7)
    int v = 0;
    EXPECT_EQ(bus->read_32b(6, 0x0900, &v, 1), ServoBusResult::kOk);
    EXPECT_EQ(v, 42);
    int result = 0, code = 0;
    bus->get_id_codes(6, &result, &code);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(peer.requests().back(), frame({0xAA, 6, 0x43, 0x09, 0x00}));
}

TEST(ServoBusRefusals, BadCountsAndIdsSendNothing)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> { return {answer(req[1], 0x64, req_reg(req), {})}; });
    auto bus = master_of(peer);
    uint8_t raw[250];
    std::fill(std::begin(raw), std::end(raw), 0xEE);
    EXPECT_EQ(bus->read_16bs_raw(1, 0x0040, 0, raw), ServoBusResult::kNotOpen);
    EXPECT_EQ(bus->read_16bs_raw(1, 0x0040, 125, raw), ServoBusResult::kNotOpen);
    EXPECT_EQ(raw[0], 0xEE);
    int v = 0;
    EXPECT_EQ(bus->write_16b(256, 0x0100, 1), ServoBusResult::kNotOpen);
    EXPECT_EQ(bus->read_16b(-1, 0x0100, &v), ServoBusResult::kNotOpen);
    int result = -1, code = -1;
    bus->get_id_codes(300, &result, &code);
    EXPECT_EQ(result, 0);
    // Id 255 has its own table entry.
    EXPECT_EQ(bus->write_16b(255, 0x0100, 1), ServoBusResult::kOk);
    bus->get_id_codes(255, &result, &code);
    EXPECT_EQ(result, 0);
    // The id 255 write was answered, so the line carried it, and anything a
    // refused call had sent would have come before it.
    auto reqs = peer.requests();
    ASSERT_FALSE(reqs.empty());
    for (const Bytes& r : reqs)
        EXPECT_EQ(r[1], 255) << "only the id 255 write may reach the line";
}

TEST(ServoBusAnswers, RawReadCopiesOnlyWhatArrived)
{
    // Asked for 5 registers, the device answers with 2: the other 6 bytes are zeros,
    // not stale memory or the CRC.
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> {
        return {answer(req[1], 0x44, req_reg(req), {2, 0x11, 0x22, 0x33, 0x44})};
    });
    auto bus = master_of(peer);
    uint8_t raw[10];
    std::fill(std::begin(raw), std::end(raw), 0xEE);
    EXPECT_EQ(bus->read_16bs_raw(1, 0x0040, 5, raw), ServoBusResult::kOk);
    const uint8_t expected[10] = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(raw, raw + 10), Bytes(expected, expected + 10));
}

TEST(ServoBusAnswers, RawReadAfterErrorAnswerGivesZeros)
{
    BusPeer peer([](const Bytes& req) -> std::vector<Bytes> { return {answer(req[1], 0xC4, req_reg(req), {0x03})}; });
    auto bus = master_of(peer);
    uint8_t raw[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(bus->read_16bs_raw(1, 0x0040, 2, raw), ServoBusResult::kErrorAnswer);
    EXPECT_EQ(Bytes(raw, raw + 4), Bytes(4, 0));
}

TEST(ServoBusLine, HangUpIsReportedOnceWithoutSpinning)
{
    BusPeer peer([](const Bytes&) -> std::vector<Bytes> { return {}; });
    auto bus = master_of(peer);
    // Every log line asks this seam for its prefix: the count shows when the
    // reader has reported the hang-up, however late a loaded machine runs it.
    struct CountLogLines final : EstopSource {
        std::atomic<int> lines{0};
        int estop_state() override
        {
            lines.fetch_add(1);
            return -99;
        }
    } counter;
    SeamBinding<EstopSource> bound(&counter);
    testing::internal::CaptureStdout();
    peer.hang_up();
    const bool reported = test_support::wait_until([&] { return counter.lines.load() > 0; }, 5000000);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // The span over which the reader's processor time is measured once it has
    // seen the hang-up: the reader stamps nothing a test could count its idle
    // turns by, so a fixed window stays; it judges processor time, not speed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reported) << out;
    size_t first = out.find("waiting for the line");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("waiting for the line", first + 1), std::string::npos) << out;
    double cpu_ms = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1e3 +
                    (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e3 +
                    (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e3 +
                    (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e3;
    EXPECT_LT(cpu_ms, 100.0);  // a spinning reader would burn the whole 300 ms
    int v = 0;
    EXPECT_EQ(bus->read_16b(1, 0x0100, &v), ServoBusResult::kTimeout);
}

TEST(ServoBusLine, DescriptorZeroIsAValidDevice)
{
    // A process started with standard input closed gets the bus device as descriptor 0.
    int pty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(pty, &raw), 0);
    cfmakeraw(&raw);  // a bus line carries bytes, not text lines
    ASSERT_EQ(tcsetattr(pty, TCSANOW, &raw), 0);
    std::string slave = ptsname(pty);
    int saved_stdin = dup(0);
    close(0);
    auto bus = std::make_unique<Rservo3Protocol>(slave.c_str(), 0, "test_485");
    bool got_zero = fcntl(0, F_GETFD) != -1;
    EXPECT_TRUE(bus->is_open());
    EXPECT_TRUE(got_zero);
    // What is judged is the descriptor, not the timing: a long answer wait, so
    // that a starved answering thread is not taken for a silent drive.
    bus->set_try_timeout_us(2000000);
    std::thread device([&] {
        uint8_t buf[64];
        ssize_t n = read(pty, buf, sizeof buf);
        if (n >= 5) {
            Bytes a = answer(buf[1], 0x41, uint16_t(buf[3] << 8 | buf[4]), {0x00, 0x2A});
            (void)!write(pty, a.data(), a.size());
        }
    });
    int v = 0;
    EXPECT_EQ(bus->read_16b(1, 0x0043, &v), ServoBusResult::kOk);
    EXPECT_EQ(v, 42);
    device.join();
    bus.reset();  // closes descriptor 0 again
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(pty);
}

TEST(ServoBusLine, MissingDeviceRefusesEverything)
{
    testing::internal::CaptureStdout();
    Rservo3Protocol bus("/nonexistent/ttyAMA9", 0, "test_485");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(bus.is_open());
    EXPECT_NE(out.find("src/motor/rservo3_protocol Error:open /nonexistent/ttyAMA9 failed"), std::string::npos);
    int v = 77;
    EXPECT_EQ(bus.read_16b(1, 0x0100, &v), ServoBusResult::kNotOpen);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(bus.ser_writes(reinterpret_cast<const uint8_t*>("x"), 1), ServoBusResult::kNotOpen);
}

}  // namespace

namespace {

// Pass-through against the simulator: the Modbus slave behind the tool board,
// a drive that has no port behind it, and an agent request the board leaves unanswered.
TEST(ServoBusPassThrough, ReachesTheModbusSlaveBehindABoard)
{
    simtest::RunSim sim;
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.cmd("mbset tool 9 1 0x10 1234"), "");
    Rservo3Protocol tool((sim.root() + "/dev/ttyAMA2").c_str(), bustest::test_rx_priority(), "tgpio_485");
    ASSERT_TRUE(tool.is_open());
    const uint8_t read_reg[6] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x01};
    uint8_t out[250] = {};
    int out_len = 0;
    EXPECT_EQ(tool.modbus_pass_through(9, read_reg, 6, out, &out_len, bustest::kTestTryTimeoutUs),
              ServoBusResult::kOk);
    EXPECT_EQ(Bytes(out, out + out_len), (Bytes{0x01, 0x03, 0x02, 0x04, 0xD2}));

    Rservo3Protocol motor((sim.root() + "/dev/ttyAMA1").c_str(), bustest::test_rx_priority(), "motor_485");
    out_len = -1;
    EXPECT_EQ(motor.modbus_pass_through(2, read_reg, 6, out, &out_len, 50000), ServoBusResult::kErrorAnswer);
    EXPECT_EQ(out_len, 0);
    int result = 0, code = 0;
    motor.get_id_codes(2, &result, &code);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(code, 1);

    out_len = 0;
    EXPECT_EQ(tool.agent_com_pass_through(9, read_reg, 6, out, &out_len, bustest::kTestTryTimeoutUs),
              ServoBusResult::kOk);
    EXPECT_EQ(Bytes(out, out + out_len), (Bytes{0x01, 0x03, 0x02, 0x04, 0xD2}));

    ASSERT_EQ(sim.cmd("fault tool 9 * silence 3"), "");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tool.agent_com_pass_through(9, read_reg, 6, out, &out_len, 2000), ServoBusResult::kTimeout);
    EXPECT_GE(since_ms(t0), 6.0);  // three tries of the caller's 2 ms
}

}  // namespace

namespace {

// A device node that is a Unix socket (the simulator's --socket buses) is
// connected to instead of opened; a second master on the same path replaces
// the first, as when the controller reopens its device.
TEST(ServoBusLine, SocketDeviceNodeIsConnected)
{
    simtest::RunSim sim;
    ASSERT_TRUE(sim.ready());
    const std::string path = sim.root() + "/dev/ttyAMA1";
    for (int round = 0; round < 2; ++round) {
        Rservo3Protocol motor(path.c_str(), bustest::test_rx_priority(), "motor_485");
        ASSERT_TRUE(motor.is_open()) << "round " << round;
        motor.set_try_timeout_us(bustest::kTestTryTimeoutUs);
        int value = -1;
        EXPECT_EQ(motor.read_16b(1, 0x081F, &value), ServoBusResult::kOk) << "round " << round;
        EXPECT_EQ(value, 1);  // the drives' default hardware type
        EXPECT_EQ(motor.write_16b(2, 0x0500, 77), ServoBusResult::kOk);
        EXPECT_EQ(motor.read_16b(2, 0x0500, &value), ServoBusResult::kOk);
        EXPECT_EQ(value, 77);
    }
}

}  // namespace
