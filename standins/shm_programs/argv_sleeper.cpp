// Stand-in of an outside program: writes its process id and its arguments,
// one a line, to the file named by its first argument, then sleeps until it is
// stopped. Among the other arguments, "--ignore-term" makes it ignore SIGTERM
// and "--exit=N" makes it exit with status N as soon as it has written them.
// Usage: argv_sleeper <record file> [args...]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    int exit_status = -1;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--ignore-term") == 0)
            signal(SIGTERM, SIG_IGN);
        else if (strncmp(argv[i], "--exit=", 7) == 0)
            exit_status = atoi(argv[i] + 7);
    }
    char tmp[8192];
    snprintf(tmp, sizeof(tmp), "%s.tmp", argv[1]);
    FILE* f = fopen(tmp, "w");
    if (f == nullptr)
        return 3;
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    for (int i = 0; i < argc; ++i)
        fprintf(f, "%s\n", argv[i]);
    fclose(f);
    rename(tmp, argv[1]);  // readers never see a half-written record
    if (exit_status >= 0)
        return exit_status;
    for (;;)
        pause();
}
