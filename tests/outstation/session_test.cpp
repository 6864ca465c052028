// The command queue and the port field: order, refusal, clearing, the blocking take, and the
// wait of a sent notification and its release.
#include "firmware/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace orvel::firmware;

THREAD_MESSAGE Cmd(std::int32_t type) {
    THREAD_MESSAGE m;
    m.nType = type;
    return m;
}

TEST(CommsSession, CommandsLeaveInTheOrderTheyCame) {
    CCommsSession s;
    // The values need not be in numeric order or positive; what is checked is that they come out
    // as they went in.
    for (std::int32_t t : {1, 5, 9, 0, 2, 10, -3}) {
        EXPECT_TRUE(s.PostCommand(Cmd(t))) << t;
    }
    // A refused command leaves the queue as it was: after the seven accepted ones are taken, the
    // last TakeCommand finds nothing. That call also shows that an empty queue gives false without
    // waiting, unlike WaitCommand.
    EXPECT_FALSE(s.PostCommand(Cmd(11)));
    EXPECT_FALSE(s.PostCommand(Cmd(1000)));
    THREAD_MESSAGE m;
    for (std::int32_t t : {1, 5, 9, 0, 2, 10, -3}) {
        ASSERT_TRUE(s.TakeCommand(&m));
        EXPECT_EQ(m.nType, t);
    }
    EXPECT_FALSE(s.TakeCommand(&m));
}

TEST(CommsSession, ClearEmptiesTheQueue) {
    CCommsSession s;
    for (int i = 0; i < 3; ++i) {
        s.PostCommand(Cmd(5));
    }
    s.ClearCommands();
    THREAD_MESSAGE m;
    EXPECT_FALSE(s.TakeCommand(&m));
    EXPECT_EQ(s.QueuedCommands(), 0u);
}

TEST(CommsSession, PortFieldCarriesAnyPathAndRefusesWhatDoesNotFit) {
    PortField f;
    ASSERT_TRUE(CopyPortName("COM2", &f));
    EXPECT_EQ(std::vector<int>(f.begin(), f.begin() + 5),
              (std::vector<int>{0x43, 0x4F, 0x4D, 0x32, 0}));
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0";
    ASSERT_TRUE(CopyPortName(by_id, &f));
    EXPECT_EQ(PortName(f), by_id);

    // One byte of the field is kept for the ending zero, so the longest name is one shorter than
    // the field.
    const std::string longest(kPortFieldSize - 1, 'x');
    ASSERT_TRUE(CopyPortName(longest, &f));
    EXPECT_EQ(PortName(f), longest);
    EXPECT_FALSE(CopyPortName(longest + "x", &f)) << "cut names would open another device";
    // The field still held the longest name before the refused copy; a refusal empties it, so no
    // earlier port name is left behind.
    EXPECT_EQ(PortName(f), "");
    // The length is passed so that the string keeps its inner zero: 4 + 1 + 4 = 9 characters. Read
    // back up to the zero, it would name COM1.
    EXPECT_FALSE(CopyPortName(std::string("COM1\0/etc", 9), &f));
}

TEST(CommsSession, WaitCommandSleepsUntilACommandIsPosted) {
    CCommsSession s;
    std::atomic<int> got{-1};
    std::thread t([&] {
        THREAD_MESSAGE m;
        s.WaitCommand(&m);
        got = m.nType;
    });
    // Gives the thread time to reach its wait. If it starts later than this, the check below
    // proves less but does not fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), -1);
    s.PostCommand(Cmd(9));
    t.join();
    EXPECT_EQ(got.load(), 9);
}

// Stores each notification without calling its handled function, which leaves the moment of
// release to the test. Notify runs on the sending thread, so the vector is only touched under the
// lock while that thread lives.
class CollectingSink final : public IWorkerSink {
  public:
    void Notify(WorkerNotification n) override {
        std::lock_guard<std::mutex> g(lock);
        got.push_back(std::move(n));
    }
    std::mutex lock;
    std::vector<WorkerNotification> got;
};

TEST(CommsSession, SentNotificationWaitsUntilHandled) {
    CCommsSession s;
    CollectingSink sink;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        s.SendNotification(sink, WorkerNotification{WM_WORKER_CHARGER_FAILED, 23, "x", {}});
        returned = true;
    });
    std::function<void()> handled;
    // The loop ends only once the stored notification has a handled function. The test supplies
    // none, so SendNotification has to attach it before the sink is called.
    while (!handled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> g(sink.lock);
        if (!sink.got.empty()) {
            handled = sink.got.front().handled;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    handled();
    t.join();
    EXPECT_TRUE(returned.load());
    // The sending thread has been joined by now, so handled must not rely on anything that lived
    // only as long as the send.
    handled();  // a second, late call is harmless
}

TEST(CommsSession, ReleaseEndsTheWaitOfASentNotification) {
    CCommsSession s;
    CollectingSink sink;
    std::thread t([&] {
        s.SendNotification(sink, WorkerNotification{WM_WORKER_CHARGER_FAILED, 20, "", {}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Nobody calls handled here, so this call alone can end the wait. The release lasts until
    // HoldSends, so a thread that sends only after it returns as well.
    s.ReleaseSends();
    t.join();
    // While released, a send does not wait at all.
    s.SendNotification(sink, WorkerNotification{WM_WORKER_CHARGER_FAILED, 20, "", {}});
    s.HoldSends();
}

}  // namespace
