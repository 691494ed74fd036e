// SPDX-License-Identifier: MIT
// The program's resources as the host build links them in: a resource
// directory that rc2cpp compiles from the program's resource script, laid out
// as an image lays out its resources, and registered with
// moss::set_program_resources so that LoadStringW reads it as it reads an
// image's. Host-only: the Windows build has its resources in its image.
#pragma once

#include "../internal/resources.h"
