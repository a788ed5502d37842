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
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ry_state/ry_seams.h"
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

// Runs the test on n ports for `ms` and returns what it printed.
std::string run_for(const std::string& root, int n, int ms, int* result)
{
    const char* old = std::getenv("KELO_PLATFORM_ROOT");
    const std::string saved = old != nullptr ? old : "";
    setenv("KELO_PLATFORM_ROOT", root.c_str(), 1);
    FILE* out = std::tmpfile();
    std::atomic<int> stop{0};
    std::thread t([&] { *result = xr_port_test(n, &stop, out); });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = 1;
    t.join();
    if (old != nullptr)
        setenv("KELO_PLATFORM_ROOT", saved.c_str(), 1);
    else
        unsetenv("KELO_PLATFORM_ROOT");
    std::string text;
    std::rewind(out);
    char buf[512];
    while (std::fgets(buf, sizeof buf, out) != nullptr)
        text += buf;
    std::fclose(out);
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
    const std::string text = run_for(ports.root(), 2, 2500, &result);
    EXPECT_EQ(result, 0);
    auto got = bytes_by_label(text);
    // Frames at 0, 1 and 2 s: port 1 receives port 0's frame and the other way round.
    EXPECT_EQ(count_of(got["fp1"], "01 5a aa 01 65 07 00 "), 3u) << text;
    EXPECT_EQ(count_of(got["fp0"], "02 5a aa 01 65 07 00 "), 3u) << text;
    EXPECT_NE(text.find("fp1  01 5a"), std::string::npos) << text;  // the label, one blank, the bytes
}

TEST(SerialPortTest, AMissingPortPrintsTheOpenErrorAndIdles)
{
    CrossedPorts ports;
    ASSERT_TRUE(ports.ok());
    int result = 0;
    const std::string text = run_for(ports.root(), 4, 300, &result);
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
