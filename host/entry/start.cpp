// SPDX-License-Identifier: MIT
// The start-up of every program on the layer: the layer's mark in the
// program, the handler of memory that cannot be had, and the recording of the
// host's arguments and environment. The host's main (main.cpp) and the runner
// of Windows images both begin here.
#include <windows.h>

#include "moss_host.h"
#include "../internal/errors.h"
#include "../internal/process.h"

#include <new>
#include <string_view>

namespace {

// The mark of a program on the layer: an ELF note, which the linker puts into
// a PT_NOTE segment of every program that links this file. The layer's image
// inspection looks for it, and only a program that carries it is given a
// hand-over (a plain host program would keep the variables and pass them on).
struct layer_note {
    uint32_t namesz, descsz, type;
    char name[(sizeof moss::layer_note_owner + 3) & ~size_t{3}];
    uint32_t version;
};
static_assert(sizeof(layer_note) % 4 == 0, "a note is a sequence of 4-byte words");

[[gnu::used, gnu::section(".note.moss"), gnu::aligned(4)]] constexpr layer_note note = {
    sizeof moss::layer_note_owner, sizeof(uint32_t), moss::layer_note_type, "Moss", moss::layer_note_handover_version};
static_assert(std::string_view(note.name) == moss::layer_note_owner);

} // namespace

void moss_host_start(int argc, char **argv, void (*out_of_memory)())
{
    // Memory that the layer cannot get ends the program as its own failure to
    // get memory does, never with an abort: before the program's entry (the
    // hand-over, the command line, the runtime's start-up) and in every layer
    // call after it. Everything the layer keeps in standard containers comes
    // through here.
    std::set_new_handler(out_of_memory ? out_of_memory : moss::out_of_memory);
    moss_host_init(argc, argv);
}
