#include "update/http_reply.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "text/bytes.h"

namespace tollimar::http {
namespace {

// How many bytes one read asks the source for.
constexpr std::size_t kReadChunk = 65536;

struct Failure {
  std::string reason;
};

// Blanks and TABs: what trimming (text::TrimBlanks) removes and what starts a
// continuation line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetter(char x, char y) { return ToLowerAscii(x) == ToLowerAscii(y); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameLetter);
}

// Coding names, like header names, compare without regard to case.
bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), SameLetter) != text.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the next line of the bytes read so far ends; `from` bytes at the
// start are known to hold no LF. "Need more bytes" is kept apart from a line
// that can no longer fit the limit.
enum class LineScan { kNeedMore, kLine, kTooLong };

LineScan ScanLine(std::string_view pending, std::size_t from, std::size_t& lineFeed) {
  lineFeed = pending.find('\n', from);
  if (lineFeed == std::string_view::npos) {
    return pending.size() > kLineLimit ? LineScan::kTooLong : LineScan::kNeedMore;
  }
  return lineFeed > kLineLimit ? LineScan::kTooLong : LineScan::kLine;
}

// The source with a buffer in front: whole lines, or body bytes.
class ReplyStream {
 public:
  enum class Got { kData, kClosed, kFailed };

  explicit ReplyStream(ByteSource& source)
      : source_(source), buffer_(std::make_unique_for_overwrite<char[]>(kReadChunk)), capacity_(kReadChunk) {}

  // One line without its LF and without a CR right before the LF.
  Got readLine(std::string& line) {
    std::size_t scanned = 0;  // a line that arrives slowly is searched once
    for (;;) {
      const std::string_view pending = unread();
      std::size_t lineFeed = 0;
      switch (ScanLine(pending, scanned, lineFeed)) {
        case LineScan::kLine: {
          const bool cr = lineFeed > 0 && pending[lineFeed - 1] == '\r';
          line.assign(pending.substr(0, lineFeed - (cr ? 1 : 0)));
          taken_ += lineFeed + 1;
          return Got::kData;
        }
        case LineScan::kTooLong:
          failure_ = "a reply line is longer than " + std::to_string(kLineLimit) + " bytes";
          return Got::kFailed;
        case LineScan::kNeedMore:
          scanned = pending.size();
          break;
      }
      if (const Got got = fill(); got != Got::kData) return got;
    }
  }

  // Appends between 1 and `most` bytes (most >= 1) to out, never reading
  // beyond them from the source.
  Got appendSome(std::string& out, std::size_t most) {
    if (taken_ < filled_) return appendPending(out, most);
    taken_ = filled_ = 0;
    const ReadResult result = source_.read(buffer_.get(), std::min(most, kReadChunk));
    if (result.status == ReadStatus::kData) out.append(buffer_.get(), result.count);
    return classify(result);
  }

  // The same, but a read from the source asks for a whole chunk, as reading
  // a line does: for bodies whose framing is read from the stream anyway.
  Got appendSomeReadingAhead(std::string& out, std::size_t most) {
    if (taken_ == filled_) {
      if (const Got got = fill(); got != Got::kData) return got;
    }
    return appendPending(out, most);
  }

  const std::string& failure() const { return failure_; }

  // Why a read that brought no data ends the reply: whenClosed for an
  // orderly close, the source's own reason otherwise.
  Failure broken(Got got, const char* whenClosed) const {
    return Failure{got == Got::kClosed ? std::string(whenClosed) : failure_};
  }

 private:
  std::string_view unread() const { return {buffer_.get() + taken_, filled_ - taken_}; }

  Got appendPending(std::string& out, std::size_t most) {
    const std::size_t count = std::min(most, filled_ - taken_);
    out.append(buffer_.get() + taken_, count);
    taken_ += count;
    return Got::kData;
  }

  // Reads one chunk from the source straight in behind the bytes not yet
  // handed out, which move to the front first.
  Got fill() {
    if (taken_ > 0) {
      std::copy(buffer_.get() + taken_, buffer_.get() + filled_, buffer_.get());
      filled_ -= taken_;
      taken_ = 0;
    }
    // Grows only while a long line is pending, to at most the line limit
    // and one chunk.
    if (capacity_ < filled_ + kReadChunk) {
      auto grown = std::make_unique_for_overwrite<char[]>(filled_ + kReadChunk);
      std::copy(buffer_.get(), buffer_.get() + filled_, grown.get());
      buffer_ = std::move(grown);
      capacity_ = filled_ + kReadChunk;
    }
    const ReadResult result = source_.read(buffer_.get() + filled_, kReadChunk);
    if (result.status == ReadStatus::kData) filled_ += result.count;
    return classify(result);
  }

  Got classify(const ReadResult& result) {
    switch (result.status) {
      case ReadStatus::kData:
        return Got::kData;
      case ReadStatus::kClosed:
        return Got::kClosed;
      case ReadStatus::kTimedOut:
      case ReadStatus::kFailed:
        break;
    }
    failure_ = DescribeFailure(result.reason, result.systemError);
    return Got::kFailed;
  }

  ByteSource& source_;
  // The source reads into it, uninitialised: a reply of a few hundred bytes
  // would pay for clearing all of it. It holds filled_ bytes ...
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;     // ... of which this many have been handed out
  std::string failure_;
};

struct Header {
  std::string name;
  std::string value;
};

struct ReplyHead {
  std::optional<int> status;
  std::vector<Header> headers;  // the used ones only, each at its first occurrence

  // The first occurrence counts; names compare without regard to case.
  const std::string* find(std::string_view name) const {
    for (const Header& header : headers) {
      if (EqualsIgnoringCase(header.name, name)) return &header.value;
    }
    return nullptr;
  }
};

// The status code is the second field of the status line, a decimal number;
// the protocol version and the reason phrase are not examined.
std::optional<int> ParseStatusCode(std::string_view line) {
  const std::size_t firstBlank = line.find(' ');
  if (firstBlank == std::string_view::npos) return std::nullopt;
  const std::size_t start = line.find_first_not_of(' ', firstBlank);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view field = line.substr(start, line.find(' ', start) - start);
  if (!std::all_of(field.begin(), field.end(), IsDigit)) return std::nullopt;
  int code = 0;
  for (const char digit : field) code = std::min(code * 10 + (digit - '0'), 100000);
  return code;
}

// The value of Content-Length, a decimal number with an optional sign after
// trimming; -1 when it is absent, not a number or negative, which all mean the
// same. Saturates far beyond any body.
std::int64_t ContentLength(const ReplyHead& head) {
  const std::string* value = head.find("Content-Length");
  if (!value) return -1;
  std::string_view digits = text::TrimBlanks(*value);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return -1;
  std::int64_t length = 0;
  constexpr std::int64_t kCeiling = std::int64_t{1} << 50;
  for (const char digit : digits) length = std::min(length * 10 + (digit - '0'), kCeiling);
  return negative && length > 0 ? -1 : length;
}

// The chunk size is the hexadecimal number at the start of its line; what
// follows it is ignored. nullopt when the line does not start with a digit.
std::optional<std::uint64_t> ParseChunkSize(std::string_view line) {
  if (line.empty() || text::HexDigitValue(line.front()) < 0) return std::nullopt;
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 50;
  std::uint64_t size = 0;
  for (const char c : line) {
    const int digit = text::HexDigitValue(c);
    if (digit < 0) break;
    size = std::min(size * 16 + static_cast<std::uint64_t>(digit), kCeiling);
  }
  return size;
}

// The headers that deciding on the reply and framing its body look at. The
// others are read and dropped: kept, a head of many short lines would cost
// far more memory than its bytes on the wire, which the block limit bounds.
constexpr std::string_view kUsedHeaders[] = {"Location", "Content-Length", "Transfer-Encoding"};

bool IsUsed(std::string_view name) {
  return std::any_of(std::begin(kUsedHeaders), std::end(kUsedHeaders),
                     [name](std::string_view used) { return EqualsIgnoringCase(name, used); });
}

std::optional<Failure> ReadHeaderBlock(ReplyStream& in, std::vector<Header>& headers) {
  std::string line;
  std::size_t blockSize = 0;
  Header* current = nullptr;  // the kept header that the last header line began
  for (;;) {
    if (const auto got = in.readLine(line); got != ReplyStream::Got::kData) {
      return in.broken(got, "the connection closed before the end of the header block");
    }
    if (line.empty()) return std::nullopt;
    blockSize += line.size();
    if (blockSize > kHeaderBlockLimit) {
      return Failure{"the header block is longer than " + std::to_string(kHeaderBlockLimit) + " bytes"};
    }
    if (IsBlank(line.front())) {
      // A continuation line: its text joins the header above after one blank.
      if (current) {
        current->value += ' ';
        current->value += text::TrimBlanks(line);
      }
      continue;
    }
    // A blank before the colon stays part of the name, making it another name.
    const std::size_t colon = line.find(':');
    const std::string_view whole(line);
    const std::string_view name = whole.substr(0, colon);
    current = nullptr;
    // Only the first occurrence of a name counts.
    if (!IsUsed(name) || std::any_of(headers.begin(), headers.end(), [name](const Header& header) {
          return EqualsIgnoringCase(header.name, name);
        })) {
      continue;
    }
    headers.push_back({std::string(name), colon == std::string_view::npos
                                              ? std::string()
                                              : std::string(text::TrimBlanks(whole.substr(colon + 1)))});
    current = &headers.back();
  }
}

std::optional<Failure> ReadHead(ReplyStream& in, ReplyHead& head) {
  std::string line;
  do {
    if (const auto got = in.readLine(line); got != ReplyStream::Got::kData) {
      return in.broken(got, "the connection closed before the status line");
    }
    head.status = ParseStatusCode(line);
    head.headers.clear();
    if (std::optional<Failure> failure = ReadHeaderBlock(in, head.headers)) return failure;
  } while (head.status == 100);  // an interim reply: its header block is ignored
  return std::nullopt;
}

// Whether the reply completes the exchange: nullopt if it does, else why not.
// Redirects are never followed; credentials are never offered.
std::optional<Failure> Decide(const ReplyHead& head) {
  if (const std::string* location = head.find("Location"); location && !location->empty()) {
    return Failure{"the reply redirects to " + *location};
  }
  if (!head.status) return Failure{"the reply has no valid status"};
  const int status = *head.status;
  if (status >= 300 && status <= 399 && status != 304) {
    return Failure{"the reply redirects (status " + std::to_string(status) + ")"};
  }
  if (status >= 200 && status <= 299) return std::nullopt;
  return Failure{"the reply has status " + std::to_string(status)};
}

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };

struct BodyFraming {
  BodyKind kind;
  std::uint64_t length = 0;  // with kLength
};

// Whether the reply has a body, and how its end is found. Status 204 has none.
// A positive Content-Length wins over Transfer-Encoding; then "chunked"; a
// Content-Length that is absent, not a number or negative leaves the body
// running until the server closes; Content-Length 0 means no body.
BodyFraming FrameBody(const ReplyHead& head) {
  if (head.status == 204) return {BodyKind::kNone};
  const std::int64_t length = ContentLength(head);
  if (length > 0) return {BodyKind::kLength, static_cast<std::uint64_t>(length)};
  if (const std::string* coding = head.find("Transfer-Encoding"); coding && ContainsIgnoringCase(*coding, "chunked")) {
    return {BodyKind::kChunked};
  }
  if (length < 0) return {BodyKind::kUntilClose};
  return {BodyKind::kNone};
}

Failure BodyTooLong() {
  return Failure{"the reply body is longer than " + std::to_string(kBodyLimit) + " bytes"};
}

// What a body without a length reads up to: everything until the close.
constexpr std::uint64_t kUntilClose = UINT64_MAX;

// Exactly `length` bytes, never more; a close before they have all come
// fails, unless the body was to run until the close.
std::optional<Failure> ReadLengthBody(ReplyStream& in, std::uint64_t length, std::string& body) {
  if (length != kUntilClose) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kBodyLimit + 1)));
  while (body.size() < length) {
    const std::uint64_t most = std::min<std::uint64_t>(length - body.size(), kBodyLimit + 1 - body.size());
    switch (in.appendSome(body, static_cast<std::size_t>(most))) {
      case ReplyStream::Got::kData:
        break;
      case ReplyStream::Got::kClosed:
        if (length == kUntilClose) return std::nullopt;
        return Failure{"the connection closed after " + std::to_string(body.size()) + " of the " +
                       std::to_string(length) + " bytes of the body"};
      case ReplyStream::Got::kFailed:
        return Failure{in.failure()};
    }
    if (body.size() > kBodyLimit) return BodyTooLong();
  }
  return std::nullopt;
}

std::optional<Failure> ReadChunkedBody(ReplyStream& in, std::string& body) {
  const auto broken = [&in](ReplyStream::Got got) {
    return in.broken(got, "the connection closed in the middle of a chunked body");
  };
  std::string line;
  for (;;) {
    if (const auto got = in.readLine(line); got != ReplyStream::Got::kData) return broken(got);
    const std::optional<std::uint64_t> parsed = ParseChunkSize(line);
    if (!parsed) return Failure{"a chunk-size line does not start with a hexadecimal digit"};
    const std::uint64_t size = *parsed;
    if (size == 0) {
      // The line that closes the chunked body is read and ignored; the body
      // has ended already, so a close in its place is no failure.
      if (in.readLine(line) == ReplyStream::Got::kFailed) return Failure{in.failure()};
      return std::nullopt;
    }
    // A chunk that cannot fit fails at once: a close before its end would fail too.
    if (size > kBodyLimit - body.size()) return BodyTooLong();
    const std::size_t end = body.size() + static_cast<std::size_t>(size);
    while (body.size() < end) {
      if (const auto got = in.appendSomeReadingAhead(body, end - body.size()); got != ReplyStream::Got::kData) {
        return broken(got);
      }
    }
    if (const auto got = in.readLine(line); got != ReplyStream::Got::kData) return broken(got);
  }
}

std::optional<Failure> ReadBody(ReplyStream& in, const BodyFraming& framing, std::string& body) {
  switch (framing.kind) {
    case BodyKind::kNone:
      return std::nullopt;
    case BodyKind::kLength:
      return ReadLengthBody(in, framing.length, body);
    case BodyKind::kChunked:
      return ReadChunkedBody(in, body);
    case BodyKind::kUntilClose:
      return ReadLengthBody(in, kUntilClose, body);
  }
  return std::nullopt;
}

ReplyOutcome Failed(Failure failure) { return {std::nullopt, std::move(failure.reason)}; }

}  // namespace

ReplyOutcome ReadReply(ByteSource& source) {
  ReplyStream in(source);
  ReplyHead head;
  if (std::optional<Failure> failure = ReadHead(in, head)) return Failed(std::move(*failure));
  std::string body;
  if (std::optional<Failure> verdict = Decide(head)) {
    // The body of a failing reply is read while data keeps coming, then
    // discarded; the exchange fails however that reading ends.
    source.shortenIdleLimit(kFailingBodyIdleLimit);
    (void)ReadBody(in, FrameBody(head), body);
    return Failed(std::move(*verdict));
  }
  if (std::optional<Failure> failure = ReadBody(in, FrameBody(head), body)) {
    return Failed(std::move(*failure));
  }
  return {std::move(body), {}};
}

}  // namespace tollimar::http
