// File transfers of the LIMA link against the simulated board: downloads, settings containers, uploads,
// verification, the sensor-database upload and broken transfers.
#include "devices/SerialPortSpin.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "BoardLinkFixture.h"
#include "core/ExceptionImpl.h"
#include "sim/SimBoardCodec.h"

namespace {

using iqs::SerialPort;
using iqs::SerialPortSpin;
using iqs::test::BoardLinkTest;
using iqs::test::bytesOf;
using iqs::test::loopbackOptions;
using iqs::test::patternBytes;
using iqs::test::readFile;
using iqs::test::textOf;
using iqs::test::writeFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the action and returns the message of any std::exception it throws, or "no error" if it
// returns normally, so tests can compare exact error texts with EXPECT_EQ. Exceptions not derived
// from std::exception are not caught and still fail the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Adds a record of every progress percentage to the board-link fixture, so tests can compare the
// whole sequence a transfer reports.
class TransferTest : public BoardLinkTest {
protected:
    // Installs the callback right after connecting, so every percentage of the next transfer lands
    // in progress_ in call order.
    SerialPortSpin& connectWithProgress() {
        auto& link = connect();
        link.SetProgressCallback([this](unsigned short percent) { progress_.push_back(percent); });
        return link;
    }
    // Filled only by the callback from connectWithProgress and never reset by the fixture; a test
    // that makes two transfers clears it by hand.
    std::vector<unsigned short> progress_;
};

// ---------------------------------------------------------------------------------------------------------------
// Downloads

TEST_F(TransferTest, DownloadArrivesInBlocksWithProgress) {
    // 100000 bytes is more than one 65536-byte block, so the download reports an intermediate
    // percentage before 100.
    const auto database = patternBytes(100000);
    board_->SetSensorDatabase(database);
    auto& link = connectWithProgress();
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownload, "SDB_1_000001.bin").status, SerialPort::Ok);
    EXPECT_EQ(readFile("SDB_1_000001.bin"), database);
    // 65536 bytes, then 34464.
    EXPECT_EQ(progress_, (std::vector<unsigned short>{65, 100}));
    // A successful download leaves only the named file, with no partial file beside it.
    EXPECT_FALSE(fs::exists("SDB_1_000001.bin.part"));
    // Only the command line goes to the board; the target file name stays local.
    EXPECT_EQ(takeReceived(), "SdbDownload\r");
    // A further command after the transfer shows the link is still in step with the board.
    EXPECT_EQ(link.SendSpecial(SerialPort::SetLEDOn, "").status, SerialPort::Ok);
}

TEST_F(TransferTest, SizeLineWithOrWithoutNameAnnouncesTheSameCount) {
    const auto system = patternBytes(3000, 7);
    board_->SetSystemSettings(system);
    auto& link = connect();
    EXPECT_EQ(link.SendSpecial(SerialPort::ReadSystemSettings, "named.bin").status, SerialPort::Ok);
    // The plan is set between the two reads, so only the second size line lacks the name.
    corvane_sim::FaultPlan plan;
    plan.sizeLineWithoutName = true;
    board_->SetFaultPlan(plan);
    EXPECT_EQ(link.SendSpecial(SerialPort::ReadSystemSettings, "bare.bin").status, SerialPort::Ok);
    EXPECT_EQ(readFile("named.bin"), system);
    EXPECT_EQ(readFile("bare.bin"), system);
}

// No database is set, so the board sends zero bytes. Even then the file is created and exactly one
// progress value, 100, is reported.
TEST_F(TransferTest, EmptyDownloadGivesAnEmptyFile) {
    auto& link = connectWithProgress();
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownload, "empty.bin").status, SerialPort::Ok);
    EXPECT_TRUE(fs::exists("empty.bin"));
    EXPECT_EQ(fs::file_size("empty.bin"), 0u);
    EXPECT_EQ(progress_, (std::vector<unsigned short>{100}));
}

TEST_F(TransferTest, BoardClosingMidDownloadLeavesNoCompleteLookingFile) {
    board_->SetSensorDatabase(patternBytes(100000));
    writeFile("SDB.bin", bytesOf("older database"));
    corvane_sim::FaultPlan plan;
    // The cut comes after the first 65536-byte block (progress 65) and in the middle of the
    // second, before any status line.
    plan.closeAfterDataBytes = 70000;
    board_->SetFaultPlan(plan);
    auto& link = connectWithProgress();
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownload, "SDB.bin").status, SerialPort::Bad);
    EXPECT_FALSE(link.Running());
    EXPECT_EQ(textOf(readFile("SDB.bin")), "older database");
    EXPECT_FALSE(fs::exists("SDB.bin.part"));
    EXPECT_EQ(progress_, (std::vector<unsigned short>{65}));
    // Once the link has stopped, further commands throw instead of returning a status.
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::SetLEDOn, ""); }), "Serial port is not running");
}

// A slow board sends 300000 bytes in 8 KiB slices; a cancel from another thread after the first block does not wait
// for the rest: it reaches the board during the transfer, no file (nor partial file) stays, an older file of that
// name is kept, and the link answers the next command on a fresh connection.
TEST_F(TransferTest, CancelFromAnotherThreadEndsARunningDownload) {
    const auto database = patternBytes(300000, 3);
    board_->SetSensorDatabase(database);
    writeFile("SDB.bin", bytesOf("older database"));
    corvane_sim::FaultPlan slow;
    slow.dataSliceBytes = 8192;
    slow.dataSlicePause = 40ms;  // about 1.5 s for the whole block
    board_->SetFaultPlan(slow);
    auto& link = connect();
    // Stays -1 until the first callback. The compare-exchange stores only the first percentage, so
    // later blocks cannot overwrite it. That value is 65536 * 100 / 300000 = 21.8, truncated to
    // 21.
    std::atomic<int> firstProgress{-1};
    link.SetProgressCallback([&](unsigned short percent) {
        int none = -1;
        firstProgress.compare_exchange_strong(none, percent);
    });
    SerialPort::BoardStatus status = SerialPort::Ok;
    // The thread writes status and the main thread reads it only after join, which orders the two
    // accesses.
    std::thread download([&] { status = link.SendSpecial(SerialPort::SdbDownload, "SDB.bin").status; });
    while (firstProgress.load() < 0) std::this_thread::sleep_for(1ms);
    const auto cancelAt = std::chrono::steady_clock::now();
    // The cancel is issued from the main thread while the download thread is still inside
    // SendSpecial. The time it takes is measured to show it does not queue behind the download.
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownloadCancel, "").status, SerialPort::Ok);
    const auto cancelTook = std::chrono::steady_clock::now() - cancelAt;
    download.join();
    // The bound of 1 s is below the roughly 1.5 s the slowed transfer needs, so passing proves the
    // cancel did not wait for the end.
    EXPECT_LT(cancelTook, 1s) << "the cancel waited for the download";
    EXPECT_EQ(status, SerialPort::Bad);
    EXPECT_EQ(firstProgress.load(), 21);  // one block of 65536 bytes
    EXPECT_EQ(textOf(readFile("SDB.bin")), "older database");
    EXPECT_FALSE(fs::exists("SDB.bin.part"));
    const auto commands = board_->ReceivedCommands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "SdbDownloadCancel"), commands.end());
    EXPECT_EQ(board_->CancelledTransfers(), 1u) << "the cancel came after the whole block";
    EXPECT_TRUE(link.Running());
    // Normal speed is restored and the callback removed. The repeated download of the same name
    // must then replace the older file, which the cancelled one had left alone.
    board_->SetFaultPlan({});
    link.SetProgressCallback({});
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownload, "SDB.bin").status, SerialPort::Ok);
    EXPECT_EQ(readFile("SDB.bin"), database);
}

// The cancel names the database download: during a slow system-settings read it waits its turn as a command, and
// the read completes.
TEST_F(TransferTest, CancelLeavesASystemSettingsReadAlone) {
    // 200000 bytes at 16384-byte slices with 20 ms pauses keeps the read running long enough for
    // the cancel to arrive during it.
    const auto system = patternBytes(200000, 5);
    board_->SetSystemSettings(system);
    corvane_sim::FaultPlan slow;
    slow.dataSliceBytes = 16384;
    slow.dataSlicePause = 20ms;
    board_->SetFaultPlan(slow);
    auto& link = connect();
    std::atomic<bool> started{false};
    link.SetProgressCallback([&](unsigned short) { started = true; });
    // Starts at SendFailed, so the check after join fails unless the read itself stored Ok.
    SerialPort::BoardStatus status = SerialPort::SendFailed;
    std::thread read([&] { status = link.SendSpecial(SerialPort::ReadSystemSettings, "system.bin").status; });
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownloadCancel, "").status, SerialPort::Ok);
    read.join();
    EXPECT_EQ(status, SerialPort::Ok);
    EXPECT_EQ(readFile("system.bin"), system);
    // Zero cancelled transfers shows the board saw no transfer to cancel.
    EXPECT_EQ(board_->CancelledTransfers(), 0u);
}

// Without a download running, the cancel is an ordinary command with its status line.
TEST_F(TransferTest, CancelWithoutADownloadIsSentAsACommand) {
    auto& link = connect();
    // With no download running, the cancel gets its own status line like any other command.
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownloadCancel, "").status, SerialPort::Ok);
    EXPECT_EQ(takeReceived(), "SdbDownloadCancel\r");
    board_->SetSensorDatabase(patternBytes(1000));
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownload, "SDB.bin").status, SerialPort::Ok);  // no cancel left over
    EXPECT_EQ(readFile("SDB.bin"), patternBytes(1000));
}

// A download is kept only when the board's status line accepts it; otherwise an older file of that name stays.
struct DownloadStatusCase {
    const char* name;
    SerialPort::Command command;
    std::function<void(corvane_sim::FaultPlan&, size_t blockSize)> fault;
    SerialPort::BoardStatus status;
    bool kept;
    bool running;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const DownloadStatusCase& c, std::ostream* os) { *os << c.name; }

class DownloadStatusTest : public TransferTest, public ::testing::WithParamInterface<DownloadStatusCase> {};

// Database and system settings hold the same 70000 bytes, so one table covers both download
// commands. That size is more than one block.
TEST_P(DownloadStatusTest, FileIsReplacedOnlyOnAnAcceptedStatus) {
    const auto& row = GetParam();
    const auto data = patternBytes(70000, 13);
    board_->SetSensorDatabase(data);
    board_->SetSystemSettings(data);
    writeFile("target.bin", bytesOf("older file"));
    corvane_sim::FaultPlan plan;
    // The data size is passed in, so the rows that close the connection can close exactly after
    // the last data byte, before the status line.
    if (row.fault) row.fault(plan, data.size());
    board_->SetFaultPlan(plan);
    auto& link = connect();
    EXPECT_EQ(link.SendSpecial(row.command, "target.bin").status, row.status);
    // Per the table, Ok and HighTemperature replace the older file, while Bad, and a missing
    // status line, keep it.
    EXPECT_EQ(readFile("target.bin"), row.kept ? data : bytesOf("older file"));
    EXPECT_FALSE(fs::exists("target.bin.part"));
    EXPECT_EQ(link.Running(), row.running);
}

// Each row's name becomes the test-name suffix, so the names must be unique and valid as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DownloadStatusTest,
    ::testing::Values(
        DownloadStatusCase{"DatabaseOk", SerialPort::SdbDownload, {}, SerialPort::Ok, true, true},
        DownloadStatusCase{"DatabaseBad", SerialPort::SdbDownload,
                           [](corvane_sim::FaultPlan& p, size_t) { p.badCommands = {"SdbDownload"}; },
                           SerialPort::Bad, false, true},
        DownloadStatusCase{"DatabaseHighTemperature", SerialPort::SdbDownload,
                           [](corvane_sim::FaultPlan& p, size_t) { p.highTemperature = true; },
                           SerialPort::HighTemperature, true, true},
        // The whole block arrives, then the connection closes before the status line.
        DownloadStatusCase{"DatabaseStatusNeverArrives", SerialPort::SdbDownload,
                           [](corvane_sim::FaultPlan& p, size_t size) { p.closeAfterDataBytes = size; },
                           SerialPort::Bad, false, false},
        DownloadStatusCase{"SystemSettingsBad", SerialPort::ReadSystemSettings,
                           [](corvane_sim::FaultPlan& p, size_t) { p.badCommands = {"ReadSystemSettings"}; },
                           SerialPort::Bad, false, true},
        DownloadStatusCase{"SystemSettingsStatusNeverArrives", SerialPort::ReadSystemSettings,
                           [](corvane_sim::FaultPlan& p, size_t size) { p.closeAfterDataBytes = size; },
                           SerialPort::Bad, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, UnwritableTargetFailsBeforeAnythingIsSent) {
    auto& link = connect();
    // The target is opened before the command goes out, so a path in a missing folder throws
    // without touching the board.
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::SdbDownload, "no/such/folder/SDB.bin"); }),
              "Failed to write to no/such/folder/SDB.bin");
    // An empty name cannot be opened for writing either; the message then ends right after "to ".
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::ReadSystemSettings, ""); }), "Failed to write to ");
    // Nothing reached the board and the link still runs, since neither attempt sent a byte.
    EXPECT_EQ(takeReceived(), "");
    EXPECT_TRUE(link.Running());
}

TEST_F(TransferTest, SizeLineWithoutNumberStopsTheLink) {
    corvane_sim::FaultPlan plan;
    // A size line with no number throws std::invalid_argument, stops the link and creates no file.
    plan.sizeLineOverride.emplace("Size=many");
    board_->SetFaultPlan(plan);
    auto& link = connect();
    EXPECT_THROW(link.SendSpecial(SerialPort::SdbDownload, "SDB.bin"), std::invalid_argument);
    EXPECT_FALSE(link.Running());
    EXPECT_FALSE(fs::exists("SDB.bin"));
    // The link must be started again before the second case can run.
    link.Start();
    // 4294967296 is 2^32, one more than the largest 32-bit count, so the size is out_of_range and
    // the link stops again.
    plan.sizeLineOverride = "Size=4294967296";
    board_->SetFaultPlan(plan);
    EXPECT_THROW(link.SendSpecial(SerialPort::SdbDownload, "SDB.bin"), std::out_of_range);
    EXPECT_FALSE(link.Running());
}

// ---------------------------------------------------------------------------------------------------------------
// Settings containers

TEST_F(TransferTest, SettingsContainersFillTheTextsAndTheFileCopies) {
    // User settings are read with a target file name and factory settings with an empty one. Both
    // texts land in the link's buffers, but only the named read writes a file.
    board_->SetUserSettings("<device><user/></device>");
    board_->SetFactorySettings("<factory><general serialnumber=\"7\"/></factory>");
    auto& link = connect();
    EXPECT_EQ(link.SendSpecial(SerialPort::ReadUserSettings, "userSettings.xml").status, SerialPort::Ok);
    EXPECT_EQ(link.SendSpecial(SerialPort::ReadFactorySettings, "").status, SerialPort::Ok);
    EXPECT_EQ(link.GetSensorSettingsBuffer(), "<device><user/></device>");
    EXPECT_EQ(link.GetFactorySettingsBuffer(), "<factory><general serialnumber=\"7\"/></factory>");
    EXPECT_EQ(textOf(readFile("userSettings.xml")), "<device><user/></device>");
    // The working directory holding just one entry shows that the empty-name factory read wrote no
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST_F(TransferTest, ContainerWithTheOtherIdIsFaultyAndKeepsTheText) {
    board_->SetUserSettings("<device>first</device>");
    auto& link = connect();
    // This first read sets the user text that the faulty read must leave unchanged.
    ASSERT_EQ(link.SendSpecial(SerialPort::ReadUserSettings, "").status, SerialPort::Ok);
    corvane_sim::FaultPlan plan;
    // The user-settings read now returns a well-formed container carrying the factory-settings id.
    // The link rejects it as "Faulty settings.", keeps the earlier text and writes no file.
    plan.blockOverride["ReadUserSettings"] =
        corvane_sim::SimBoardCodec::EncodeSettingsContainer(corvane_sim::SimBoardCodec::kFactorySettingsId, "<x/>");
    board_->SetFaultPlan(plan);
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::ReadUserSettings, "user.xml"); }), "Faulty settings.");
    EXPECT_EQ(link.GetSensorSettingsBuffer(), "<device>first</device>");
    EXPECT_FALSE(fs::exists("user.xml"));
    // The status line was read: the link stays in step.
    EXPECT_TRUE(link.Running());
    EXPECT_EQ(link.SendSpecial(SerialPort::GetTemperature, "").text, "Temperature=41.5");
}

TEST_F(TransferTest, ContainerWithoutZeroByteGivesAnEmptyText) {
    board_->SetFactorySettings("<factory/>");
    auto& link = connect();
    // This earlier read sets the factory text to "<factory/>", so the later empty result shows the
    // text is replaced, not kept.
    ASSERT_EQ(link.SendSpecial(SerialPort::ReadFactorySettings, "").status, SerialPort::Ok);
    // This hand-built block is accepted with status Ok, yet its payload has no terminating zero
    // byte. The factory text then comes out empty.
    std::vector<uint8_t> block = {0, 0, 0, 0, 24, 0, 0, 0, 0x01, 0x01, 0x1A, 0x03, 4, 0, 0, 0, 'a', 'b', 'c', 'd', 1, 2, 3, 4};
    corvane_sim::FaultPlan plan;
    plan.blockOverride["ReadFactorySettings"] = block;
    board_->SetFaultPlan(plan);
    EXPECT_EQ(link.SendSpecial(SerialPort::ReadFactorySettings, "").status, SerialPort::Ok);
    EXPECT_EQ(link.GetFactorySettingsBuffer(), "");
}

// sizeLine replaces the board's own size line when set; std::nullopt keeps the board's line, which
// then announces blockSize zero bytes.
struct SizeCase {
    const char* name;
    std::optional<std::string> sizeLine;
    size_t blockSize;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ContainerSizeTest : public TransferTest, public ::testing::WithParamInterface<SizeCase> {};

// Each row gives a size outside the accepted bounds. The read throws "Faulty settings.", stops the
// link and leaves the text empty.
TEST_P(ContainerSizeTest, SizeOutsideTheBoundsIsFaultyAndStopsTheLink) {
    corvane_sim::FaultPlan plan;
    plan.sizeLineOverride = GetParam().sizeLine;
    plan.blockOverride["ReadUserSettings"] = std::vector<uint8_t>(GetParam().blockSize, 0);
    board_->SetFaultPlan(plan);
    auto& link = connect();
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::ReadUserSettings, ""); }), "Faulty settings.");
    EXPECT_FALSE(link.Running());
    EXPECT_EQ(link.GetSensorSettingsBuffer(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ContainerSizeTest,
                         ::testing::Values(SizeCase{"Empty", std::nullopt, 0}, SizeCase{"BelowHeader", std::nullopt, 19},
                                           SizeCase{"AboveCap", std::string("Size=16777217"), 0},
                                           SizeCase{"Largest32Bit", std::string("4294967295"), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, ContainerBrokenOffIsFaulty) {
    // The 50000-byte text is cut after 1000 bytes. A truncated container is faulty, stops the link
    // and writes no file.
    board_->SetUserSettings(std::string(50000, 'u'));
    corvane_sim::FaultPlan plan;
    plan.closeAfterDataBytes = 1000;
    board_->SetFaultPlan(plan);
    auto& link = connect();
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::ReadUserSettings, "user.xml"); }), "Faulty settings.");
    EXPECT_FALSE(link.Running());
    EXPECT_FALSE(fs::exists("user.xml"));
}

// ---------------------------------------------------------------------------------------------------------------
// Uploads

TEST_F(TransferTest, UploadSendsTheSizeLineThenTheBytesWithProgress) {
    // 5000 bytes go out in 2048-byte blocks, so progress is 2048*100/5000 = 40.96, truncated to
    // 40, then 4096*100/5000 = 81.92, truncated to 81, then 100.
    const auto data = patternBytes(5000, 11);
    writeFile("upload.bin", data);
    auto& link = connectWithProgress();
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbUpload, "upload.bin").status, SerialPort::Ok);
    // Blocks of 2048, 2048 and 904 bytes.
    EXPECT_EQ(progress_, (std::vector<unsigned short>{40, 81, 100}));
    // The size line ends in a carriage return, and the raw bytes follow it with nothing after
    // them.
    std::vector<uint8_t> expected = bytesOf("SdbUpload=5000\r");
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(board_->ReceivedBytes(), expected);
    EXPECT_EQ(board_->SensorDatabase(), data);
}

// line is the exact text expected before the file bytes for each upload command.
struct UploadCase {
    const char* name;
    SerialPort::Command command;
    const char* line;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class UploadCommandTest : public TransferTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadCommandTest, LineCarriesTheFileSize) {
    // The 6-byte file makes every command line end in "=6".
    writeFile("file.bin", bytesOf("<doc/>"));
    auto& link = connect();
    EXPECT_EQ(link.SendSpecial(GetParam().command, "file.bin").status, SerialPort::Ok);
    EXPECT_EQ(takeReceived(), std::string(GetParam().line) + "\r<doc/>");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UploadCommandTest,
    ::testing::Values(UploadCase{"Sdb", SerialPort::SdbUpload, "SdbUpload=6"},
                      UploadCase{"Fpga", SerialPort::FPGAConfigurationSpiUpdate, "FPGAConfigurationSpiUpdate=6"},
                      UploadCase{"Factory", SerialPort::WriteFactorySettings, "WriteFactorySettings=6"},
                      UploadCase{"System", SerialPort::WriteSystemSettings, "WriteSystemSettings=6"},
                      UploadCase{"User", SerialPort::WriteUserSettings, "WriteUserSettings=6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, MissingUploadFileFailsBeforeAnythingIsSent) {
    auto& link = connect();
    // A missing upload file throws before anything is sent.
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::WriteUserSettings, "missing.xml"); }),
              "File not found: missing.xml");
    // A directory such as "." counts as not found as well.
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::FPGAConfigurationSpiVerify, "."); }), "File not found: .");
    EXPECT_EQ(takeReceived(), "");
    EXPECT_TRUE(link.Running());
}

TEST_F(TransferTest, UploadStopsAtTheFirstFailedWrite) {
    // An 8 MiB file with the board closing after 4096 bytes makes the failure land early in the
    // upload.
    writeFile("big.bin", patternBytes(8u * 1024 * 1024, 3));
    corvane_sim::FaultPlan plan;
    plan.closeAfterUploadBytes = 4096;
    board_->SetFaultPlan(plan);
    auto& link = connectWithProgress();
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbUpload, "big.bin").status, SerialPort::SendFailed);
    EXPECT_FALSE(link.Running());
    ASSERT_FALSE(progress_.empty());
    // Progress stops below 100 because the upload ends at the first write that fails. The result
    // is SendFailed, not an exception.
    EXPECT_LT(progress_.back(), 100);
}

TEST_F(TransferTest, SystemSettingsRoundTrip) {
    // 70000 bytes span more than one download block, so the read-back goes through the block path.
    const auto system = patternBytes(70000, 5);
    writeFile("system.bin", system);
    auto& link = connect();
    EXPECT_EQ(link.SendSpecial(SerialPort::WriteSystemSettings, "system.bin").status, SerialPort::Ok);
    EXPECT_EQ(link.SendSpecial(SerialPort::ReadSystemSettings, "back.bin").status, SerialPort::Ok);
    EXPECT_EQ(readFile("back.bin"), system);
}

// ---------------------------------------------------------------------------------------------------------------
// Flash verification

TEST_F(TransferTest, VerifyComparesTheBoardsFlashWithTheFile) {
    const auto image = patternBytes(150000, 9);
    writeFile("fpga.bin", image);
    auto& link = connectWithProgress();
    EXPECT_EQ(link.SendSpecial(SerialPort::FPGAConfigurationSpiUpdate, "fpga.bin").status, SerialPort::Ok);
    // Clearing the list keeps the upload's percentages out, so only the verify's are compared.
    progress_.clear();
    EXPECT_EQ(link.SendSpecial(SerialPort::FPGAConfigurationSpiVerify, "fpga.bin").status, SerialPort::Ok);
    // Verify reads the 150000-byte flash back in 65536-byte blocks: 65536*100/150000 = 43.7 gives
    // 43, 131072*100/150000 = 87.4 gives 87, then 100.
    EXPECT_EQ(progress_, (std::vector<unsigned short>{43, 87, 100}));
}

TEST_F(TransferTest, VerifyMismatchesThrowAndKeepTheLinkInStep) {
    auto image = patternBytes(100000, 9);
    board_->SetFpgaImage(image);
    auto& link = connect();
    // A file one byte shorter than the flash fails on size alone.
    writeFile("short.bin", std::vector<uint8_t>(image.begin(), image.end() - 1));
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::FPGAConfigurationSpiVerify, "short.bin"); }),
              "Files sizes are not equal");
    EXPECT_TRUE(link.Running());
    // Only the last byte differs, so the content comparison must run to the very end to find it.
    image[99999] ^= 0xFF;
    writeFile("changed.bin", image);
    EXPECT_EQ(errorOf([&] { link.SendSpecial(SerialPort::FPGAConfigurationSpiVerify, "changed.bin"); }),
              "\nFiles are not equal");
    EXPECT_TRUE(link.Running());
    // Both mismatches throw, yet the link still answers a command normally, so the board's reply
    // was fully consumed.
    EXPECT_EQ(link.SendSpecial(SerialPort::GetTemperature, "").text, "Temperature=41.5");
}

TEST_F(TransferTest, VerifyBrokenOffEndsWithoutWaiting) {
    const auto image = patternBytes(100000, 9);
    board_->SetFpgaImage(image);
    writeFile("fpga.bin", image);
    corvane_sim::FaultPlan plan;
    // Breaking the verify read after 1000 bytes returns Bad instead of throwing, and stops the
    // link.
    plan.closeAfterDataBytes = 1000;
    board_->SetFaultPlan(plan);
    auto& link = connect();
    EXPECT_EQ(link.SendSpecial(SerialPort::FPGAConfigurationSpiVerify, "fpga.bin").status, SerialPort::Bad);
    EXPECT_FALSE(link.Running());
}

// ---------------------------------------------------------------------------------------------------------------
// Sensor database upload

TEST_F(TransferTest, DatabaseUploadThenDownloadIsByteEqual) {
    const auto database = patternBytes(300000, 21);
    writeFile("SDB_in.bin", database);
    board_->SetSensorDatabase(bytesOf("old contents"));
    auto& link = connectWithProgress();
    // The upload first sends SpiFlashEraseAll, ended by a newline rather than a carriage return,
    // then the usual SdbUpload size line and the bytes. It returns true on success.
    EXPECT_TRUE(link.UploadDatabaseToSensor("SDB_in.bin"));
    EXPECT_EQ(board_->SensorDatabase(), database);
    std::vector<uint8_t> expected = bytesOf("SpiFlashEraseAll\nSdbUpload=300000\r");
    expected.insert(expected.end(), database.begin(), database.end());
    EXPECT_EQ(board_->ReceivedBytes(), expected);
    EXPECT_EQ(progress_.back(), 100);
    // Downloading the database afterwards returns the uploaded bytes unchanged.
    EXPECT_EQ(link.SendSpecial(SerialPort::SdbDownload, "SDB_out.bin").status, SerialPort::Ok);
    EXPECT_EQ(readFile("SDB_out.bin"), database);
}

TEST_F(TransferTest, DatabaseUploadResultIsTheFinalLine) {
    writeFile("SDB.bin", patternBytes(3000));
    auto& link = connect();
    corvane_sim::FaultPlan plan;
    plan.eraseAnswer = "BAD";  // any answer to the erase lets the upload go on
    board_->SetFaultPlan(plan);
    EXPECT_TRUE(link.UploadDatabaseToSensor("SDB.bin"));
    EXPECT_EQ(board_->SensorDatabase(), patternBytes(3000));
    // With SdbUpload answered Bad, the upload returns false instead of throwing, and the link
    // keeps running.
    plan.badCommands = {"SdbUpload"};
    board_->SetFaultPlan(plan);
    EXPECT_FALSE(link.UploadDatabaseToSensor("SDB.bin"));
    EXPECT_TRUE(link.Running());
}

TEST_F(TransferTest, DatabaseUploadOfAMissingFileLeavesTheFlashAlone) {
    board_->SetSensorDatabase(bytesOf("kept"));
    auto& link = connect();
    // A missing file throws before the erase is sent, so the board's flash keeps its old contents.
    EXPECT_EQ(errorOf([&] { link.UploadDatabaseToSensor("missing.bin"); }), "File not found: missing.bin");
    EXPECT_EQ(takeReceived(), "");
    EXPECT_EQ(textOf(board_->SensorDatabase()), "kept");
}

TEST_F(TransferTest, DatabaseUploadWithoutEraseAnswerFails) {
    writeFile("SDB.bin", patternBytes(3000));
    corvane_sim::FaultPlan plan;
    // The board never answers the erase. With a 200 ms default timeout the upload gives up,
    // returns false and stops the link.
    plan.silentCommands = {"SpiFlashEraseAll"};
    board_->SetFaultPlan(plan);
    auto options = loopbackOptions(*board_);
    options.defaultTimeout = 200ms;
    auto& link = connect(options);
    EXPECT_FALSE(link.UploadDatabaseToSensor("SDB.bin"));
    EXPECT_FALSE(link.Running());
    // Only the erase line was sent; no upload followed it.
    EXPECT_EQ(takeReceived(), "SpiFlashEraseAll\n");
}

}  // namespace
