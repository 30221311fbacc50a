/*
 * Codes bytes in memory, from stream to stream, from file to file, or to and from text, through a
 * chain of protection objects. Every way in comes down to one run of CodeInit, CodeBuf for each
 * piece and CodeDone; CodeFile reaches it through CodeStream, CodeString through CodeBuffer. Here
 * the three steps only hand the call to the next object, so a base object with no protection
 * leaves the bytes as they are.
 */
#include "codec/Protection.h"

#include <openssl/crypto.h>

#include <fstream>
#include <istream>
#include <ostream>
#include <vector>

#include "codec/StringFormat.h"

namespace bidlark::codec {

namespace {

// Streams are coded in pieces of this many bytes, a multiple of every block
// size, so that chained modes give the bytes of one buffer.
constexpr std::size_t kStreamPiece = 64 * 1024;

}  // namespace

TProtection::TProtection(std::shared_ptr<TProtection> protection) : protection_(std::move(protection)) {}

TProtection::~TProtection() = default;

void TProtection::SetProtection(std::shared_ptr<TProtection> protection) {
  // A loop would make the Code calls recurse without end and keep its members alive for good, so
  // it is refused before the old chain is dropped. Null passes and detaches the chain.
  for (const TProtection* p = protection.get(); p != nullptr; p = p->protection_.get()) {
    if (p == this) throw EProtection(kCircularProtection);
  }
  protection_ = std::move(protection);
}

void TProtection::CodeInit(TPAction action) {
  if (protection_) protection_->CodeInit(action);
}

void TProtection::CodeDone(TPAction action) {
  if (protection_) protection_->CodeDone(action);
}

void TProtection::CodeBuf(void* buffer, std::size_t size, TPAction action) {
  if (protection_) protection_->CodeBuf(buffer, size, action);
}

void TProtection::CodeBuffer(void* buffer, std::size_t size, TPAction action) {
  CodeInit(action);
  CodeBuf(buffer, size, action);
  CodeDone(action);
}

void TProtection::CodeStream(std::istream& source, std::ostream& dest, std::int64_t size, TPAction action) {
  std::vector<char> piece(kStreamPiece);
  CodeInit(action);
  std::int64_t left = size;
  while (size < 0 || left > 0) {
    std::size_t want = kStreamPiece;
    // A size of 100000 gives pieces of 65536 and 34464 bytes; zero codes nothing but still runs
    // CodeInit and CodeDone.
    if (size >= 0 && static_cast<std::uint64_t>(left) < want) want = static_cast<std::size_t>(left);
    // read() fills the piece unless the stream ends, so every piece but the
    // last is whole.
    source.read(piece.data(), static_cast<std::streamsize>(want));
    std::size_t got = static_cast<std::size_t>(source.gcount());
    if (got == 0) break;
    CodeBuf(piece.data(), got, action);
    dest.write(piece.data(), static_cast<std::streamsize>(got));
    if (size >= 0) left -= static_cast<std::int64_t>(got);
    if (got < want) break;
  }
  CodeDone(action);
  OPENSSL_cleanse(piece.data(), piece.size());
  if (!dest) throw bidlark::Exception("Cannot write the coded stream");
}

void TProtection::CodeFile(const std::string& sourcePath, const std::string& destPath, TPAction action) {
  std::ifstream in(sourcePath, std::ios::binary);
  // Checked before the destination is opened, since opening that one truncates it.
  if (!in) throw bidlark::Exception("Cannot open file " + sourcePath);
  std::ofstream out(destPath, std::ios::binary | std::ios::trunc);
  if (!out) throw bidlark::Exception("Cannot create file " + destPath);
  CodeStream(in, out, -1, action);
}

std::string TProtection::CodeString(std::string_view source, TPAction action, int format) {
  if (action == paDecode) {
    std::string bytes = FormatToStr(source, format);
    CodeBuffer(bytes.data(), bytes.size(), action);
    return bytes;
  }
  std::string bytes(source);
  CodeBuffer(bytes.data(), bytes.size(), action);
  std::string text = StrToFormat(bytes, format);
  // For paCalc the copy still holds the input itself, so it is wiped before its memory is freed.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

}  // namespace bidlark::codec
