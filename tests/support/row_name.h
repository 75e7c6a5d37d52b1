#pragma once
// A table row's name as a GoogleTest name, which takes letters, digits and
// underscores only: every other run of characters becomes one underscore.
//   INSTANTIATE_TEST_SUITE_P(Rows, Table, testing::ValuesIn(kCases), tollimar::RowName());
#include <string>
#include <string_view>

namespace tollimar {

struct RowName {
  static std::string Of(std::string_view text) {
    std::string name;
    for (const char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        name += c;
      } else if (!name.empty() && name.back() != '_') {
        name += '_';
      }
    }
    return name;
  }

  // For a row whose name is its member `name`.
  template <typename Info>
  std::string operator()(const Info& info) const {
    return Of(info.param.name);
  }
};

}  // namespace tollimar
