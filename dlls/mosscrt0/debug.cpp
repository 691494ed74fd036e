// Diagnostic support (placeholder).
#include "moss/debug.h"
#include <string.h>

unsigned char __moss_dbg_get_channel_flags(struct __moss_debug_channel *channel) { return channel->flags = 3; }
const char *__moss_dbg_strdup(const char *str) { return _strdup(str); }
int __moss_dbg_output(const char *str) { return (int)fwrite(str, 1, strlen(str), stderr); }
int __moss_dbg_header(enum __moss_debug_class cls, struct __moss_debug_channel *channel, const char *)
{
    return (__moss_dbg_get_channel_flags(channel) & (1 << cls)) ? 0 : -1;
}
