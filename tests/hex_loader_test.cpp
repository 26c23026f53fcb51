#include "image/hex_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <vector>

#include "app/console_text.hpp"
#include "common/fatal.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

using testing::TempDir;
using namespace std::string_literals;

TEST(HexPairValue, DocumentedPairs) {
    const struct {
        char first, second;
        int value;
    } cases[] = {
        {'3', 'A', 0x3A}, {'3', 'a', 0x3A}, {'3', 'G', 3},   {'G', '3', -1}, {' ', '7', 7},
        {'+', '7', 7},    {'0', 'x', 0},    {'F', '\0', 15}, {':', '1', -1}, {' ', ' ', -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_pair_value(c.first, c.second), c.value) << '"' << c.first << c.second << '"';
    EXPECT_LT(hex_pair_value('-', '7'), 0);
}

// The C library's "%x" on the two-character string is the reference.
TEST(HexPairValue, AgreesWithScanfOnEveryPair) {
    for (int a = 1; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char text[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
            unsigned converted = 0;
            const int expected = std::sscanf(text, "%x", &converted) == 1 ? static_cast<int>(converted) : -1;
            ASSERT_EQ(hex_pair_value(text[0], text[1]), expected) << a << ' ' << b;
        }
    }
}

class HexLoaderTest : public ::testing::Test {
protected:
    // Loads `text` as a file; returns the image (reset first, as a run does).
    FlashImage load(const std::string& text) {
        const std::string path = dir.write("app.hex", text);
        FlashImage image;
        reset_image(image);
        contents = load_hex_file(path, image, note_unsupported());
        return image;
    }
    UnsupportedRecordSink note_unsupported() {
        return [this](int record_type) { unsupported_types.push_back(record_type); };
    }
    // Why `text` is refused as a file; nothing when it loads.
    std::optional<Failure> failure_of(const std::string& text) {
        try {
            load(text);
        } catch (const Fatal& fatal) {
            return fatal.failure;
        }
        return std::nullopt;
    }
    std::string fatal_message(const std::string& text) {
        const std::optional<Failure> failure = failure_of(text);
        if (!failure) return "(no failure)";
        EXPECT_EQ(console_stream(*failure), Stream::out);
        return console_message(*failure);
    }
    // `text` is refused with `message`, named by its physical line `line`,
    // which shows as `shown`: on the console and as data.
    void expect_refused_at(const std::string& text, const std::string& message, int line, const std::string& shown) {
        const std::optional<Failure> failure = failure_of(text);
        ASSERT_TRUE(failure) << "loaded";
        const std::string path = dir.file("app.hex");
        EXPECT_EQ(console_message(*failure), message);
        EXPECT_EQ(console_location(*failure), path + ":" + std::to_string(line) + ": \"" + shown + "\"\n");
        EXPECT_EQ(failure->file, path);
        EXPECT_EQ(failure->line, line);
        EXPECT_EQ(failure->text, shown);
    }
    static FlashImage reset() {
        FlashImage image;
        reset_image(image);
        return image;
    }

    TempDir dir;
    HexContents contents;
    std::vector<int> unsupported_types;
};

constexpr const char* THREE_BYTES_AT_0100 = ":03010000010203F6";
constexpr const char* END_RECORD = ":00000001FF\n";

TEST_F(HexLoaderTest, PlacesDataRecordBytes) {
    const FlashImage image = load(std::string(THREE_BYTES_AT_0100) + "\n:00000001FF\n");
    FlashImage expected = reset();
    expected[0x100] = 1;
    expected[0x101] = 2;
    expected[0x102] = 3;
    EXPECT_EQ(image, expected);
    EXPECT_EQ(unsupported_types, std::vector<int>{});
    EXPECT_EQ(contents.first_outside_image, std::nullopt);
}

TEST_F(HexLoaderTest, LineEndingsDoNotMatter) {
    const std::string lf = ":0400000012C0FFCF5C\n:03010000010203F6\n:00000001FF\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string cr = lf;
    std::replace(cr.begin(), cr.end(), '\n', '\r');
    std::string no_final_newline = lf.substr(0, lf.size() - 1);
    const FlashImage expected = load(lf);
    EXPECT_EQ(load(crlf), expected);
    EXPECT_EQ(load(cr), expected);
    EXPECT_EQ(load(no_final_newline), expected);
    // CR CR LF: two line ends, the second an empty line.
    EXPECT_EQ(load(":0400000012C0FFCF5C\r\r\n:03010000010203F6\r\r\n:00000001FF\r\r\n"), expected);
    EXPECT_EQ(expected[0], 0x12);
    EXPECT_EQ(expected[3], 0xCF);
}

TEST_F(HexLoaderTest, LastLineWithoutNewlineIsLoaded) {
    EXPECT_EQ(load(std::string(THREE_BYTES_AT_0100) + "\n:00000001FF")[0x102], 3);
}

// Some Windows editors start the file with a UTF-8 byte-order mark; it must
// not hide the first record.
TEST_F(HexLoaderTest, ByteOrderMarkIsSkipped) {
    const std::string text = std::string(":0400000012C0FFCF5C\n") + END_RECORD;
    const FlashImage expected = load(text);
    EXPECT_EQ(expected[0], 0x12);
    EXPECT_EQ(load("\xEF\xBB\xBF" + text), expected);
    EXPECT_EQ(load("\xEF\xBB\xBF" + std::string(END_RECORD)), reset()) << "a mark and the end record alone";
}

TEST_F(HexLoaderTest, LowerCaseDigits) { EXPECT_EQ(load(std::string(":02010a00abcd7b\n") + END_RECORD)[0x10A], 0xAB); }

TEST_F(HexLoaderTest, IgnoresLinesWithoutColon) {
    FlashImage expected = reset();
    expected[0x100] = 1;
    expected[0x101] = 2;
    expected[0x102] = 3;
    EXPECT_EQ(load("; comment\n\n\t\n:03010000010203F6\n:00000001FF\n"), expected);
    // DOS tools and XMODEM pad the end with Ctrl+Z.
    EXPECT_EQ(load(":03010000010203F6\n:00000001FF\n\x1a\x1a\x1a"), expected);
    EXPECT_EQ(unsupported_types, std::vector<int>{});
}

// A NUL once ended a line's text as it ends a C string, and the record
// behind it was lost without a word; no control byte belongs in the text,
// on a record's line or a comment's, before the first record or after it.
TEST_F(HexLoaderTest, ControlBytesAreRefused) {
    const std::string control = "HEX RECORD Format Error! (a NUL or other control byte)\n";
    const struct {
        const char* name;
        std::string text;
        int line;
        std::string shown;
    } cases[] = {
        {"NUL before a record", "\0:0401000001020304F1\n"s + END_RECORD, 1, "\\x00:0401000001020304F1"},
        {"NUL in a comment after a record", THREE_BYTES_AT_0100 + "\n;\0:02010000AABB98\n"s + END_RECORD, 2,
         ";\\x00:02010000AABB98"},
        {"NUL inside a pair",
         ":030100000102"
         "3\0"
         "F6\n"s +
             END_RECORD,
         1, ":0301000001023\\x00F6"},
        {"NUL after the checksum", THREE_BYTES_AT_0100 + "\0\n"s + END_RECORD, 1, THREE_BYTES_AT_0100 + "\\x00"s},
        {"vertical tab in a comment", THREE_BYTES_AT_0100 + "\n;\v\n"s + END_RECORD, 2, ";\\x0B"},
        {"escape before a record", "\x1B"s + THREE_BYTES_AT_0100 + "\n" + END_RECORD, 1,
         "\\x1B"s + THREE_BYTES_AT_0100},
        {"delete in a record",
         ":03010000\x7F"
         "010203F6\n"s +
             END_RECORD,
         1, ":03010000\\x7F010203F6"},
        {"Ctrl+Z before the end record", THREE_BYTES_AT_0100 + "\n\x1a\n"s + END_RECORD, 2, "\\x1A"},
        {"NUL after the end record", THREE_BYTES_AT_0100 + "\n"s + END_RECORD + "\0"s, 3, "\\x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_at(c.text, control, c.line, c.shown);
    }
    // No record at all: the file is no HEX file, whatever bytes it holds.
    EXPECT_EQ(fatal_message(std::string(4096, '\0')), "Fatal: not an Intel HEX file:" + dir.file("app.hex") + "\n");
}

// A record's text is hex digits: "%x" would take " 7", "+7" and the 3 of
// "3G" as bytes, and a damaged record could pass on a checksum that
// matches by chance.
TEST_F(HexLoaderTest, RecordsHoldOnlyHexDigits) {
    const std::string message = "HEX RECORD Format Error! (a character in its record that is no hex digit)\n";
    for (const std::string line : {": 1010000+2FC", ":03010000010203G6", ":0301000001 203F6", ":0301000001-203F6"})
        EXPECT_EQ(fatal_message(line + "\n" + END_RECORD), message) << line;
}

// Intel HEX allows up to 255 data bytes in a record; every length loads,
// and a line longer than the longest record is refused.
TEST_F(HexLoaderTest, EveryRecordLengthLoads) {
    for (int length = 1; length <= 255; ++length) {
        std::string line = format_text(":%02X010000", length);
        unsigned sum = static_cast<unsigned>(length) + 0x01;
        for (int i = 0; i < length; ++i) {
            line += format_text("%02X", i);
            sum += static_cast<unsigned>(i);
        }
        line += format_text("%02X\n", (0x100 - sum % 0x100) % 0x100);
        const FlashImage image = load(line + END_RECORD);
        EXPECT_EQ(image[0x100 + length - 1], length - 1) << length;
        EXPECT_EQ(image[0x100 + length], 0xFF) << length;
        if (length == 255) {
            EXPECT_EQ(line.size(), MAX_LINE_LENGTH + 1);
            EXPECT_EQ(fatal_message(line.substr(0, line.size() - 1) + "0\n" + END_RECORD),
                      "HEX RECORD Format Error! (text after its checksum)\n");
        }
    }
}

// Without a single record the file is no HEX file at all; flashing it would
// overwrite page 0 of the application on the chip with the bootloader jump.
TEST_F(HexLoaderTest, FileWithoutRecordsIsRefused) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"ELF header",
         "\x7f"
         "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x53\0"s},
        {"raw binary", "\x12\xc0\x3a\xff\xcf\n\x0d\x0a"},  // a ':' that is not at a line's start
        {"text", "hello\n03010000010203F6\n"},
        {"record behind a NUL", "\0:00000001FF\n"s},
    };
    const std::string expected = "Fatal: not an Intel HEX file:" + dir.file("app.hex") + "\n";
    for (const auto& c : cases) EXPECT_EQ(fatal_message(c.text), expected) << c.name;
}

// A real HEX file may carry nothing for this flash; it loads, and says so.
TEST_F(HexLoaderTest, FileWithoutDataForTheFlashLoads) {
    const struct {
        const char* name;
        std::string text;
        bool any_data;
        std::optional<std::uint64_t> first_outside_image;
    } cases[] = {
        {"end record only", ":00000001FF\n", false, std::nullopt},
        {"data above 64 KiB only", ":020000040001F9\n:03010000010203F6\n:00000001FF\n", false, 0x10100},
        {"data beyond the flash only", ":02100000AABB89\n:00000001FF\n", false, 0x1000},
        {"a single data byte", ":0107FF00AA4F\n:00000001FF\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load(c.text) != reset(), c.any_data) << c.name;
        EXPECT_EQ(contents.addressed.any(), c.any_data) << c.name;
        EXPECT_EQ(contents.first_outside_image, c.first_outside_image) << c.name;
    }
}

TEST_F(HexLoaderTest, ExtendedAddressHidesDataUntilReset) {
    const FlashImage image = load(
        ":020000040001F9\n"    // upper address 0x0001: data above 64 KiB
        ":03010000AABBCCCB\n"  // ignored
        ":020000040000FA\n"    // back to the first 64 KiB
        ":03010000010203F6\n"
        ":00000001FF\n");
    EXPECT_EQ(image[0x100], 1);
    EXPECT_EQ(image[0x102], 3);
    EXPECT_EQ(contents.first_outside_image, std::optional<std::uint64_t>(0x10100));
}

// Segment * 16 + offset, like the upper address of a type-04 record.
TEST_F(HexLoaderTest, SegmentAddressMovesTheData) {
    const FlashImage image = load(
        ":020000020010EC\n"    // segment 0x0010: 0x100 up
        ":03010000010203F6\n"  // lands at 0x200
        ":020000021000EC\n"    // segment 0x1000: 0x10000 up, outside the flash
        ":03010000AABBCCCB\n"
        ":00000001FF\n");
    FlashImage expected = reset();
    expected[0x200] = 1;
    expected[0x201] = 2;
    expected[0x202] = 3;
    EXPECT_EQ(image, expected);
    EXPECT_EQ(contents.first_outside_image, std::optional<std::uint64_t>(0x10100));
    EXPECT_EQ(unsupported_types, std::vector<int>{});
}

TEST_F(HexLoaderTest, UnsupportedTypesAreReportedAndIgnored) {
    const FlashImage image = load(
        ":0400000300003800C1\n"  // start segment address
        ":04000005000000CD2A\n"  // start linear address
        ":0000000AF6\n"          // unknown type
        ":03010000010203F6\n"
        ":00000001FF\n");
    EXPECT_EQ(unsupported_types, (std::vector<int>{0x03, 0x05, 0x0A}));
    EXPECT_EQ(image[0x100], 1);
}

TEST_F(HexLoaderTest, FatalRecords) {
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"bad checksum", ":03010000010203F7\n", "HEX RECORD Checksum Error!\n"},
        {"checksum before extended address", ":020000040001F9\n:03010000010203F7\n", "HEX RECORD Checksum Error!\n"},
        {"bad digit in the data", ":0301000001G203F6\n",
         "HEX RECORD Format Error! (a character in its record that is no hex digit)\n"},
        {"missing checksum byte", ":0301000001020\n", "HEX RECORD Length Error!\n"},
        {"missing data bytes", ":10010000010203\n", "HEX RECORD Length Error!\n"},
        {"cut before the type byte", ":100010\n", "HEX RECORD Length Error!\n"},
        {"a single digit", ":1\n", "HEX RECORD Length Error!\n"},
        // A line begun with ':' is a record, even one without a single digit.
        {"colon alone", ":\n", "HEX RECORD Length Error!\n"},
        {"colon and no digits", ":zz\n: \n", "HEX RECORD Length Error!\n"},
        {"colon alone among good records", ":03010000010203F6\n:\n:00000001FF\n", "HEX RECORD Length Error!\n"},
        // A line cut short in its data.
        {"record cut in its data", ":7B000000" + std::string(244, '0') + "\n" + END_RECORD,
         "HEX RECORD Length Error!\n"},
        // Ignored, they would put data meant for above 64 KiB at address 0.
        {"extended address cut in its address", ":0200000401\n:03000000010203F7\n", "HEX RECORD Length Error!\n"},
        {"extended address without its address", ":02000004\n:03010000010203F6\n", "HEX RECORD Length Error!\n"},
        {"extended address without checksum", ":020000040001\n", "HEX RECORD Length Error!\n"},
        {"extended address declared empty", ":00000004FC\n", "HEX RECORD Length Error!\n"},
        // Every record type carries a checksum; a flipped bit in an address
        // record would move every data record after it.
        {"extended linear address bad checksum", ":020000040100FA\n:03010000010203F6\n:00000001FF\n",
         "HEX RECORD Checksum Error!\n"},
        {"extended segment address bad checksum", ":020000020010ED\n:03010000010203F6\n:00000001FF\n",
         "HEX RECORD Checksum Error!\n"},
        {"segment address cut short", ":0200000200\n", "HEX RECORD Length Error!\n"},
        {"end record bad checksum", ":03010000010203F6\n:00000001FE\n", "HEX RECORD Checksum Error!\n"},
        {"end record without checksum", ":00000001\n:03010000010203F6\n", "HEX RECORD Length Error!\n"},
        {"unknown type bad checksum", ":0000000AF7\n", "HEX RECORD Checksum Error!\n"},
        {"missing file", "", "Fatal: can't open file:"},
    };
    // Cut at a line end: every record whole, the end record gone.
    EXPECT_EQ(fatal_message(std::string(THREE_BYTES_AT_0100) + "\n"),
              "Fatal: HEX file has no end record (cut short?):" + dir.file("app.hex") + "\n");
    for (const auto& c : cases) {
        if (std::string(c.name) == "missing file") {
            FlashImage image;
            try {
                load_hex_file(dir.path() + "/absent.hex", image, note_unsupported());
                ADD_FAILURE() << c.name;
            } catch (const Fatal& fatal) {
                EXPECT_EQ(console_message(fatal.failure), c.message + dir.path() + "/absent.hex\n");
            }
            continue;
        }
        EXPECT_EQ(fatal_message(c.text), c.message) << c.name;
    }
}

// A line holds its record and nothing else: whatever stands beside it may be
// a record (two lines run together, an indented one) that would be lost. The
// fault names the file, the physical line and what the line holds.
TEST_F(HexLoaderTest, TextBesideARecordIsRefused) {
    const std::string before = "HEX RECORD Format Error! (text before its ':')\n";
    const std::string after = "HEX RECORD Format Error! (text after its checksum)\n";
    const std::string after_end = "HEX RECORD Format Error! (record after the end record)\n";
    const std::string jump = ":0200000012C02C";
    const std::string data = THREE_BYTES_AT_0100;
    const std::string long_data = ":FF000000" + std::string(510, '0') + "01";  // 521 characters, the longest record
    const struct {
        const char* name;
        std::string text;
        std::string message;
        int line;
        std::string shown;  // the line as the location shows it
    } cases[] = {
        {"two records on one line", jump + data + "\n" + END_RECORD, after, 1, jump + data},
        {"end record run into the last", jump + "\n" + data + ":00000001FF\n", after, 2, data + ":00000001FF"},
        {"space after the checksum", jump + " \n" + END_RECORD, after, 1, jump + " "},
        {"an extra digit", jump + "0\n" + END_RECORD, after, 1, jump + "0"},
        {"tab before the record", jump + "\n\t" + data + "\n" + END_RECORD, before, 2, "\\t" + data},
        {"space before the record", jump + "\r\n " + data + "\r\n" + END_RECORD, before, 2, " " + data},
        {"byte-order mark on a later line", jump + "\n\xEF\xBB\xBF" + data + "\n" + END_RECORD, before, 2,
         "\\xEF\\xBB\\xBF" + data},
        {"second byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + jump + "\n" + END_RECORD, before, 1,
         "\\xEF\\xBB\\xBF" + jump},
        // Before the first record: the file may be a binary holding a ':',
        // which the end of the file tells; here a record follows.
        {"indented first record", "  " + jump + "\n" + data + "\n" + END_RECORD, before, 1, "  " + jump},
        {"record after a line cut at 521 characters", jump + "\n" + std::string(521, ' ') + data + "\n" + END_RECORD,
         before, 2, data},
        {"text after a record of 521 characters", long_data + ";\n" + END_RECORD, after, 1, ";"},
        {"data after the end record", jump + "\n" + END_RECORD + data + "\n", after_end, 3, data},
        {"second end record", jump + "\n" + END_RECORD + END_RECORD, after_end, 3, ":00000001FF"},
        // Lone CRs end lines as well and count as such.
        {"bad checksum on the third line", jump + "\r\r:03010000010203F7\r" + END_RECORD,
         "HEX RECORD Checksum Error!\n", 3, ":03010000010203F7"},
        {"length byte beyond the line", jump + "\n:FF000000" + std::string(246, '0') + "01\n" + END_RECORD,
         "HEX RECORD Length Error!\n", 2, ":FF000000" + std::string(51, '0') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_at(c.text, c.message, c.line, c.shown);
    }
    // The longest record, its line end right after the cut.
    EXPECT_EQ(load(long_data + "\n" + END_RECORD)[0xFE], 0x00);
}

// An upper address near 4 GiB plus the record's offset must not wrap round
// to the bottom of the flash.
TEST_F(HexLoaderTest, AddressesDoNotWrap) {
    EXPECT_EQ(load(":02000004FFFFFC\n:06FFFC00010203040506EA\n:00000001FF\n"), reset());
    EXPECT_EQ(contents.first_outside_image, std::optional<std::uint64_t>(0xFFFFFFFCull));
}

TEST_F(HexLoaderTest, DataBeforeAFatalRecordStaysInTheImage) {
    const std::string path = dir.write("app.hex", std::string(THREE_BYTES_AT_0100) + "\n:01020000FFFF\n");
    FlashImage image;
    reset_image(image);
    EXPECT_THROW(load_hex_file(path, image, note_unsupported()), Fatal);
    EXPECT_EQ(image[0x100], 1);
}

TEST_F(HexLoaderTest, DirectoryIsNoFile) {
    FlashImage image;
    try {
        load_hex_file(dir.path(), image, note_unsupported());
        ADD_FAILURE();
    } catch (const Fatal& fatal) {
        EXPECT_EQ(console_message(fatal.failure), "Fatal: can't open file:" + dir.path() + "\n");
    }
}

TEST_F(HexLoaderTest, BytesBeyondTheImageAreDroppedAndReportedOnce) {
    const FlashImage image = load(
        ":0407FE0001020304ED\n"  // 0x07FE..0x0801: two bytes fit
        ":02100000AABB89\n"      // 0x1000: all outside
        ":00000001FF\n");
    EXPECT_EQ(image[0x7FE], 1);
    EXPECT_EQ(image[0x7FF], 2);
    EXPECT_EQ(contents.first_outside_image, std::optional<std::uint64_t>(0x0800));
}

// The bootloader-area warning goes by what the records addressed: an erased
// value written there still counts, data that never reached the image does not.
TEST_F(HexLoaderTest, ReportsTheAddressesItsDataRecordsWrote) {
    const std::string path = dir.write("app.hex",
                                       ":02070000FFFFF9\n"  // 0x0700..0x0701, erased values
                                       ":020000040001F9\n"  // above 64 KiB: not in the image
                                       ":0206C000AABBD3\n"
                                       ":020000040000FA\n"
                                       ":0207FF00AABB93\n"  // 0x07FF fits, 0x0800 does not
                                       ":00000001FF\n");
    FlashImage image;
    reset_image(image);
    const AddressedBytes addressed = load_hex_file(path, image, note_unsupported()).addressed;
    AddressedBytes expected;
    expected.set(0x700).set(0x701).set(0x7FF);
    EXPECT_EQ(addressed, expected);
}

}  // namespace
}  // namespace vorla
