// The message that refuses a namespace's directory: which namespace, the
// directory, its owner and its mode as they are, what is wrong with them and
// what to do. Every refusal about a namespace's directory is made here.
#ifndef NTO_HOST_SRC_NS_MESSAGE_H
#define NTO_HOST_SRC_NS_MESSAGE_H

#include <sys/stat.h>

#include <string>

namespace nto {

// One line (no newline): "namespace NS: directory DIR (owner USER, uid N;
// mode 0MMM) WRONG; DO". st is the directory as lstat saw it.
std::string directory_refusal(const char *ns, const char *dir, const struct stat &st, const std::string &wrong,
                              const std::string &what_to_do);

// The name of user uid ("uid N" when it has none).
std::string user_name(uid_t uid);

}  // namespace nto

#endif
