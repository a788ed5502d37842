/*
 * Watches a button on a GPIO pin and, after a long enough hold, restores the board's network
 * configuration and reboots. The thread identifies the compute module, finds the GPIO chip's
 * number base, sets up the pin through sysfs and then waits for edges with epoll. A hold leads to
 * reset_net_config, which compares the current file with the replacement text and swaps it in by
 * rename; the reboot follows only when the file was really rewritten. reset_net_config can also be
 * called from outside the thread, and its own mutex keeps two resets from overlapping.
 */
#include "motor/reset_ip.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/log_write_buf.h"
#include "runtime/platform_path.h"
#include "runtime/power_request.h"
#include "runtime/rt_helpers.h"

// Compared byte for byte with the current file, so even a changed comment in this text makes the
// next reset rewrite the file and reboot.
const char* const kDefaultNetInterfaces =
    "# interfaces(5) file used by ifup(8) and ifdown(8)\n\n# Include files from /etc/network/interfaces.d:\n"
    "#source-directory /etc/network/interfaces.d\n\nauto eth0\niface eth0 inet static\naddress 192.168.1.111\n"
    "netmask 255.255.255.0\ngateway 192.168.1.1\n";

namespace {

constexpr const char* kNetFile = "/etc/network/interfaces";
constexpr const char* kNetReplacement = "/home/hv/Kelo/interfaces";
constexpr const char* kGpioRoot = "/sys/class/gpio";
constexpr const char* kModelFile = "/proc/device-tree/model";
constexpr int kBeepDivisor = 1190;           // KIOCSOUND divisor: about 1 kHz
constexpr int kExportSettleUs = 500000;      // sysfs creates the pin directory after an export
constexpr int kWaitSliceMs = 100;            // epoll wait slice, so a stop request is seen soon
constexpr size_t kMaxReplacementBytes = 65536;  // a network file is a few hundred bytes

// Statically initialised, so a reset from the IO process before the button
// thread starts still finds a working lock.
pthread_mutex_t g_reset_net_mutex = PTHREAD_MUTEX_INITIALIZER;

// Polled by the thread between waits, so a stop is noticed after about one wait slice unless a
// reset is in progress.
std::atomic<bool> g_button_stop{false};
// Set by the start call and cleared after the join, or when the thread could not be created; it
// does not follow the thread's own return.
std::atomic<bool> g_button_running{false};
pthread_t g_button_tid = 0;

struct ModelBlock {
    uint32_t dt_reg;       // device-tree register address of the GPIO block
    uint64_t label_addr;   // address in the chip label
    int pin_offset;        // button pin within the block
};

// Returns null for an unknown module; callers must rule that out before using the result.
const ModelBlock* model_block(ComputeModule model)
{
    static const ModelBlock cm4 = {0x7e200000u, 0xfe200000ull, 40};
    static const ModelBlock cm5 = {0x7d508500u, 0x107d508500ull, 20};
    return model == ComputeModule::kCm4 ? &cm4 : model == ComputeModule::kCm5 ? &cm5 : nullptr;
}

// Whole file into *out (at most `cap` bytes); false when it cannot be opened or read.
bool read_fd_all(int fd, std::string* out, size_t cap)
{
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, static_cast<size_t>(n));
        // Checked after the append: with a cap of 65536, exactly 65536 bytes pass and one more
        // fails. On failure *out holds a partial text that must not be used.
        if (out->size() > cap)
            return false;
    }
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    // write may take only part of the text, so the loop resumes at done. A return of 0 counts as
    // failure, which keeps the loop from spinning.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The replacement text: the home directory's copy only when root owns it and
// nobody else may change it (it becomes the board's network configuration).
std::string replacement_text()
{
    const std::string path = platform_path(kNetReplacement);
    // O_NOFOLLOW makes a symbolic link at this path fail to open, which leads to the built-in
    // text.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return kDefaultNetInterfaces;
    struct stat st;
    std::string text;
    // The checks look at the open descriptor, not the path, so they concern the very file that is
    // read. Content is read only after type, owner and permission bits have passed.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && read_fd_all(fd, &text, kMaxReplacementBytes);
    close(fd);
    if (!ok) {
        log_printf("[ResetIP] replacement %s not trusted or unreadable, using the built-in text\n", path.c_str());
        return kDefaultNetInterfaces;
    }
    return text;
}

// Writes `text` beside `path` and renames it over `path`: a power cut leaves
// either the old or the new file, never half of one.
bool replace_file_atomically(const std::string& path, const std::string& text, mode_t mode)
{
    // The temporary file sits in the same directory because rename cannot cross file systems.
    // mkostemp replaces the X characters in place, so tmpl then holds the real name.
    std::string tmpl = path + ".XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file for its owner alone, hence the fchmod. The fsync must precede the
    // rename, or a power cut could leave the new name on a file whose data never reached the disk.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmpl.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        unlink(tmpl.c_str());
        return false;
    }
    const size_t slash = path.rfind('/');
    // "/etc/network/interfaces" gives "/etc/network", a file directly under the root gives "/",
    // and a bare name gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The file is already replaced at this point, so failing to open the directory does not turn
    // the result into a failure.
    if (dfd >= 0) {
        fsync(dfd);   // the rename itself
        syncfs(dfd);  // and the rest of that file system, as before a reboot
        close(dfd);
    }
    return true;
}

// 0, or -1 as the failing open or write left errno.
int write_sysfs(const std::string& path, const char* text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const bool ok = write_all(fd, text);
    close(fd);
    return ok ? 0 : -1;
}

std::string pin_dir(int pin) { return join_path(platform_path(kGpioRoot), "gpio" + std::to_string(pin)); }

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// First line of a file; false when it cannot be read.
bool read_first_line(const std::string& path, std::string* line)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    // A longer line is cut to 255 characters. An empty file makes fgets return null and counts as
    // unreadable.
    char buf[256];
    const bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    *line = buf;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    return true;
}

// Step 1 of the base search: what the chip's label says.
enum class LabelMatch {
    kThisChip,
    kOtherChip,
    kUndecided,  // no address in the label: look at the device tree
};

// Reads the hexadecimal number after '@': a label ending in "@fe200000" gives 0xfe200000, which is
// the CM4 block. A label that is missing or cannot be parsed is undecided, not a mismatch, so the
// device tree still gets its say.
LabelMatch label_matches(const std::string& entry, uint64_t want)
{
    std::string label;
    if (!read_first_line(join_path(entry, "label"), &label))
        return LabelMatch::kUndecided;
    const size_t at = label.find('@');
    if (at == std::string::npos)
        return LabelMatch::kUndecided;
    const char* start = label.c_str() + at + 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(start, &end, 16);
    if (end == start) {
        log_printf("[ResetIP] Invalid address format in label: %s\n", label.c_str());
        return LabelMatch::kUndecided;
    }
    if (errno == ERANGE) {
        log_printf("[ResetIP] Address out of range in label: %s\n", label.c_str());
        return LabelMatch::kUndecided;
    }
    return v == want ? LabelMatch::kThisChip : LabelMatch::kOtherChip;
}

bool dt_reg_matches(const std::string& entry, uint32_t want)
{
    const std::string reg = join_path(join_path(join_path(entry, "device"), "of_node"), "reg");
    int fd = open(reg.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t b[4];
    const ssize_t n = read(fd, b, sizeof b);
    close(fd);
    if (n != 4)
        return false;
    // Device-tree cells are big-endian: the bytes 7e 20 00 00 become 0x7e200000 whatever the
    // host's byte order.
    const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return v == want;
}

// Button state of the ResetIP thread.
struct Button {
    bool pressed = false;   // the pin went to 0
    bool released = false;  // it came back while pressed
};

// One edge: reads the pin value again from the start of the file.
void on_edge(int fd, Button* b)
{
    lseek(fd, 0, SEEK_SET);  // a pipe standing in for the pin cannot seek; its data is the new value
    // One byte more than is read, so the text stays zero-terminated for strtol.
    char buf[9] = {};
    const ssize_t n = read(fd, buf, 8);
    if (n < 0) {
        log_printf("[ResetIP] epoll read event error, %d, %s\n", errno, strerror(errno));
        return;
    }
    char* end = nullptr;
    errno = 0;
    const long v = strtol(buf, &end, 10);
    if (end == buf) {
        log_printf("[ResetIP] Invalid value read from GPIO value: %s\n", buf);
        return;
    }
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        log_printf("[ResetIP] Value out of range read from GPIO value: %s\n", buf);
        return;
    }
    log_printf("[ResetIP] epoll read reset_ip pin, %d\n", static_cast<int>(v));
    if (v == 0)
        b->pressed = true;
    else
        b->released = b->pressed;
    if (b->pressed && b->released) {
        b->pressed = false;
        b->released = false;
    }
}

// Sets the pin up and then times the hold. The order matters: the pin's directory exists only
// after the export, and the edge setting has to be in place before waiting for changes. A failed
// setup step is logged and ends the thread.
void* reset_ip_thread(void*)
{
    prctl(PR_SET_NAME, "ResetIP", 0, 0, 0);
    const ComputeModule model = get_cm_model();
    if (model == ComputeModule::kUnknown) {
        log_printf("[ResetIP] Failed to get CM model.\n");
        return nullptr;
    }
    const int base = find_reset_ip_gpio_base(model);
    if (base < 0) {
        log_printf("[ResetIP] Failed to find reset_ip GPIO base.\n");
        return nullptr;
    }
    // model_block cannot return null here, since the unknown module was turned away above. On a
    // CM4 a base of 512 gives pin 552.
    const int pin = base + model_block(model)->pin_offset;
    log_printf("[ResetIP] reset_ip GPIO base: %d, pin: %d\n", base, pin);
    if (gpio_export(pin) != 0) {
        log_printf("[ResetIP] gpio_export %d error!\n", pin);
        return nullptr;
    }
    if (gpio_direction(pin, 0) != 0) {
        log_printf("[ResetIP] gpio_direction %d error!\n", pin);
        return nullptr;
    }
    // Both edges are needed: the falling one starts a hold and the rising one cancels it.
    if (gpio_edge(pin, 3) != 0) {
        log_printf("[ResetIP] gpio_edge %d error!\n", pin);
        return nullptr;
    }
    const int fd = open(join_path(pin_dir(pin), "value").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_printf("[ResetIP] Failed to open gpio value for reading!\n");
        return nullptr;
    }
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        log_printf("[ResetIP] Failed to create epoll instance!\n");
        close(fd);
        return nullptr;
    }
    if (epoll_add_edge(epfd, fd) != 0) {
        log_printf("[ResetIP] Failed to add reset_ip gpio fd to epoll instance!\n");
        close(epfd);
        close(fd);
        return nullptr;
    }

    Button b;
    int64_t quiet_since = now_us();  // last edge
    while (!g_button_stop.load()) {
        struct epoll_event ev;
        const int n = epoll_wait(epfd, &ev, 1, kWaitSliceMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            log_printf("[ResetIP] epoll_wait err: %s\n", strerror(errno));
            break;
        }
        if (n > 0) {
            on_edge(fd, &b);
            // Each event restarts the timing, so contact bounce delays the hold instead of
            // counting towards it.
            quiet_since = now_us();
            continue;
        }
        // Compared in microseconds: 5000 ms becomes 5,000,000. The 100 ms wait slice means a hold
        // may be noticed slightly late.
        if (now_us() - quiet_since < int64_t{kResetIpHoldMs} * 1000)
            continue;
        quiet_since = now_us();
        if (b.pressed && !b.released) {
            // Cleared before the reset, so one long hold triggers a single attempt and another
            // needs a new press.
            b.pressed = false;
            log_printf("[ResetIP] press and hold the reset_ip GPIO for 5 seconds.\n");
            // An unchanged configuration or a failed reset does not reboot the board; the thread
            // goes on watching.
            if (reset_net_config() == ResetNetResult::kDone)
                reboot_after_reset();
        }
    }
    close(epfd);
    close(fd);
    return nullptr;
}

}  // namespace

// Puts exactly one slash at the joint: "/a/" and "/b" give "/a/b", and "/" with "b" gives "/b". If
// one part is empty, the other is returned unchanged.
std::string join_path(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (name.empty())
        return dir;
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    size_t skip = 0;
    while (skip < name.size() && name[skip] == '/')
        ++skip;
    return (d == "/" ? d : d + "/") + name.substr(skip);
}

int read_int_file(const std::string& path)
{
    std::string line;
    if (!read_first_line(path, &line))
        return -1;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(line.c_str(), &end, 10);
    // Text without leading digits or outside the int range is refused, but trailing text is
    // ignored, so "12abc" reads as 12.
    if (end == line.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return -1;
    return static_cast<int>(v);
}

int epoll_add_edge(int epfd, int fd)
{
    // A sysfs GPIO value signals a change with EPOLLPRI | EPOLLERR; a pipe
    // standing in for it (tests) with EPOLLIN.
    struct epoll_event ev = {};
    // Edge-triggered, because a sysfs value file always counts as readable and would otherwise
    // wake the loop without pause.
    ev.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLET;
    ev.data.fd = fd;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -1;
}

// Reads the current file, picks the replacement and writes only if they differ. The return paths
// after the lock is taken must each release it, or later calls would report kBusy for good.
ResetNetResult reset_net_config()
{
    // A second caller gets kBusy at once instead of waiting for the running reset.
    if (pthread_mutex_trylock(&g_reset_net_mutex) != 0)
        return ResetNetResult::kBusy;
    const std::string path = platform_path(kNetFile);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string current;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !read_fd_all(fd, &current, SIZE_MAX / 2)) {
        if (fd >= 0)
            close(fd);
        log_printf("[ResetIP] open net file failed, file=%s!!\n", path.c_str());
        pthread_mutex_unlock(&g_reset_net_mutex);
        return ResetNetResult::kNoRead;
    }
    close(fd);
    const std::string text = replacement_text();
    if (current == text) {
        log_printf("[ResetIP] net config is same, not reset!\n");
        pthread_mutex_unlock(&g_reset_net_mutex);
        return ResetNetResult::kSame;
    }
    // The new file keeps the old one's permission bits; the mask removes the file-type bits that
    // st_mode also holds.
    if (!replace_file_atomically(path, text, st.st_mode & 07777)) {
        log_printf("[ResetIP] reset net config failed(open file failed) file=%s!!\n", path.c_str());
        pthread_mutex_unlock(&g_reset_net_mutex);
        return ResetNetResult::kNoWrite;
    }
    log_printf("[ResetIP] reset net config success!\n");
    pthread_mutex_unlock(&g_reset_net_mutex);
    return ResetNetResult::kDone;
}

// Blocks the caller for the whole sequence: three tones of 0.2 s with gaps of 0.1 s take 0.8 s,
// since no gap follows the last one.
void console_beep(int count, double on_s, double off_s)
{
    const int fd = open(platform_path("/dev/console").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (int i = 0; i < count; ++i) {
        ioctl(fd, KIOCSOUND, kBeepDivisor);
        sleep_us(static_cast<int64_t>(on_s * 1e6));
        ioctl(fd, KIOCSOUND, 0);
        if (i + 1 < count)
            sleep_us(static_cast<int64_t>(off_s * 1e6));
    }
    close(fd);
}

// The tone alone holds the caller for five seconds. sync comes before the power request so that
// pending writes reach the disk first.
void reboot_after_reset()
{
    console_beep(1, 5.0, 0.0);
    sync();
    (void)platform_power_request(2);  // a failed reboot is logged; nothing else is left to do
}

int gpio_export(int pin)
{
    // The kernel refuses to export a pin twice, so one that is already exported counts as success.
    if (exists(pin_dir(pin)))
        return 0;
    if (write_sysfs(join_path(platform_path(kGpioRoot), "export"), std::to_string(pin).c_str()) != 0)
        return -1;
    sleep_us(kExportSettleUs);
    // An accepted export is not enough: the pin's directory must have appeared by now, because
    // direction and edge are written inside it.
    return exists(pin_dir(pin)) ? 0 : -1;
}

int gpio_direction(int pin, int out)
{
    // Values other than 1 select "in", so an unexpected argument does not drive the pin.
    return write_sysfs(join_path(pin_dir(pin), "direction"), out == 1 ? "out" : "in");
}

int gpio_edge(int pin, int edge)
{
    static const char* const kEdges[] = {"none", "rising", "falling", "both"};
    // Guards the table index below.
    if (edge < 0 || edge > 3)
        return -1;
    return write_sysfs(join_path(pin_dir(pin), "edge"), kEdges[edge]);
}

ComputeModule get_cm_model()
{
    std::string line;
    if (!read_first_line(platform_path(kModelFile), &line))
        return ComputeModule::kUnknown;
    // Searched as a substring, because the model line holds more text than the module name.
    if (line.find("Compute Module 4") != std::string::npos)
        return ComputeModule::kCm4;
    if (line.find("Compute Module 5") != std::string::npos)
        return ComputeModule::kCm5;
    return ComputeModule::kUnknown;
}

// Goes through the gpiochip entries in directory order. The label decides first, and the device
// tree is consulted only when the label gives no answer.
int find_reset_ip_gpio_base(ComputeModule model)
{
    const ModelBlock* blk = model_block(model);
    if (blk == nullptr)
        return -1;
    const std::string root = platform_path(kGpioRoot);
    DIR* d = opendir(root.c_str());
    if (d == nullptr)
        return -1;
    int base = -1;
    while (dirent* e = readdir(d)) {
        if (std::strstr(e->d_name, "gpiochip") == nullptr)
            continue;
        const std::string entry = join_path(root, e->d_name);
        const LabelMatch by_label = label_matches(entry, blk->label_addr);
        if (by_label == LabelMatch::kOtherChip)
            continue;
        if (by_label == LabelMatch::kThisChip || dt_reg_matches(entry, blk->dt_reg)) {
            // The first matching chip ends the search, even if its base cannot be read and the
            // result is -1.
            base = read_int_file(join_path(entry, "base"));
            break;
        }
    }
    closedir(d);
    return base;
}

void start_reset_ip_thread()
{
    bool expected = false;
    // The exchange lets just one of several simultaneous callers create the thread.
    if (!g_button_running.compare_exchange_strong(expected, true))
        return;
    // Must be cleared before the thread exists, or a restart after a stop would end at once on the
    // old request.
    g_button_stop.store(false);
    g_button_tid = create_joinable_thread(&reset_ip_thread, nullptr);
    // A zero id means creation failed; releasing the flag allows another try.
    if (g_button_tid == 0)
        g_button_running.store(false);
}

void stop_reset_ip_thread()
{
    if (!g_button_running.load())
        return;
    g_button_stop.store(true);
    // Waits for the thread, including a reset it may be carrying out. The running flag falls only
    // afterwards, so a new start cannot overwrite the id of a thread that has not been joined.
    pthread_join(g_button_tid, nullptr);
    g_button_tid = 0;
    g_button_running.store(false);
}
