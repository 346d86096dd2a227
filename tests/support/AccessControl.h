#pragma once
// POSIX access control lists for tests (link PkgConfig::ACL).

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <filesystem>

namespace veltrane::testing {

// Gives `path` the list `text`, in acl_from_text's form
// ("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"), as its access list or, with
// ACL_TYPE_DEFAULT, as the list its new entries start with. 0, or the errno
// of the failure: ENOTSUP where the file system keeps no lists.
inline int setAccessList(const std::filesystem::path& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t list = ::acl_from_text(text);
    if (!list) return errno ? errno : EINVAL;
    const int result = ::acl_set_file(path.c_str(), type, list) == 0 ? 0 : errno;
    ::acl_free(list);
    return result;
}

}  // namespace veltrane::testing
