// Board parameter sync: the arm's serial number, friction parameters and POE
// calibration kept on the base board (or the tool board) are made to agree with
// the controller's two per-arm parameter files after every power-on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug/log_write_buf.h"
#include "model/robotics.h"
#include "motor/rservo3_cmd.h"
#include "motor/tgpio_fun.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"

namespace {

constexpr const char* kKeloDir = "/home/hv/Kelo/";  // where the identity is looked for
constexpr int kSnRegister = 0x0900;                 // 7 registers, two characters each
constexpr int kDynRegister = 0x0D00;                // 6 float32 per joint, 12 registers apart
constexpr int kTwistRegister = 0x0E00;              // 6 float32 per joint, 12 registers apart
constexpr int kHomeRegister = 0x0F00;               // 16 float32, row by row
constexpr int kJointRegisters = 12;
constexpr double kMaxBoardValue = 100.0;               // larger magnitudes are not parameters
constexpr double kZeroBoardValue = 2.220446049250313e-16;  // at most this counts as zero
constexpr int kSyncStartDelayUs = 1600000;
constexpr int kComparedJoints = 6;                  // the comparison always expects six blocks
constexpr int kOldModelNumber = 8200;               // arms whose boards hold no serial number
constexpr int kLineChars = 100;                     // compared lines: at most 99 characters

float bits_to_float(int bits)
{
    float f;
    uint32_t u = static_cast<uint32_t>(bits);
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// A board value as the board holds it: kOk valid, kInvalid not a number or too large.
// Zero-like values are counted (a board that holds nothing but those is empty).
ToolResult board_value(int bits, double* out, int* zeros)
{
    const double v = bits_to_float(bits);
    if (std::isnan(v) || std::fabs(v) > kMaxBoardValue)
        return ToolResult::kInvalid;
    if (std::fabs(v) <= kZeroBoardValue)
        ++*zeros;
    *out = v;
    return ToolResult::kOk;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// One expected line of a parameter file and what to log when the file differs there.
struct Expected {
    std::string line;     // with its newline
    std::string message;  // logged on a difference
};

// kOk when the file at path holds the expected lines (and possibly more after them), else kDiffers.
ToolResult compare_lines(const std::string& path, const std::vector<Expected>& lines, const char* open_message)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        log_printf("%s", open_message);
        return ToolResult::kDiffers;
    }
    ToolResult result = ToolResult::kOk;
    char buf[kLineChars];
    for (const Expected& e : lines) {
        if (std::fgets(buf, sizeof buf, f) == nullptr || e.line != buf) {
            log_printf("%s", e.message.c_str());
            result = ToolResult::kDiffers;
            break;
        }
    }
    std::fclose(f);
    return result;
}

std::vector<Expected> dyn_lines(int n, const TgpioFun::DynParams& p)
{
    std::vector<Expected> out;
    for (int j = 0; j < n; ++j) {
        const std::string head = fmt("KELO_AXIS%d:\n", j + 1);
        out.push_back({head, fmt("head no match diff:%s\n", head.c_str())});
        struct {
            const char* key;
            double value;
            const char* format;
            const char* message;
        } rows[6] = {
            {"coulomb_p", p.coulomb_p[j], "  coulomb_p: %.6f\n", "id:%d coulomb_p no match:%.6f diff:%s\n"},
            {"coulomb_n", p.coulomb_n[j], "  coulomb_n: %.6f\n", "id:%d coulomb_n no match : %.6f diff:%s\n"},
            {"damping_p", p.damping_p[j], "  damping_p: %.6f\n", "id:%d damping_p no match : %.6f diff:%s\n"},
            {"damping_n", p.damping_n[j], "  damping_n: %.6f\n", "id:%d damping_n no match : %.6f diff:%s\n"},
            {"static", p.static_fr[j], "  static: %.6f\n", "id:%d static no match : %.6f diff:%s\n"},
            {"restrained_ratio", p.restrained_ratio[j], "  restrained_ratio: %.2f\n",
             "id:%d restrained_ratio no match : %.2f diff:%s\n"},
        };
        for (const auto& r : rows) {
            char line[kLineChars], msg[300];
            std::snprintf(line, sizeof line, r.format, r.value);
            std::snprintf(msg, sizeof msg, r.message, j + 1, r.value, line);
            out.push_back({line, msg});
        }
    }
    return out;
}

std::vector<Expected> poe_lines(int n, const TgpioFun::PoeParams& p)
{
    std::vector<Expected> out;
    for (int j = 0; j < n; ++j) {
        const std::string head = fmt("JOINT_TWIST%d:\n", j + 1);
        out.push_back({head, fmt("head no match diff:%s\n", head.c_str())});
        for (int c = 0; c < 3; ++c) {
            const std::string line = fmt("  - %.6f\n", p.omega[j][c]);
            out.push_back({line, fmt("poe_omega[%d][%d] no match:%.6f diff:%s\n", j, c, p.omega[j][c], line.c_str())});
        }
        for (int c = 0; c < 3; ++c) {
            const std::string line = fmt("  - %.6f\n", p.v[j][c]);
            out.push_back({line, fmt("poe_v[%d][%d] no match:%.6f diff:%s\n", j, c, p.v[j][c], line.c_str())});
        }
    }
    out.push_back({"HOME_TF:\n", "head no match diff:HOME_TF:\n\n"});
    for (int r = 0; r < 4; ++r) {
        out.push_back({"  -\n", "head no match diff:  -\n\n"});
        for (int c = 0; c < 4; ++c) {
            const std::string line = fmt("    - %.6f\n", p.home[r][c]);
            out.push_back({line, fmt("poe_T[%d][%d] no match:%.6f diff:%s\n", r, c, p.home[r][c], line.c_str())});
        }
    }
    return out;
}

std::string join_text(const std::vector<Expected>& lines)
{
    std::string text;
    for (const Expected& e : lines)
        text += e.line;
    return text;
}

bool ends_with(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void split_path(const std::string& path, std::string* dir, std::string* name)
{
    const size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void fsync_dir(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Removes the other files of a kind in dir: parameter files of other serial
// numbers and temporary files a power loss left behind.
void remove_others(const std::string& dir, const std::string& keep, const char* kind, const char* label)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> doomed;
    const std::string tmp_prefix = std::string(".") + kind;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        const bool old_file = n.rfind(kind, 0) == 0 && ends_with(n, ".yaml") && n != keep;
        const bool stale_tmp = n.rfind(tmp_prefix, 0) == 0 && ends_with(n, ".tmp");
        if (old_file || stale_tmp)
            doomed.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : doomed) {
        const std::string path = dir + n;
        if (::unlink(path.c_str()) == 0)
            log_printf("%s file : %s delete ok.\n", label, path.c_str());
        else
            log_printf("%s file : %s delete error.\n", label, path.c_str());
    }
}

}  // namespace

namespace TgpioFun {

void BoardSyncHost::reselect_identity() { (void)Rconfig::dynconfig_file(); }  // logged when unknown
void BoardSyncHost::rebuild_model() { Robotics::init(false); }

std::string dynconfig_dir() { return platform_path(kKeloDir); }
std::string poe_dir() { return "./"; }

void stop()
{
    stop_proc();
    Rservo3Cmd* b = tool_bus();
    set_tool_bus(nullptr);
    delete b;
}

ToolResult read_board_sn(char sn[kBoardSnChars + 1], int* board_id)
{
    struct Board {
        int id;
        const char* read_failed;
        const char* illegal;
        const char* good;
    } boards[2] = {
        {TOOL_ID_BASE, "tgpio-> %d can't read base sn info, com error or old version robot ret:%d\n",
         "tgpio-> base sn illegal !!!!!!! maybe is preproduct robot, i=%d, sn=%s\n", "base_sn: %s\n"},
        {TOOL_ID_BOARD, "tgpio-> %d can't read end sn info, com error ret:%d\n",
         "tgpio-> end sn illegal, i=%d, sn=%s\n", "end_sn: %s\n"},
    };
    ToolResult result = ToolResult::kFailed;
    for (const Board& b : boards) {
        std::memset(sn, 0, kBoardSnChars + 1);
        result = ToolResult::kOk;
        for (int i = 0; i < kBoardSnChars / 2 && result == ToolResult::kOk; ++i) {
            int v = 0;
            const ServoBusResult ret = get_servo_16b_raw(b.id, kSnRegister + i, &v);
            if (ret != ServoBusResult::kOk) {
                log_printf(b.read_failed, b.id, bus_code(ret));
                result = ToolResult::kFailed;
                break;
            }
            const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>((v >> 8) & 0xFF);
            sn[2 * i] = lo;
            sn[2 * i + 1] = hi;
            if (!std::isalnum(static_cast<unsigned char>(lo)) || !std::isalnum(static_cast<unsigned char>(hi))) {
                sn[2 * i] = sn[2 * i + 1] = '\0';
                log_printf(b.illegal, i, sn);
                result = ToolResult::kInvalid;
            }
        }
        if (result == ToolResult::kOk) {
            log_printf(b.good, sn);
            *board_id = b.id;
            return ToolResult::kOk;
        }
    }
    return result;
}

ToolResult read_dyn_params(int board_id, int n, DynParams* out)
{
    std::memset(out, 0, sizeof *out);
    double* fields[6] = {out->coulomb_p, out->coulomb_n, out->damping_p,
                         out->damping_n, out->static_fr, out->restrained_ratio};
    int zeros = 0;
    for (int j = 0; j < n && j < kMaxAxes; ++j) {
        for (int k = 0; k < 6; ++k) {
            int bits = 0;
            if (get_servo_32b(board_id, kDynRegister + kJointRegisters * j + 2 * k, &bits) != ServoBusResult::kOk)
                return ToolResult::kFailed;
            if (board_value(bits, &fields[k][j], &zeros) != ToolResult::kOk) {
                log_printf("tgpio-> dyn data is invalid, i=%d\n", j);
                return ToolResult::kInvalid;
            }
        }
    }
    if (zeros == 6 * n) {
        log_printf("dyn data all is zero, exit!");
        return ToolResult::kAllZero;
    }
    return ToolResult::kOk;
}

ToolResult read_poe_params(int board_id, int n, PoeParams* out)
{
    std::memset(out, 0, sizeof *out);
    int probe = 0;
    // Older boards have no calibration registers: one quiet read finds out.
    if (get_servo_32b_raw(board_id, kTwistRegister, &probe) != ServoBusResult::kOk)
        return ToolResult::kFailed;
    int zeros = 0;
    for (int j = 0; j < n && j < kMaxAxes; ++j) {
        for (int k = 0; k < 6; ++k) {
            int bits = 0;
            if (get_servo_32b(board_id, kTwistRegister + kJointRegisters * j + 2 * k, &bits) != ServoBusResult::kOk)
                return ToolResult::kFailed;
            double* dst = k < 3 ? &out->omega[j][k] : &out->v[j][k - 3];
            if (board_value(bits, dst, &zeros) != ToolResult::kOk) {
                log_printf("tgpio-> poe data is invalid, i=%d\n", j);
                return ToolResult::kInvalid;
            }
        }
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            int bits = 0;
            if (get_servo_32b(board_id, kHomeRegister + 2 * (4 * r + c), &bits) != ServoBusResult::kOk)
                return ToolResult::kFailed;
            if (board_value(bits, &out->home[r][c], &zeros) != ToolResult::kOk) {
                log_printf("tgpio-> poe data is invalid, i=%d\n", r);
                return ToolResult::kInvalid;
            }
        }
    }
    if (zeros == 6 * n + 16) {
        log_printf("poe data all is zero, exit!");
        return ToolResult::kAllZero;
    }
    return ToolResult::kOk;
}

std::string dynconfig_text(int n, const DynParams& p) { return join_text(dyn_lines(n, p)); }
std::string poe_text(int n, const PoeParams& p) { return join_text(poe_lines(n, p)); }

ToolResult compare_dynconfig_file(const std::string& path, const DynParams& p)
{
    return compare_lines(path, dyn_lines(kComparedJoints, p),
                         "open dynconfig file failed or can't find dynconfig file!\n");
}

ToolResult compare_poe_file(const std::string& path, const PoeParams& p)
{
    return compare_lines(path, poe_lines(kComparedJoints, p),
                         "open poe_calibration file failed or can't find poe_calibration file!\n");
}

ToolResult replace_param_file(const std::string& dir, const std::string& name, const std::string& text,
                              const char* kind, const char* label, const std::string* old_dirs, int n_old_dirs,
                              void (*before_rename)())
{
    ::mkdir(dir.c_str(), 0755);  // a fresh arm has no parameter directory yet
    std::string tmp;
    int fd = -1;
    for (int k = 0; k < 100 && fd < 0; ++k) {
        tmp = dir + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(k) + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        log_printf("create %s file failed!\n", label);
        return ToolResult::kFailed;
    }
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        log_printf("create %s file failed!\n", label);
        return ToolResult::kFailed;
    }
    if (before_rename != nullptr)
        before_rename();
    if (::rename(tmp.c_str(), (dir + name).c_str()) != 0) {
        ::unlink(tmp.c_str());
        log_printf("create %s file failed!\n", label);
        return ToolResult::kFailed;
    }
    fsync_dir(dir);
    for (int i = 0; i < n_old_dirs; ++i) {
        remove_others(old_dirs[i], old_dirs[i] == dir ? name : std::string(), kind, label);
        fsync_dir(old_dirs[i]);
    }
    return ToolResult::kOk;
}

ToolResult write_dynconfig_file(const std::string& path, int n, const DynParams& p)
{
    std::string dir, name;
    split_path(path, &dir, &name);
    return replace_param_file(dir, name, dynconfig_text(n, p), "dynconfig_", "dynconfig", &dir, 1);
}

ToolResult write_poe_file(const std::string& path, int n, const PoeParams& p)
{
    std::string dir, name;
    split_path(path, &dir, &name);
    // Copies an older controller kept beside the identity are removed as well.
    const std::string dirs[2] = {dir, dynconfig_dir()};
    return replace_param_file(dir, name, poe_text(n, p), "poe_calibration_", "poe_calibration", dirs,
                              dirs[1] == dir ? 1 : 2);
}

void sync_board_params()
{
    BoardSyncHost host;
    sync_board_params(host, kSyncStartDelayUs);
}

void set_old_model_number()
{
    model_number = kOldModelNumber;
    stdout_printf("can not read sn，set old version %d\r\n", model_number.load());
}

void sync_board_params(BoardSyncHost& host, int start_delay_us)
{
    sleep_us(start_delay_us);
    char board_sn[kBoardSnChars + 1];
    int board_id = TOOL_ID_BOARD;
    if (read_board_sn(board_sn, &board_id) != ToolResult::kOk) {
        set_old_model_number();
        return;
    }
    const std::string file_sn = Rconfig::get_robot_sn();
    const bool same = file_sn == board_sn;
    log_printf("tgpio-> board_id: %d, board sn: %s file sn: %s, same: %d\n", board_id, board_sn, file_sn.c_str(),
               same ? 1 : 0);
    int type = 0, n = 6;
    if (Rconfig::sn_to_robot_type(board_sn, &type, &n) != IdentityResult::kOk) {
        log_printf("tgpio-> [CHECK! ] SN read from tool board may be illegal!\n");
        n = 6;
    }

    DynParams dp;
    if (read_dyn_params(board_id, n, &dp) != ToolResult::kOk) {
        log_printf("tgpio-> get dyn params failed\n");
    } else {
        log_printf("tgpio-> get dyn params success\n");
        const bool differs = !same || compare_dynconfig_file(dynconfig_dir() + "dynconfig_" + file_sn + ".yaml",
                                                             dp) != ToolResult::kOk;
        if (differs) {
            log_printf(same ? "tgpio-> dynconfig param no match, need to sync!\n"
                            : "tgpio-> SN not match, need to sync dynconfig!\n");
            if (write_dynconfig_file(dynconfig_dir() + "dynconfig_" + board_sn + ".yaml", n, dp) !=
                ToolResult::kOk) {
                log_printf("tgpio-> dynconfig file sync failed\n");
            } else {
                host.reselect_identity();
                host.rebuild_model();
                log_printf("tgpio-> dynconfig file sync done\n");
            }
        }
    }

    PoeParams pp;
    if (read_poe_params(board_id, n, &pp) != ToolResult::kOk) {
        log_printf("tgpio-> get poe params failed\n");
        return;
    }
    log_printf("tgpio-> get poe params success\n");
    if (same && compare_poe_file(poe_dir() + "poe_calibration_" + file_sn + ".yaml", pp) == ToolResult::kOk)
        return;
    log_printf(same ? "tgpio-> poe_calibration param no match, need to sync!\n"
                    : "tgpio-> SN not match, need to sync poe_calibration!\n");
    if (write_poe_file(poe_dir() + "poe_calibration_" + board_sn + ".yaml", n, pp) != ToolResult::kOk) {
        log_printf("tgpio-> poe_calibration file sync failed\n");
        return;
    }
    host.rebuild_model();
    log_printf("tgpio-> poe_calibration file sync done\n");
}

}  // namespace TgpioFun
