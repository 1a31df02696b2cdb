// Namespace names: the rule every tool and the layer itself apply, and the
// escaped form every message prints.
#include "ns_name.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "host.h"

namespace nto {

// Spelled-out ranges, unlike isalnum, do not vary with the program's locale.
static bool name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool namespace_name_valid(const char *name) {
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p, ++n) {
        // n counts the bytes already accepted, so a 64-byte name passes and the 65th byte ends the
        // scan, however long the rest is.
        if (n == kNamespaceNameMax || !name_char(*p)) return false;
        // This also rules out "." and "..", which are made of allowed characters.
        if (n == 0 && (*p == '.' || *p == '_' || *p == '-')) return false;
    }
    return n > 0;
}

std::string shown_name(const char *name) {
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        // Space (0x20) is escaped too. Escaping the backslash keeps the output unambiguous: a name
        // that literally holds \x41 shows as \x5cx41, not as an escaped byte.
        if (*p < 0x21 || *p > 0x7e || *p == '\\' || *p == '\'') {
            // Room for one escape, such as \x1b, and its NUL.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

std::string namespace_name_refusal(const char *name) {
    return "NTO_NAMESPACE '" + shown_name(name) +
           "' is not a namespace name (letters, digits, '.', '_' and '-', starting with a letter or digit, at most " +
           std::to_string(kNamespaceNameMax) + " bytes): choose another, or unset it for your own";
}

void say_namespace_name_refused(const char *name) {
    static std::atomic<bool> said{false};
    // The exchange lets one caller through even when several threads get here at once; later calls
    // print nothing, whatever name they pass.
    if (said.exchange(true)) return;
    int saved = errno;
    std::string line = std::string(program_invocation_short_name) + ": " + namespace_name_refusal(name) + "\n";
    // Straight to the descriptor: the layer never uses stdio's buffers of the program.
    ssize_t r = real().write(2, line.data(), line.size());
    (void)r;
    errno = saved;
}

}  // namespace nto
