#pragma once
// Steps of the controller's start before logging exists: the installation of
// the self-collision library and the board probe; and the version texts.
#include <string>

constexpr const char* kFirmwareVersion = "v2.8.2";
constexpr const char* kCollisionLibVersion = "1.0.10";  // required self-collision library
// Environment setting that names the file holding the administrator password
// (owned by root, mode 0600); needed only when the controller does not run as root.
constexpr const char* kAdminPasswordFileEnv = "KELO_ADMIN_PASSWORD_FILE";

const char* get_version_tag();     // "h2"
const char* get_main_proc_name();  // "main_proc"

// Installs the self-collision library of `version` when the installed one is
// missing or differs from the copy under "lib/" (update script "lib/update_collis_lib.sh",
// run without a shell), then makes the installed library file mode 0755.
// Returns the script's exit status, 0 when no update was needed, -1 when it
// could not run: the convention of run_program below.
int update_collision_lib(const std::string& version);

// 0 when the board has the serial device "/dev/ttyXR0", 1 when it has none.
int get_kernel_type();

// Reads the administrator password from the file named by the environment
// setting; the file must be a regular file owned by root with mode 0600.
// True with *password set, false (nothing read) otherwise. Never logs the password.
[[nodiscard]] bool read_admin_password(std::string* password);

// Runs argv[0] (an absolute path) with the argument list, without a shell, in
// directory `dir` (null: unchanged); `input` (may be null) is written to its
// standard input through a pipe. Returns the exit status, or -1 when it could
// not run, as system(3) and waitpid(2) answer (kept an int).
int run_program(const char* const argv[], const char* dir, const std::string* input);
