// A child program for the runner's tests. It works through its arguments in
// order:
//   sleep MS       sleeps
//   stderr TEXT    writes TEXT to its error output
//   touch PATH     creates PATH, to show that it runs
//   echo-args      writes every later argument to its error output, one a line
//   exit CODE      ends with CODE
//   abort          ends through abort()
//   segv           ends through an invalid memory access
// and ends with 0 after the last one.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *action = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "";
        if (std::strcmp(action, "sleep") == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value)));
            ++i;
        } else if (std::strcmp(action, "stderr") == 0) {
            std::fputs(value, stderr);
            std::fflush(stderr);
            ++i;
        } else if (std::strcmp(action, "touch") == 0) {
            if (FILE *f = std::fopen(value, "w"))
                std::fclose(f);
            ++i;
        } else if (std::strcmp(action, "echo-args") == 0) {
            for (++i; i < argc; ++i)
                std::fprintf(stderr, "%s\n", argv[i]);
            std::fflush(stderr);
        } else if (std::strcmp(action, "exit") == 0) {
            return std::atoi(value);
        } else if (std::strcmp(action, "abort") == 0) {
            std::abort();
        } else if (std::strcmp(action, "segv") == 0) {
            // A real invalid access: raise(SIGSEGV) on Windows is only the C
            // runtime's signal, which ends the process with exit code 3.
            volatile int *volatile nowhere = nullptr;
            *nowhere = 1;
        } else {
            std::fprintf(stderr, "unknown action %s\n", action);
            return 100;
        }
    }
    return 0;
}
