// Every Base Station dialogue of the engine against the simulator over a pseudo-terminal:
// main paths, the simulator's faults and the exact texts.
#include <gtest/gtest.h>

#include <thread>

#include "basestation/listing.h"
#include "basestation/receive.h"
#include "basestation/send.h"
#include "basestation/software.h"
#include "tests/basestation/sim_rig.h"

using namespace orvel;
using namespace basestation_test;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::RecordingFrontEnd;
using testing_support::TextPattern;

namespace {

// Drives listing, import and software writes end to end against the simulator. A test fills a
// SimRig's folders and options, calls Start, runs engine functions through rig.link, then checks
// the outcome, messages, files and simulator counters. Options must be set before Start, which
// builds the simulator from them. ImportFile works on the item selected in rig.state, so a listing
// and a selection come first. The simulator offers files from serve and keeps received ones in
// store; imports land in dest, and sources holds files to send. Texts reduces messages to their
// wording, so comparing the whole vector also catches an extra message.
std::vector<std::string> Texts(const RecordingFrontEnd& fe) {
    std::vector<std::string> out;
    for (const auto& m : fe.messages) {
        out.push_back(m.text);
    }
    return out;
}

// Lists and selects the item with the given name.
void ListAndSelect(SimRig& rig, const std::string& name) {
    ASSERT_TRUE(ListFiles(rig.link, rig.fe, rig.state).ok) << rig.SimLog();
    const auto& items = rig.state.import_items;
    const auto it = std::find(items.begin(), items.end(), name);
    ASSERT_NE(it, items.end()) << name;
    // The iterator distance is the index in import_items, which is valid because the end iterator
    // was ruled out just above.
    SelectImportItem(rig.state, static_cast<int>(it - items.begin()));
}

}  // namespace

TEST(SimListing, ListsTheServedFilesWithTheirSizes) {
    SimRig rig;
    rig.serve.Write("beta.bin", TextPattern(1000));
    rig.serve.Write("alpha.txt", "hello");
    // These names are offered in addition to the files in the serve folder. Listing shows even a
    // name that points outside the folder unchanged; it is the import that refuses it. The other
    // name is 48 characters long and must arrive uncut.
    rig.options.extra_files = {{"../evil.txt", "x"}, {std::string(48, 'L'), "long"}};
    rig.Start();
    const Outcome out = ListFiles(rig.link, rig.fe, rig.state);
    ASSERT_TRUE(out.ok) << rig.SimLog();
    EXPECT_TRUE(rig.fe.messages.empty());
    // The served files come in name order although beta.bin was written first, and the extra names
    // follow in the order given.
    EXPECT_EQ(
        rig.state.import_items,
        (std::vector<std::string>{"alpha.txt", "beta.bin", "../evil.txt", std::string(48, 'L')}));
    // Sizes are kept as records parallel to import_items: index 0 is alpha.txt with the 5 bytes of
    // "hello", index 1 is beta.bin.
    EXPECT_EQ(SizeFromRecord(rig.state.m_importSizes[0]), 5u);
    EXPECT_EQ(SizeFromRecord(rig.state.m_importSizes[1]), 1000u);

    // A second listing replaces the first.
    ASSERT_TRUE(ListFiles(rig.link, rig.fe, rig.state).ok);
    // Four entries, not eight: the old list is emptied before the new one is stored.
    EXPECT_EQ(rig.state.import_items.size(), 4u);
}

TEST(SimListing, MoreThan128FilesAndTheLineStaysUsable) {
    SimRig rig;
    rig.serve.Write("a-first.txt", "first");
    // The list is padded to 140 entries, 12 more than the engine keeps. Those 12 still have to be
    // read from the line, or they would be taken for the answer to the next command.
    rig.options.pad_list_to = 140;
    rig.Start();
    const Outcome out = ListFiles(rig.link, rig.fe, rig.state);
    ASSERT_TRUE(out.ok) << rig.SimLog();
    EXPECT_EQ(rig.state.import_items.size(), 128u);
    EXPECT_EQ(Texts(rig.fe),
              std::vector<std::string>{
                  "The Base Station offers 140 files; only the first 128 are listed."});
    // The dialogue was completed, so the next one works at once.
    SelectImportItem(rig.state, 0);
    ASSERT_TRUE(ImportFile(rig.link, rig.fe, rig.state).ok) << rig.SimLog();
    EXPECT_EQ(ReadFile(rig.dest / "a-first.txt"), "first");
}

TEST(SimListing, SilenceMidListingKeepsWhatArrived) {
    SimRig rig;
    rig.serve.Write("one.txt", "1");
    rig.serve.Write("two.txt", "2");
    rig.options.list_silent_after_records = 3;  // size and name of one, size of two
    rig.Start();
    const Outcome out = ListFiles(rig.link, rig.fe, rig.state);
    EXPECT_FALSE(out.ok);
    // A file's size comes before its name, so two.txt has only its size when the line goes quiet
    // and is left out; one.txt is complete and stays.
    EXPECT_EQ(rig.state.import_items, std::vector<std::string>{"one.txt"});
    EXPECT_EQ(Texts(rig.fe),
              std::vector<std::string>{"A serial communications error has occurred while "
                                       "receiving import file name details."});
}

TEST(SimImport, ReceivesIntoTheChosenFolder) {
    // The second pass holds back the first block by 250 ms, which the engine must take as a slow
    // start and not as a failure.
    for (std::uint32_t first_block_delay : {0u, 250u}) {
        SCOPED_TRACE(first_block_delay);
        SimRig rig;
        const std::string content = TextPattern(300, first_block_delay);
        rig.serve.Write("data.bin", content);
        rig.serve.Write("empty.txt", "");
        rig.options.export_first_block_delay_ms = first_block_delay;
        rig.Start();
        ListAndSelect(rig, "data.bin");
        const Outcome out = ImportFile(rig.link, rig.fe, rig.state);
        ASSERT_TRUE(out.ok) << out.detail << "\n" << rig.SimLog();
        EXPECT_EQ(ReadFile(rig.dest / "data.bin"), content);
        EXPECT_EQ(Texts(rig.fe),
                  std::vector<std::string>{rig.dest / "data.bin" + " is successfully received"});
        EXPECT_EQ(rig.fe.messages[0].caption, "File Received");
        EXPECT_EQ(rig.fe.ProgressTexts().back(), "Received 300 of 300 bytes.  100% complete...");
        EXPECT_TRUE(rig.fe.controls_enabled);
        EXPECT_EQ(rig.fe.position, 0);

        // Index 1 is empty.txt, which follows data.bin in the listing. The list is still valid
        // after an import, so no new listing is needed.
        SelectImportItem(rig.state, 1);
        ASSERT_TRUE(ImportFile(rig.link, rig.fe, rig.state).ok) << rig.SimLog();
        EXPECT_TRUE(Exists(rig.dest / "empty.txt"));
        EXPECT_EQ(ReadFile(rig.dest / "empty.txt"), "");
        // The exact list of names also shows that no temporary file is left beside the two
        // results.
        EXPECT_EQ(rig.dest.Names(), (std::vector<std::string>{"data.bin", "empty.txt"}));
    }
}

TEST(SimImport, OverwriteQuestionAndChosenPath) {
    SimRig rig;
    rig.serve.Write("doc.txt", "from the base station");
    rig.Start();
    ListAndSelect(rig, "doc.txt");
    // With this file in the way the import has to ask first. No answer has been queued in
    // fe.answers, and the test expects that to end as a refusal.
    rig.dest.Write("doc.txt", "mine");
    EXPECT_FALSE(ImportFile(rig.link, rig.fe, rig.state).ok);
    EXPECT_EQ(rig.fe.questions.at(0).text, rig.dest / "doc.txt" + " Exists. Overwrite?");
    EXPECT_EQ(ReadFile(rig.dest / "doc.txt"), "mine");
    EXPECT_EQ(rig.sim->counters().commands, 1u);  // only the listing: nothing requested

    // This target exists as well, but its path was passed in explicitly, so it is overwritten
    // without another question: the count below stays at 1.
    const std::string chosen = rig.dest.Write("renamed.txt", "old");
    ASSERT_TRUE(ImportToChosenPath(rig.link, rig.fe, rig.state, chosen).ok) << rig.SimLog();
    EXPECT_EQ(ReadFile(chosen), "from the base station");
    EXPECT_EQ(ReadFile(rig.dest / "doc.txt"), "mine");
    EXPECT_EQ(rig.fe.questions.size(), 1u);
}

TEST(SimImport, FailedImportsLeaveNoPartialFile) {
    struct Case {
        // Each fault edits the options before Start. All of them strike before the 1000 bytes,
        // which need 21 blocks, have arrived.
        const char* what;
        std::function<void(basesim::Options&)> fault;
    } cases[] = {
        {"silent after two blocks", [](basesim::Options& o) { o.export_stop_after_blocks = 2; }},
        {"count 49 in block 2", [](basesim::Options& o) { o.export_bad_count_block = 2; }},
        {"count -1 in block 1",
         [](basesim::Options& o) {
             o.export_bad_count_block = 1;
             o.export_bad_count = -1;
         }},
        {"request refused", [](basesim::Options& o) { o.export_refuse = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimRig rig;
        rig.serve.Write("big.bin", TextPattern(1000));
        c.fault(rig.options);
        rig.Start();
        ListAndSelect(rig, "big.bin");
        // An older file occupies the target and the queued yes permits overwriting it, so the
        // import really starts. When it then fails, the old content must still be there, which
        // means that incoming data may not touch the target until the transfer is complete.
        rig.dest.Write("big.bin", "precious");
        rig.fe.answers = {true};
        const Outcome out = ImportFile(rig.link, rig.fe, rig.state);
        EXPECT_FALSE(out.ok);
        // The / operator binds tighter than +, so the path is joined first and the texts are then
        // put around it.
        EXPECT_EQ(Texts(rig.fe),
                  std::vector<std::string>{"An error occurred while receiving file " +
                                           rig.dest / "big.bin" + "."});
        EXPECT_EQ(rig.fe.messages.at(0).caption, "File Transfer Error");
        EXPECT_EQ(ReadFile(rig.dest / "big.bin"), "precious");
        EXPECT_EQ(rig.dest.Names(), std::vector<std::string>{"big.bin"});
        EXPECT_TRUE(rig.fe.controls_enabled);
    }
}

TEST(SimImport, NamesThatLeaveTheFolderAreNeverRequested) {
    SimRig rig;
    // A step to the parent folder, an absolute path, a backslash and a drive prefix. The last two
    // are ordinary characters in a POSIX name but are refused all the same. The serve folder is
    // empty, so these are items 0 to 3.
    rig.options.extra_files = {
        {"../escape.txt", "x"}, {"/tmp/abs.txt", "x"}, {"a\\b.txt", "x"}, {"C:boot.ini", "x"}};
    rig.Start();
    ASSERT_TRUE(ListFiles(rig.link, rig.fe, rig.state).ok);
    for (int i = 0; i < 4; ++i) {
        SelectImportItem(rig.state, i);
        // With a yes queued, a declined overwrite question cannot be the reason for the failure.
        rig.fe.answers = {true};
        EXPECT_FALSE(ImportFile(rig.link, rig.fe, rig.state).ok);
        // Even a target chosen by the user does not help: the name offered by the Base Station
        // decides.
        EXPECT_FALSE(ImportToChosenPath(rig.link, rig.fe, rig.state, rig.dest / "x").ok);
        // Each round must start from the same folder, whatever the selection did to the path.
        rig.state.m_strImportPath = rig.state.import_root;
    }
    // Four names with two attempts each give eight messages, while the single command counted
    // below is the listing.
    EXPECT_EQ(rig.fe.messages.size(), 8u);
    EXPECT_EQ(rig.fe.messages[0].text,
              "The Base Station's file name \"../escape.txt\" is not a plain file name and could "
              "place the file outside the chosen folder.  Nothing was imported.");
    EXPECT_EQ(rig.sim->counters().commands, 1u);
    EXPECT_TRUE(rig.dest.Names().empty());
}

TEST(SimImport, ClosingTheWindowMidReceive) {
    SimRig rig;
    rig.serve.Write("big.bin", TextPattern(2000));
    rig.Start();
    ListAndSelect(rig, "big.bin");
    // Set only after the listing, so that the listing itself cannot be aborted. From pump 4 on the
    // flag stays true, well before the 42 blocks of a 2000-byte file are through.
    rig.fe.on_pump = [&](int pump) { rig.fe.abort = pump >= 4; };
    EXPECT_FALSE(ImportFile(rig.link, rig.fe, rig.state).ok);
    EXPECT_EQ(Texts(rig.fe),
              std::vector<std::string>{"Receiving of file \"" + rig.dest / "big.bin" +
                                       "\" was not completed because the application was closed."});
    EXPECT_TRUE(rig.dest.Names().empty());
}

TEST(SimSoftware, SingleFileIsStored) {
    SimRig rig;
    rig.Start();
    const std::string content = TextPattern(1000);
    rig.state.m_strSoftwarePath = rig.sources.Write("app.exe", content);
    const Outcome out = WriteSoftware(rig.link, rig.fe, rig.state);
    ASSERT_TRUE(out.ok) << rig.SimLog();
    EXPECT_EQ(Texts(rig.fe),
              std::vector<std::string>{"Base Station software update has completed successfully."});
    EXPECT_EQ(ReadFile(rig.store / "app.exe"), content);
    EXPECT_EQ(rig.sim->counters().link_checks, 1u);
    EXPECT_EQ(rig.fe.ProgressTexts().front(), "Initialising communications...");
    EXPECT_EQ(rig.fe.ProgressTexts().back(),
              "Transferring 1,000 of 1,000 bytes.  100% complete...");
    EXPECT_TRUE(rig.fe.controls_enabled);
}

TEST(SimSoftware, EmptyFileIsClosedByItsEndBlock) {
    SimRig rig;
    rig.Start();
    rig.state.m_strSoftwarePath = rig.sources.Write("empty.fd", "");
    ASSERT_TRUE(WriteSoftware(rig.link, rig.fe, rig.state).ok) << rig.SimLog();
    ASSERT_TRUE(Exists(rig.store / "empty.fd"));
    EXPECT_EQ(ReadFile(rig.store / "empty.fd"), "");
    // A percentage of 0 bytes would mean dividing by zero, so the texts for an empty file must
    // carry none.
    for (const auto& t : rig.fe.ProgressTexts()) {
        EXPECT_EQ(t.find('%'), std::string::npos) << t;
    }
}

TEST(SimSoftware, TransferListSendsEveryFile) {
    SimRig rig;
    rig.Start();
    const std::string a = rig.sources.Write("a.exe", TextPattern(100, 1));
    // The three sizes cover the block edges: 100 is 48 + 48 + 4, 49 leaves a single byte for the
    // second block, and 96 fills two blocks exactly.
    const std::string b = rig.sources.Write("b.fd", TextPattern(49, 2));
    const std::string c = rig.sources.Write("c.exe", TextPattern(96, 3));
    // The list mixes CRLF and LF endings, has an empty line and leaves its last line unterminated;
    // its extension is in capitals. All three files must still be found.
    rig.state.m_strSoftwarePath = rig.sources.Write("set.FTL", a + "\r\n\r\n" + b + "\n" + c);
    ASSERT_TRUE(WriteSoftware(rig.link, rig.fe, rig.state).ok) << rig.SimLog();
    EXPECT_EQ(Texts(rig.fe), std::vector<std::string>{
                                 "Base Station software update has completed successfully.\n\n"
                                 "Files transferred are:\n\n * a.exe\n * b.fd\n * c.exe\n"});
    EXPECT_EQ(ReadFile(rig.store / "a.exe"), TextPattern(100, 1));
    EXPECT_EQ(ReadFile(rig.store / "b.fd"), TextPattern(49, 2));
    EXPECT_EQ(ReadFile(rig.store / "c.exe"), TextPattern(96, 3));
    // The link check is made once per file, not once per list.
    EXPECT_EQ(rig.sim->counters().link_checks, 3u);
}

TEST(SimSoftware, FaultsAreReportedWithTheirTexts) {
    const std::string no_ack =
        "Device did not respond as expected.  Software update is incomplete and may cause an "
        "unusable operating state.";
    struct Case {
        const char* what;
        // Changes the options before the simulator is built. Only the case where the right
        // acknowledgement follows the wrong byte may succeed; a wrong byte alone counts as no
        // answer.
        std::function<void(basesim::Options&)> fault;
        bool ok;
        std::string text;
    } cases[] = {
        {"silent after two blocks", [](basesim::Options& o) { o.silent_after_blocks = 2; }, false,
         no_ack},
        {"wrong byte, then the acknowledgement",
         [](basesim::Options& o) {
             o.wrong_ack_block = 2;
             o.wrong_ack_then_ack = true;
         },
         true, "Base Station software update has completed successfully."},
        {"wrong byte only", [](basesim::Options& o) { o.wrong_ack_block = 2; }, false, no_ack},
        {"end block not acknowledged", [](basesim::Options& o) { o.no_end_ack = true; }, false,
         no_ack},
        {"link check 28 28",
         [](basesim::Options& o) {
             o.link_check_words = {28, 28};
         },
         false, "An error occurred while initialising communications."},
        {"link check unanswered", [](basesim::Options& o) { o.link_check_words.clear(); }, false,
         "An error occurred while initialising communications."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case keeps one fault from reaching the next and leaves the line in a
        // known state.
        SimRig rig;
        c.fault(rig.options);
        rig.Start();
        rig.state.m_strSoftwarePath = rig.sources.Write("app.exe", TextPattern(500));
        const Outcome out = WriteSoftware(rig.link, rig.fe, rig.state);
        EXPECT_EQ(out.ok, c.ok) << rig.SimLog();
        EXPECT_EQ(Texts(rig.fe), std::vector<std::string>{c.text});
        EXPECT_TRUE(rig.fe.controls_enabled);
        EXPECT_EQ(rig.fe.position, 0);
    }
}

TEST(SimSoftware, ListStopsAtTheFailedFile) {
    SimRig rig;
    // a.exe with 90 bytes is 48 + 42 and gets through, while b.exe would need eleven data blocks
    // and runs into the silence.
    rig.options.silent_after_blocks = 2;
    rig.Start();
    const std::string a = rig.sources.Write("a.exe", TextPattern(90));  // two blocks: passes
    const std::string b = rig.sources.Write("b.exe", TextPattern(500));
    const std::string c = rig.sources.Write("c.exe", TextPattern(10));
    rig.state.m_strSoftwarePath = rig.sources.Write("l.ftl", a + "\n" + b + "\n" + c + "\n");
    EXPECT_FALSE(WriteSoftware(rig.link, rig.fe, rig.state).ok);
    // Two messages in this order: first the fault itself, then the summary naming the failed file
    // and those already done. c.exe is never started.
    EXPECT_EQ(Texts(rig.fe),
              (std::vector<std::string>{
                  "Device did not respond as expected.  Software update is incomplete and may "
                  "cause an unusable operating state.",
                  "Software update failed while transfering file \"b.exe.\"\n\nFile(s) "
                  "successfully transferred are:\n\n * a.exe\n"}));
    EXPECT_TRUE(Exists(rig.store / "a.exe"));
    EXPECT_FALSE(Exists(rig.store / "c.exe"));
}

TEST(SimSoftware, NameTooLongSendsNothing) {
    SimRig rig;
    rig.Start();
    // 48 letters and the extension make 52 characters, above the 47 that fit the name field with
    // its closing zero.
    rig.state.m_strSoftwarePath = rig.sources.Write(std::string(48, 'q') + ".exe", "x");
    EXPECT_FALSE(WriteSoftware(rig.link, rig.fe, rig.state).ok);
    ASSERT_EQ(rig.fe.messages.size(), 1u);
    EXPECT_NE(rig.fe.messages[0].text.find("is too long"), std::string::npos);
    // The simulator works alongside the test, so it gets a moment to notice stray bytes; checked
    // at once, the zero counters would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.sim->counters().link_checks, 0u);
    EXPECT_EQ(rig.sim->counters().commands, 0u);
}

TEST(SimPortFailure, UnpluggedMidTransferEndsCleanly) {
    const std::string hard_prefix = "The serial port failed (";
    // Sending: the line goes away after a few blocks.
    {
        SimRig rig;
        rig.Start();
        // 400 full blocks, so that the fifth pump falls well inside the transfer.
        rig.state.m_strSoftwarePath = rig.sources.Write("big.exe", TextPattern(48 * 400));
        rig.fe.on_pump = [&](int pump) {
            if (pump == 5) {
                rig.sim->Stop();
            }
        };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(WriteSoftware(rig.link, rig.fe, rig.state).ok);
        // Real time, not the rig's clock: the failed port has to end the transfer without a long
        // series of waits.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_EQ(rig.fe.messages.size(), 1u);
        // Only the beginning is compared, because the reason in the brackets comes from the
        // system.
        EXPECT_EQ(rig.fe.messages[0].text.rfind(hard_prefix, 0), 0u) << rig.fe.messages[0].text;
        EXPECT_TRUE(rig.fe.controls_enabled);
        EXPECT_FALSE(rig.fe.sending);
    }
    // Receiving: no partial file.
    {
        SimRig rig;
        rig.serve.Write("big.bin", TextPattern(48 * 40));
        rig.Start();
        ListAndSelect(rig, "big.bin");
        rig.fe.on_pump = [&](int pump) {
            if (pump == 5) {
                rig.sim->Stop();
            }
        };
        EXPECT_FALSE(ImportFile(rig.link, rig.fe, rig.state).ok);
        ASSERT_EQ(rig.fe.messages.size(), 1u);
        EXPECT_EQ(rig.fe.messages[0].text.rfind(hard_prefix, 0), 0u) << rig.fe.messages[0].text;
        EXPECT_TRUE(rig.dest.Names().empty());
        EXPECT_TRUE(rig.fe.controls_enabled);
        EXPECT_FALSE(rig.fe.receiving);
        // The next command meets the dead port and says so, without waiting.
        RecordingFrontEnd fe2;
        // A separate front end, so that the first message is certain to belong to this command and
        // not to the import before it.
        EXPECT_FALSE(ListFiles(rig.link, fe2, rig.state).ok);
        EXPECT_EQ(fe2.messages.at(0).text.rfind(hard_prefix, 0), 0u);
    }
}

TEST(SimSoftware, UnsendableSourcesAreReportedBeforeAnyByteGoesOut) {
    SimRig rig;
    rig.Start();
    const std::string missing = rig.sources / "missing.exe";
    const std::string present = rig.sources.Write("present.exe", "x");
    // The middle list names a good file before the missing one. Nothing may go out for the good
    // one either, so every entry has to be checked before the first is sent.
    for (const std::string& path :
         {missing, rig.sources.Write("bad.ftl", present + "\n" + missing + "\n"),
          rig.sources.Write("blank.ftl", "\n\n")}) {
        rig.state.m_strSoftwarePath = path;
        EXPECT_FALSE(WriteSoftware(rig.link, rig.fe, rig.state).ok) << path;
    }
    EXPECT_EQ(rig.fe.messages.size(), 3u);
    EXPECT_EQ(rig.fe.messages[0].text,
              "Unable to open source file.  Software update was not started.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.sim->counters().link_checks, 0u);
    // Garbage is counted too, so even bytes that form no valid command would be noticed.
    EXPECT_EQ(rig.sim->counters().garbage_bytes, 0u);
}

TEST(SimSoftware, ClosingTheWindowEndsTheFileAfterTheBlockInHand) {
    SimRig rig;
    rig.Start();
    rig.state.m_strSoftwarePath = rig.sources.Write("app.exe", TextPattern(48 * 20));
    // The abort comes at the third pump, and the block in hand is still finished: 3 x 48 = 144 of
    // the 960 bytes arrive.
    rig.fe.on_pump = [&](int pump) { rig.fe.abort = pump >= 3; };
    EXPECT_FALSE(WriteSoftware(rig.link, rig.fe, rig.state).ok);
    EXPECT_EQ(Texts(rig.fe), std::vector<std::string>{"Software update was not completed "
                                                      "because the application was closed."});
    // Three blocks went out, then the end block, which the Base Station acknowledged.
    ASSERT_TRUE(rig.sim->WaitForLog("stored software app.exe", 2000)) << rig.SimLog();
    EXPECT_EQ(rig.sim->counters().blocks_received, 3u);
    EXPECT_EQ(ReadFile(rig.store / "app.exe"), TextPattern(48 * 20).substr(0, 48 * 3));
}

TEST(SimTrickle, RecordsAndBlocksArrivingByteByByteAreJoined) {
    SimRig rig;
    rig.serve.Write("slow.bin", TextPattern(100));
    // At 2 ms per byte the 48 data bytes of a full block take about 96 ms, so a read usually
    // returns only a fragment and the engine has to collect the rest.
    rig.options.byte_gap_ms = 2;
    rig.Start();
    ListAndSelect(rig, "slow.bin");
    ASSERT_TRUE(ImportFile(rig.link, rig.fe, rig.state).ok) << rig.SimLog();
    EXPECT_EQ(ReadFile(rig.dest / "slow.bin"), TextPattern(100));
}
