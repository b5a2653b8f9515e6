// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

/*
 * waiter STATUS PROGRAM [ARGUMENT...]: how tests/e2e.py starts a Windows
 * build under Wine.  Starts the rest of its own command line as it stands,
 * writes "PID" to the file STATUS (for a test that ends the program from
 * outside), waits for it and writes "PID EXIT-CODE" to STATUS.
 *
 * The exit code is read here because Wine's server kills a process whose
 * Unix side has not exited about half a second after its Windows side: on
 * a slow or busy machine the Unix status then says SIGKILL of a program
 * that ended with 0.  Like a shell, it outlives a Ctrl-C, with a handler
 * that the program does not inherit.
 */
#include <stdio.h>
#include <stdlib.h>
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

int wmain(int argc, wchar_t **argv)
{
    STARTUPINFOW startup = {.cb = sizeof startup};
    PROCESS_INFORMATION child;
    DWORD code;
    wchar_t *line;

    if (argc < 3) {
        fputws(L"usage: waiter STATUS PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    /* This program and STATUS hold no quote of their own. */
    line = _wcsdup(after(after(GetCommandLineW())));
    SetConsoleCtrlHandler(outlive, TRUE);
    if (!line || !CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        fwprintf(stderr, L"waiter: cannot start %ls: error %lu\n", argv[2], GetLastError());
        return 2;
    }
    if (!record(argv[1], child.dwProcessId, NULL))
        return 2;
    WaitForSingleObject(child.hProcess, INFINITE);
    if (!GetExitCodeProcess(child.hProcess, &code)) {
        fwprintf(stderr, L"waiter: no exit code: error %lu\n", GetLastError());
        return 2;
    }
    if (!record(argv[1], child.dwProcessId, &code))
        return 2;
    return (int)code;
}
