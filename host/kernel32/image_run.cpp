// SPDX-License-Identifier: MIT
// Windows images run by the layer's runner, the layer's own programs that go
// with the running one, and the host's PATH as a POSIX shell searches it: what
// process creation and the shell share.
// Described in docs/host-layer.md, "CreateProcessW".
#include <windows.h>

#include "../internal/errors.h"
#include "../internal/environment.h"
#include "../internal/paths.h"
#include "../internal/process.h"
#include "../pe/image.h"

#include <cstdlib>
#include <string_view>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moss {

std::optional<std::string> search_host_path(const std::string &name, const std::function<bool(const std::string &)> &ok)
{
    const char *path = getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        std::string candidate = dir.empty() ? name : dir + "/" + name;
        if (ok(candidate)) return absolute_host_path(candidate).value_or(candidate);
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

bool is_executable_file(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

namespace {

constexpr const char *runner_name = "run-pe";

// The directory of the running program's file: the kernel's link to it, else
// the name it was executed by (which needs no /proc).
std::string own_directory()
{
    std::string self;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n > 0 && (size_t)n < sizeof buf)
        self.assign(buf, (size_t)n);
    else if (const char *exec_name = reinterpret_cast<const char *>(::getauxval(AT_EXECFN)))
        self = absolute_host_path(exec_name).value_or("");
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

// A runner is a program on the layer (it takes the hand-over), as inspected.
// A candidate that could not be inspected for another reason than its absence
// (no descriptor or memory left, a directory that may not be searched) leaves
// its error in `failure`, the first one only.
bool usable_runner(const std::string &path, image_info &info, DWORD &failure)
{
    info = inspect_image(path);
    if (info.error && info.error != ERROR_FILE_NOT_FOUND && info.error != ERROR_PATH_NOT_FOUND && !failure)
        failure = info.error;
    return info.kind == image_kind::host_executable && info.on_layer && info.file;
}

} // namespace

std::optional<std::string> companion_program(const std::string &name,
                                             const std::function<bool(const std::string &)> &ok)
{
    const std::string beside = own_directory();
    if (!beside.empty() && ok(beside + "/" + name)) return beside + "/" + name;
    return search_host_path(name, ok);
}

DWORD plan_image_run(spawn_request &r, const std::string &image_host, const image_info &image)
{
    if (image.kind != image_kind::pe) return ERROR_BAD_EXE_FORMAT;
    if (image.error) return image.error;
    if (image.machine != IMAGE_FILE_MACHINE_AMD64 || host_machine() != IMAGE_FILE_MACHINE_AMD64 || !image.file)
        return ERROR_BAD_EXE_FORMAT;
    // What the runner would refuse is no Win32 application here either.
    if (pe::validate(image.file->get())) return ERROR_BAD_EXE_FORMAT;

    // Only a host that has no runner makes the image no Win32 application: a
    // runner that could not be looked at is that failure.
    image_info runner;
    DWORD failure = ERROR_SUCCESS;
    std::optional<std::string> path = companion_program(
        runner_name, [&](const std::string &p) { return usable_runner(p, runner, failure); });
    if (!path) return failure ? failure : ERROR_BAD_EXE_FORMAT;

    r.program = *path;
    r.image = runner.file;
    r.argv = {*path, absolute_host_path(image_host).value_or(image_host)};
    // The runner reads the image through this descriptor, so the file that
    // runs is the file that was inspected and validated.
    r.pass_descriptor = image.file->get();
    return ERROR_SUCCESS;
}

} // namespace moss
