// Signal dispositions recorded at entry, for the children the process creates.
#include "../internal/layer.h"

namespace moss {
void record_entry_signals() {}
} // namespace moss
