// The host's main for programs on the layer: record the host's arguments and
// environment, fix the Win32 command line, then run the program's own entry.
#include <windows.h>

#include "moss_host.h"
#include "../internal/errors.h"
#include "../internal/process.h"

#include <new>
#include <string_view>

extern "C" int wmainCRTStartup(void);

namespace {

// The mark of a program on the layer: an ELF note, which the linker puts into
// a PT_NOTE segment of every program that links this entry. The layer's image
// inspection looks for it, and only a program that carries it is given a
// hand-over (a plain host program would keep the variables and pass them on).
struct layer_note {
    uint32_t namesz, descsz, type;
    char name[(sizeof moss::layer_note_owner + 3) & ~size_t{3}];
    uint32_t version;
};
static_assert(sizeof(layer_note) % 4 == 0, "a note is a sequence of 4-byte words");

[[gnu::used, gnu::section(".note.moss"), gnu::aligned(4)]] constexpr layer_note note = {
    sizeof moss::layer_note_owner, sizeof(uint32_t), moss::layer_note_type, "Moss",
    moss::layer_note_handover_version};
static_assert(std::string_view(note.name) == moss::layer_note_owner);

} // namespace

int main(int argc, char **argv)
{
    // Memory that the layer cannot get ends the program as its own failure to
    // get memory does, never with an abort: before wmain (the hand-over, the
    // command line, the runtime's start-up) and in every layer call after it.
    // Everything the layer keeps in standard containers comes through here.
    std::set_new_handler(moss::out_of_memory);
    moss_host_init(argc, argv);
    return wmainCRTStartup();
}
