#include "codec/vxEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "base/vxPropStream.h"
#include "base/vxStream.h"
#include "util/vxTranslator.h"
#include "util/vxUtils.h"

const char* const SvxUnsupportedFormat = "Unsupported format.";
const char* const SvxWrongSymbols = "Wrong symbols in source stream.";

namespace {

// NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant well within int
constexpr size_t kBlockSize = 64 * 1024;
constexpr int32_t kDefaultBatchSize = 8192;
constexpr const char* kHexDigits = "0123456789ABCDEF";
constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The text's bytes in the character set, as a stream's content.
std::string BytesOf(const std::string& text, const std::string& charSet) {
  const TvxByteArray bytes = TvxTranslator::GetBytes(text, charSet);
  return {bytes.begin(), bytes.end()};
}

// Hands out the source byte by byte from block reads, never more than the limit.
class TBlockReader {
public:
  // The buffer is no larger than the source needs (but holds a "begin" for the UUE check).
  TBlockReader(TStream& source, int64_t limit)
      : FSource(source), FLeft(limit),
        FBuffer(static_cast<size_t>(std::clamp<int64_t>(limit, 8, kBlockSize))), FCur(FBuffer.data()),
        FEnd(FBuffer.data()) {}

  // The next byte, or -1 at the end.
  int Next() {
    if (FCur == FEnd && !Refill()) return -1;
    ++FConsumed;
    return *FCur++;
  }
  int Peek() {
    if (FCur == FEnd && !Refill()) return -1;
    return *FCur;
  }
  bool AtEnd() { return FCur == FEnd && !Refill(); }
  int64_t Consumed() const { return FConsumed; }

  // Makes at least count bytes (count <= the block size) readable at Current(), unless the
  // source ends first; returns whether they are there.
  bool EnsureAvailable(size_t count) {
    if (static_cast<size_t>(FEnd - FCur) >= count) return true;
    const size_t kept = static_cast<size_t>(FEnd - FCur);
    if (kept > 0) std::memmove(FBuffer.data(), FCur, kept);
    FCur = FBuffer.data();
    FEnd = FCur + kept;
    while (static_cast<size_t>(FEnd - FCur) < count && ReadMore())
      ;
    return static_cast<size_t>(FEnd - FCur) >= count;
  }
  const uint8_t* Current() const { return FCur; }

private:
  bool Refill() {
    FCur = FEnd = FBuffer.data();
    return ReadMore();
  }
  // Appends one read to the buffer's free tail.
  bool ReadMore() {
    const size_t room = FBuffer.size() - static_cast<size_t>(FEnd - FBuffer.data());
    if (FLeft <= 0 || room == 0) return false;
    const auto want = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(room), FLeft));
    const int32_t got = FSource.Read(FEnd, want);
    if (got <= 0) {
      FLeft = 0;
      return false;
    }
    FLeft -= got;
    FEnd += got;
    return true;
  }

  TStream& FSource;
  int64_t FLeft;
  std::vector<uint8_t> FBuffer;
  uint8_t* FCur;
  uint8_t* FEnd;
  int64_t FConsumed = 0;
};

// Collects output and writes it to the destination in blocks.
class TBlockWriter {
public:
  // expected: about how much will be written, so small jobs take small buffers.
  TBlockWriter(TStream& dest, int64_t expected)
      : FDest(dest), FBuffer(static_cast<size_t>(std::clamp<int64_t>(expected, 16, kBlockSize))) {}

  void Put(char c) {
    if (FLength == FBuffer.size()) Flush();
    FBuffer[FLength++] = c;
  }
  void Put(const char* text) {
    while (*text)
      Put(*text++);
  }
  void Flush() {
    if (FLength > 0) WriteAll(FDest, FBuffer.data(), FLength);
    FLength = 0;
  }

private:
  TStream& FDest;
  std::vector<char> FBuffer;
  size_t FLength = 0;
};

// Base64 decoding table: the six-bit value, kSkip for characters passed over, kInvalid for
// the rest.
constexpr uint8_t kSkip = 0x40;
constexpr uint8_t kInvalid = 0x80;

constexpr std::array<uint8_t, 256> MakeBase64DecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table)
    entry = kInvalid;
  for (int i = 0; i < 64; ++i)
    table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  for (const char c : {'\r', '\n', ' ', '='})
    table[static_cast<uint8_t>(c)] = kSkip;
  return table;
}
constexpr std::array<uint8_t, 256> kBase64Decode = MakeBase64DecodeTable();

// The group state of the Base64 decoder, kept from one buffer to the next.
struct TBase64DecodeState {
  int Index = 0;     // position in the four-character group
  uint32_t Bits = 0; // bits of the group not yet emitted
};

// Decodes count characters into out (room for count * 3 / 4 + 3 bytes). Returns the bytes
// produced; badIndex receives the index of the first character outside the alphabet, or count.
size_t DecodeBase64Block(const uint8_t* in, size_t count, TBase64DecodeState& state, uint8_t* out,
                         size_t& badIndex) {
  uint8_t* o = out;
  size_t i = 0;
  badIndex = count;
  while (i < count) {
    if (state.Index == 0) {
      // Whole groups of four alphabet characters: the common case, three bytes at a time.
      while (i + 4 <= count) {
        const uint32_t a = kBase64Decode[in[i]], b = kBase64Decode[in[i + 1]];
        const uint32_t c = kBase64Decode[in[i + 2]], d = kBase64Decode[in[i + 3]];
        if ((a | b | c | d) & (kSkip | kInvalid)) break;
        o[0] = static_cast<uint8_t>(a << 2 | b >> 4);
        o[1] = static_cast<uint8_t>(b << 4 | c >> 2);
        o[2] = static_cast<uint8_t>(c << 6 | d);
        o += 3;
        i += 4;
      }
      if (i >= count) break;
    }
    const uint8_t v = kBase64Decode[in[i]];
    if (v & kInvalid) {
      badIndex = i;
      break;
    }
    ++i;
    if (v & kSkip) continue;
    switch (state.Index) {
    case 0:
      state.Bits = v;
      state.Index = 1;
      break;
    case 1:
      *o++ = static_cast<uint8_t>(state.Bits << 2 | v >> 4);
      state.Bits = v & 0x0F;
      state.Index = 2;
      break;
    case 2:
      *o++ = static_cast<uint8_t>(state.Bits << 4 | v >> 2);
      state.Bits = v & 0x03;
      state.Index = 3;
      break;
    default:
      *o++ = static_cast<uint8_t>(state.Bits << 6 | v);
      state.Index = 0;
      break;
    }
  }
  return static_cast<size_t>(o - out);
}

// Encodes count bytes; whole groups of three, then (only for the last piece of the source)
// the rest with "=" padding. Returns the characters written to out.
size_t EncodeBase64Block(const uint8_t* in, size_t count, char* out) {
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    o[2] = kBase64Alphabet[(v >> 6) & 0x3F];
    o[3] = kBase64Alphabet[v & 0x3F];
    o += 4;
  }
  const size_t rest = count - i;
  if (rest > 0) {
    const uint32_t v =
        static_cast<uint32_t>(in[i]) << 16 | (rest == 2 ? static_cast<uint32_t>(in[i + 1]) << 8 : 0);
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

// The thousand progress reports of the Base64 encoder's output pass: the k-th falls due when
// the output passes k thousandths of its length and reports half the input plus k thousandths
// of the other half.
class TBase64EncodeProgress {
public:
  TBase64EncodeProgress(TvxEncoder& encoder, int64_t total, int64_t outputLength)
      : FEncoder(encoder), FTotal(total), FStep(outputLength / 1000), FActive(outputLength >= 1000) {}

  // Makes the reports due once produced characters have been written.
  void Reach(int64_t produced) {
    while (FActive && FNext < 1000 && produced > FNext * FStep) {
      const int64_t half = FTotal / 2;
      const int64_t processed = half + half * FNext / 1000 + 1;
      if (processed >= FTotal) {
        FActive = false;
        break;
      }
      FEncoder.DoProgress(processed, FTotal);
      ++FNext;
    }
  }

private:
  TvxEncoder& FEncoder;
  int64_t FTotal;
  int64_t FStep;
  bool FActive;
  int64_t FNext = 0;
};

// A six-bit value (or a line's byte count) as a UUE character; 0 is the backquote.
char UueChar(uint32_t value) {
  value &= 0x3F;
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

uint32_t UueValue(int c) {
  return static_cast<uint32_t>(c - 32) & 0x3F;
}

} // namespace

TvxEncoder::TvxEncoder(TComponent* owner) : TComponent(owner) {}

void TvxEncoder::DefineProperties(TFiler& filer) {
  TComponent::DefineProperties(filer);
  static constexpr const char* kMethods[] = {"cmNone", "cmQuotedPrintable", "cmBase64", "cmUUEncode",
                                             "cm8Bit"};
  static constexpr const char* kErrorProcessing[] = {"epStop", "epContinue"};
  filer.Enum(
      "EncodeMethod", kMethods, [this] { return static_cast<int>(FEncodeMethod); },
      [this](int value) { SetEncodeMethod(static_cast<TvxEncodeMethod>(value)); });
  filer.Integer(
      "CharsPerLine", [this] { return FCharsPerLine; }, [this](int32_t value) { SetCharsPerLine(value); });
  filer.Boolean(
      "SuppressCrlf", [this] { return FSuppressCrlf; }, [this](bool value) { SetSuppressCrlf(value); });
  filer.Integer(
      "BatchSize", [this] { return FBatchSize; }, [this](int32_t value) { SetBatchSize(value); });
  filer.Boolean(
      "AllowESC", [this] { return FAllowESC; }, [this](bool value) { SetAllowESC(value); });
  filer.String(
      "CharSet", [this] { return FCharSet; }, [this](const std::string& value) { SetCharSet(value); });
  filer.Enum(
      "ErrorProcessing", kErrorProcessing, [this] { return static_cast<int>(FErrorProcessing); },
      [this](int value) { SetErrorProcessing(static_cast<TvxEncodeErrorProcessing>(value)); });
}

int32_t TvxEncoder::GetCorrectCharsPerLine() const {
  const int32_t c = FCharsPerLine;
  switch (FEncodeMethod) {
  case cmQuotedPrintable:
    return std::clamp(c, 4, 132);
  case cmBase64: {
    if (c < 64) return 64;
    // 4 x round(c / 4 + 0.25) with halves going to the even neighbour, in integers.
    const int64_t x = static_cast<int64_t>(c) + 1;
    int64_t q = x / 4;
    const int64_t r = x % 4;
    if (r == 3 || (r == 2 && q % 2 == 1)) ++q;
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): max / 4 * 4 is below max
    return static_cast<int32_t>(std::min<int64_t>(4 * q, std::numeric_limits<int32_t>::max() / 4 * 4));
  }
  case cmUUEncode:
    return std::clamp(c, 3, 132);
  default:
    return c < 1 ? 76 : c;
  }
}

void TvxEncoder::DoProgress(int64_t processed, int64_t total) {
  if (OnProgress) OnProgress(this, processed, total);
}

TvxEncoder::TCoder TvxEncoder::CoderFor(bool encode) const {
  switch (FEncodeMethod) {
  case cmQuotedPrintable:
    return encode ? &TvxEncoder::EncodeQuotedPrintable : &TvxEncoder::DecodeQuotedPrintable;
  case cmBase64:
    return encode ? &TvxEncoder::EncodeBase64 : &TvxEncoder::DecodeBase64;
  case cmUUEncode:
    return encode ? &TvxEncoder::EncodeUUE : &TvxEncoder::DecodeUUE;
  case cmNone:
  case cm8Bit:
    return &TvxEncoder::CopyStream;
  default:
    throw EvxEncoderError(SvxUnsupportedFormat, -1);
  }
}

void TvxEncoder::Code(TStream& source, TStream& dest, bool encode) {
  const int64_t total = source.Size() - source.Position();
  if (total <= 0) return;
  (this->*CoderFor(encode))(source, dest, total);
}

void TvxEncoder::EncodeStream(TStream& source, TStream& dest) {
  Code(source, dest, true);
}

void TvxEncoder::DecodeStream(TStream& source, TStream& dest) {
  Code(source, dest, false);
}

std::string TvxEncoder::EncodeString(const std::string& text) {
  TStringStream source(BytesOf(text, FCharSet));
  return EncodeStreamToString(source);
}

std::string TvxEncoder::EncodeStreamToString(TStream& source) {
  TMemoryStream encoded;
  EncodeStream(source, encoded);
  if (encoded.Size() == 0) return {};
  const TvxByteArray bytes(encoded.Memory(), encoded.Memory() + encoded.Size());
  return TvxTranslator::GetString(bytes, FCharSet);
}

void TvxEncoder::DecodeStringToStream(const std::string& text, TStream& dest) {
  TStringStream source(BytesOf(text, FCharSet));
  DecodeStream(source, dest);
}

std::string TvxEncoder::EncodeText(const std::string& text, TvxEncodeMethod method) {
  TvxEncoder encoder(nullptr);
  encoder.SetEncodeMethod(method);
  encoder.SetSuppressCrlf(true);
  return encoder.EncodeString(text);
}

// ---- Copy ----------------------------------------------------------------------------------

void TvxEncoder::CopyStream(TStream& source, TStream& dest, int64_t total) {
  DoProgress(0, total);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(total, kBlockSize)));
  int64_t left = total;
  while (left > 0) {
    const size_t got =
        ReadUpTo(source, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, kBlockSize)));
    if (got == 0) break;
    WriteAll(dest, buffer.data(), got);
    left -= static_cast<int64_t>(got);
  }
  DoProgress(total, total);
}

// ---- Base64 --------------------------------------------------------------------------------

void TvxEncoder::EncodeBase64(TStream& source, TStream& dest, int64_t total) {
  DoProgress(0, total);
  // B bytes per line; the effective line length is a multiple of 4, so B is a multiple of 3 and
  // every line but the last holds whole groups.
  const int64_t bytesPerLine = FSuppressCrlf ? total : int64_t{GetCorrectCharsPerLine()} * 3 / 4;
  const int64_t lines = (total + bytesPerLine - 1) / bytesPerLine;
  const int64_t outputLength = 4 * ((total + 2) / 3) + 2 * (lines - 1);
  TBase64EncodeProgress progress(*this, total, outputLength);

  // Chunks of whole groups, so only the source's last chunk can end in a partial group.
  constexpr size_t kChunk = 3 * kBlockSize;
  std::vector<uint8_t> input(static_cast<size_t>(std::min<int64_t>(total, kChunk)));
  std::string output;
  int64_t left = total;
  int64_t lineBytes = 0; // bytes on the current output line
  int64_t produced = 0;
  while (left > 0) {
    const size_t count = ReadUpTo(source, input.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk)));
    if (count == 0) break;
    left -= static_cast<int64_t>(count);
    output.resize(4 * ((count + 2) / 3) +
                  2 * (count / static_cast<size_t>(std::min<int64_t>(bytesPerLine, kChunk)) + 1));
    size_t out = 0;
    for (size_t i = 0; i < count;) {
      if (lineBytes == bytesPerLine) {
        output[out++] = '\r';
        output[out++] = '\n';
        lineBytes = 0;
      }
      const size_t piece =
          static_cast<size_t>(std::min<int64_t>(bytesPerLine - lineBytes, static_cast<int64_t>(count - i)));
      out += EncodeBase64Block(input.data() + i, piece, output.data() + out);
      i += piece;
      lineBytes += static_cast<int64_t>(piece);
    }
    produced += static_cast<int64_t>(out);
    progress.Reach(produced);
    WriteAll(dest, output.data(), out);
  }
  DoProgress(total, total);
}

void TvxEncoder::DecodeBase64(TStream& source, TStream& dest, int64_t total) {
  DoProgress(0, total);
  // A BatchSize of 0 or less would give an empty buffer that never reads: the default is used.
  const int32_t batch = FBatchSize < 1 ? kDefaultBatchSize : FBatchSize;
  const auto bufferSize = static_cast<size_t>(std::min<int64_t>(batch, total));
  std::vector<uint8_t> buffer(bufferSize);
  std::vector<uint8_t> output(bufferSize * 3 / 4 + 3);
  TBase64DecodeState state;
  int64_t consumed = 0;
  auto readBuffer = [&] {
    return ReadUpTo(source, buffer.data(),
                    static_cast<size_t>(std::min<int64_t>(int64_t(bufferSize), total - consumed)));
  };
  size_t count = readBuffer();
  while (count > 0) {
    size_t badIndex = 0;
    const size_t produced = DecodeBase64Block(buffer.data(), count, state, output.data(), badIndex);
    if (badIndex < count) {
      if (FErrorProcessing == epStop) throw EvxEncoderError(SvxWrongSymbols, -2);
      WriteAll(dest, output.data(), produced);
      return;
    }
    WriteAll(dest, output.data(), produced);
    consumed += static_cast<int64_t>(count);
    count = readBuffer();
    DoProgress(consumed, total);
  }
}

// ---- Quoted-printable ----------------------------------------------------------------------

void TvxEncoder::EncodeQuotedPrintable(TStream& source, TStream& dest, int64_t total) {
  DoProgress(0, total);
  TBlockReader reader(source, total);
  TBlockWriter writer(dest, total * 3);
  // A soft break is due once a line holds more than L - 6 characters. An empty line is never
  // broken, so line lengths of 4 and 5 (where L - 6 is negative) still carry one byte per line.
  const int32_t softBreakAfter = std::max(GetCorrectCharsPerLine() - 6, 0);
  int32_t column = 0;
  for (int c = reader.Next(); c >= 0; c = reader.Next()) {
    // A CR LF is the line's hard break, written without a soft break in front of it.
    if (c == '\r') {
      const int next = reader.Peek();
      if (next == '\n') {
        reader.Next();
        writer.Put("\r\n");
        column = 0;
        DoProgress(reader.Consumed(), total);
        continue;
      }
      // any other CR, the one that ends the source included, is escaped below like a control
      // character
    }
    if (!FSuppressCrlf && column > softBreakAfter) {
      writer.Put("=\r\n");
      column = 0;
      DoProgress(reader.Consumed() - 1, total);
    }
    if ((c >= 32 && c <= 60) || (c >= 62 && c <= 126)) {
      writer.Put(static_cast<char>(c));
      column += 1;
    } else {
      writer.Put('=');
      writer.Put(kHexDigits[c >> 4]);
      writer.Put(kHexDigits[c & 0x0F]);
      column += 3;
    }
  }
  writer.Flush();
  DoProgress(reader.Consumed(), total);
}

void TvxEncoder::DecodeQuotedPrintable(TStream& source, TStream& dest, int64_t total) {
  DoProgress(0, total);
  TBlockReader reader(source, total);
  TBlockWriter writer(dest, total);
  bool previousEndedInEscape = false;
  while (!reader.AtEnd()) {
    // The line breaks in front of the line's text: CR LF counts once, a lone CR or LF once each.
    int breaks = 0;
    for (int c = reader.Peek(); c == '\r' || c == '\n'; c = reader.Peek()) {
      reader.Next();
      if (c == '\r' && reader.Peek() == '\n') reader.Next();
      ++breaks;
    }
    // A line that ended inside an escape ("=" alone is the soft break) joins the next one.
    if (previousEndedInEscape && breaks > 0) --breaks;
    for (; breaks > 0; --breaks)
      writer.Put("\r\n");

    enum { Plain, Escape, Digit } state = Plain;
    int firstDigit = 0;
    for (int c = reader.Peek(); c >= 0 && c != '\r' && c != '\n'; c = reader.Peek()) {
      reader.Next();
      switch (state) {
      case Plain:
        if (c == '=')
          state = Escape;
        else
          writer.Put(static_cast<char>(c));
        break;
      case Escape:
        if (IsHexDigit(c)) {
          firstDigit = c;
          state = Digit;
        } else {
          writer.Put('=');
          writer.Put(static_cast<char>(c));
          state = Plain;
        }
        break;
      case Digit:
        if (IsHexDigit(c)) {
          writer.Put(static_cast<char>(HexDigitValue(firstDigit) << 4 | HexDigitValue(c)));
        } else {
          // the first digit is dropped
          writer.Put('=');
          writer.Put(static_cast<char>(c));
        }
        state = Plain;
        break;
      }
    }
    // A pending "=" or "=" and one digit at the line's end is dropped.
    previousEndedInEscape = state != Plain;
    DoProgress(reader.Consumed(), total);
  }
  writer.Flush();
}

// ---- UUE -----------------------------------------------------------------------------------

// The length character holds a count modulo 64, so a line carries at most 63 bytes; longer
// requested lines (CharsPerLine of 86 and more) are capped at 63 bytes (84 characters). The cap
// holds without line breaks too: the lines are then written back to back.
constexpr int64_t kMaxUueLineBytes = 63;

namespace {

// The characters that carry n bytes of a line: 4 per full group, one more than the bytes of a
// partial one.
int UueCharsFor(uint32_t byteCount) {
  return static_cast<int>(byteCount / 3 * 4 + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1));
}

// Whether the next count bytes of the source hold a CR or LF; the position is kept.
bool HoldsLineBreak(TStream& source, int64_t count) {
  const TPositionKeeper keeper(source);
  std::vector<char> block(static_cast<size_t>(std::min<int64_t>(count, kBlockSize)));
  for (int64_t left = count; left > 0;) {
    const size_t got =
        ReadUpTo(source, block.data(), static_cast<size_t>(std::min<int64_t>(left, kBlockSize)));
    if (got == 0) break;
    if (std::find_if(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got), [](char c) {
          return c == '\r' || c == '\n';
        }) != block.begin() + static_cast<std::ptrdiff_t>(got))
      return true;
    left -= static_cast<int64_t>(got);
  }
  return false;
}

} // namespace

void TvxEncoder::EncodeUUE(TStream& source, TStream& dest, int64_t total) {
  DoProgress(0, total);
  TBlockReader reader(source, total);
  TBlockWriter writer(dest, total * 4 / 3 + 8);
  const int64_t bytesPerLine = std::min<int64_t>(int64_t{GetCorrectCharsPerLine()} * 3 / 4, kMaxUueLineBytes);
  const int64_t steps = total / bytesPerLine + 1;
  int64_t left = total;
  int64_t lastLine = 0;
  for (int64_t step = 0; step < steps; ++step) {
    const int64_t lineBytes = std::min(bytesPerLine, left);
    writer.Put(UueChar(static_cast<uint32_t>(lineBytes)));
    for (int64_t done = 0; done < lineBytes;) {
      const int64_t inGroup = std::min<int64_t>(3, lineBytes - done);
      uint32_t group = 0;
      for (int64_t k = 0; k < 3; ++k) {
        const int c = k < inGroup ? reader.Next() : 0;
        group = group << 8 | static_cast<uint32_t>(c < 0 ? 0 : c);
      }
      // a partial group gives one character more than it has bytes, without padding
      for (int64_t k = 0; k <= inGroup; ++k)
        writer.Put(UueChar(group >> (18 - 6 * k)));
      done += inGroup;
    }
    if (!FSuppressCrlf && lineBytes == bytesPerLine) writer.Put("\r\n");
    left -= lineBytes;
    lastLine = lineBytes;
    DoProgress(reader.Consumed(), total);
  }
  if (!FSuppressCrlf) {
    if (lastLine < bytesPerLine) writer.Put("\r\n");
    writer.Put("`\r\n");
  } else if (lastLine != 0) {
    writer.Put('`'); // the empty line that ends the data, unless the final step wrote it
  }
  writer.Flush();
}

void TvxEncoder::DecodeUUE(TStream& source, TStream& dest, int64_t total) {
  DoProgress(0, total);
  // Lines written back to back (a source without any line break) are as long as their counts
  // need; otherwise a line runs to its break.
  const bool backToBack = !HoldsLineBreak(source, total);
  TBlockReader reader(source, total);
  TBlockWriter writer(dest, total);
  // A "begin" line is skipped, but only as the very first line.
  if (reader.EnsureAvailable(5) && std::memcmp(reader.Current(), "begin", 5) == 0) {
    for (int c = reader.Peek(); c >= 0 && c != '\r' && c != '\n'; c = reader.Peek())
      reader.Next();
  }
  // One line holds at most 63 bytes, that is 84 values; further characters are ignored.
  constexpr int kMaxValues = 84;
  for (int c = reader.Next(); c >= 0; c = reader.Next()) {
    if (c == '\r' || c == '\n') {
      DoProgress(reader.Consumed() - 1, total); // the end of an empty line
      continue;
    }
    const uint32_t byteCount = UueValue(c);
    if (byteCount == 0) break; // the backquote (or space) line ends the data
    std::array<uint32_t, kMaxValues> values{};
    int valueCount = 0;
    const int lineLength = backToBack ? UueCharsFor(byteCount) : kMaxValues;
    int next = reader.Peek();
    for (; next >= 0 && next != '\r' && next != '\n' && !(backToBack && valueCount == lineLength);
         next = reader.Peek()) {
      reader.Next();
      if (valueCount < kMaxValues) values[static_cast<size_t>(valueCount++)] = UueValue(next);
      DoProgress(reader.Consumed() - 1, total);
    }
    // Exactly the announced bytes. Values a short line lacks count as 0: encoders write 0 as a
    // space, and trailing spaces are what transports strip.
    for (uint32_t j = 0; j < byteCount; ++j) {
      // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): j < 64, the index < 84
      const uint32_t* g = &values[j / 3 * 4];
      uint32_t byte = 0;
      switch (j % 3) {
      case 0:
        byte = g[0] << 2 | g[1] >> 4;
        break;
      case 1:
        byte = g[1] << 4 | g[2] >> 2;
        break;
      default:
        byte = g[2] << 6 | g[3];
        break;
      }
      writer.Put(static_cast<char>(byte & 0xFF));
    }
    if (next == '\r' || next == '\n') reader.Next(); // the line break
    DoProgress(reader.Consumed() - 1, total);
  }
  writer.Flush();
}
