// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

/*
 * waiter STATUS PROGRAM [ARGUMENT...]: how tests/e2e.py starts a Windows
 * build under Wine.  Starts the rest of its own command line as it stands,
 * writes "PID" to the file STATUS (for a test that ends the program from
 * outside), waits for it and writes "PID EXIT-CODE" to STATUS.
 *
 * waiter --runs LIST PROGRAM [ARGUMENT...]: the same for many runs of one
 * command, one after another, for the price of one Wine process start.
 * Each line of LIST (UTF-8) is a run: "FOLDER<TAB>OUT", where FOLDER is its
 * working folder and OUT a folder that gets its standard output (OUT\stdout),
 * its standard error (OUT\stderr) and its record (OUT\status, as STATUS
 * above).  Its standard input is the waiter's.  The waiter goes on to the
 * next run whatever a run's exit code, and stops at its own first failure,
 * which leaves the records of the runs after it unwritten.
 *
 * The exit code is read here because Wine's server kills a process whose
 * Unix side has not exited about half a second after its Windows side: on
 * a slow or busy machine the Unix status then says SIGKILL of a program
 * that ended with 0.  Like a shell, it outlives a Ctrl-C, with a handler
 * that the program does not inherit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "arguments.h"

static BOOL WINAPI outlive(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

/* STATUS's new contents, one line: the PID, and the exit code where there
 * is one yet. */
static BOOL record(const wchar_t *name, DWORD pid, const DWORD *code)
{
    FILE *status = _wfopen(name, L"w");
    if (!status ||
        (code ? fprintf(status, "%lu %lu\n", pid, *code) : fprintf(status, "%lu\n", pid)) < 0 ||
        fclose(status)) {
        fwprintf(stderr, L"waiter: cannot write %ls\n", name);
        return FALSE;
    }
    return TRUE;
}

/* Start `line` (which CreateProcessW may change) in `folder` (NULL: this
 * process's), with `startup`'s standard handles, record its PID in
 * `status`, wait for it and record its exit code; false where any of that
 * failed, said on stderr. */
static BOOL run(wchar_t *line, const wchar_t *folder, STARTUPINFOW *startup, const wchar_t *status,
                DWORD *code)
{
    PROCESS_INFORMATION child;
    BOOL done;

    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, folder, startup, &child)) {
        fwprintf(stderr, L"waiter: cannot start %ls: error %lu\n", line, GetLastError());
        return FALSE;
    }
    CloseHandle(child.hThread);
    done = record(status, child.dwProcessId, NULL) &&
           WaitForSingleObject(child.hProcess, INFINITE) == WAIT_OBJECT_0;
    if (done && !GetExitCodeProcess(child.hProcess, code)) {
        fwprintf(stderr, L"waiter: no exit code: error %lu\n", GetLastError());
        done = FALSE;
    }
    CloseHandle(child.hProcess);
    return done && record(status, child.dwProcessId, code);
}

/* A new file OUT\name that a child inherits, or INVALID_HANDLE_VALUE. */
static HANDLE output(const wchar_t *out, const wchar_t *name, wchar_t *path, size_t size)
{
    SECURITY_ATTRIBUTES inherited = {.nLength = sizeof inherited, .bInheritHandle = TRUE};
    HANDLE file;

    swprintf(path, size, L"%ls\\%ls", out, name);
    file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        fwprintf(stderr, L"waiter: cannot make %ls: error %lu\n", path, GetLastError());
    return file;
}

/* Each run that LIST names, as the header says; 0 once all have run. */
static int run_list(const wchar_t *list, const wchar_t *command)
{
    char bytes[2 * MAX_PATH + 4];
    wchar_t text[2 * MAX_PATH + 4], path[MAX_PATH + 16], *tab, *line;
    FILE *runs = _wfopen(list, L"rb");
    int failed = 0;

    if (!runs) {
        fwprintf(stderr, L"waiter: cannot read %ls\n", list);
        return 2;
    }
    while (!failed && fgets(bytes, sizeof bytes, runs)) {
        STARTUPINFOW startup = {.cb = sizeof startup, .dwFlags = STARTF_USESTDHANDLES};
        DWORD code;
        const size_t end = strcspn(bytes, "\r\n");
        const BOOL whole = bytes[end] || feof(runs);
        bytes[end] = '\0';
        tab = whole && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, text,
                                           sizeof text / sizeof *text)
                  ? wcschr(text, L'\t')
                  : NULL;
        if (!tab) {
            fwprintf(stderr, L"waiter: %ls holds a line that is not FOLDER<TAB>OUT, or too long\n",
                     list);
            failed = 1;
            break;
        }
        *tab++ = L'\0';
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output(tab, L"stdout", path, sizeof path / sizeof *path);
        startup.hStdError = output(tab, L"stderr", path, sizeof path / sizeof *path);
        swprintf(path, sizeof path / sizeof *path, L"%ls\\status", tab);
        line = _wcsdup(command);
        failed = startup.hStdOutput == INVALID_HANDLE_VALUE ||
                 startup.hStdError == INVALID_HANDLE_VALUE || !line ||
                 !run(line, text, &startup, path, &code);
        free(line);
        if (startup.hStdOutput != INVALID_HANDLE_VALUE)
            CloseHandle(startup.hStdOutput);
        if (startup.hStdError != INVALID_HANDLE_VALUE)
            CloseHandle(startup.hStdError);
    }
    if (!failed && ferror(runs)) {
        fwprintf(stderr, L"waiter: cannot read %ls\n", list);
        failed = 1;
    }
    fclose(runs);
    return failed ? 2 : 0;
}

int wmain(int argc, wchar_t **argv)
{
    STARTUPINFOW startup = {.cb = sizeof startup};
    DWORD code;
    wchar_t *line;

    SetConsoleCtrlHandler(outlive, TRUE);
    /* This program, STATUS, --runs and LIST hold no quote of their own. */
    if (argc >= 4 && !wcscmp(argv[1], L"--runs"))
        return run_list(argv[2], after(after(after(GetCommandLineW()))));
    if (argc < 3) {
        fputws(L"usage: waiter STATUS PROGRAM [ARGUMENT...]\n"
               L"       waiter --runs LIST PROGRAM [ARGUMENT...]\n",
               stderr);
        return 2;
    }
    line = _wcsdup(after(after(GetCommandLineW())));
    if (!line) {
        fputws(L"waiter: out of memory\n", stderr);
        return 2;
    }
    if (!run(line, NULL, &startup, argv[1], &code))
        return 2;
    return (int)code;
}
