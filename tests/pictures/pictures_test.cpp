// The pictures layer on its own: the digest, and the record's check of a
// whole picture against pictures damaged as a disk or a cut copy damages
// them.  What the files hold (pixels, planes, dates) is read back by real
// readers in tests/interop/pictures.py; the card tool's use of the record
// is tested in tests/programs/raw2bmp-card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pictures/pictures.h"
#include "programs/raw2bmp-card/card_tool.h"
#include "support/test_support.h"

namespace {

// Pieces of any size give the digest of the whole; any one bit flipped, a
// byte more or less, gives another.
TEST(Pictures, DigestTakesPiecesAndSeesEveryBit) {
    const Bytes bytes = randomBytes(1000, 3);
    const std::uint64_t whole = pictures::digestOf(bytes.data(), bytes.size());
    for (const std::size_t piece : {1u, 7u, 31u, 32u, 33u, 333u}) {
        pictures::Digest digest;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            digest.add(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(digest.value(), whole) << "pieces of " << piece;
    }
    for (const std::size_t at : {0u, 5u, 31u, 32u, 500u, 990u, 999u}) {
        for (int bit = 0; bit < 8; bit += 3) {
            Bytes changed = bytes;
            changed[at] = static_cast<std::uint8_t>(changed[at] ^ (1 << bit));
            EXPECT_NE(pictures::digestOf(changed.data(), changed.size()), whole) << "byte " << at << " bit " << bit;
        }
    }
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_NE(pictures::digestOf(longer.data(), longer.size()), whole);
    EXPECT_NE(pictures::digestOf(bytes.data(), bytes.size() - 1), whole);
}

class PicturesRecord : public ::testing::TestWithParam<Format> {};

// Each format's picture of a RAW carries a whole record naming the RAW
// and the settings.  Damaged (zeros over its middle, which every decoder
// still decodes; cut short; one bit of its image data flipped; the record's
// own digest changed) it is no longer whole; with its record gone it is
// another program's picture, and so is a file of another format.
TEST_P(PicturesRecord, OnlyTheWholeFileIsWhole) {
    const Format format = GetParam();
    if (!pictures::formatBuilt(format)) GTEST_SKIP() << "built without " << pictures::formatName(format);
    const Picture& picture = kPictures[4];  // 1600 x 1200
    const Bytes raw = rawOf(picture, 0);
    const Bytes file = pictureFrom(raw, referenceOf(picture, false), format, false, kFirstTime);
    ASSERT_FALSE(file.empty());
    pictures::Record record;
    ASSERT_EQ(pictures::readRecord(format, file.data(), file.size(), record), pictures::Found::Whole);
    EXPECT_EQ(record.settings, pictures::settingsText({format, pictures::kDefaultQuality, false}));
    EXPECT_EQ(record.rawBytes, static_cast<std::int64_t>(raw.size()));
    EXPECT_EQ(record.rawDigest, pictures::digestOf(raw.data(), raw.size()));

    // Where the record's image digest is, for the case that changes it.
    const std::string image = "\nimage ";
    const auto digestAt = std::search(file.begin(), file.end(), image.begin(), image.end()) - file.begin() + 7;
    struct Damage {
        const char* label;
        void (*apply)(Bytes&, std::ptrdiff_t);
        pictures::Found found;
    };
    const Damage damages[] = {
        {"zeros over the middle",
         [](Bytes& b, std::ptrdiff_t) {
             std::fill(b.begin() + static_cast<long>(b.size() / 2), b.begin() + static_cast<long>(b.size() / 2 + 4096),
                       0);
         },
         pictures::Found::Damaged},
        {"cut short", [](Bytes& b, std::ptrdiff_t) { b.resize(b.size() * 3 / 4); }, pictures::Found::Damaged},
        {"one bit of the image data", [](Bytes& b, std::ptrdiff_t) { b[b.size() * 2 / 3] ^= 0x10; },
         pictures::Found::Damaged},
        {"the record's digest",
         [](Bytes& b, std::ptrdiff_t at) {
             b[static_cast<std::size_t>(at)] = b[static_cast<std::size_t>(at)] == '0' ? '1' : '0';
         },
         pictures::Found::Damaged},
        {"no record",
         [](Bytes& b, std::ptrdiff_t) {
             const std::string name = "raw2bmp-card picture";
             const auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
             if (at != b.end()) *at = 'R';
             const std::string open = "<raw2bmp:record>", chunk = "raWD";
             for (const std::string& mark : {open, chunk}) {
                 const auto there = std::search(b.begin(), b.end(), mark.begin(), mark.end());
                 if (there != b.end()) there[1] = 'X';
             }
         },
         pictures::Found::NoRecord},
    };
    for (const Damage& damage : damages) {
        Bytes changed = file;
        damage.apply(changed, digestAt);
        pictures::Record seen;
        EXPECT_EQ(pictures::readRecord(format, changed.data(), changed.size(), seen), damage.found) << damage.label;
    }
    const Bytes& bmp = referenceOf(picture, false);
    EXPECT_EQ(pictures::readRecord(format, bmp.data(), bmp.size(), record), pictures::Found::NoRecord);
}

INSTANTIATE_TEST_SUITE_P(Formats, PicturesRecord, ::testing::Values(Format::Jpeg, Format::Png, Format::Tiff),
                         [](const ::testing::TestParamInfo<Format>& info) { return pictures::formatName(info.param); });

}  // namespace
