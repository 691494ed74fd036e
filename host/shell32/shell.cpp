// Placeholder: the shell opens nothing yet.
#include "../internal/layer.h"
#include <shellapi.h>

BOOL ShellExecuteExW(SHELLEXECUTEINFOW *) { return moss::fail(ERROR_NO_ASSOCIATION); }
