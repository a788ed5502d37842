/*
 * Prepares the self-collision library at start, probes the board for its serial device and
 * supplies the version texts. The update compares files to decide whether the script must run,
 * then sets the installed file's mode, and both steps start their programs through one
 * fork-and-exec helper. The administrator password is read from its file only when a step needs it
 * without root, and it reaches a program through standard input. Messages go to standard error.
 */
#include "start_up.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/platform_path.h"

namespace {
const char* kLib64 = "/usr/local/lib64/";
const char* kInstalledLib = "/usr/local/lib64/libkelo_collision.so";

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Byte-for-byte comparison; a missing or unreadable file counts as different.
bool same_contents(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    // The default-constructed iterator marks the end of either stream. Both must reach it
    // together, so a file that is merely the beginning of the other counts as different.
    std::istreambuf_iterator<char> ia(fa), ib(fb), end;
    for (; ia != end && ib != end; ++ia, ++ib)
        if (*ia != *ib)
            return false;
    return ia == end && ib == end;
}

void write_all(int fd, const std::string& data)
{
    // A pipe may accept only part of the data per write, so the loop continues from the offset
    // reached. An error other than an interrupted call ends it silently, for example when the
    // program has closed its input.
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}
}  // namespace

const char* get_version_tag() { return "h2"; }
const char* get_main_proc_name() { return "main_proc"; }

int run_program(const char* const argv[], const char* dir, const std::string* input)
{
    int pipefd[2] = {-1, -1};
    // Close-on-exec keeps the write end out of the started program. If the program held a copy, it
    // would not see the end of its input after the parent closes its own.
    if (input != nullptr && pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        if (input != nullptr) {
            close(pipefd[0]);
            close(pipefd[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (input != nullptr)
            dup2(pipefd[0], STDIN_FILENO);  // dup2 clears close-on-exec of the copy
        // The child leaves with _exit so that the parent's exit handlers and buffered output do
        // not run twice. A failed chdir or execve reaches the parent as exit status 127.
        if (dir != nullptr && chdir(dir) != 0)
            _exit(127);
        // An ignored SIGCHLD would survive execve and upset a program that waits for its own
        // children.
        signal(SIGCHLD, SIG_DFL);
        extern char** environ;
        execve(argv[0], const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    if (input != nullptr) {
        // With the parent's read end still open, a program that exits early would leave a full
        // pipe blocking the write instead of failing it.
        close(pipefd[0]);
        // A program that exits without reading must not kill us with SIGPIPE.
        struct sigaction ign{}, old{};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        write_all(pipefd[1], *input);
        // Must come before waitpid: a program that reads to the end of its input would otherwise
        // wait for the parent while the parent waits for it.
        close(pipefd[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A program ended by a signal has no exit status and yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool read_admin_password(std::string* password)
{
    const char* name = std::getenv(kAdminPasswordFileEnv);
    if (name == nullptr || name[0] == '\0')
        return false;
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
    // descriptor, so they judge the same file that is then read.
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    // Owned by root and readable by nobody else, so the secret cannot have been
    // planted or read by another user.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600) {
        fprintf(stderr, "admin password file refused: must be a root-owned file of mode 0600\n");
        close(fd);
        return false;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < 4096)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    // Only the first line counts; a trailing newline is not part of the password.
    size_t eol = text.find_first_of("\r\n");
    if (eol != std::string::npos)
        text.resize(eol);
    *password = text;
    return true;
}

int update_collision_lib(const std::string& version)
{
    const std::string versioned = "libkelo_collision.so." + version;
    const std::string installed = platform_path(kInstalledLib);
    // Stays true when the versioned file is not installed. Otherwise the copy under "lib/"
    // decides, and a missing copy compares as different.
    bool need_update = true;
    if (file_exists(platform_path(kLib64) + versioned))
        need_update = !same_contents("lib/" + versioned, installed);

    const bool as_root = geteuid() == 0;
    std::string password;
    bool have_password = false;
    // A successful read is kept for both the script and the chmod step. A failed one is not
    // remembered, so the next call tries the file again.
    auto password_once = [&]() {
        if (!have_password && read_admin_password(&password))
            have_password = true;
        return have_password;
    };

    int result = 0;
    if (need_update) {
        // The script's first argument was the password; it never goes on a
        // command line: as root none is needed, otherwise "-" tells the script
        // to read it from its standard input.
        const char* pw_arg = "";
        const std::string* input = nullptr;
        if (!as_root && password_once()) {
            pw_arg = "-";
            input = &password;
        }
        // An empty first argument still holds its place, so the version remains the script's
        // second argument. The script name is relative because the program starts inside "lib".
        const char* argv[] = {"/bin/bash", "update_collis_lib.sh", pw_arg, version.c_str(), nullptr};
        if (file_exists("lib/update_collis_lib.sh")) {
            result = run_program(argv, "lib", input);
            fprintf(stderr, "update_collis_lib.sh %s: %d\n", version.c_str(), result);
        } else {
            fprintf(stderr, "lib/update_collis_lib.sh not found: %s not installed\n", versioned.c_str());
            result = -1;
        }
    }

    // Only the installed library itself gets its permissions fixed.
    if (file_exists(installed)) {
        if (as_root) {
            chmod(installed.c_str(), 0755);
        } else if (password_once()) {
            // sudo -S reads one line from standard input, hence the newline; the empty -p text
            // suppresses its prompt.
            std::string input = password + "\n";
            const char* argv[] = {"/usr/bin/sudo", "-S", "-p", "", "chmod", "0755", installed.c_str(), nullptr};
            (void)run_program(argv, nullptr, &input);  // a library that keeps its mode still loads for its owner
        } else {
            fprintf(stderr, "no administrator password setting: permissions of %s left as they are\n",
                    installed.c_str());
        }
    }
    std::fill(password.begin(), password.end(), '\0');
    // The outcome of the permission step is not part of the result.
    return result;
}

int get_kernel_type()
{
    struct stat st;
    const bool found = stat(platform_path("/dev/ttyXR0").c_str(), &st) == 0;
    fprintf(stderr, "ttyXR0 str is: %s\n", found ? "ttyXR0" : "");
    return found ? 0 : 1;
}
