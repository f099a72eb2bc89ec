/*
 * Judges a configuration file by its owner, mode bits and ACL. ReadFileAccess takes one snapshot
 * of these from the open descriptor into a ConfigFileAccess, and the two checks work on that
 * snapshot without going back to the file. ReadConfigFile runs CheckWhoMayChange before the text
 * is parsed, while CheckSecretsArePrivate has to wait for the parsed settings, since it depends on
 * which keys they hold. Both checks name the command that fixes what they refuse.
 */
#include "app/config_trust.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/config_file.h"

namespace kuv {

namespace {

// The mask drops the file type bits, so a regular file's 0100640 prints as "0640" and the text
// always fits the buffer.
std::string Octal(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", unsigned(mode & 07777));
  return octal;
}

// Falls back to the number when the account does not exist or the lookup fails, for instance
// because the entry does not fit the buffer. The name found points into that local buffer, so it
// must be copied into the returned string.
std::string UserName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// Works as UserName does, with the same fallback to the number.
std::string GroupName(gid_t gid) {
  struct group entry {};
  struct group* found = nullptr;
  char buffer[1024];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The rights of an entry as three bits, read 4, write 2, execute 1.
unsigned Rights(acl_entry_t entry) {
  acl_permset_t permset = nullptr;
  if (acl_get_permset(entry, &permset) != 0) return 07;  // unreadable: assume the worst
  return (acl_get_perm(permset, ACL_READ) == 1 ? 4u : 0u) |
         (acl_get_perm(permset, ACL_WRITE) == 1 ? 2u : 0u) |
         (acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1u : 0u);
}

std::string RightsText(unsigned rights) {
  return std::string(rights & 4 ? "r" : "-") + (rights & 2 ? "w" : "-") + (rights & 1 ? "x" : "-");
}

// "user:nobody" or "group:staff" for a named entry; "" for the owner, the owning group,
// the mask and the others, which the mode already shows.
std::string NamedEntry(acl_entry_t entry, uid_t owner) {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  if (acl_get_tag_type(entry, &tag) != 0 || (tag != ACL_USER && tag != ACL_GROUP)) return "";
  void* qualifier = acl_get_qualifier(entry);
  // The placeholder is not empty, so Grants still lists an entry whose user or group cannot be
  // read instead of dropping it.
  if (qualifier == nullptr) return tag == ACL_USER ? "user:?" : "group:?";
  std::string name;
  if (tag == ACL_USER) {
    const uid_t uid = *static_cast<uid_t*>(qualifier);
    // An entry naming the owner gives no one else anything.
    if (uid != owner) name = "user:" + UserName(uid);
  } else {
    name = "group:" + GroupName(*static_cast<gid_t*>(qualifier));
  }
  // libacl allocates the qualifier, and the name has been built from it by now.
  acl_free(qualifier);
  return name;
}

// Every named entry's rights pass through the mask; without a mask there are none.
unsigned MaskRights(acl_t acl) {
  acl_entry_t entry = nullptr;
  for (int got = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); got == 1;
       got = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) return Rights(entry);
  }
  return 0;
}

std::vector<std::string> Grants(acl_t acl, uid_t owner) {
  std::vector<std::string> grants;
  // The mask is found in a walk of its own because it may come after the named entries it limits;
  // ACL_FIRST_ENTRY then starts the second walk from the beginning.
  const unsigned mask = MaskRights(acl);
  acl_entry_t entry = nullptr;
  for (int got = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); got == 1;
       got = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    const std::string name = NamedEntry(entry, owner);
    // An entry with rw- (6) under a mask of r-- (4) keeps 4 and is listed as "user:nobody:r--";
    // under an empty mask it is not listed.
    const unsigned effective = Rights(entry) & mask;
    if (!name.empty() && effective != 0) grants.push_back(name + ":" + RightsText(effective));
  }
  return grants;
}

}  // namespace

bool ReadFileAccess(int fd, const std::string& path, mode_t mode, uid_t owner,
                    ConfigFileAccess& access, std::string& error) {
  // Replaces the whole struct, so grants from an earlier call do not linger.
  access = ConfigFileAccess{mode & 07777, owner, {}};
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) {
    if (errno == ENOTSUP) return true;  // no ACLs on this file system: the mode is all
    error = "cannot read the access list of the configuration file " + path + ": " +
            std::strerror(errno);
    return false;
  }
  // The grants are text of their own, so the ACL can be freed right after.
  access.acl_grants = Grants(acl, owner);
  acl_free(acl);
  return true;
}

bool CheckWhoMayChange(const std::string& path, const ConfigFileAccess& access, uid_t running_user,
                       std::string& error) {
  const std::string what = "the configuration file " + path;
  constexpr const char* kWhy = ", who could point the miner at any pool or node";
  // Root's files pass for every runner, as root could change any file anyway.
  if (access.owner != running_user && access.owner != 0) {
    const std::string runner = UserName(running_user);
    error = what + " belongs to " + UserName(access.owner) + kWhy + "; only a file of " +
            (running_user == 0 ? "root" : "root or of " + runner) +
            ", who runs the miner, is read; fix it with: chown " + runner + " " + path;
    return false;
  }
  // With an ACL the group bits are its mask, the most any named entry is granted.
  if ((access.mode & 0022) != 0) {
    // Mode 0664 leaves 0020 under the mask 0022 and is refused; 0644 leaves nothing and passes.
    error = what + " can be changed by other users (mode " + Octal(access.mode) + ")" + kWhy +
            "; fix it with: chmod go-w " + path;
    return false;
  }
  return true;
}

// Takes long option names without dashes, the form shared by file keys and the names
// ParseCommandLine records.
bool IsSecretKey(const std::string& key) { return key == "api-token" || key == "rpcpassword"; }

bool CheckSecretsArePrivate(const std::string& path, const std::vector<ConfigSetting>& settings,
                            const ConfigFileAccess& access, std::string& error) {
  // Covers group write and execute and everything for others, but not group read: 0640 leaves 0
  // and is private, 0644 leaves 4 and is open.
  const bool open_mode = (access.mode & 0037) != 0;
  if (!open_mode && access.acl_grants.empty()) return true;
  // Without a secret among the settings the loop finds nothing to refuse, so such a file may be
  // readable by everyone.
  for (const ConfigSetting& setting : settings) {
    if (!IsSecretKey(setting.key)) continue;
    const std::string secret =
        path + ":" + std::to_string(setting.line) + ": " + setting.key + " is a secret, but ";
    // The mode is reported first because chmod 600 also empties an ACL's mask, which takes the
    // named entries' rights away too.
    if (open_mode) {
      error = secret + "the file's mode " + Octal(access.mode) +
              " lets other users read it; make it private with: chmod 600 " + path;
    } else {
      error = secret + "the file's ACL gives others access (" + access.acl_grants.front() +
              "); make it private with: setfacl -b " + path;
    }
    return false;
  }
  return true;
}

}  // namespace kuv
