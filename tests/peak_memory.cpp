// peak_memory REPORT PROGRAM [ARGUMENT...]: runs the program and writes its
// peak resident size in KiB to the file REPORT; exits with the program's
// status, or 128 + the signal that ended it.
//
// A process measures its children's peaks badly: a child that it spawns
// inherits its own high-water mark until the exec, so the bounds tests
// start the tool through this small program instead.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 125;
    const pid_t child = fork();
    if (child < 0)
        return 126;
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        return 126;
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr || std::fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(report) != 0)
        return 126;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
