#pragma once
// A whole file read into memory the process owns. Not a mapping of the
// file: another program may rewrite, truncate or replace the file while the
// bytes are in use. A large file goes into memory taken in huge pages and
// populated in one call, so reading 10 MB costs a handful of page faults
// rather than thousands (each of them dear on a virtual machine).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace veltrane::sys {

class FileBytes {
public:
    // The file's bytes, or why it cannot be read.
    static std::variant<std::shared_ptr<const FileBytes>, std::error_code> read(const std::string& path);

    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::string_view bytes() const { return {data_, size_}; }

private:
    FileBytes() = default;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // 0: data_ came from malloc
};

}  // namespace veltrane::sys
