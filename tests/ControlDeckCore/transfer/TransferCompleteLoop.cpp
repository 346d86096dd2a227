// Test peer: uploads and completes files into the data directory and inbox
// given as its arguments, one after another and forever, saying where it is:
//   started <id> <n>      the upload exists (the client has its id)
//   completing <id> <n>   every chunk is accepted; completion begins
//   done <id> <n>         completion answered
// Upload n holds transferCrashBytes(n). The test kills it at chosen moments.

#include <cstdio>

#include "ControlDeckCore/transfer/FileTransferService.h"
#include "platform/system/ProcessSetup.h"
#include "tests/ControlDeckCore/transfer/TransferCrashBytes.h"

namespace {
void sayTransferStep(const char* step, const std::string& id, unsigned n) {
    std::printf("%s %s %u\n", step, id.c_str(), n);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    veltrane::sys::ignoreSigpipe();
    if (argc != 3) {
        std::fprintf(stderr, "usage: transfer_complete_loop <data directory> <inbox>\n");
        return 2;
    }
    veltrane::deck::FileTransferService files(argv[1], argv[2]);
    for (unsigned n = 0;; ++n) {
        const std::string bytes = veltrane::testing::transferCrashBytes(n);
        const std::string id =
            files.startInbox("upload.bin", static_cast<std::int64_t>(bytes.size()), "application/octet-stream").id;
        sayTransferStep("started", id, n);
        std::int64_t received = 0;
        while (static_cast<std::size_t>(received) < bytes.size())
            received = files.appendChunk(id, received,
                                         std::string_view(bytes).substr(static_cast<std::size_t>(received),
                                                                        veltrane::testing::kTransferCrashChunk));
        sayTransferStep("completing", id, n);
        files.completeInbox(id);
        sayTransferStep("done", id, n);
    }
}
