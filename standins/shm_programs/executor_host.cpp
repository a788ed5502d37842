// Runs the command executor of a named shared-memory channel, as the
// controller's forked child does, in a program of its own: tests start it
// with fork and exec, so the executor's threads begin in a fresh process
// (ThreadSanitizer supports no thread start in a child forked from a
// multi-threaded process, and its own helper thread makes every process so).
// Arguments: channel name, file that receives standard output, and optionally
// the pid of the parent whose end ends it (default: its parent at start).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime/shm_cmd_executor.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    const pid_t parent = argc == 4 ? static_cast<pid_t>(std::atoi(argv[3])) : getppid();
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 2;
    dup2(fd, 1);
    close(fd);
    try {
        ShmCmdExecutor ex(argv[1]);
        ex.listen(parent);
    } catch (const std::exception& e) {
        // As the controller's child: a segment it cannot trust runs nothing.
        printf("[P] command channel refused: %s\n", e.what());
        fflush(stdout);
        _exit(3);
    }
    fflush(stdout);
    // As the controller's child: the exit handlers belong to the parent's libraries.
    _exit(1);
}
