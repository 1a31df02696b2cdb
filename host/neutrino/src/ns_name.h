// Namespace names, and how a message shows one. A name is what NTO_NAMESPACE
// holds: letters, digits, '.', '_' and '-', starting with a letter or digit,
// at most 64 bytes. It becomes part of directory and socket names and is
// printed in messages; anything else could name another directory ('/',
// ".."), read as an option (a leading '-') or act on a terminal (ESC).
#ifndef NTO_HOST_SRC_NS_NAME_H
#define NTO_HOST_SRC_NS_NAME_H

#include <stddef.h>

#include <string>

namespace nto {

constexpr size_t kNamespaceNameMax = 64;

bool namespace_name_valid(const char *name);

// name as a message shows it: every byte that is not printable ASCII, and
// '\' and '\'', as \xNN, so that no name can act on the terminal.
std::string shown_name(const char *name);

// The one line that refuses a name which is not valid (no newline).
std::string namespace_name_refusal(const char *name);

// Write "<program>: <refusal>" to standard error, once per process: the
// first operation of the layer that needs the namespace says why it fails.
void say_namespace_name_refused(const char *name);

}  // namespace nto

#endif
