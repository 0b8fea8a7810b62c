// Runs one test program for CTest and turns its outcome into the exit code CTest judges by:
//
//     mirobu-test-runner <test program> [arguments...]
//
// The program's own code (for a QTest program, how many cases failed) when anything failed or
// it died; SkipCode when nothing failed and a case was skipped, for a server or tool missing
// here or a case that needs root; 0 when every case ran and passed. Left to itself CTest counts
// a test that skipped a case as passed, and told to look for skips in the output, it counts one
// that skipped a case and failed another as skipped.
//
// The program's output passes through as it comes, standard error with it, in the order it was
// written.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// SKIP_RETURN_CODE of every test (cmake/MirobuTargets.cmake).
constexpr int SkipCode = 77;

pid_t Child = -1;

void PassOn(int signal)
{
    if (Child > 0)
        ::kill(Child, signal);
}

// QTest's line for a skipped case: "SKIP   : tst_Name::function(row) why".
bool IsSkipLine(std::string_view line)
{
    if (!line.starts_with("SKIP"))
        return false;
    const size_t colon = line.find_first_not_of(' ', 4);
    return colon != std::string_view::npos && colon > 4 && line[colon] == ':';
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <test program> [arguments...]\n", argv[0]);
        return 2;
    }
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 2;
    }
    const pid_t runner = ::getpid();
    Child = ::fork();
    if (Child < 0) {
        std::perror("fork");
        return 2;
    }
    if (Child == 0) {
        // CTest kills the runner when the test runs out of time; the test goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != runner)
            ::_exit(127);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    ::close(output[1]);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signal, PassOn);

    bool skipped = false;
    std::string line; // its start: enough to tell a skip's line
    char buffer[4096];
    for (;;) {
        const ssize_t size = ::read(output[0], buffer, sizeof buffer);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            break;
        WriteAll(STDOUT_FILENO, buffer, size_t(size));
        for (ssize_t i = 0; i < size; ++i) {
            if (buffer[i] == '\n') {
                skipped = skipped || IsSkipLine(line);
                line.clear();
            } else if (line.size() < 16) {
                line += buffer[i];
            }
        }
    }
    skipped = skipped || IsSkipLine(line);

    int status = 0;
    while (::waitpid(Child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        // Dies as the program did, so that CTest names the signal; the program left its core.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    const int code = WEXITSTATUS(status);
    if (code != 0)
        return code == SkipCode ? 1 : code; // 77 failed cases are no skip
    return skipped ? SkipCode : 0;
}
