#pragma once

// Runs a built program as a user would: arguments as given, standard input from
// /dev/null, standard output and error captured, and a time-out so that a hang
// fails the test instead of stalling it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ruvo::test {

struct ProgramRun {
    int spawnError = 0;    // errno of posix_spawn, 0 when the program started
    bool timedOut = false;
    int signal = 0;        // the signal that ended the program, 0 when it exited
    int exitCode = -1;     // -1 unless it exited
    std::string out;
    std::string err;
};

inline std::string slurpFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline ProgramRun runProgram(const char* program, std::vector<std::string> args,
                             std::chrono::seconds timeout = std::chrono::seconds{20}) {
    char dir[] = "/tmp/ruvo-run-XXXXXX";
    ProgramRun run;
    if (mkdtemp(dir) == nullptr) {
        run.spawnError = errno;
        return run;
    }
    const std::string outPath = std::string{dir} + "/out", errPath = std::string{dir} + "/err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    run.spawnError = posix_spawn(&pid, program, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (run.spawnError == 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                run.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFSIGNALED(status) && !run.timedOut) run.signal = WTERMSIG(status);
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    }
    run.out = slurpFile(outPath);
    run.err = slurpFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    rmdir(dir);
    return run;
}

}  // namespace ruvo::test
