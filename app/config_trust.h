// Whether a configuration file may be trusted: who can change it, and who can read its
// secrets.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kuv {

struct ConfigSetting;

// Who has access to a file, read from its open descriptor.
struct ConfigFileAccess {
  mode_t mode = 0;  // the permission bits; with an ACL the group bits are its mask
  uid_t owner = 0;
  // The ACL's entries for named users and groups that give access through the mask, as
  // getfacl writes them with their effective rights ("user:nobody:r--").
  std::vector<std::string> acl_grants;
};

// Fills `access` from the open file `fd` and its fstat `mode` and `owner`. A file system
// without ACLs has no grants. False with a message naming `path` when the ACL cannot be read.
bool ReadFileAccess(int fd, const std::string& path, mode_t mode, uid_t owner,
                    ConfigFileAccess& access, std::string& error);

// Whoever can change the file decides where the miner connects and which file it sends as
// credentials (rpccookie), so, as ssh does with its configuration, a file is read only when
// it belongs to `running_user` or root and neither its group nor other users can write it.
// False with a message saying how to fix it.
bool CheckWhoMayChange(const std::string& path, const ConfigFileAccess& access, uid_t running_user,
                       std::string& error);

// The keys whose values are secrets: a file holding one must not be readable by others.
bool IsSecretKey(const std::string& key);

// False with a message saying how to fix it when `settings` hold a secret and the file lets
// anyone but its owner and its group read it: a mode beyond 0640 (but the owner's execute
// bit), or an ACL entry granting a named user or group anything.
bool CheckSecretsArePrivate(const std::string& path, const std::vector<ConfigSetting>& settings,
                            const ConfigFileAccess& access, std::string& error);

}  // namespace kuv
