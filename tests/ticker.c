// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

/*
 * ticker FILE: a command for tests/e2e.py that shows whether it still
 * runs.  Appends a line to FILE, which must exist, every quarter second,
 * and ends once FILE can no longer be opened: a test ends it by removing
 * FILE (or its folder), whether or not the launcher that started it is
 * still there.  (Wine's cmd.exe has no way to wait a moment, and its
 * scripting host none either.)
 *
 * ticker --breakaway FILE: starts "ticker FILE" out of the job that it
 * runs in (CREATE_BREAKAWAY_FROM_JOB), as a program does that is to
 * outlive its job, and ends; where that start fails, it says so on
 * standard error and exits 2.
 */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

static int tick(const wchar_t *name)
{
    for (unsigned long count = 0;; ++count) {
        char line[32];
        const int length = snprintf(line, sizeof line, "tick %lu\r\n", count);
        DWORD written = 0;
        HANDLE file = CreateFileW(name, FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE)
            return 0;
        if (!WriteFile(file, line, (DWORD)length, &written, NULL) || written != (DWORD)length) {
            fwprintf(stderr, L"ticker: cannot write %ls: error %lu\n", name, GetLastError());
            CloseHandle(file);
            return 2;
        }
        CloseHandle(file);
        Sleep(250);
    }
}

static int break_away(const wchar_t *name)
{
    STARTUPINFOW startup = {.cb = sizeof startup};
    PROCESS_INFORMATION child;
    wchar_t self[MAX_PATH], line[2 * MAX_PATH + 8];
    const DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH ||
        swprintf(line, sizeof line / sizeof *line, L"\"%ls\" \"%ls\"", self, name) < 0) {
        fputws(L"ticker: no room for the command line\n", stderr);
        return 2;
    }
    if (!CreateProcessW(self, line, NULL, NULL, FALSE, CREATE_BREAKAWAY_FROM_JOB, NULL, NULL,
                        &startup, &child)) {
        fwprintf(stderr, L"ticker: cannot start itself out of its job: error %lu\n",
                 GetLastError());
        return 2;
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 2)
        return tick(argv[1]);
    if (argc == 3 && wcscmp(argv[1], L"--breakaway") == 0)
        return break_away(argv[2]);
    fputws(L"usage: ticker [--breakaway] FILE\n", stderr);
    return 2;
}
