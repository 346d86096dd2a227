#pragma once
// Who besides its owner can write a folder: its mode bits and its POSIX
// access control list read together, for the trust rule's judgements.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace veltrane::sys {

// Someone other than the owner who can write, the first of those found.
struct OtherWriter {
    enum class Kind {
        anyone,      // the others' write bit
        group,       // the owning group, not the owner's private group
        namedUser,   // an entry of the access control list for another account
        namedGroup,  // an entry for a group, not the owner's private group
        unknown,     // the list could not be read: `id` is the errno
    };
    Kind kind;
    unsigned id = 0;  // the group's gid, the named entry's uid or gid, or the errno
};

// Who besides the owner of the open `fd` (whose fstat is `info`) can write
// it, or nullopt when no one can. With an access control list the group bits
// of the mode are its mask: the owning group counts by its own entry, and
// named entries count with write left under the mask. A named entry for the
// owner, for `user` or for root gives no one new the right to write; a group
// that holds the owner alone (a user private group) is the owner's.
std::optional<OtherWriter> otherWriter(int fd, const struct stat& info, uid_t user);

// Whether the group `gid` holds the account of `owner` and no one else,
// listed or as a primary group: a user private group, which Debian's ssh
// accepts. Answers are kept while /etc/passwd and /etc/group stay unchanged.
bool isOwnersPrivateGroup(gid_t gid, uid_t owner);

// An account as a sentence names it: "root" for uid 0, else its login and
// uid ("nobody, uid 65534"), or the uid alone when it has no login.
std::string accountCalled(uid_t id);

// "another user (nobody, uid 65534) through its access control list, who" or
// "the group staff (gid 50) through its access control list, whose members",
// for a named entry's sentence; the name is left out when none is known.
std::string namedWriterText(const OtherWriter& writer);

}  // namespace veltrane::sys
