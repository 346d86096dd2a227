#include "platform/system/FileBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/system/FileDescriptor.h"

namespace veltrane::sys {

namespace {

// Below this malloc's memory serves as well.
constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it and fault as usual
#endif

}  // namespace

FileBytes::~FileBytes() {
    if (mapped_ > 0) {
        ::munmap(data_, mapped_);
    } else {
        std::free(data_);
    }
}

std::variant<std::shared_ptr<const FileBytes>, std::error_code> FileBytes::read(const std::string& path) {
    const auto failure = [] { return std::error_code(errno, std::generic_category()); };
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failure();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failure();
    if (!S_ISREG(status.st_mode)) return std::error_code(EINVAL, std::generic_category());
    std::shared_ptr<FileBytes> file(new FileBytes);
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size >= kHugePageSize) {
        const std::size_t length = (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
        // One huge page more, so the block can start on a huge page boundary.
        const std::size_t reserved = length + kHugePageSize;
        void* block = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return failure();
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t aligned = (start + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
        const std::size_t head = aligned - start;
        if (head > 0) ::munmap(block, head);
        if (reserved - head > length) ::munmap(reinterpret_cast<void*>(aligned + length), reserved - head - length);
        file->data_ = reinterpret_cast<char*>(aligned);
        file->mapped_ = length;
        // Advice only: without huge pages (or the populate call) the memory
        // is still there, taken a page at a time.
        ::madvise(file->data_, length, MADV_HUGEPAGE);
        ::madvise(file->data_, length, MADV_POPULATE_WRITE);
    } else {
        file->data_ = static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)));
        if (!file->data_) return std::error_code(ENOMEM, std::generic_category());
    }
    // The file may have changed size since fstat: what is there up to the
    // size seen is read, and a file that shrank is an error.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd.get(), file->data_ + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure();
        if (n == 0) return std::error_code(EIO, std::generic_category());
        done += static_cast<std::size_t>(n);
    }
    file->size_ = size;
    return std::shared_ptr<const FileBytes>(std::move(file));
}

}  // namespace veltrane::sys
