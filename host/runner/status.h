// SPDX-License-Identifier: MIT
// The runner's own exit statuses, for when it ends before the image runs:
// those of a POSIX shell for a command that cannot be run and one that is
// not found. The image's creator and the tests read them back.
#pragma once

namespace moss::runner {

// No image named: the usage, on standard error.
inline constexpr int status_usage = 2;
// The image cannot be run: malformed, of another kind, no regular file,
// unreadable, or no memory to load it.
inline constexpr int status_cannot_run = 126;
// The image is missing, or imports what the layer does not provide.
inline constexpr int status_not_found = 127;

} // namespace moss::runner
