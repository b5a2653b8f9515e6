// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

// vennocast: run the command on the first line of ./run.bat.
//
// Prints the banner "Vennocast", reads the first line of run.bat in the
// current working directory and hands it to the command interpreter
// (cmd.exe /c on Windows, /bin/sh -c elsewhere), then waits for it.
//
//   - The line ends at the first LF; a CR right before that LF is dropped,
//     and every other byte is the command's.  Nothing after it is read.
//   - "run.bat not found." where it cannot be opened or read, then
//     "Command is empty." where the line is empty; otherwise the line is
//     echoed, and "Not enough memory to run the command." follows it where
//     there is no room to hand it on.
//   - Every line is flushed as it is written, so it comes before anything
//     the command prints, even when output goes to a file or a pipe.
//   - The exit status is always 0.
//
// The platform block below gives main() four things: ignoreBrokenPipe(),
// dropLineEndCr(), echo() and runCommand().

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>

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

// The code page that a line is read in, by the rule that README's
// "Windows: encodings" gives: system() would hand cmd.exe every line made
// wide through the ANSI code page, which turns UTF-8 (what today's editors
// save) into other characters.  The run and the echo on a console both
// follow it, so the screen shows the characters that cmd.exe gets.
UINT codePageOf(std::string_view line)
{
    constexpr unsigned char asciiEnd = 0x80;
    const bool ascii = std::all_of(line.begin(), line.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < asciiEnd; });
    if (ascii || line.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return CP_ACP;
    const int valid = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(),
                                          static_cast<int>(line.size()), nullptr, 0);
    return valid > 0 ? CP_UTF8 : CP_ACP;
}

// The bytes as UTF-16 through the code page, between `before` and `after`,
// made in one allocation: a 32-bit process has room for few copies of a
// long line.  Empty where there is no room for it, or where it would be
// longer than a string can be.  The echo and the run make their copies here
// alone, so that both meet a line too long for memory in the same way.
std::wstring widen(std::string_view bytes, UINT codePage, std::wstring_view before,
                   std::wstring_view after) noexcept
{
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    const int length = static_cast<int>(bytes.size());
    const int size = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
    if (size <= 0)
        return {};
    const auto middle = static_cast<std::size_t>(size);
    try {
        std::wstring wide(before.size() + middle + after.size(), L'\0');
        (void)before.copy(wide.data(), before.size());
        (void)MultiByteToWideChar(codePage, 0, bytes.data(), length, wide.data() + before.size(),
                                  size);
        (void)after.copy(wide.data() + before.size() + middle, after.size());
        return wide;
    } catch (const std::exception &) { // bad_alloc, or length_error past max_size()
        return {};
    }
}

// A NUL ends the line that the interpreter sees.
std::string_view interpretedPart(const std::string &command)
{
    return std::string_view(command).substr(0, command.find('\0'));
}

// A console shows bytes in its own output code page (OEM on Windows), not
// in the one the line is run in, so there the line goes as UTF-16.  A
// console's write buffer on older Windows comes from a 64 KB heap: write at
// most 8 KiB at a time.  Redirected output gets the line's bytes as read.
void echo(const std::string &command)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    std::wstring wide;
    if (GetConsoleMode(out, &mode) != FALSE)
        wide = widen(command, codePageOf(interpretedPart(command)), {}, L"\r\n");
    if (wide.empty()) { // no console, or no room for UTF-16: the bytes will do
        std::cout << command << std::endl;
        return;
    }
    std::cout.flush();
    constexpr std::size_t pieceLength = 4096;
    for (std::size_t from = 0; from < wide.size();) {
        std::size_t length = std::min(pieceLength, wide.size() - from);
        if (from + length < wide.size() && IS_HIGH_SURROGATE(wide[from + length - 1]))
            --length; // keep a surrogate pair in one write
        DWORD written = 0;
        const BOOL ok =
            WriteConsoleW(out, wide.data() + from, static_cast<DWORD>(length), &written, nullptr);
        if (ok == FALSE || written == 0)
            return; // output that goes nowhere does not stop the command
        from += written;
    }
}

// A job that Windows ends, with every process in it, once its last handle
// is closed: the launcher's, as the launcher dies, however it is ended (End
// task, taskkill /F, a parent's TerminateProcess).  The launcher joins it
// itself before the command starts, so that cmd.exe and all that it starts
// are born in it; the handle is not inherited, or the command would keep
// the job open.  A program that asks to leave the job as it starts another
// (CREATE_BREAKAWAY_FROM_JOB) may: in a job that forbids it, that start
// would fail, where it works without the launcher's job.  Null where no
// job can be made or joined (jobs nest only from Windows 8 on, and the
// launcher may run in one already): the command then runs as it always has.
HANDLE joinJobEndedWithLauncher()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                static_cast<DWORD>(sizeof limits)) == FALSE ||
        AssignProcessToJobObject(job, GetCurrentProcess()) == FALSE) {
        (void)CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The command has ended: what it started to outlive it (start notepad)
// stays when the launcher exits.  The handle stays open until then; closed
// with the limit still on, it would end the launcher too.
void letCommandOutliveLauncher(HANDLE job)
{
    if (job == nullptr)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    (void)SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                  static_cast<DWORD>(sizeof limits));
}

// False, having run nothing, where there is no memory for the copy of the
// line that cmd.exe is given.
bool runCommand(const std::string &command)
{
    // cmd /c strips the first and last quote of a line that starts with one,
    // so "C:\Program Files\x.exe" "a b" would fall apart.  One more pair
    // around the line is what it strips instead: the line then runs as it
    // would in a batch file.
    const std::string_view line = interpretedPart(command);
    const bool utf8 = codePageOf(line) == CP_UTF8;
    std::wstring wide;
    std::string bytes;
    if (utf8) {
        wide = widen(line, CP_UTF8, L"\"", L"\"");
        if (wide.empty())
            return false;
    } else {
        try {
            bytes.reserve(line.size() + 2);
            bytes.append(1, '"').append(line).append(1, '"');
        } catch (const std::exception &) { // bad_alloc, or length_error past max_size()
            return false;
        }
    }
    // The handler stays until the launcher exits: a Ctrl-C that the command
    // got may reach the launcher's handler only once the command has ended,
    // and without a handler then, it would end the launcher.
    SetConsoleCtrlHandler(keepWaiting, TRUE);
    HANDLE job = joinJobEndedWithLauncher();
    // NOLINTBEGIN(cert-env33-c): running the command is what the launcher is for
    if (utf8)
        (void)_wsystem(wide.c_str());
    else
        (void)std::system(bytes.c_str());
    // NOLINTEND(cert-env33-c)
    letCommandOutliveLauncher(job);
    return true;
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

void echo(const std::string &command)
{
    std::cout << command << std::endl;
}

// system() ignores SIGINT and SIGQUIT while it waits and gives the command
// their defaults back; SIGPIPE has to be restored by hand.  The command's
// status is its own affair (a cast to void would not quiet glibc's
// warn_unused_result on system() where _FORTIFY_SOURCE is on).
bool runCommand(const std::string &command)
{
    (void)std::signal(SIGPIPE, SIG_DFL);
    [[maybe_unused]] const int status =
        std::system(command.c_str()); // NOLINT(cert-env33-c): running it is the job
    return true;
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
        // the string doubles its way there.  A line with no room in memory is
        // a read error like any other, not a crash: the reservation's failure
        // is caught here, and getline's sets badbit as the standard has it.
        try {
            const std::ifstream::pos_type start = ifs.tellg();
            if (start != std::ifstream::pos_type(-1)) {
                ifs.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
                command.reserve(static_cast<std::size_t>(ifs.gcount()));
                ifs.clear();
                ifs.seekg(start);
            }
        } catch (const std::exception &) { // bad_alloc, or length_error past max_size()
            ifs.setstate(std::ios::badbit);
        }
        if (!ifs.bad())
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
        echo(command);
        // cppcheck-suppress knownConditionTrueFalse ; it can fail only on Windows
        if (!runCommand(command))
            std::cout << "Not enough memory to run the command." << std::endl;
    }
    return 0;
}
