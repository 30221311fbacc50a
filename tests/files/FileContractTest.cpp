// The behaviour every kind of file object shares, run over each kind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "FileKinds.h"
#include "FilesTestSupport.h"

namespace bidlark::files::test {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

// Each test gets a new fixture and so a new Kind, which keeps files written by one test out of the
// next. A file opened through file() for the first time is empty, because the kinds' open creates
// missing files by default.
template <typename Kind>
class FileContractTest : public testing::Test {
 protected:
  TAbstractFile& file(const std::string& name = "table.dat") { return *kind_.open(name); }

  Kind kind_;
};

using Kinds = testing::Types<DiskKind, MemoryKind, ContainerKind>;
// KindNames supplies the readable part of the test names, so a failure is reported under Disk,
// Memory or Container instead of a type index.
TYPED_TEST_SUITE(FileContractTest, Kinds, KindNames);

TYPED_TEST(FileContractTest, SeekOriginsAndPosition) {
  TAbstractFile& f = this->file();
  EXPECT_EQ(f.GetSize(), 0);
  EXPECT_EQ(f.GetPosition(), 0);
  writeText(f, "0123456789");
  EXPECT_EQ(f.GetPosition(), 10);
  // The second argument picks the origin: 0 the start, 1 the position, 2 the end. With ten bytes
  // written, -3 from position 10 gives 7, and below -4 from the end gives 6.
  EXPECT_EQ(f.Seek(-3, 1), 7);
  EXPECT_EQ(f.Seek(2, 0), 2);
  EXPECT_EQ(f.GetSize(), 10);
  EXPECT_EQ(f.GetPosition(), 2) << "GetSize keeps the position";
  EXPECT_EQ(f.Seek(-4, 2), 6);
  char c = 0;
  EXPECT_EQ(f.Read(&c, 1), 1);
  EXPECT_EQ(c, '6');

  // Targets before the start (or an unknown origin) fail and leave the position.
  EXPECT_EQ(f.Seek(-1, 0), -1);
  // The one-byte read moved the position from 6 to 7, so -8 would land at -1, just before the
  // start. The next line misses by one as well: 10 - 11.
  EXPECT_EQ(f.Seek(-8, 1), -1);
  EXPECT_EQ(f.Seek(-11, 2), -1);
  EXPECT_EQ(f.Seek(0, 3), -1);
  EXPECT_EQ(f.GetPosition(), 7);

  f.SetPosition(4);
  EXPECT_EQ(f.GetPosition(), 4);
}

TYPED_TEST(FileContractTest, ReadsAtAndBeyondTheEnd) {
  TAbstractFile& f = this->file();
  writeText(f, "abcdef");
  char buffer[16] = {};
  f.SetPosition(4);
  EXPECT_EQ(f.Read(buffer, 10), 2) << "a read crossing the end returns the bytes before it";
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(f.GetPosition(), 6);
  EXPECT_EQ(f.Read(buffer, 1), 0);
  // The position moves to 100 but the size stays 6, as checked below; a seek alone does not make
  // the file longer.
  EXPECT_EQ(f.Seek(100, 0), 100) << "seeking past the end is allowed";
  EXPECT_EQ(f.Read(buffer, 1), 0);
  EXPECT_EQ(f.Read(buffer, 0), 0);
  EXPECT_EQ(f.GetSize(), 6);
}

TYPED_TEST(FileContractTest, ReadAtLeavesThePositionAlone) {
  TAbstractFile& f = this->file();
  writeText(f, "0123456789");
  f.SetPosition(3);
  char buffer[16] = {};
  EXPECT_EQ(f.ReadAt(6, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "678");
  EXPECT_EQ(f.ReadAt(8, buffer, 10), 2) << "a read crossing the end returns the bytes before it";
  EXPECT_EQ(std::string(buffer, 2), "89");
  EXPECT_EQ(f.ReadAt(10, buffer, 1), 0);
  EXPECT_EQ(f.ReadAt(100, buffer, 1), 0);
  EXPECT_EQ(f.ReadAt(-1, buffer, 1), -1);
  // 1 << 31 is 2147483648, one more than the largest signed 32-bit value. Cut to 32 bits without a
  // check it would become a negative offset.
  EXPECT_EQ(f.ReadAt(std::int64_t{1} << 31, buffer, 1), -1) << "beyond the 32-bit range";
  EXPECT_EQ(f.ReadAt(0, buffer, -1), -1);
  EXPECT_EQ(f.GetPosition(), 3);
  EXPECT_EQ(f.Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "34") << "the stream goes on where it was";
  f.Close();
  EXPECT_EQ(f.ReadAt(0, buffer, 1), -1) << "a closed file";
}

TYPED_TEST(FileContractTest, WriteBeyondTheEndFillsTheGapWithZeros) {
  TAbstractFile& f = this->file();
  // The file is still empty here, so bytes 0 to 99 are never written by the test and must read as
  // zeros.
  f.SetPosition(100);
  writeText(f, "0123456789");
  EXPECT_EQ(f.GetSize(), 110);
  EXPECT_EQ(f.GetPosition(), 110);
  EXPECT_EQ(readAll(f), std::string(100, '\0') + "0123456789");
}

TYPED_TEST(FileContractTest, WriteOfZeroBytes) {
  TAbstractFile& f = this->file();
  writeText(f, "0123456789");
  f.SetPosition(4);
  EXPECT_EQ(f.Write("x", 0), 0);
  // Only the disk kind cuts the file at the position, leaving 4 bytes; the other two keep all 10.
  EXPECT_EQ(f.GetSize(), TypeParam::kWriteZeroTruncates ? 4 : 10);
  EXPECT_EQ(f.GetPosition(), 4);
}

TYPED_TEST(FileContractTest, SetSize) {
  struct Case {
    const char* name;
    std::int32_t positionBefore;
    std::int32_t newSize;
    std::string content;
    // The expected position for a kind that keeps it where possible: the smaller of positionBefore
    // and newSize, for example 3 for position 8 and new size 3.
    std::int32_t positionIfKept;
  };
  const Case cases[] = {
      {"shrink below the position", 8, 3, "012", 3},
      {"shrink above the position", 2, 5, "01234", 2},
      {"grow", 4, 13, std::string("0123456789\0\0\0", 13), 4},
      {"to zero", 6, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name becomes the file's name, so each case starts with an empty file and not with
    // what the one before it left.
    TAbstractFile& f = this->file(std::string(c.name) + ".dat");
    writeText(f, "0123456789");
    f.SetPosition(c.positionBefore);
    f.SetSize(c.newSize);
    // The position has to be checked before readAll, which moves it to the end.
    EXPECT_EQ(f.GetPosition(), TypeParam::kSetSizeMovesPosition ? c.newSize : c.positionIfKept);
    EXPECT_EQ(f.GetSize(), c.newSize);
    EXPECT_EQ(readAll(f), c.content);
  }
}

// Bytes cut off by a shrink are gone: growing the file again, or writing
// past its end, shows zeros where they were.
TYPED_TEST(FileContractTest, ShrunkBytesDoNotComeBack) {
  TAbstractFile& f = this->file();
  writeText(f, std::string(100, 'A'));
  f.SetSize(10);
  f.SetSize(60);
  EXPECT_EQ(readAll(f), std::string(10, 'A') + std::string(50, '\0'));
  f.SetSize(10);
  f.SetPosition(80);
  writeText(f, "B");
  EXPECT_EQ(readAll(f), std::string(10, 'A') + std::string(70, '\0') + "B");
}

TYPED_TEST(FileContractTest, CopyFrom) {
  TAbstractFile& source = this->file("source.dat");
  std::string big(150000, '\0');  // more than one copy buffer
  // The pattern repeats every 251 bytes, which divides no power of two, so neighbouring blocks of
  // such a size differ and a block copied twice or out of order shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  writeText(source, big);

  // Count 0: the whole source, wherever its position was.
  TAbstractFile& whole = this->file("whole.dat");
  writeText(whole, "head:");
  source.SetPosition(1234);
  // The copy lands at the position of whole, which is 5 after "head:", so the text before it
  // survives.
  EXPECT_EQ(whole.CopyFrom(source, 0), 150000);
  EXPECT_EQ(readAll(whole), "head:" + big);
  EXPECT_EQ(source.GetPosition(), 150000);

  // Count n: n bytes from the source's position to this file's position.
  TAbstractFile& part = this->file("part.dat");
  source.SetPosition(70000);
  EXPECT_EQ(part.CopyFrom(source, 62000), 62000);
  EXPECT_EQ(readAll(part), big.substr(70000, 62000));
  EXPECT_EQ(source.GetPosition(), 132000);

  // Fewer bytes left than asked.
  TAbstractFile& shortCopy = this->file("short.dat");
  source.SetPosition(149990);
  EXPECT_THAT([&] { shortCopy.CopyFrom(source, 20); },
              ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")));
}

TYPED_TEST(FileContractTest, ReadBufferAndWriteBufferMessages) {
  TAbstractFile& f = this->file();
  writeText(f, "abc");
  f.SetPosition(1);
  char buffer[8];
  // Two bytes are left after position 1. Read would return 2 here; ReadBuffer raises when it can't
  // fill the whole request.
  EXPECT_THAT([&] { f.ReadBuffer(buffer, 3); },
              ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")));
  f.SetPosition(3);
  EXPECT_NO_THROW(f.ReadBuffer(buffer, 0));
  EXPECT_NO_THROW(f.WriteBuffer(buffer, 0));

  // On a closed file Read and Seek report -1, while the buffer forms turn the same failure into an
  // exception.
  f.Close();
  EXPECT_EQ(f.Read(buffer, 1), -1);
  EXPECT_EQ(f.Seek(0, 0), -1);
  EXPECT_THAT([&] { f.WriteBuffer("x", 1); },
              ThrowsMessage<Exception>(StrEq("TAbstractFile.WriteBuffer - Stream write error")));
  EXPECT_THAT([&] { f.ReadBuffer(buffer, 1); },
              ThrowsMessage<Exception>(StrEq("TAbstractFile.ReadBuffer - Stream read error")));
}

// Random positioned reads, writes, seeks and resizes against a model of the
// content, in the sizes the engine uses (a few bytes to a few pages).
TYPED_TEST(FileContractTest, RandomOperationsMatchAModel) {
  TAbstractFile& f = this->file();
  std::string model;
  std::int32_t position = 0;
  // The fixed seed gives the same numbers on every run, so a failing step can be repeated.
  std::mt19937 random(20240611);
  // Returns a value from 0 to n - 1. n must be above zero, since the remainder by zero is
  // undefined; the callers that pass the model's size add 200 or 5000 for an empty model.
  auto below = [&](std::int32_t n) {
    return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(n));
  };

  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    // Of the ten values four write, three read, two seek, and the remaining one, 9, resizes.
    switch (below(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // write
        const std::int32_t count = 1 + below(below(4) == 0 ? 9000 : 300);
        std::string bytes(static_cast<std::size_t>(count), '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        ASSERT_EQ(f.Write(bytes.data(), count), count);
        // After a seek the position may lie past the model's end, where replace would throw.
        // Growing first also makes the gap of zeros: with size 100, position 250 and 20 bytes, the
        // model becomes 270 long and its last 20 bytes are replaced.
        if (model.size() < static_cast<std::size_t>(position + count))
          model.resize(static_cast<std::size_t>(position + count), '\0');
        model.replace(static_cast<std::size_t>(position), bytes.size(), bytes);
        position += count;
        break;
      }
      case 4:
      case 5:
      case 6: {  // read
        const std::int32_t count = below(600);
        std::string got(static_cast<std::size_t>(count), '\0');
        const std::int32_t n = f.Read(got.data(), count);
        // Past the end the difference is negative, for example 100 - 250, and the outer max turns
        // it into the 0 bytes that Read should return.
        const auto available = static_cast<std::int32_t>(std::max<std::int64_t>(
            0, std::min<std::int64_t>(count, static_cast<std::int64_t>(model.size()) - position)));
        ASSERT_EQ(n, available);
        // substr throws when the position lies past the model's end, so nothing is compared after
        // an empty read.
        if (n > 0) {
          ASSERT_EQ(got.substr(0, static_cast<std::size_t>(n)), model.substr(position, n));
        }
        position += std::max(n, 0);
        break;
      }
      case 7:
      case 8: {  // seek within or a little past the end
        const auto target = below(static_cast<std::int32_t>(model.size()) + 200);
        ASSERT_EQ(f.Seek(target, 0), target);
        position = target;
        break;
      }
      default: {  // resize, rarely to zero
        const auto newSize = below(8) == 0 ? 0 : below(static_cast<std::int32_t>(model.size()) + 5000);
        f.SetSize(newSize);
        model.resize(static_cast<std::size_t>(newSize), '\0');
        // A wrong position here would shift every later expectation, so the model follows the
        // kind's own rule for SetSize.
        position = TypeParam::kSetSizeMovesPosition ? newSize : std::min(position, newSize);
        break;
      }
    }
    ASSERT_EQ(f.GetPosition(), position);
  }
  ASSERT_EQ(f.GetSize(), static_cast<std::int32_t>(model.size()));
  // Compared as a bool, so that a mismatch doesn't print the whole binary content.
  EXPECT_TRUE(readAll(f) == model);
}

}  // namespace
}  // namespace bidlark::files::test
