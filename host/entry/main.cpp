// SPDX-License-Identifier: MIT
// The host's main for programs on the layer: record the host's arguments and
// environment, fix the Win32 command line, then run the program's own entry.
#include <windows.h>

#include "moss_host.h"

extern "C" int wmainCRTStartup(void);

int main(int argc, char **argv)
{
    moss_host_start(argc, argv);
    return wmainCRTStartup();
}
