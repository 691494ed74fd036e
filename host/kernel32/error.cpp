// SPDX-License-Identifier: MIT
// The thread's last error and the mapping of host errors to Win32 codes.
// Described in docs/host-layer.md, "Errors: the total errno map".
#include <windows.h>

#include "../internal/errors.h"

#include <cerrno>

namespace {
thread_local DWORD last_error = 0;
}

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

namespace moss {

// Total: every errno the host defines has its own entry, grouped by what a
// Win32 caller should make of it. Each code given here has its system text in
// FormatMessageW. Only an invalid argument is ERROR_INVALID_PARAMETER; a value
// the host does not define is an internal error.
DWORD error_from_errno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    // Names that lead nowhere.
    case ENOENT:
    case ESTALE: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case EMEDIUMTYPE: return ERROR_BAD_UNIT;
    case ELOOP:
    case EILSEQ: return ERROR_INVALID_NAME;
    case E2BIG:
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    // Permission.
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EKEYREJECTED:
    case EKEYREVOKED:
    case EKEYEXPIRED:
    case ENOKEY:
    case EOWNERDEAD:
    case ENOTRECOVERABLE: return ERROR_ACCESS_DENIED;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EBUSY: return ERROR_BUSY;
    // Resources: memory and processes, descriptors, space.
    case ENOMEM:
    case EAGAIN:
    case ENOBUFS:
    case ENOSR:
    case ENOLCK:
    case EUSERS: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EMLINK: return ERROR_DISK_FULL;
    // Handles and processes.
    case EBADF:
    case EBADFD:
    case ESRCH:
    case ENOTSOCK:
    case EBADR:
    case EBADRQC:
    case EBADSLT: return ERROR_INVALID_HANDLE;
    case ECHILD: return ERROR_WAIT_NO_CHILDREN;
    case EDEADLK: return ERROR_POSSIBLE_DEADLOCK;
    // Images.
    case ENOEXEC:
    case ELIBBAD:
    case ELIBACC:
    case ELIBSCN:
    case ELIBMAX:
    case ELIBEXEC: return ERROR_BAD_EXE_FORMAT;
    // Pipes and connections.
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
    case ECONNREFUSED:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOLINK:
    case ECOMM:
    case EREMOTEIO:
    case ENONET:
    case EREMCHG:
    case ENOTUNIQ:
    case EREMOTE: return ERROR_BROKEN_PIPE;
    // What this host or this object cannot do.
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EPROTOTYPE:
    case ENOPROTOOPT:
    case ENOPKG:
    case ENOCSI:
    case ENOANO:
    case EADV:
    case ESRMNT:
    case EDOTDOT:
    case ENOSTR:
    case ENODATA:
    case ETIME:
    case EMULTIHOP:
    case EPROTO:
    case EBADMSG:
    case ENOMSG:
    case EIDRM:
    case ECHRNG:
    case EL2NSYNC:
    case EL3HLT:
    case EL3RST:
    case ELNRNG:
    case EUNATCH:
    case EL2HLT:
    case EBADE:
    case EXFULL:
    case EBFONT:
    case ESTRPIPE:
    case EUCLEAN:
    case ENOTNAM:
    case ENAVAIL:
    case EISNAM:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case EDESTADDRREQ:
    case EMSGSIZE:
    case EISCONN:
    case ETOOMANYREFS:
    case EALREADY:
    case EINPROGRESS:
    case ERFKILL:
    case EHWPOISON: return ERROR_NOT_SUPPORTED;
    case ENOTTY:
    case ESPIPE:
    case ENOTBLK: return ERROR_INVALID_FUNCTION;
    // Interrupted, timed out, failed.
    case EINTR:
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EIO: return ERROR_IO_DEVICE;
    case EFAULT: return ERROR_NOACCESS;
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    // An argument the call refuses.
    case EINVAL:
    case EDOM: return ERROR_INVALID_PARAMETER;
    default: return ERROR_INTERNAL_ERROR;
    }
}

BOOL fail_errno()
{
    SetLastError(error_from_errno(errno));
    return FALSE;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace moss
