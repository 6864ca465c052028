// pty_pair.h: a pseudo-terminal pair for tests: the master end plays the equipment, the
// slave path is what the code under test opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class PtyPair {
  public:
    PtyPair();  // aborts the test binary if no pseudo-terminal can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_; }

    void Write(const std::vector<std::uint8_t>& bytes);
    // Collects up to n bytes, waiting at most timeout_ms in all.
    std::vector<std::uint8_t> Read(std::size_t n, int timeout_ms);
    // Drops the master: the slave side sees a hang-up, as when a USB adapter is pulled.
    void CloseMaster();

  private:
    int master_ = -1;
    int keep_slave_ = -1;  // keeps the line up between opens by the code under test
    std::string slave_path_;
};

}  // namespace testing_support
