// The Windows serial binding where no serial device is needed: which names reach the system,
// what a refused or wrong device reports, the text conversions at the API boundary, and the
// wire trace's file handling. Runs under Wine as on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32_text.h"
#include "serial/serial_port.h"
#include "trace/wire_trace.h"

using serial::IoResult;
using serial::SerialPort;
namespace win32 = serial::win32;
namespace wire_trace = serial::wire_trace;

namespace {

// GetTempPathW returns the length without the closing NUL, and its path ends in a backslash, so
// the name is appended directly.
std::string TempPath(const std::string& name) {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    return win32::Narrow(std::wstring(dir, n)) + name;
}

std::string ReadText(const std::string& path) {
    // The path goes in as wide text, because a narrow one would be read in the ANSI code page.
    // Binary mode keeps a carriage return visible to the comparisons.
    std::ifstream in(std::filesystem::path(win32::Widen(path)), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream closes on return, so the text is on file before the tested code opens it.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(std::filesystem::path(win32::Widen(path)),
                      std::ios::binary | std::ios::trunc);
    out << text;
}

// A line end at the very end adds no empty entry: "a\nb\n" gives two lines, which the line counts
// below rely on.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The words of a trace line after its time; the last of max_fields takes the rest.
std::vector<std::string> Fields(const std::string& line, std::size_t max_fields) {
    std::vector<std::string> fields;
    // Starting at the first space drops the time; a line without a space gives no fields.
    std::size_t at = line.find(' ');
    while (at != std::string::npos) {
        // With max_fields 4, "12 open COM9 failed not found" gives "open", "COM9" and "failed";
        // then size 3 + 1 is no longer below 4, so next is npos and "not found" stays whole.
        const std::size_t next =
            fields.size() + 1 < max_fields ? line.find(' ', at + 1) : std::string::npos;
        fields.push_back(
            line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return fields;
}

// Compared whole with lines read in binary, so a line ending in "\r\n" would fail the tests too.
constexpr char kHeader[] =
    "# orvel wire trace 1: microseconds of CLOCK_MONOTONIC, event, device, details";

}  // namespace

// Accepted COM numbers run from 1 to 256 without leading zeros, in either case, and come back in
// capitals behind the device prefix. Every refusal is an empty path.
TEST(DevicePath, ComNamesMapToDevicesAndEverythingButDeviceNamesIsRefused) {
    struct Case {
        const char* name;
        const char* path;  // "" : refused
    } cases[] = {
        {"COM1", "\\\\.\\COM1"},
        {"com7", "\\\\.\\COM7"},
        {"Com12", "\\\\.\\COM12"},
        {"COM256", "\\\\.\\COM256"},
        {"\\\\.\\COM3", "\\\\.\\COM3"},
        {"\\\\.\\CNCA0", "\\\\.\\CNCA0"},  // a virtual port under its driver's own name
        {"COM0", ""},
        {"COM257", ""},
        {"COM1000", ""},
        {"COM01", ""},
        {"COM1x", ""},
        {"COM", ""},
        {"COM-1", ""},
        {"LPT1", ""},
        {"", ""},
        {"\\\\.\\", ""},
        {"\\\\.\\pipe\\x", ""},        // a pipe's server could act as the user
        {"\\\\server\\share\\f", ""},  // a share would log on with the user's credentials
        {"C:\\file", ""},
        {"file", ""},
        {"\\\\.\\C:", ""},  // a volume
        {"\\\\.\\..", ""},
        {"\\\\?\\COM3", ""},
        {"//./COM3", ""},
        {"\\\\.\\GLOBALROOT/Device/Serial0", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerialPort::DevicePath(c.name), c.path) << c.name;
    }
}

TEST(SerialPortOpen, RefusedNamesNeverReachTheSystem) {
    // The refused name belongs to a file that does exist, so the failure can't come from the
    // system not finding it.
    const std::string file = TempPath("orvel-serial-refused.txt");
    WriteText(file, "kept");
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {file, file + " (not a COM port: COM1 to COM256, or \\\\.\\NAME)"},
        {"\\\\server\\share\\f",
         "\\\\server\\share\\f (not a COM port: COM1 to COM256, or \\\\.\\NAME)"},
        {"\\\\.\\pipe\\orvel",
         "\\\\.\\pipe\\orvel (not a COM port: COM1 to COM256, or \\\\.\\NAME)"},
        {"", "(empty device name) (not a COM port: COM1 to COM256, or \\\\.\\NAME)"},
    };
    for (const Case& c : cases) {
        // A new port for each name keeps an earlier error from passing for this one's.
        SerialPort port;
        EXPECT_FALSE(port.Open(c.name)) << c.name;
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.LastError(), c.error);
        EXPECT_EQ(port.LastSystemError(), static_cast<unsigned long>(ERROR_INVALID_NAME));
    }
    EXPECT_EQ(ReadText(file), "kept");
    DeleteFileW(win32::Widen(file).c_str());
}

TEST(SerialPortOpen, FailuresCarryTheSystemReasonAndCode) {
    // One object makes both attempts, so the second also shows that a failed open leaves it usable
    // and that the new error replaces the old.
    SerialPort port;
    // A device that opens but has no serial line.
    EXPECT_FALSE(port.Open("\\\\.\\NUL"));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), "\\\\.\\NUL: not a serial device");
    EXPECT_EQ(port.LastSystemError(), static_cast<unsigned long>(ERROR_BAD_DEVICE));

    // No such port: the system's own text, with the device path it was asked for.
    EXPECT_FALSE(port.Open("COM251"));
    EXPECT_EQ(port.LastSystemError(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    // The message is fetched at run time because its wording follows the system's language.
    EXPECT_EQ(port.LastError(), "\\\\.\\COM251: " + win32::SystemMessage(ERROR_FILE_NOT_FOUND));
}

TEST(SerialPortIo, OperationsOnAClosedPortReportNotOpen) {
    SerialPort port;
    std::uint8_t buf[4] = {1, 2, 3, 4};
    // Starts at a value Read can't deliver into four bytes, so the 0 below must have been written
    // by the call.
    std::size_t got = 99;
    EXPECT_EQ(port.Read(buf, sizeof buf, &got, serial::ReadTimeouts{}), IoResult::NotOpen);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(port.ReadAvailable(buf, sizeof buf, &got), IoResult::NotOpen);
    EXPECT_EQ(port.Write(buf, sizeof buf), IoResult::NotOpen);
    EXPECT_EQ(port.LastSystemError(), static_cast<unsigned long>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(port.Configure(serial::LineSettings{}));
    EXPECT_FALSE(port.Purge());
    EXPECT_FALSE(port.DiscardAll());
    EXPECT_FALSE(port.SaveSettings());
    EXPECT_FALSE(port.RestoreSettings());
    // A closed port gives -1, which keeps it apart from an open one whose queue is empty.
    EXPECT_EQ(port.InputQueued(), -1);
    EXPECT_EQ(port.OutputQueued(), -1);
    EXPECT_FALSE(port.CarrierDetect());
    port.Close();  // harmless
}

// The e of the German text is spelled \x65 because a hex escape takes in every hex digit after it:
// \x9Fe would be one number. The plug sign U+1F50C becomes the two units D83D DD0C.
TEST(Win32Text, Utf8AndUtf16RoundTrip) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"COM3", L"COM3"},
        {"Gr\xC3\xBC\xC3\x9F\x65 aus M\xC3\xBCnchen", L"Gr\u00FC\u00DFe aus M\u00FCnchen"},
        {"\xE2\x82\xAC \xF0\x9F\x94\x8C", L"\u20AC \U0001F50C"},  // beyond the BMP: a pair
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},       // the length, not the NUL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::Widen(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(win32::Narrow(c.wide), c.utf8) << c.utf8;
    }
}

TEST(Win32Text, InvalidUtf8IsReadInTheAnsiCodePage) {
    // "\xC4pfel" is not UTF-8; in a Windows code page it is a word typed at the console.
    const std::string typed = "\xC4pfel";
    // \xC4 opens a two-byte UTF-8 sequence, but p can't continue it. The expected text comes from
    // the machine's own code page, since the letter for \xC4 depends on it.
    wchar_t expected[16] = {};
    const int n =
        MultiByteToWideChar(CP_ACP, 0, typed.data(), static_cast<int>(typed.size()), expected, 16);
    ASSERT_GT(n, 0);
    EXPECT_EQ(win32::Widen(typed), std::wstring(expected, static_cast<std::size_t>(n)));
    EXPECT_EQ(win32::Widen(typed).size(), 5u);
}

TEST(Win32Text, SystemMessagesAreTrimmedOrNamedByNumber) {
    for (unsigned long code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_NAME}) {
        for (const std::string& text :
             {win32::SystemMessage(code), win32::EnglishSystemMessage(code)}) {
            ASSERT_FALSE(text.empty()) << code;
            // "error N" is the form for a code without a system text, so a known code must not
            // give it.
            EXPECT_NE(text, "error " + std::to_string(code));
            const char last = text.back();
            EXPECT_TRUE(last != '.' && last != ' ' && last != '\n' && last != '\r') << text;
        }
    }
    // The number is printed unsigned; as a signed 32-bit value it would come out negative.
    EXPECT_EQ(win32::SystemMessage(0xDEADBEEFul), "error 3735928559");
    EXPECT_EQ(win32::EnglishSystemMessage(0xDEADBEEFul), "error 3735928559");
}

TEST(WireTraceWin, FailedOpensAreRecordedWithTheirReasonInAsciiLines) {
    const std::string path = TempPath("orvel-wire-trace-opens.txt");
    WriteText(path, "stale line\n");
    ASSERT_TRUE(wire_trace::Start(path, wire_trace::FileMode::Truncate));
    {
        // The port is destroyed before Stop, so a line written by its destructor would land in
        // this trace and break the count of four: the header and three opens.
        SerialPort port;
        EXPECT_FALSE(port.Open("C:\\x y"));
        EXPECT_FALSE(port.Open("\\\\.\\NUL"));
        EXPECT_FALSE(port.Open("COM252"));
    }
    const wire_trace::StopReport report = wire_trace::Stop();
    EXPECT_TRUE(report.was_running);
    EXPECT_EQ(report.error, "");

    const std::vector<std::string> lines = Lines(ReadText(path));
    ASSERT_EQ(lines.size(), 4u) << ReadText(path);
    EXPECT_EQ(lines[0], kHeader);  // truncated: the stale line is gone
    // Spaces part the fields, so one inside a name is written as %20. A refused name appears as
    // given, while COM252 appears as the device path it maps to.
    struct Expected {
        std::string device;
        std::string reason;
    } expected[] = {
        {"C:\\x%20y", win32::EnglishSystemMessage(ERROR_INVALID_NAME)},
        {"\\\\.\\NUL", win32::EnglishSystemMessage(ERROR_BAD_DEVICE)},
        {"\\\\.\\COM252", win32::EnglishSystemMessage(ERROR_FILE_NOT_FOUND)},
    };
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const std::string& line = lines[i + 1];
        for (char c : line) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
        }
        const std::uint64_t time = std::stoull(line.substr(0, line.find(' ')));
        // Equal times are allowed: two events can fall in the same microsecond.
        EXPECT_GE(time, previous);
        previous = time;
        const std::vector<std::string> f = Fields(line, 4);
        ASSERT_EQ(f.size(), 4u) << line;
        EXPECT_EQ(f[0], "open");
        EXPECT_EQ(f[1], expected[i].device);
        EXPECT_EQ(f[2], "failed");
        std::string reason = expected[i].reason;
        for (char& c : reason) {
            c = c >= 0x20 && c < 0x7f ? c : '?';
        }
        EXPECT_EQ(f[3], reason);
    }
    DeleteFileW(win32::Widen(path).c_str());
}

TEST(WireTraceWin, AppendKeepsWhatIsThereAndAPipeIsRefused) {
    const std::string path = TempPath("orvel-wire-trace-append.txt");
    WriteText(path, "# earlier\n");
    ASSERT_TRUE(wire_trace::Start(path, wire_trace::FileMode::Append));
    wire_trace::NoteClose("COM9");
    EXPECT_EQ(wire_trace::Stop().error, "");
    const std::vector<std::string> lines = Lines(ReadText(path));
    // The earlier line, a header and the close event: appending writes a header of its own.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "# earlier");
    EXPECT_EQ(lines[1], kHeader);
    EXPECT_EQ(Fields(lines[2], 2), (std::vector<std::string>{"close", "COM9"}));
    DeleteFileW(win32::Widen(path).c_str());

    // A pipe could hold the writer for ever: the recorder takes files on a disk only.
    const std::wstring pipe_name = L"\\\\.\\pipe\\orvel-wire-trace-test";
    // The pipe has to exist, or the trace would fail merely because nothing has that name.
    HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 4096,
                                   4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const std::string pipe_path = win32::Narrow(pipe_name);
    // Start returns true even here; the failure to open the target is only seen in the report from
    // Stop.
    ASSERT_TRUE(wire_trace::Start(pipe_path, wire_trace::FileMode::Append));
    const wire_trace::StopReport report = wire_trace::Stop();
    // rfind at position 0 tests for a prefix; the system's reason after it is left open.
    EXPECT_EQ(report.error.rfind(pipe_path + ": cannot open the trace: ", 0), 0u) << report.error;
    CloseHandle(pipe);
}

TEST(WireTraceWin, TheProgramsTraceIsNamedInTheEnvironmentForTheLinkLibrary) {
    const std::string path = TempPath("orvel-wire-trace-program.txt");
    WriteText(path, "old\n");
    const std::wstring name = win32::Widen(wire_trace::kFileVariable);
    ASSERT_TRUE(wire_trace::StartForProgram(path));
    // The variable is already set at this point, so the refusal comes from the running recording
    // and not from a missing name.
    EXPECT_FALSE(wire_trace::StartFromEnvironment());  // one recording at a time
    wchar_t value[MAX_PATH * 2] = {};
    ASSERT_GT(GetEnvironmentVariableW(name.c_str(), value, MAX_PATH * 2), 0u);
    EXPECT_EQ(win32::Narrow(value), path);
    // Stop leaves the variable in place, and the StartFromEnvironment below depends on that.
    wire_trace::Stop();
    EXPECT_EQ(Lines(ReadText(path)), std::vector<std::string>{kHeader});

    // What the link library does when it loads: append to the file the program named.
    ASSERT_TRUE(wire_trace::StartFromEnvironment());
    wire_trace::NoteClose("COM4");
    wire_trace::Stop();
    // Two headers, one from each recording, and the close event.
    EXPECT_EQ(Lines(ReadText(path)).size(), 3u);

    // The C runtime keeps its own copy of the environment, which SetEnvironmentVariableW does not
    // update, so the name is removed from both. Left set, it would let the next call start a
    // recording.
    SetEnvironmentVariableW(name.c_str(), nullptr);
    _wputenv_s(name.c_str(), L"");
    EXPECT_FALSE(wire_trace::StartFromEnvironment());
    EXPECT_FALSE(wire_trace::Running());
    DeleteFileW(win32::Widen(path).c_str());
}
