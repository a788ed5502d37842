#include "test/test_xr17v35x.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ry_state/ry_seams.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"

namespace {

constexpr int kFramePeriodUs = 1000000;
constexpr int kStopSliceUs = 10000;  // longest sleep between two looks at the stop request
constexpr int kPollMs = 100;         // a reader looks at the stop request this often
constexpr int kReadFailPauseUs = 1000000;

struct Reader {
    int fd = -1;                          // the port
    char label[16] = {};                  // "fp0 " ..; room for any int, so the label is never cut
    const std::atomic<int>* stop = nullptr;
    FILE* out = nullptr;
};

// One line: the label, one blank, then every byte as "%02x " (one write, so lines
// of two readers do not mix).
void print_line(FILE* out, const char* label, const unsigned char* bytes, int n)
{
    char line[16 + 3 * kXrReadBytes + 2];
    int at = std::snprintf(line, sizeof line, "%s ", label);
    for (int i = 0; i < n; ++i)
        at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), "%02x ", bytes[i]);
    line[at++] = '\n';
    line[at] = '\0';
    std::fputs(line, out);
    std::fflush(out);
}

void* reader_thread(void* arg)
{
    const Reader* r = static_cast<const Reader*>(arg);
    unsigned char buf[kXrReadBytes];
    while (!r->stop->load()) {
        pollfd p{r->fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = read(r->fd, buf, sizeof buf);
        if (n > 0) {
            print_line(r->out, r->label, buf, static_cast<int>(n));
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // A port that went away (cable, driver) is reported once a second, not in a spin.
            std::fprintf(r->out, "%s read failed: %s\n", r->label, std::strerror(errno));
            std::fflush(r->out);
            sleep_us(kReadFailPauseUs);
        }
    }
    return nullptr;
}

// Sleeps us unless *stop comes first; false then.
bool nap(int64_t us, const std::atomic<int>* stop)
{
    const int64_t end = now_us() + us;
    while (!stop->load()) {
        const int64_t left = end - now_us();
        if (left <= 0)
            return true;
        sleep_us(left < kStopSliceUs ? left : kStopSliceUs);
    }
    return false;
}

struct XrPorts final : PortTests {
    void two_ports() override { test_xr17v35x_two_ports(); }
    void four_ports() override { test_xr17v35x_four_ports(); }
};
XrPorts g_ports;

}  // namespace

void xr_test_frame(int port, unsigned char frame[kXrFrameBytes])
{
    const unsigned char f[kXrFrameBytes] = {static_cast<unsigned char>(port + 1), 0x5A, 0xAA, 0x01, 0x65, 0x07, 0x00};
    std::memcpy(frame, f, sizeof f);
}

int xr_port_test(int n, const std::atomic<int>* stop, FILE* out)
{
    if (n < 1 || n > kXrMaxPorts)
        return -1;
    int fds[kXrMaxPorts] = {-1, -1, -1, -1};
    bool opened = true;
    for (int k = 0; k < n; ++k) {
        const std::string path = platform_path("/dev/ttyXR" + std::to_string(k));
        // Descriptor 0 is a valid port when standard input was closed.
        fds[k] = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        opened = opened && fds[k] >= 0;
    }
    if (!opened) {
        std::fprintf(out, "src/test/test_xr17v35x  Error:open failed\n");
        std::fflush(out);
        for (int k = 0; k < n; ++k)
            if (fds[k] >= 0)
                close(fds[k]);
        while (nap(kFramePeriodUs, stop)) {
        }
        return -1;
    }
    Reader readers[kXrMaxPorts];
    pthread_t threads[kXrMaxPorts] = {};
    for (int k = 0; k < n; ++k) {
        readers[k].fd = fds[k];
        std::snprintf(readers[k].label, sizeof readers[k].label, "fp%d ", k);
        readers[k].stop = stop;
        readers[k].out = out;
        threads[k] = create_joinable_thread(&reader_thread, &readers[k]);
    }
    do {
        for (int k = 0; k < n; ++k) {
            unsigned char frame[kXrFrameBytes];
            xr_test_frame(k, frame);
            if (write(fds[k], frame, sizeof frame) < 0) {
                // Nothing to do: the peer's reader shows the missing frame.
            }
        }
    } while (nap(kFramePeriodUs, stop));
    for (int k = 0; k < n; ++k) {
        if (threads[k] != 0)
            pthread_join(threads[k], nullptr);
        close(fds[k]);
    }
    return 0;
}

namespace {
[[noreturn]] void run_forever(int n)
{
    static const std::atomic<int> never{0};
    for (;;)
        xr_port_test(n, &never, stdout);
}
}  // namespace

void test_xr17v35x_two_ports() { run_forever(2); }
void test_xr17v35x_four_ports() { run_forever(4); }

PortTests& xr_port_tests() { return g_ports; }
