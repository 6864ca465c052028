#include "send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors.h"
#include "wire.h"

namespace orvel {

std::string FormatThousands(std::int64_t value) {
    // Work on the magnitude as unsigned so the most negative value has its digits too.
    const bool negative = value < 0;
    std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    std::string reversed;
    int digits = 0;
    do {
        if (digits > 0 && digits % 3 == 0) {
            reversed.push_back(',');
        }
        reversed.push_back(static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    if (negative) {
        reversed.push_back('-');
    }
    return std::string(reversed.rbegin(), reversed.rend());
}

bool SendPercentage(std::uint64_t done, std::uint64_t total, int* percent) {
    if (total == 0) {
        return false;
    }
    const float ratio = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
    *percent = static_cast<int>(ratio);
    return true;
}

namespace {

// A source file open for reading; closed on every path out.
class SourceFile {
  public:
    ~SourceFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Only regular files: a folder or a device opens on POSIX but has no file to send. The
    // path is looked at before it is opened, as opening a device can have effects of its
    // own; O_NONBLOCK keeps a FIFO put there in between from blocking the open.
    bool Open(const std::string& path, std::uint64_t* size) {
        struct stat before {};
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &before) != 0 ||
            !S_ISREG(before.st_mode)) {
            return false;
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        *size = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    // Fills up to n bytes; short only at the end of the file. -1 on a read error.
    long Read(std::uint8_t* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd_, buf + got, n - got);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r == 0) {
                break;
            } else if (errno != EINTR) {
                return -1;
            }
        }
        return static_cast<long>(got);
    }

  private:
    int fd_ = -1;
};

std::string ProgressText(std::uint64_t done, const std::string& total_text, std::uint64_t total) {
    std::string text = "Transferring " + FormatThousands(static_cast<std::int64_t>(done)) + " of " +
                       total_text + " bytes.";
    int percent = 0;
    if (SendPercentage(done, total, &percent)) {
        text += "  " + std::to_string(percent) + "% complete...";
    }
    return text;
}

}  // namespace

bool SendFile(IDirectChannel& link, IFrontEnd& fe, const std::string& path, std::int32_t* code,
              const ListPrefix* list) {
    fe.ProgressSetStep(static_cast<std::int32_t>(wire::BLOCK_DATA_SIZE));

    SourceFile source;
    std::uint64_t size = 0;
    if (!source.Open(path, &size)) {
        *code = ERR_OPEN_FILE;
        return false;
    }
    fe.SetSending(true, path);

    const std::string total_text = FormatThousands(static_cast<std::int64_t>(size));
    fe.SetStatus(ProgressText(0, total_text, size));
    std::string prefix;
    if (list != nullptr) {
        prefix = "Transferring file " + std::to_string(list->index) + " of " +
                 std::to_string(list->count) + " (" + list->name + ").  ";
    }

    serial::Clock& clock = link.clock();
    // One block for the whole call: bytes behind the count keep what an earlier block left.
    TransferBlock block;
    std::uint64_t sent = 0;
    // An empty file writes no data block; its end block still goes out, as if a previous
    // block had been acknowledged, so the Base Station closes the file it has opened.
    bool acked = true;
    bool stop = false;
    bool read_error = false;
    do {
        fe.PumpMessages();
        fe.ProgressStepIt();
        const long n = source.Read(block.data.data(), block.data.size());
        if (n < 0) {
            // A half-read file must not be closed on the Base Station as if complete.
            read_error = true;
            acked = false;
            break;
        }
        sent += static_cast<std::uint64_t>(n);
        fe.SetStatus(prefix + ProgressText(sent, total_text, size));
        if (static_cast<std::size_t>(n) < wire::BLOCK_DATA_SIZE) {
            stop = true;
        }
        if (n == 0) {
            break;
        }
        block.count = static_cast<std::uint16_t>(n);
        const auto raw = block.Encode();
        acked = false;
        if (!link.Write(raw.data(), raw.size())) {
            break;
        }
        const std::uint64_t deadline = clock.NowMs() + kBlockAckWaitMs;
        for (;;) {
            std::uint8_t b = 0;
            if (link.ReadExact(&b, 1) && b == wire::ACK_BYTE) {
                acked = true;
                break;
            }
            // Another byte is consumed and ignored; a failed port will not recover.
            if (link.HadHardError() || clock.NowMs() >= deadline) {
                stop = true;
                break;
            }
        }
    } while (!fe.AbortRequested() && !stop && !link.HadHardError());

    fe.SetStatus("");
    fe.ProgressSetPos(0);

    if (acked && !link.HadHardError()) {
        block.count = 0;
        const auto raw = block.Encode();
        std::uint8_t b = 0;
        acked = link.Write(raw.data(), raw.size()) && link.ReadExact(&b, 1) && b == wire::ACK_BYTE;
    } else {
        acked = false;
    }
    fe.SetSending(false, "");

    if (fe.AbortRequested()) {
        *code = ERR_USER_ABORT;
        return false;
    }
    if (read_error) {
        *code = ERR_OPEN_FILE;
        return false;
    }
    if (acked) {
        *code = ERR_NONE;
        return true;
    }
    *code = ERR_NO_DATA_ACK;
    return false;
}

bool SendFile(DirectPort& port, IFrontEnd& fe, const std::string& path, std::int32_t* code,
              const ListPrefix* list) {
    PortChannel link(port);
    return SendFile(link, fe, path, code, list);
}

}  // namespace orvel
