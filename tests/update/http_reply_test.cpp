#include "update/http_reply.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "tests/update/reply_cases.h"

namespace tollimar::http {
namespace {

using tables::ReplyCase;
using tables::ReplyCases;

class ReplyRules : public testing::TestWithParam<ReplyCase> {};

// Every reply is fed whole and one byte at a time: split reads must not matter.
TEST_P(ReplyRules, WholeAndByteByByte) {
  const ReplyCase& row = GetParam();
  for (const std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
    SCOPED_TRACE(piece == 1 ? "one byte at a time" : "whole");
    StringSource source(row.bytes, piece, row.end);
    const ReplyOutcome outcome = ReadReply(source);
    EXPECT_EQ(outcome.body, row.body) << outcome.failure;
    EXPECT_EQ(outcome.failure.empty(), row.body.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyRules, testing::ValuesIn(ReplyCases()),
                         [](const testing::TestParamInfo<ReplyCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tollimar::http
