// The worker thread over a scripted link: command order, the notifications of each sequence,
// the open command, starting, stopping and restarting, and stopping while a sent notification
// waits for a window that is itself waiting.
#include "firmware/worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "errors/errors.h"
#include "tests/support/bench_clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_link.h"
#include "tests/support/image_builder.h"
#include "tests/support/mini_boot_loader.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/worker_sink.h"

namespace {

using namespace orvel::firmware;
using outstation_testing::Bytes;
using outstation_testing::FakeLink;
using outstation_testing::MiniBootLoader;
using outstation_testing::RecordingSink;
using outstation_testing::Steps;

// One letter starts each text field and the zeros behind it end the text. The third number, 0,
// becomes 'A', so the whole reply reads "V3.01.A - O - D".
Bytes VersionReply() {
    Bytes r(32, 0);
    r[2] = 3;
    r[3] = 1;
    r[4] = 0;
    r[10] = 'O';
    r[22] = 'D';
    return r;
}

// Two scripted partners share the link: the message hook answers the version and charger requests,
// and bl_ plays the boot loader. The worker runs on its own thread, so a test waits for a
// notification or stops the worker before it looks at the results.
class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Looks at version_reply_ and charger_ at each request, so a test can change the answers
        // between two commands. With version_reply_ false the version request gets no answer and
        // runs into its time-out.
        link_.on_message = [this](const Bytes& m) {
            if (m[0] == 0x00 && version_reply_) {
                link_.QueueMessage(VersionReply(), 20);
            } else if (m[0] == 0x05) {
                Bytes r(8, 0);
                r[0] = 0x05;
                r[6] = charger_;
                link_.QueueMessage(r, 20);
            }
        };
    }
    // Ends the worker while all the members are alive. Those declared after worker_, such as
    // image_, would otherwise be destroyed before it.
    void TearDown() override { worker_.reset(); }
    // Makes a new worker each time, over the same session and link. An ASSERT that fails in a
    // helper leaves only the helper, not the test that called it.
    void Start(const std::string& port = "/dev/fake0") {
        worker_ =
            std::make_unique<COutStationWorker>(session_, WorkerEnv{link_, clock_, sink_, {}});
        std::string error;
        ASSERT_TRUE(worker_->Start(port, &error)) << error;
    }
    void Post(std::int32_t type, std::uint32_t serial = 0) {
        THREAD_MESSAGE m;
        m.nType = type;
        m.nSerial = serial;
        // The image is taken at the time of posting, so Image() has to come before the Post of a
        // write.
        m.image = image_;
        ASSERT_TRUE(session_.PostCommand(m));
    }
    // Builds n1 records for the first section and n2 for the second, then writes the file and
    // loads it again, because the worker takes a ValidatedImage and LoadValidatedImage is what
    // fills one.
    void Image(int n1, int n2) {
        fwtest::ImageLayout l;
        l.count1 = static_cast<std::uint16_t>(n1);
        l.count2 = static_cast<std::uint16_t>(n2);
        for (int i = 0; i < n1; ++i) l.section1 = fwtest::Cat({l.section1, fwtest::Record(2, {1})});
        for (int i = 0; i < n2; ++i) l.section2 = fwtest::Cat({l.section2, fwtest::Record(2, {2})});
        orvel::firmware::ImageCheck check;
        ASSERT_TRUE(
            LoadValidatedImage(dir_.Write("fw.zfw", fwtest::BuildImage(l)), &image_, &check))
            << check.reason;
    }

    testing_support::FakeClock clock_;
    FakeLink link_{clock_};
    MiniBootLoader bl_{link_};
    RecordingSink sink_;
    CCommsSession session_;
    std::unique_ptr<COutStationWorker> worker_;
    testing_support::ScratchDir dir_;
    ValidatedImage image_;
    bool version_reply_ = true;
    std::uint8_t charger_ = 1;
};

// Start queues the open itself, so the read waits behind it. An open that succeeds sends no
// notification, which is why the sequence starts with BEGIN. Both version texts are in the session
// by the time END arrives.
TEST_F(WorkerTest, ReadVersionsSucceeds) {
    Start();
    Post(TM_READ_VERSIONS);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    EXPECT_EQ(sink_.Sequence(), "BEGIN " + Steps(4) + " VERSIONS_OK END");
    EXPECT_EQ(session_.FirmwareVersion(), "V3.01.A - O - D");
    EXPECT_EQ(session_.BootVersion(), "V2.10");
    EXPECT_EQ(link_.calls.front(), "comm_open_str /dev/fake0 57600");
}

TEST_F(WorkerTest, ReadVersionsFailures) {
    version_reply_ = false;
    Start();
    Post(TM_READ_VERSIONS);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    EXPECT_EQ(sink_.Sequence(), "BEGIN STEP VERSION_FAILED(20) END");
    EXPECT_EQ(sink_.got()[2].text, "Timout encountered while waiting for message");

    // After clearing, the indexes count from the second command: BEGIN is 0, the two steps are 1
    // and 2, and the failure is 3. It comes one step later than the first failure because the
    // version query now succeeds and the boot loader is reached.
    sink_.Clear();
    version_reply_ = true;
    bl_.answer_poke = 0;
    Post(TM_READ_VERSIONS);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    EXPECT_EQ(sink_.Sequence(), "BEGIN STEP STEP BOOT_VERSION_FAILED(6) END");
    EXPECT_EQ(sink_.got()[3].text, "Handshaking failed.");
}

TEST_F(WorkerTest, WriteFirmwareSucceedsWithOneStepPerRecord) {
    Image(5, 3);
    Start();
    Post(TM_WRITE_FIRMWARE);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    // One step comes before the records and one with each record: 1 + 5 + 3 = 9.
    EXPECT_EQ(sink_.Sequence(), "BEGIN " + Steps(9) + " FIRMWARE_OK END");
    EXPECT_EQ(bl_.records[1].size() + bl_.records[2].size(), 8u);
}

TEST_F(WorkerTest, NoChargerIsSentAndNothingIsWritten) {
    Image(1, 1);
    charger_ = 0;
    Start();
    Post(TM_WRITE_FIRMWARE);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    EXPECT_EQ(sink_.Sequence(), "BEGIN STEP CHARGER_FAILED(23) END");
    const auto got = sink_.got();
    EXPECT_TRUE(got[2].handled) << "delivered as a sent notification";
    EXPECT_EQ(got[2].text,
              "No charger connected to system.\nPlease connect charger and try again.");
    // Nothing went out to the boot loader: the charger is asked for before the Out Station is
    // touched.
    EXPECT_TRUE(link_.raw_out.empty());
}

TEST_F(WorkerTest, FirmwareFailureCarriesItsCode) {
    Image(1, 1);
    bl_.erase_result = '-';
    Start();
    Post(TM_WRITE_FIRMWARE);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    // The charger was found, but the failed erase ends the write before the first record and its
    // step.
    EXPECT_EQ(sink_.Sequence(), "BEGIN STEP FIRMWARE_FAILED(11) END");
    EXPECT_EQ(sink_.got()[2].text, "Failed to erase program memory.");
}

TEST_F(WorkerTest, CommandsRunInOrderAndExitClosesThePort) {
    Image(1, 1);
    Start();
    Post(TM_OPEN_PORT);  // an empty name: the link refuses it
    // The types 2, 10 and -1 take their turn in the queue and leave no notification; the commands
    // behind them run as usual.
    Post(2);
    Post(10);
    Post(-1);
    Post(TM_READ_VERSIONS);
    Post(TM_WRITE_FIRMWARE);
    // Stop(false) lets the commands already queued finish and returns when the thread has ended,
    // so the results can be read without a WaitFor. The write of two records gives 1 + 2 = 3
    // steps.
    worker_->Stop(false);
    EXPECT_EQ(sink_.Sequence(),
              "BEGIN " + Steps(4) + " VERSIONS_OK END BEGIN " + Steps(3) + " FIRMWARE_OK END");
    EXPECT_FALSE(link_.comm_is_open());
    EXPECT_EQ(session_.QueuedCommands(), 0u);
    // The second open closed the first port before opening again; the exit closed it.
    EXPECT_EQ(link_.calls[0], "comm_open_str /dev/fake0 57600");
    EXPECT_EQ(link_.calls[1], "comm_close");
    // The two spaces stand on either side of the empty port name.
    EXPECT_EQ(link_.calls[2], "comm_open_str  57600");
    EXPECT_EQ(link_.calls.back(), "comm_close");
}

TEST_F(WorkerTest, OpenFailureIsPostedWithItsText) {
    link_.open_result = -2;
    Start("/dev/nothing-here");
    worker_->Stop(false);
    // An open has no BEGIN or END of its own; its failure is the single notification.
    ASSERT_EQ(sink_.got().size(), 1u);
    EXPECT_EQ(sink_.got()[0].message, WM_WORKER_OPEN_FAILED);
    // The library's code gives the first text; the device itself the advice after it.
    EXPECT_EQ(sink_.got()[0].text,
              "Unable to open communications port.\n\nCouldn't open device.\n\n/dev/nothing-here "
              "does not exist. `orvel-cli ports` lists the serial devices of this machine.");
}

// After a failed open the commands behind it only end: nothing is asked of a closed port.
// The next open command lets commands run again.
TEST_F(WorkerTest, CommandsBehindAFailedOpenOnlyEnd) {
    link_.open_result = -2;
    Image(1, 1);
    int requests = 0;
    // inner copies the hook of SetUp before the assignment replaces it, so requests are counted
    // and would still be answered. Held by reference, the new hook would call itself without end.
    link_.on_message = [&, inner = link_.on_message](const Bytes& m) {
        ++requests;
        inner(m);
    };
    Start();
    Post(TM_READ_VERSIONS, 7);
    Post(TM_WRITE_FIRMWARE, 8);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END, 2));
    EXPECT_EQ(sink_.Sequence(), "OPEN_FAILED END END");
    // Index 0 is the failed open. The serial given to Post comes back as the command of each
    // notification, so even a command that only ends can be matched to its sender.
    EXPECT_EQ(sink_.got()[1].command, 7u);
    EXPECT_EQ(sink_.got()[2].command, 8u);
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(link_.raw_out.empty());

    sink_.Clear();
    link_.open_result = 0;
    std::string error;
    // Queues an open on the running worker, with no stop or restart. Every notification that
    // follows carries the serial 9 of the read, as the successful open adds none.
    ASSERT_TRUE(worker_->QueueOpen("/dev/fake0", &error));
    Post(TM_READ_VERSIONS, 9);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    EXPECT_EQ(sink_.Sequence(), "BEGIN " + Steps(4) + " VERSIONS_OK END");
    for (const auto& n : sink_.got()) {
        EXPECT_EQ(n.command, 9u) << NotificationName(n.message);
    }
}

// A failed command leaves the link failed or the Out Station routed to its boot loader: the
// port is opened afresh before the next command, which then succeeds.
TEST_F(WorkerTest, AFailedCommandReopensThePortBeforeTheNext) {
    version_reply_ = false;
    Start();
    Post(TM_READ_VERSIONS);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    version_reply_ = true;
    Post(TM_READ_VERSIONS);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END, 2));
    EXPECT_EQ(sink_.Sequence(),
              "BEGIN STEP VERSION_FAILED(20) END BEGIN " + Steps(4) + " VERSIONS_OK END");
    // Start asked for one open; the second was made by the worker itself, with the port name it
    // already had.
    EXPECT_EQ(std::count(link_.calls.begin(), link_.calls.end(), "comm_open_str /dev/fake0 57600"),
              2);
}

// A boot loader that answers the handshake but never ends its version text says so.
TEST_F(WorkerTest, AVersionTextWithoutItsEndHasItsOwnWords) {
    bl_.version = "V2.10";  // no '+'
    Start();
    Post(TM_READ_VERSIONS);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    // The code is the same 6 as for a failed handshake, so only the text tells the two apart.
    EXPECT_EQ(sink_.Sequence(), "BEGIN STEP STEP BOOT_VERSION_FAILED(6) END");
    EXPECT_EQ(sink_.got()[3].text, "Boot loader version reply did not end.");
}

TEST_F(WorkerTest, StopDoesNotWaitForASentNotificationNobodyHandles) {
    Image(1, 1);
    charger_ = 0;
    sink_.answer_sends = false;  // the window is busy stopping the worker
    Start();
    Post(TM_WRITE_FIRMWARE);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_CHARGER_FAILED));
    // The worker is blocked in its send at this point, and Stop waits for the worker. Unless Stop
    // releases the send, each would wait for the other for ever. The sequence then ends without
    // END, so a stopped worker may leave a command without its last notification.
    worker_->Stop(false);
    EXPECT_FALSE(worker_->running());
    EXPECT_EQ(sink_.Sequence(), "BEGIN STEP CHARGER_FAILED(23) END");
}

TEST_F(WorkerTest, RestartsWithAFreshOpen) {
    Start();
    worker_->Stop(false);
    std::string error;
    // Called on the same worker, not through the fixture, which would make a new one. The stop
    // closed the first port, so the new open has nothing left to close; the comm_reset comes from
    // the version query.
    ASSERT_TRUE(worker_->Start("/dev/fake1", &error));
    Post(TM_READ_VERSIONS);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    worker_->Stop(false);
    EXPECT_EQ(link_.calls, (std::vector<std::string>{"comm_open_str /dev/fake0 57600", "comm_close",
                                                     "comm_open_str /dev/fake1 57600", "comm_reset",
                                                     "comm_close"}));
}

TEST_F(WorkerTest, OverLongPortNameIsRefusedBeforeAnythingIsQueued) {
    // Made by hand because the fixture's Start asserts success. A name of kPortFieldSize
    // characters is one too long, as the ending zero needs the last byte.
    worker_ = std::make_unique<COutStationWorker>(session_, WorkerEnv{link_, clock_, sink_, {}});
    std::string error;
    EXPECT_FALSE(worker_->Start(std::string(kPortFieldSize, 'p'), &error));
    EXPECT_NE(error.find("too long"), std::string::npos);
    EXPECT_FALSE(worker_->running());
    EXPECT_EQ(session_.QueuedCommands(), 0u);
}

TEST_F(WorkerTest, CancelEndsARunningWriteAtTheNextCheck) {
    Image(0, 200);
    int steps = 0;
    // Cancelled from the worker's own thread at its third step, as the window's close would.
    sink_.on_notify = [&](const WorkerNotification& n) {
        if (n.message == WM_WORKER_STEP && ++steps == 3) {
            session_.RequestCancel();
        }
    };
    Start();
    Post(TM_WRITE_FIRMWARE);
    ASSERT_TRUE(sink_.WaitFor(WM_WORKER_END));
    // Ends the thread before steps goes out of scope, since the callback holds it by reference.
    worker_->Stop(true);
    EXPECT_EQ(sink_.Sequence(), "BEGIN " + Steps(3) + " FIRMWARE_FAILED(30) END");
    EXPECT_EQ(bl_.records[1].size(), 2u);
}

TEST_F(WorkerTest, IdleWorkerSleeps) {
    Start();
    // Lets the open finish first, so that its cost stays out of the measurement. The sleeps are
    // real time, because processor time is what is measured and the fake clock has no part in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = testing_support::CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double used = testing_support::CpuSeconds() - before;
    // A worker that polled its queue would use the whole 0.4 s of a core.
    EXPECT_LT(used, 0.1);
}

}  // namespace
