// SPDX-License-Identifier: MIT
// The form of start that the end-to-end tests run: the host program, or the
// Windows image run by the runner (START_TEST_FORM=image). The tests build
// every command that starts start from here, so that one suite checks both.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testing_support {

// Whether this run checks the Windows image rather than the host program.
inline bool image_form()
{
    static const bool image = [] {
        const char *form = getenv("START_TEST_FORM");
        return form && std::string(form) == "image";
    }();
    return image;
}

// The image that the Windows build in WINDOWS_BUILD_DIR names as its output
// (the first line of its start-image.txt), or "" where none is configured.
inline const std::string &windows_image()
{
    static const std::string image = [] {
        std::string path;
        const std::string dir = WINDOWS_BUILD_DIR;
        if (dir.empty()) return path;
        std::ifstream where(dir + "/start-image.txt");
        if (where) std::getline(where, path);
        return path;
    }();
    return image;
}

// What the image form lacks to run here, said as what to build; "" when it
// lacks nothing, and always in the host form.
inline std::string image_form_missing()
{
    if (!image_form()) return "";
    const std::string dir = WINDOWS_BUILD_DIR;
    if (dir.empty()) return "no Windows build is given (START_WINDOWS_BUILD_DIR is empty): the image form needs one";
    if (windows_image().empty())
        return "no Windows build is configured in " + dir +
               ": configure and build it (cmake --preset windows && cmake --build --preset windows) to run start.exe";
    if (access(windows_image().c_str(), R_OK) != 0)
        return windows_image() + " is missing: build the Windows build (cmake --build --preset windows)";
    if (access(RUN_PE_BINARY, X_OK) != 0)
        return std::string(RUN_PE_BINARY) + " is missing: build the runner of Windows images (target run-pe)";
    return "";
}

// The program file of the form under test: what start or the shell is given
// when start is started by start (the layer runs an image through the runner
// by itself), or what a link to start points to.
inline std::string start_program() { return image_form() ? windows_image() : std::string(START_BINARY); }

// The command that starts start, to which its arguments are appended. Its
// last element is always start_program().
inline std::vector<std::string> start_command()
{
    if (image_form()) return {RUN_PE_BINARY, windows_image()};
    return {START_BINARY};
}

// The command that runs start with `args`.
inline std::vector<std::string> with_start(std::vector<std::string> args)
{
    std::vector<std::string> command = start_command();
    args.insert(args.begin(), command.begin(), command.end());
    return args;
}

} // namespace testing_support
