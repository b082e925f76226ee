/*
 * Switches a forked child to another user in two stages. Work that allocates memory or reads the
 * account database fills an Account beforehand; the child then resets its signals and takes on the
 * stored ids with plain system calls.
 */
#include "account.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace posix {

bool LookUpAccount(const std::string& name, Account* account) {
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return false;
    account->uid = pw.pw_uid;
    account->gid = pw.pw_gid;
    // initgroups' list, taken here: the child may only make plain system calls.
    int count = 16;
    for (int tries = 0; tries < 8; ++tries) {
        account->groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(name.c_str(), account->gid, account->groups.data(), &n) >= 0) {
            account->groups.resize(static_cast<std::size_t>(n));
            return true;
        }
        // A list that does not fit leaves the needed count in n. With 40 groups the first try
        // fails at 16, max(40, 32) gives 40 and the second fits.
        count = std::max(n, count * 2);
    }
    return false;
}

void ResetChildSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int BecomeAccount(const Account& account) {
    if (::geteuid() != 0) return account.uid == ::geteuid() ? 0 : EPERM;
    // Groups and gid must change first: after setuid the process no longer has the right to set
    // them.
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0)
        return errno;
    if (account.uid != 0 && ::setuid(0) == 0) return EPERM;   // the old rights must be gone for good
    return 0;
}

}  // namespace posix
}  // namespace platform
