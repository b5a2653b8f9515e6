// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

/*
 * The least a launcher can do: print the banner, read the first line of
 * run.bat with stdio, print it and hand it to system().  The benchmark
 * measures the launcher against this.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    char line[4096] = "";
    FILE *f;
    int status;

    puts("Vennocast");
    fflush(stdout);
    if ((f = fopen("run.bat", "r")) != NULL) {
        if (fgets(line, sizeof line, f) == NULL)
            line[0] = '\0';
        fclose(f);
        line[strcspn(line, "\r\n")] = '\0';
    } else {
        puts("run.bat not found.");
        fflush(stdout);
    }
    if (line[0] == '\0') {
        puts("Command is empty.");
    } else {
        puts(line);
        fflush(stdout);
        status = system(line); /* ignored, as the launcher ignores it */
        (void)status;
    }
    return 0;
}
