// vennocast: run the command on the first line of ./run.bat.
//
// Prints a banner, reads the first line of run.bat in the current working
// directory and hands it to the command interpreter (cmd.exe on Windows,
// /bin/sh elsewhere), then waits for it.  Every line is flushed as it is
// written, so it comes before anything the command prints, even when output
// goes to a file or a pipe.  The exit status is always 0.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

// ---- Platform differences: nothing outside this block depends on the OS ----
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// A console program cannot take SIGPIPE; a write to a closed pipe fails.
void ignoreBrokenPipe() {}

// The runtime reads run.bat in text mode, which already took the CR of a
// CR LF line end; taking another would change the command.
void dropLineEndCr(std::string & /*line*/, bool /*endedByLf*/) {}

// Ctrl-C and Ctrl-Break reach every process on the console.  The command
// handles them as it sees fit; the launcher only has to outlive it.  A
// handler is not inherited, unlike SetConsoleCtrlHandler(NULL, TRUE).
BOOL WINAPI keepWaiting(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

void runCommand(const std::string &command)
{
    // cmd /c strips the first and last quote of a line that starts with
    // one, so "C:\Program Files\x.exe" "a b" would fall apart.  One more
    // pair around the line is what it strips instead: the line then runs as
    // it would in a batch file.
    const std::string line = '"' + command + '"';
    SetConsoleCtrlHandler(keepWaiting, TRUE);
    (void)std::system(line.c_str()); // NOLINT(cert-env33-c): running it is the job
    SetConsoleCtrlHandler(keepWaiting, FALSE);
}

} // namespace
#else
#include <csignal>

namespace {

// Report a closed pipe as a failed write instead of dying of SIGPIPE before
// the command has run.
void ignoreBrokenPipe()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
}

// No text mode here: drop the CR of a CR LF line end by hand.  A CR that
// does not come right before the line feed is part of the command.
void dropLineEndCr(std::string &line, bool endedByLf)
{
    if (endedByLf && !line.empty() && line.back() == '\r')
        line.pop_back();
}

// system() ignores SIGINT and SIGQUIT while it waits and gives the command
// their defaults back; SIGPIPE has to be restored by hand.
void runCommand(const std::string &command)
{
    (void)std::signal(SIGPIPE, SIG_DFL);
    (void)std::system(command.c_str()); // NOLINT(cert-env33-c): running it is the job
}

} // namespace
#endif
// ---- End of platform differences ----

int main()
{
    ignoreBrokenPipe();
    std::cout << "Vennocast" << std::endl;

    const std::string commandFileName = "run.bat";
    std::ifstream ifs(commandFileName);
    std::string command;
    // An open can succeed on something that cannot be read, such as a
    // directory on POSIX; a read error counts as not found, too.
    bool readable = ifs.good();
    if (readable) {
        // Measure the line first where the file can be read twice, so that a
        // long line takes its own length in memory, not up to twice that as
        // the string doubles its way there.
        const std::ifstream::pos_type start = ifs.tellg();
        if (start != std::ifstream::pos_type(-1)) {
            ifs.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            command.reserve(static_cast<std::size_t>(ifs.gcount()));
            ifs.clear();
            ifs.seekg(start);
        }
        std::getline(ifs, command);
        readable = !ifs.bad();
        dropLineEndCr(command, !ifs.eof());
        ifs.close(); // the command may rewrite or delete run.bat
    }
    if (!readable) {
        command.clear();
        std::cout << commandFileName << " not found." << std::endl;
    }

    if (command.empty()) {
        std::cout << "Command is empty." << std::endl;
    } else {
        std::cout << command << std::endl;
        runCommand(command);
    }
    return 0;
}
