/*
 * Builds raw HTTP replies as strings and pairs each with the body it must yield or with failure.
 * ReplyCases() puts the rows together from literals and small builders: Ok() supplies a 200 status
 * line and the blank line after the headers, the header builders give lines and blocks of a chosen
 * size, and Chunked() cuts a large body into chunks. The functions share no changing state, so
 * they may be called in any order. Sizes at the limits mostly come from kLineLimit,
 * kHeaderBlockLimit and kBodyLimit, but some rows spell the body limit out as a number and must
 * change with it.
 */
#pragma once
// The table of replies the reply reader is tested with: the unit test reads
// each row whole and byte by byte, and the fuzz seed generator writes the
// short rows as seeds of the reply target.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "update/http_byte_source.h"
#include "update/http_reply.h"

namespace tollimar::http::tables {

// One reply as the server sends it, and what reading it must give: the body
// of a completed exchange, or nullopt when the exchange fails.
struct ReplyCase {
  // Letters and digits only in every row, a form GoogleTest accepts in the name of a parameterised
  // test; a new row should keep to it.
  std::string name;
  // May hold more than the reader should take: "OKAY" after Content-Length: 2 must give "OK". It
  // may also hold several replies in a row, as when a 100 comes before the final one.
  std::string bytes;
  // An empty string and nullopt are different answers: a 204 completes with "", while a 500 has no
  // body at all.
  std::optional<std::string> body;
  // Rows that leave this out end with an orderly close. It decides the result when the body has no
  // length of its own: "Wrong code" is a whole body if the source closes and a failure if it is
  // reset. Once Content-Length is satisfied, a later error no longer matters.
  ReadStatus end = ReadStatus::kClosed;  // how the source ends after the bytes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. It prints the name alone because the bytes of some rows run to a megabyte or more.
inline void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }

// Inline, like the functions here, so that several source files can include the header without
// defining it twice.
inline const std::optional<std::string> kFails = std::nullopt;

// Each header in `headers` must bring its own line end; only the blank line that closes the block
// is added here. Ok("", "x") gives the status line, an empty line and x. No Content-Length is
// added, so unless the caller passes a length or a coding the body runs until the source closes.
inline std::string Ok(const std::string& headers, const std::string& body = "") {
  return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

// A header line whose length up to its LF is exactly `length` bytes, CR included.
inline std::string HeaderLineOf(std::size_t length) {
  // The 9 is the eight bytes of "X-Fill: " plus the CR. A length of 16,384 gives 16,375 fill
  // bytes, and 8 + 16,375 + 1 is 16,384 again. A length below 9 would wrap around, size_t being
  // unsigned.
  return "X-Fill: " + std::string(length - 9, 'a') + "\r\n";
}

// A header block whose lines (without their line ends) add up to `size` bytes.
inline std::string HeaderBlockOf(std::size_t size) {
  std::string block;
  // A size of 40,000 becomes lines of 16,000, 16,000 and 8,000 bytes; a size of 0 gives an empty
  // block.
  for (int i = 0; size > 0; ++i) {
    // The number keeps the names distinct, so no line is a repeat of an earlier header. The name
    // grows with it, five bytes for "X-0: " and six for "X-10: ", which is why the fill is worked
    // out from its real size.
    const std::string name = "X-" + std::to_string(i) + ": ";
    // 16,000 stays under the line limit of 16,384, so a block that is refused is refused for its
    // total and not for one long line.
    const std::size_t line = std::min<std::size_t>(size, 16000);
    // The name counts towards the line's bytes, the line end does not. What is left for the last
    // line must be at least as long as its name: a size of 16,003 would leave 3 bytes for the five
    // of "X-1: ", and the subtraction would wrap.
    block += name + std::string(line - name.size(), 'a') + "\r\n";
    // Cannot go below zero, as `line` is never more than `size`; it reaches exactly 0 and ends the
    // loop.
    size -= line;
  }
  return block;
}

// `count` header lines of three bytes each, "a:b".
inline std::string TinyHeaderLines(std::size_t count) {
  std::string lines;
  // Five bytes are sent for each three that count as the line: 100,000 lines are 500,000 bytes on
  // the wire. This tests many lines, where HeaderBlockOf() tests few long ones.
  for (std::size_t i = 0; i < count; ++i) lines += "a:b\r\n";
  return lines;
}

// Encodes `data` as a complete chunked body, the closing chunk included, to follow a head that
// names the chunked coding.
inline std::string Chunked(const std::string& data) {
  std::string chunks;
  // The loop runs only while data is left, so no piece is empty. An empty one would be written
  // with size 0, which is the mark of the last chunk, and would end the body early. Data of
  // 1,048,576 bytes makes 32 full chunks; one byte more adds a chunk of size 1.
  for (std::size_t at = 0; at < data.size(); at += 32768) {
    const std::string piece = data.substr(at, 32768);
    char size[16];
    // Chunk sizes are hexadecimal without a prefix: a full piece of 32,768 bytes is written as
    // 8000. That is the longest size here, so the buffer has ample room.
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunks += std::string(size) + "\r\n" + piece + "\r\n";
  }
  // The size 0 line ends the data and the empty line after it ends the trailer. Empty data gives
  // just these two.
  return chunks + "0\r\n\r\n";
}

// Builds the whole table anew on each call and returns it by value, with several rows of a
// megabyte or more, so a caller should keep the result and not call this in a loop.
inline std::vector<ReplyCase> ReplyCases() {
  // A body of exactly the largest allowed size; rows append one "b" to go over it. The rows with a
  // length of 1048576 and 1048577 rely on kBodyLimit being 1,048,576.
  const std::string mib(kBodyLimit, 'b');
  // Ends with its own line end, so it can be passed to Ok() as it is or joined after another
  // header.
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // The rows together fix which framing wins: a positive Content-Length first, then chunked, then
  // a Content-Length of 0, then reading until the close. So a length of 3 with chunked gives three
  // raw bytes, but a length of 0 with chunked gives the decoded chunks. Limits are tested in
  // pairs, the last size that passes and the first that fails: "HTTP/1.1 200 " is 13 bytes, so
  // with the CR a fill of kLineLimit - 14 is exactly at the limit and one of kLineLimit - 13 is a
  // byte over.
  return {
      // The status line: the second field, decimal.
      {"Status200", Ok("", "x"), "x"},
      {"Http10LikeHttp11", "HTTP/1.0 200 OK\r\n\r\nx", "x"},
      {"FirstFieldNotExamined", "SOMETHING 200\r\n\r\nx", "x"},
      {"BlanksBeforeTheCode", "HTTP/1.1   200   OK\r\n\r\nx", "x"},
      {"NoSecondField", "OK\r\n\r\nx", kFails},
      {"CodeNotANumber", "HTTP/1.1 abc\r\n\r\nx", kFails},
      {"CodeFollowedByText", "HTTP/1.1 200OK\r\n\r\nx", kFails},
      {"EmptySecondField", "HTTP/1.1 \r\n\r\nx", kFails},
      {"LinesEndingInLfAlone", "HTTP/1.0 200 OK\nContent-Length: 2\n\nOKAY", "OK"},

      // Deciding on the reply.
      {"Status201", "HTTP/1.1 201 Created\r\n\r\nx", "x"},
      {"Status299", "HTTP/1.1 299 Odd\r\n\r\nx", "x"},
      {"Status204HasNoBody", "HTTP/1.1 204 No Content\r\n\r\nignored", ""},
      {"LocationOn200", Ok("Location: /other\r\n", "x"), kFails},
      {"LocationNameAnyCase", Ok("lOcAtIoN: /other\r\n", "x"), kFails},
      {"EmptyLocation", Ok("Location:   \r\n", "x"), "x"},
      {"BlankBeforeColonIsAnotherName", Ok("Location : /other\r\n", "x"), "x"},
      {"LocationByContinuation", Ok("Location:\r\n /other\r\n", "x"), kFails},
      {"Status300", "HTTP/1.1 300 Multiple\r\n\r\n", kFails},
      {"Status301", "HTTP/1.1 301 Moved\r\n\r\n", kFails},
      {"Status302", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", kFails},
      {"Status304", "HTTP/1.1 304 Not Modified\r\n\r\n", kFails},
      {"Status399", "HTTP/1.1 399 Odd\r\n\r\n", kFails},
      {"Status401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", kFails},
      {"Status404WithBody", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", kFails},
      {"Status407", "HTTP/1.1 407 Proxy\r\n\r\n", kFails},
      {"Status500", "HTTP/1.1 500 Error\r\n\r\n", kFails},
      {"Status600", "HTTP/1.1 600 Odd\r\n\r\n", kFails},
      {"Status101", "HTTP/1.1 101 Switching\r\n\r\n", kFails},
      {"Status199", "HTTP/1.1 199 Odd\r\n\r\n", kFails},
      {"HugeStatus", "HTTP/1.1 99999999999999999999200 Odd\r\n\r\n", kFails},
      {"UnusedHeadersIgnored",
       Ok("Expires: 99999999\r\nContent-Range: bytes x-y/z\r\nDate: someday\r\nLast-Modified: ?\r\n", "x"), "x"},

      // Interim replies.
      {"Interim100", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("Content-Length: 1\r\n", "x"), "x"},
      {"Interim100Twice",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n" + Ok("", "x"), "x"},
      {"Interim100HeadersIgnored",
       "HTTP/1.1 100 Continue\r\nLocation: /x\r\nContent-Length: 5\r\n\r\n" + Ok("", "abcdefg"), "abcdefg"},
      {"OnlyInterim100", "HTTP/1.1 100 Continue\r\n\r\n", kFails},

      // The header block.
      {"FirstOccurrenceWins", Ok("Content-Length: 2\r\nContent-Length: 5\r\n", "abcdef"), "ab"},
      {"NameAnyCase", Ok("content-LENGTH: 2\r\n", "abcdef"), "ab"},
      {"LengthNameWithBlankBeforeColon", Ok("Content-Length : 2\r\n", "abcdef"), "abcdef"},
      {"ValueTrimmed", Ok("Content-Length:   3  \r\n", "abcdef"), "abc"},
      {"ContinuationWithTab", Ok("Content-Length:\r\n\t2\r\n", "abcdef"), "ab"},
      {"ContinuationJoinsWithBlank", Ok("Transfer-Encoding: gzip\r\n chunked\r\n", "2\r\nhi\r\n0\r\n\r\n"), "hi"},
      {"LineWithoutColon", Ok("Odd line\r\nContent-Length: 1\r\n", "xy"), "x"},
      // Headers the reply's handling does not use are dropped as they are
      // read; what they do to the ones it uses must stay the same.
      {"ContinuationJoinsOnlyTheLineAbove",
       Ok("Transfer-Encoding: gzip\r\nX-Other: a\r\n chunked\r\n", "2\r\nhi\r\n0\r\n\r\n"),
       "2\r\nhi\r\n0\r\n\r\n"},
      {"ContinuationOfLaterOccurrenceIgnored", Ok("Content-Length: 2\r\nContent-Length: 5\r\n 7\r\n", "abcdefgh"),
       "ab"},
      {"NameWithoutColonIsTheFirstOccurrence", Ok("Location\r\nLocation: /other\r\n", "x"), "x"},
      {"HundredThousandTinyHeaderLines", Ok(TinyHeaderLines(100000), "x"), "x"},
      {"ClosedBeforeStatusLine", "", kFails},
      {"ClosedInStatusLine", "HTTP/1.1 200 OK", kFails},
      {"ClosedInHeaderBlock", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", kFails},
      {"ResetBeforeStatusLine", "", kFails, ReadStatus::kFailed},
      {"TimeOutInHeaderBlock", "HTTP/1.1 200 OK\r\n", kFails, ReadStatus::kTimedOut},

      // The line limit: 16,384 bytes up to the LF, a CR included.
      {"HeaderLineAtLimit", Ok(HeaderLineOf(kLineLimit), "x"), "x"},
      {"HeaderLineOverLimit", Ok(HeaderLineOf(kLineLimit + 1), "x"), kFails},
      {"LfOnlyLineAtLimit", Ok("X-Fill: " + std::string(kLineLimit - 8, 'a') + "\n", "x"), "x"},
      {"StatusLineOverLimit", "HTTP/1.1 200 " + std::string(kLineLimit - 13, 'k') + "\r\n\r\nx", kFails},
      {"StatusLineAtLimit", "HTTP/1.1 200 " + std::string(kLineLimit - 14, 'k') + "\r\n\r\nx", "x"},
      {"ChunkSizeLineOverLimit", Ok(chunked, "1;" + std::string(kLineLimit - 2, 'e') + "\r\nx\r\n0\r\n\r\n"), kFails},
      {"HeaderBlockAtLimit", Ok(HeaderBlockOf(kHeaderBlockLimit), "x"), "x"},
      {"HeaderBlockOverLimit", Ok(HeaderBlockOf(kHeaderBlockLimit + 1), "x"), kFails},

      // Content-Length.
      {"Length0IsEmpty", Ok("Content-Length: 0\r\n"), ""},
      {"Length0IgnoresWhatFollows", Ok("Content-Length: 0\r\n", "extra"), ""},
      {"LengthNeverReadBeyond", Ok("Content-Length: 2\r\n", "OKAY"), "OK"},
      {"LengthReachedThenError", Ok("Content-Length: 2\r\n", "OK"), "OK", ReadStatus::kFailed},
      // A body cut short by the server's close is no body: the exchange fails.
      {"EarlyCloseFails", Ok("Content-Length: 10\r\n", "abc"), kFails},
      {"CloseRightAfterTheHeadFails", Ok("Content-Length: 40\r\n"), kFails},
      {"CloseOneByteShortFails", Ok("Content-Length: 3\r\n", "ab"), kFails},
      {"EarlyResetFails", Ok("Content-Length: 10\r\n", "abc"), kFails, ReadStatus::kFailed},
      {"EarlyTimeOutFails", Ok("Content-Length: 10\r\n", "abc"), kFails, ReadStatus::kTimedOut},
      {"NegativeLengthReadsUntilClose", Ok("Content-Length: -1\r\n", "abc"), "abc"},
      {"LengthNotANumberReadsUntilClose", Ok("Content-Length: 3x\r\n", "abcdef"), "abcdef"},
      {"LengthWinsOverChunked", Ok("Content-Length: 3\r\n" + chunked, "abcdef"), "abc"},
      {"Length0LeavesChunked", Ok("Content-Length: 0\r\n" + chunked, "5\r\nhello\r\n0\r\n\r\n"), "hello"},
      {"LengthAtBodyLimit", Ok("Content-Length: 1048576\r\n", mib), mib},
      {"LengthOverBodyLimit", Ok("Content-Length: 1048577\r\n", mib + "b"), kFails},
      {"HugeLengthClosedEarly", Ok("Content-Length: 99999999999999999999\r\n", "abc"), kFails},

      // Until the server closes.
      {"UntilClose", Ok("", "Wrong code"), "Wrong code"},
      {"UntilCloseEmpty", Ok(""), ""},
      {"UntilCloseThenReset", Ok("", "Wrong code"), kFails, ReadStatus::kFailed},
      {"UntilCloseAtBodyLimit", Ok("", mib), mib},
      {"UntilCloseOverBodyLimit", Ok("", mib + "b"), kFails},

      // Chunked.
      {"Chunked", Ok(chunked, "5\r\nhello\r\n0\r\n\r\n"), "hello"},
      {"ChunkExtensionIgnored", Ok(chunked, "5;x=y\r\nhello\r\n0\r\n\r\n"), "hello"},
      {"ChunkSizesInHex", Ok(chunked, "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n"),
       "0123456789abcdefghijk"},
      {"ChunkedAmongCodings", Ok("Transfer-Encoding: gzip, chunked\r\n", "2\r\nhi\r\n0\r\n\r\n"), "hi"},
      // A size line must start with a hexadecimal digit.
      {"ChunkSizeWithoutDigitFails", Ok(chunked, "5\r\nhello\r\nzz\r\n\r\n"), kFails},
      {"FirstChunkSizeWithoutDigitFails", Ok(chunked, "zz\r\n\r\n"), kFails},
      {"EmptyChunkSizeLineFails", Ok(chunked, "\r\nhello\r\n0\r\n\r\n"), kFails},
      {"BlankBeforeChunkSizeFails", Ok(chunked, " 5\r\nhello\r\n0\r\n\r\n"), kFails},
      {"ChunkSizeThenTextCountsTheDigits", Ok(chunked, "5zz\r\nhello\r\n0\r\n\r\n"), "hello"},
      {"LastChunkSizeWithExtension", Ok(chunked, "5\r\nhello\r\n0;x=y\r\n\r\n"), "hello"},
      {"FailingReplyWithBadChunkSizeStillFails",
       "HTTP/1.1 500 Error\r\n" + chunked + "\r\nzz\r\n\r\n", kFails},
      // Coding names compare without regard to case.
      {"ChunkedInCapitals", Ok("Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), "hello"},
      {"ChunkedUpperCase", Ok("Transfer-Encoding: CHUNKED\r\n", "5\r\nhello\r\n0\r\n\r\n"), "hello"},
      {"ChunkedAnyCaseAmongCodings", Ok("Transfer-Encoding: gzip, cHuNkEd\r\n", "2\r\nhi\r\n0\r\n\r\n"),
       "hi"},
      {"OtherCodingReadsUntilClose", Ok("Transfer-Encoding: gzip\r\n", "2\r\nhi\r\n0\r\n\r\n"),
       "2\r\nhi\r\n0\r\n\r\n"},
      {"ChunkEndLineNotExamined", Ok(chunked, "5\r\nhelloXX\r\n0\r\n\r\n"), "hello"},
      {"ChunkedLfOnly", Ok(chunked, "5\nhello\n0\n\n"), "hello"},
      {"ChunkedClosedInChunk", Ok(chunked, "5\r\nhel"), kFails},
      {"ChunkedClosedBeforeSizeLine", Ok(chunked, "5\r\nhello\r\n"), kFails},
      {"ChunkedClosedBeforeLastLine", Ok(chunked, "5\r\nhello\r\n0\r\n"), "hello"},
      {"ChunkedResetBeforeLastLine", Ok(chunked, "5\r\nhello\r\n0\r\n"), kFails, ReadStatus::kFailed},
      {"ChunkedAtBodyLimit", Ok(chunked, Chunked(mib)), mib},
      {"ChunkedOverBodyLimit", Ok(chunked, Chunked(mib + "b")), kFails},
      {"ChunkOverBodyLimit", Ok(chunked, "100001\r\n"), kFails},
  };
}

}  // namespace tollimar::http::tables
