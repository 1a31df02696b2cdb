// Refusals of a namespace's directory, with everything needed to act on them.
#include "ns_message.h"

#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "ns_name.h"

namespace nto {

std::string user_name(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback of 4096 bytes.
    std::vector<char> buf(size > 0 ? (size_t)size : 4096);
    passwd pw, *found = nullptr;
    // An unknown uid is no error to getpwuid_r: it returns 0 and leaves found null. That case and
    // a failed lookup, such as ERANGE for an entry larger than buf, both end in the "uid N" form.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return shown_name(found->pw_name);
    return "uid " + std::to_string((unsigned long)uid);
}

std::string directory_refusal(const char *ns, const char *dir, const struct stat &st, const std::string &wrong,
                              const std::string &what_to_do) {
    const char *kind = S_ISDIR(st.st_mode) ? "directory" : S_ISLNK(st.st_mode) ? "symbolic link" : "file";
    char mode[16];
    // The mask drops the file type and keeps the permission, set-id and sticky bits: st_mode
    // 040755 prints as 0755.
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    return "namespace " + shown_name(ns) + ": " + kind + " " + shown_name(dir) + " (owner " + user_name(st.st_uid) +
           ", uid " + std::to_string((unsigned long)st.st_uid) + "; mode " + mode + ") " + wrong + "; " + what_to_do;
}

}  // namespace nto
