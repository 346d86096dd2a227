#include "platform/system/OtherWriters.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::sys {

namespace {

constexpr std::size_t kAccountBuffer = 1 << 16;

std::mutex& accountsLock() {
    static std::mutex lock;
    return lock;
}

struct AclFree {
    void operator()(void* object) const { ::acl_free(object); }
};
using OwnedAcl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// An entry's tag, whether it grants write and its uid or gid; nullopt (with
// errno) when libacl cannot say, which counts as a list that cannot be read.
struct ListEntry {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    bool writes = false;
    unsigned id = 0;  // for ACL_USER and ACL_GROUP
};

std::optional<ListEntry> readListEntry(acl_entry_t entry) {
    ListEntry read;
    acl_permset_t permissions = nullptr;
    if (::acl_get_tag_type(entry, &read.tag) != 0 || ::acl_get_permset(entry, &permissions) != 0) return std::nullopt;
    const int writes = ::acl_get_perm(permissions, ACL_WRITE);
    if (writes < 0) return std::nullopt;
    read.writes = writes == 1;
    if (read.tag == ACL_USER || read.tag == ACL_GROUP) {
        std::unique_ptr<void, AclFree> id(::acl_get_qualifier(entry));
        if (!id) return std::nullopt;
        read.id = static_cast<unsigned>(*static_cast<id_t*>(id.get()));
    }
    return read;
}

// The access control list's view; nullopt when the file system keeps none
// (then the mode says it all).
struct ListVerdict {
    int error = 0;             // the list could not be read
    bool groupWrites = false;  // the owning group's entry, under the mask
    std::optional<OtherWriter> named;
};

// The list of the open `fd`: a descriptor opened O_PATH (a folder the user
// may search but not read) is read through its /proc/self/fd name, which
// reaches that very object, as acl_get_fd cannot.
acl_t listOf(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return nullptr;
    if ((flags & O_PATH) == 0) return ::acl_get_fd(fd);
    return ::acl_get_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_ACCESS);
}

std::optional<ListVerdict> readList(int fd, const struct stat& info, uid_t user) {
    OwnedAcl list(listOf(fd));
    if (!list) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP) return std::nullopt;
        return ListVerdict{errno, false, std::nullopt};
    }
    bool maskWrites = true;  // a list without a mask has no named entries
    bool groupWrites = false;
    std::optional<OtherWriter> named;
    acl_entry_t handle = nullptr;
    int which = ACL_FIRST_ENTRY;
    int found = 0;
    while ((found = ::acl_get_entry(list.get(), which, &handle)) == 1) {
        which = ACL_NEXT_ENTRY;
        const std::optional<ListEntry> entry = readListEntry(handle);
        if (!entry) return ListVerdict{errno ? errno : EINVAL, false, std::nullopt};
        if (entry->tag == ACL_MASK) maskWrites = entry->writes;
        if (entry->tag == ACL_GROUP_OBJ) groupWrites = entry->writes;
        if (named || !entry->writes) continue;
        // Only someone who could not write it anyway is another writer.
        if (entry->tag == ACL_USER && entry->id != info.st_uid && entry->id != user && entry->id != 0)
            named = OtherWriter{OtherWriter::Kind::namedUser, entry->id};
        if (entry->tag == ACL_GROUP && !isOwnersPrivateGroup(entry->id, info.st_uid))
            named = OtherWriter{OtherWriter::Kind::namedGroup, entry->id};
    }
    if (found < 0) return ListVerdict{errno, false, std::nullopt};
    return ListVerdict{0, groupWrites && maskWrites, maskWrites ? named : std::nullopt};
}

std::optional<std::string> accountName(unsigned id, bool group) {
    std::lock_guard hold(accountsLock());
    std::vector<char> buffer(kAccountBuffer);
    if (group) {
        struct group entry {};
        struct group* found = nullptr;
        if (::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
        return std::string(found->gr_name);
    }
    passwd account{};
    passwd* found = nullptr;
    if (::getpwuid_r(id, &account, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return std::string(found->pw_name);
}

bool looksUpPrivateGroup(gid_t gid, uid_t owner) {
    std::lock_guard hold(accountsLock());
    std::vector<char> buffer(kAccountBuffer);
    passwd account{};
    passwd* found = nullptr;
    if (::getpwuid_r(owner, &account, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    const std::string name = account.pw_name;
    std::vector<char> groupBuffer(kAccountBuffer);
    group entry{};
    group* groupFound = nullptr;
    if (::getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 || !groupFound)
        return false;
    int members = 0;
    for (char** member = entry.gr_mem; *member; ++member) {
        if (name != *member) return false;
        ++members;
    }
    bool others = false;
    ::setpwent();
    std::vector<char> listBuffer(kAccountBuffer);
    passwd listed{};
    passwd* next = nullptr;
    while (!others && ::getpwent_r(&listed, listBuffer.data(), listBuffer.size(), &next) == 0 && next) {
        if (listed.pw_gid != gid) continue;
        if (name != listed.pw_name) others = true;
        ++members;
    }
    ::endpwent();
    return !others && members > 0;
}

// What the account files were when the answers kept were found.
struct AccountFilesState {
    std::array<struct timespec, 2> changed{};
    std::array<ino_t, 2> inode{};
    std::array<off_t, 2> size{};
    bool operator==(const AccountFilesState& other) const {
        for (std::size_t i = 0; i < 2; ++i)
            if (changed[i].tv_sec != other.changed[i].tv_sec || changed[i].tv_nsec != other.changed[i].tv_nsec ||
                inode[i] != other.inode[i] || size[i] != other.size[i])
                return false;
        return true;
    }
};

AccountFilesState accountFilesState() {
    AccountFilesState state;
    const char* files[] = {"/etc/passwd", "/etc/group"};
    for (std::size_t i = 0; i < 2; ++i) {
        struct stat info {};
        if (::stat(files[i], &info) != 0) continue;
        state.changed[i] = info.st_mtim;
        state.inode[i] = info.st_ino;
        state.size[i] = info.st_size;
    }
    return state;
}

// Answers kept while the account files stay as they were: a lookup reads
// every account, and the dashboard's folders are judged at every request.
struct PrivateGroupAnswers {
    std::mutex lock;
    AccountFilesState files;                          // under lock
    std::map<std::pair<gid_t, uid_t>, bool> answers;  // under lock
};

}  // namespace

bool isOwnersPrivateGroup(gid_t gid, uid_t owner) {
    static PrivateGroupAnswers* kept = new PrivateGroupAnswers;  // never destroyed: asked during exit too
    const AccountFilesState files = accountFilesState();
    {
        std::lock_guard hold(kept->lock);
        if (!(kept->files == files)) {
            kept->answers.clear();
            kept->files = files;
        }
        if (auto found = kept->answers.find({gid, owner}); found != kept->answers.end()) return found->second;
    }
    const bool answer = looksUpPrivateGroup(gid, owner);
    std::lock_guard hold(kept->lock);
    if (kept->files == files) kept->answers[{gid, owner}] = answer;
    return answer;
}

std::optional<OtherWriter> otherWriter(int fd, const struct stat& info, uid_t user) {
    if ((info.st_mode & S_IWOTH) != 0) return OtherWriter{OtherWriter::Kind::anyone};
    // The group bits are the list's mask when there is one: without write
    // there, no entry of it can write, and the list need not be read.
    if ((info.st_mode & S_IWGRP) == 0) return std::nullopt;
    const std::optional<ListVerdict> list = readList(fd, info, user);
    if (list && list->error != 0) return OtherWriter{OtherWriter::Kind::unknown, static_cast<unsigned>(list->error)};
    // Without a list the group bits are the group's own.
    const bool groupWrites = list ? list->groupWrites : (info.st_mode & S_IWGRP) != 0;
    if (groupWrites && !isOwnersPrivateGroup(info.st_gid, info.st_uid))
        return OtherWriter{OtherWriter::Kind::group, static_cast<unsigned>(info.st_gid)};
    if (list && list->named) return list->named;
    return std::nullopt;
}

std::string accountCalled(uid_t id) {
    if (id == 0) return "root";
    const std::string number = "uid " + std::to_string(id);
    const std::optional<std::string> name = accountName(id, false);
    return name && !name->empty() ? *name + ", " + number : number;
}

std::string namedWriterText(const OtherWriter& writer) {
    const std::string through = " through its access control list, ";
    if (writer.kind != OtherWriter::Kind::namedGroup)
        return "another user (" + accountCalled(static_cast<uid_t>(writer.id)) + ")" + through + "who";
    const std::string number = "gid " + std::to_string(writer.id);
    const std::optional<std::string> name = accountName(writer.id, true);
    return "the group " + (name ? *name + " (" + number + ")" : "(" + number + ")") + through + "whose members";
}

}  // namespace veltrane::sys
