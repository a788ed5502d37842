// Stand-in of a long-running outside program: writes its process id and its
// arguments, one a line, to the file named by its first argument, then sleeps
// until it is stopped. With the environment KELO_IGNORE_TERM=1 it ignores SIGTERM.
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
    const char* ignore = getenv("KELO_IGNORE_TERM");
    if (ignore != nullptr && strcmp(ignore, "1") == 0)
        signal(SIGTERM, SIG_IGN);
    char tmp[4096];
    snprintf(tmp, sizeof(tmp), "%s.tmp", argv[1]);
    FILE* f = fopen(tmp, "w");
    if (f == nullptr)
        return 3;
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    for (int i = 0; i < argc; ++i)
        fprintf(f, "%s\n", argv[i]);
    fclose(f);
    rename(tmp, argv[1]);  // readers never see a half-written record
    for (;;)
        pause();
}
