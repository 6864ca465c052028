// mini_boot_loader.h: a few lines of boot loader behind a FakeLink, for the unit tests of the
// DSP dialogues under a fake clock: it answers the k-th poke of a handshake with 'U', "@lv"
// with a text, "@ld" (and a second-stage handshake) with an erase result, and each record with
// '~'. It parses what the code writes the way the DSP does, so the records it collects are
// what went over the line. The full equipment, link included, is the Out Station simulator.
#pragma once

#include <string>
#include <vector>

#include "tests/support/fake_link.h"

namespace outstation_testing {

class MiniBootLoader {
  public:
    explicit MiniBootLoader(FakeLink& link) : link_(link) {
        link_.on_raw = [this](std::uint8_t b) { Take(b); };
    }

    int answer_poke = 1;             // 0: never answer
    std::string version = "V2.10+";  // the reply to "@lv", '+' included
    char erase_result = '!';         // 0: none
    std::uint64_t erase_delay_ms = 100;
    std::uint64_t ack_delay_ms = 2;
    int missing_ack = -1;  // this record (counted from 0 over both stages) gets no '~'

    std::vector<Bytes> records[3];  // [1], [2]: per stage
    int pokes = 0;
    std::string commands;

  private:
    void Take(std::uint8_t b) {
        if (need_ > 0) {
            current_.push_back(b);
            if (current_.size() == 2) {
                need_ = b;
            } else {
                --need_;
            }
            if (current_.size() >= 2 && need_ == 0) {
                records[stage_].push_back(current_);
                current_.clear();
                if (record_count_++ != missing_ack) {
                    link_.QueueRaw("~", ack_delay_ms);
                }
            }
            return;
        }
        if (b == 0x00) {
            if (++pokes_this_time_ == answer_poke) {
                link_.QueueRaw("U");
                shook_ = true;
                if (stage_ == 1 && loaded_) {
                    stage_ = 2;
                    Erase();
                }
            }
            ++pokes;
            return;
        }
        pokes_this_time_ = 0;
        if (shook_ && (b == '0' || b == '2' || b == '8')) {
            current_ = {b};
            need_ = 1;  // the length byte
            return;
        }
        typed_ += static_cast<char>(b);
        if (typed_.size() > 3) {
            typed_.erase(0, typed_.size() - 3);
        }
        if (typed_ == "@lv") {
            commands += "@lv ";
            link_.QueueRaw(version, 10);
        } else if (typed_ == "@ld") {
            commands += "@ld ";
            stage_ = 1;
            loaded_ = true;
            Erase();
        }
    }
    void Erase() {
        if (erase_result != 0) {
            link_.QueueRaw(std::string(1, erase_result), erase_delay_ms);
        }
    }

    FakeLink& link_;
    Bytes current_;
    std::size_t need_ = 0;
    int pokes_this_time_ = 0;
    bool shook_ = false;
    bool loaded_ = false;
    int stage_ = 1;
    int record_count_ = 0;
    std::string typed_;
};

}  // namespace outstation_testing
