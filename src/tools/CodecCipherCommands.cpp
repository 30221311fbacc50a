// bidlark-db codec encipher | decipher | hash: the cipher, the hashes and the
// checksums of the codec, on standard input, for diagnosis.
//
//   codec encipher --key-file F   Rijndael keyed by the bytes of F as they are
//   codec decipher --key-file F   (the key string), cmCTS, all of stdin as one
//                                 buffer, to stdout
//   codec hash ALGORITHM          ripemd256, md4, crc32, crc16, xor32 or
//                                 checkstring of stdin, on one line
//
// The key is read from a file, never from the command line.

#include <openssl/crypto.h>

#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "codec/Checksum.h"
#include "codec/CipherCatalogue.h"
#include "tools/Command.h"

namespace bidlark::tools {

namespace {

// Wipes a string holding key material when it goes.
struct WipedString {
  std::string value;
  ~WipedString() { OPENSSL_cleanse(value.data(), value.size()); }
};

int codeStdin(CommandContext& ctx, bool encipher) {
  Args args(ctx.words, {});
  args.allowOnly({"key-file"});
  args.maxPositional(0);
  std::optional<std::string> path = args.option("key-file");
  if (!path) throw ToolError("missing option --key-file FILE");
  WipedString key{readFile(*path)};
  if (key.value.empty()) throw ToolError("key file \"" + *path + "\" is empty");
  WipedString data{readAll(ctx.in)};
  if (encipher) {
    codec::EncipherBuffer(key.value, data.value.data(), data.value.size());
  } else {
    codec::DecipherBuffer(key.value, data.value.data(), data.value.size());
  }
  ctx.out.write(data.value.data(), static_cast<std::streamsize>(data.value.size()));
  return 0;
}

std::string hex(std::uint32_t value, int digits) {
  char text[9];
  std::snprintf(text, sizeof text, "%0*x", digits, static_cast<unsigned>(value));
  return text;
}

// Feeds stdin through `feed` in pieces.
template <typename Feed>
void readPieces(std::istream& in, Feed&& feed) {
  std::vector<char> piece(64 * 1024);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    feed(piece.data(), got);
  }
}

int hashStdin(CommandContext& ctx) {
  Args args(ctx.words, {});
  args.allowOnly({});
  args.maxPositional(1);
  const std::string& algorithm =
      args.required(0, "ALGORITHM (ripemd256, md4, crc32, crc16, xor32, checkstring)");
  std::string line;
  if (algorithm == "ripemd256" || algorithm == "md4" || algorithm == "xor32" || algorithm == "crc32") {
    codec::THashClass cls = algorithm == "ripemd256" ? codec::THash_RipeMD256::Class()
                            : algorithm == "md4"     ? codec::THash_MD4::Class()
                            : algorithm == "xor32"   ? codec::THash_XOR32::Class()
                                                     : codec::THash_CRC32::Class();
    std::unique_ptr<codec::THash> hash = cls->Create(nullptr);
    hash->Init();
    readPieces(ctx.in, [&](const char* p, std::size_t n) { hash->Calc(p, n); });
    hash->Done();
    if (algorithm == "xor32" || algorithm == "crc32") {
      line = hex(static_cast<codec::THash_XOR32&>(*hash).Value(), 8);
    } else {
      line = hash->DigestStr(codec::fmtHEXL);
    }
  } else if (algorithm == "crc16") {
    std::uint16_t crc = 0;
    readPieces(ctx.in, [&](const char* p, std::size_t n) { crc = codec::CRC16(crc, p, n); });
    line = hex(crc, 4);
  } else if (algorithm == "checkstring") {
    std::uint32_t crc = 0xFFFFFFFFu;
    readPieces(ctx.in, [&](const char* p, std::size_t n) { crc = codec::CRC32(crc, p, n); });
    crc = ~crc;
    const char bytes[4] = {static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16),
                           static_cast<char>(crc >> 24)};
    line = codec::StrToFormat(std::string_view(bytes, 4), codec::fmtMIME64);
  } else {
    throw ToolError("unknown hash algorithm \"" + algorithm +
                    "\" (use ripemd256, md4, crc32, crc16, xor32 or checkstring)");
  }
  ctx.out << line << "\n";
  return 0;
}

const CommandRegistrar kEncipher({"codec", "encipher", "--key-file FILE",
                                  "enciphers stdin to stdout (Rijndael, cmCTS) keyed by the bytes of FILE",
                                  [](CommandContext& ctx) { return codeStdin(ctx, true); }});
const CommandRegistrar kDecipher({"codec", "decipher", "--key-file FILE",
                                  "deciphers stdin to stdout (Rijndael, cmCTS) keyed by the bytes of FILE",
                                  [](CommandContext& ctx) { return codeStdin(ctx, false); }});
const CommandRegistrar kHash(
    {"codec", "hash", "ripemd256|md4|crc32|crc16|xor32|checkstring",
     "prints the digest of stdin in lower-case hex (checkstring: the Base64 check string)", hashStdin});

}  // namespace

}  // namespace bidlark::tools
