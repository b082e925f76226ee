// Becoming another account in a forked child. Not part of the API.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {
namespace posix {

// The account a start as another user switches to.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// From the account database, with initgroups' list; false when unknown.
bool LookUpAccount(const std::string& name, Account* account);

// In a forked child: default signal handling, nothing blocked.
void ResetChildSignals();

// In a forked child of a threaded process: only async-signal-safe calls.
// Takes the account's groups, group and user for good; 0, or the errno that
// stopped it. Without privileges only the caller's own account can be taken.
int BecomeAccount(const Account& account);

}  // namespace posix
}  // namespace platform
