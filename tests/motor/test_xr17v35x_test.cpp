// Serial-port test: two pseudo-terminals stand for the card's ports 0 and 1
// with a null-modem cable between them (a relay thread copies each one's output
// to the other), under a private platform root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ry_state/ry_seams.h"
#include "runtime/rt_helpers.h"
#include "support/proc_helpers.h"
#include "test/test_xr17v35x.h"

namespace {

// A private root with "/dev/ttyXR0" and "/dev/ttyXR1" linked to two pseudo-terminals
// whose far ends are relayed to each other.
class CrossedPorts {
public:
    CrossedPorts()
    {
        char tmpl[] = "/tmp/kelo_xr_XXXXXX";
        root_ = mkdtemp(tmpl);
        ::mkdir((root_ + "/dev").c_str(), 0755);
        for (int k = 0; k < 2; ++k) {
            char name[256];
            if (openpty(&master_[k], &slave_[k], name, nullptr, nullptr) != 0)
                return;
            termios t;
            tcgetattr(slave_[k], &t);
            cfmakeraw(&t);
            tcsetattr(slave_[k], TCSANOW, &t);
            ::symlink(name, (root_ + "/dev/ttyXR" + std::to_string(k)).c_str());
        }
        ok_ = true;
        relay_ = std::thread([this] { relay(); });
    }
    ~CrossedPorts()
    {
        stop_ = 1;
        if (relay_.joinable())
            relay_.join();
        for (int k = 0; k < 2; ++k) {
            ::close(master_[k]);
            ::close(slave_[k]);
            ::unlink((root_ + "/dev/ttyXR" + std::to_string(k)).c_str());
        }
        ::rmdir((root_ + "/dev").c_str());
        ::rmdir(root_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& root() const { return root_; }

private:
    void relay()
    {
        while (!stop_) {
            pollfd p[2] = {{master_[0], POLLIN, 0}, {master_[1], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int k = 0; k < 2; ++k) {
                if (!(p[k].revents & POLLIN))
                    continue;
                char buf[256];
                ssize_t n = ::read(master_[k], buf, sizeof buf);
                if (n > 0 && ::write(master_[1 - k], buf, static_cast<size_t>(n)) != n) {
                }
            }
        }
    }

    std::string root_;
    int master_[2] = {-1, -1};
    int slave_[2] = {-1, -1};
    bool ok_ = false;
    std::atomic<int> stop_{0};
    std::thread relay_;
};

// Runs the test on n ports until what it printed satisfies `enough` (or 10 s
// pass), then stops it; returns what it printed and, in *took_us, how long
// it ran until then.
std::string run_until(const std::string& root, int n, const std::function<bool(const std::string&)>& enough,
                      int* result, int64_t* took_us = nullptr)
{
    const char* old = std::getenv("KELO_PLATFORM_ROOT");
    const std::string saved = old != nullptr ? old : "";
    setenv("KELO_PLATFORM_ROOT", root.c_str(), 1);
    const std::string path = root + "/out.txt";
    FILE* out = std::fopen(path.c_str(), "w");
    std::atomic<int> stop{0};
    const int64_t t0 = now_us();
    std::thread t([&] { *result = xr_port_test(n, &stop, out); });
    test_support::wait_until([&] { return enough(test_support::read_file(path)); }, 10000000);
    if (took_us != nullptr)
        *took_us = now_us() - t0;
    stop = 1;
    t.join();
    if (old != nullptr)
        setenv("KELO_PLATFORM_ROOT", saved.c_str(), 1);
    else
        unsetenv("KELO_PLATFORM_ROOT");
    std::fclose(out);
    const std::string text = test_support::read_file(path);
    ::unlink(path.c_str());
    return text;
}

// The bytes each label received, in order (a frame may come split over lines).
std::map<std::string, std::string> bytes_by_label(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fp", 0) != 0 || line.size() < 5)
            continue;
        out[line.substr(0, 3)] += line.substr(5);  // "fpK" + two blanks
    }
    return out;
}

size_t count_of(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

TEST(SerialPortTest, CrossedPortsShowEachOthersFrameOnceASecond)
{
    CrossedPorts ports;
    ASSERT_TRUE(ports.ok());
    int result = -9;
    int64_t took_us = 0;
    // Port 1 receives port 0's frame and the other way round.
    auto frames = [](const std::string& text, const char* label, const char* frame) {
        return count_of(bytes_by_label(text)[label], frame);
    };
    const std::string text = run_until(
        ports.root(), 2,
        [&](const std::string& t) {
            return frames(t, "fp1", "01 5a aa 01 65 07 00 ") >= 3 && frames(t, "fp0", "02 5a aa 01 65 07 00 ") >= 3;
        },
        &result, &took_us);
    EXPECT_EQ(result, 0);
    // Stopped as the third frames came back, a second before a fourth is due.
    EXPECT_EQ(frames(text, "fp1", "01 5a aa 01 65 07 00 "), 3u) << text;
    EXPECT_EQ(frames(text, "fp0", "02 5a aa 01 65 07 00 "), 3u) << text;
    EXPECT_NE(text.find("fp1  01 5a"), std::string::npos) << text;  // the label, one blank, the bytes
    // Frames at 0, 1 and 2 s. The program stamps nothing, so its period is
    // judged on the test's clock: never sooner, and with a second's slack for
    // a loaded machine, still told from a period of two seconds.
    EXPECT_GE(took_us, 2000000);
    EXPECT_LT(took_us, 4000000);
}

TEST(SerialPortTest, AMissingPortPrintsTheOpenErrorAndIdles)
{
    CrossedPorts ports;
    ASSERT_TRUE(ports.ok());
    int result = 0;
    const std::string text = run_until(ports.root(), 4, [](const std::string& t) { return !t.empty(); }, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(text, "src/test/test_xr17v35x  Error:open failed\n");
}

TEST(SerialPortTest, TheFramesOfAllFourPorts)
{
    for (int k = 0; k < 4; ++k) {
        unsigned char f[kXrFrameBytes];
        xr_test_frame(k, f);
        const unsigned char want[kXrFrameBytes] = {static_cast<unsigned char>(k + 1), 0x5A, 0xAA, 0x01, 0x65, 0x07, 0x00};
        EXPECT_EQ(std::memcmp(f, want, sizeof f), 0);
    }
}

}  // namespace
