// Writes the seed corpora of the fuzz targets from the unit tests' tables of
// cases, so that the seeds are the rows the tests check and change with them:
//
//   make_seeds DIRECTORY
//
// empties DIRECTORY/<target>/ for each target and writes one file a seed
// there, named after its row. Rows longer than the target's -max_len in
// scripts/fuzz are left out: the fuzzer would only cut them short.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/settings/format_cases.h"
#include "tests/update/form_cases.h"
#include "tests/update/reply_cases.h"
#include "update/http_byte_source.h"

namespace {

namespace fs = std::filesystem;
namespace http = tollimar::http;
namespace settings = tollimar::settings;

// One target's seed directory.
class Seeds {
 public:
  Seeds(const fs::path& root, std::string_view target, std::size_t maxLength)
      : directory_(root / target), maxLength_(maxLength) {
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }

  // Writes bytes under a name made of kind and the row's name; a name twice
  // is a mistake in the tables' names or here.
  void Write(std::string_view kind, std::string_view rowName, std::string_view bytes) {
    if (bytes.size() > maxLength_) return;
    const std::string name = std::string(kind) + "-" + FileName(rowName);
    if (!names_.insert(name).second) throw std::runtime_error("two seeds named " + name);
    std::ofstream out(directory_ / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + (directory_ / name).string());
  }

 private:
  // Letters and digits as they are, every run of anything else one "_".
  static std::string FileName(std::string_view rowName) {
    std::string name;
    for (const char c : rowName) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (plain) {
        name += c;
      } else if (!name.empty() && name.back() != '_') {
        name += '_';
      }
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
  }

  fs::path directory_;
  std::size_t maxLength_;
  std::set<std::string> names_;
};

// The reply target's first byte: bits 0-2 the size of each read (0 the whole
// reply, 1 a byte at a time), bits 3-4 how the source ends after the bytes.
int EndBits(http::ReadStatus end) {
  switch (end) {
    case http::ReadStatus::kFailed:
      return 1 << 3;
    case http::ReadStatus::kTimedOut:
      return 2 << 3;
    default:
      return 0;
  }
}

void WriteReplySeeds(const fs::path& root) {
  Seeds seeds(root, "fuzz_http_reply", 65536);
  for (const http::tables::ReplyCase& row : http::tables::ReplyCases()) {
    for (const int piece : {0, 1}) {
      const auto mode = static_cast<char>(EndBits(row.end) | piece);
      seeds.Write(piece == 0 ? "whole" : "bytewise", row.name, std::string(1, mode) + row.bytes);
    }
  }
}

// The settings target reads its input as a file, and its first five bytes as
// the interval (little-endian) and the options (bits 0-2) of settings to save,
// the rest as their domain code.
std::string SaveInput(const settings::SavedSettings& values) {
  std::string bytes;
  const auto minutes = static_cast<std::uint32_t>(values.minutes);
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((minutes >> shift) & 0xFFu);
  bytes += static_cast<char>((values.startMinimised ? 1 : 0) | (values.connectAtStart ? 2 : 0) |
                             (values.periodicUpdate ? 4 : 0));
  return bytes + values.domainCode;
}

void WriteSettingsSeeds(const fs::path& root) {
  namespace tables = settings::tables;
  Seeds seeds(root, "fuzz_settings", 4096);
  for (const auto& table : {tables::Examples(), tables::FirstWordDecides(), tables::LineBreaks(),
                            tables::BadIntervals()}) {
    for (const tables::ParseCase& row : table) seeds.Write("file", row.name, row.bytes);
  }
  int index = 0;
  for (const tables::NumberCase& row : tables::WholeNumbers()) {
    seeds.Write("time", std::to_string(index++), std::string("time=") + row.text);
  }
  for (const tables::FormatCase& row : tables::Formats()) seeds.Write("save", row.name, SaveInput(row.values));
}

// The form target takes its input both as a domain code and as a whole line.
void WriteFormSeeds(const fs::path& root) {
  Seeds seeds(root, "fuzz_form_encoding", 4096);
  for (const http::tables::EncodingCase& row : http::tables::EncodingCases()) {
    seeds.Write("line", row.name, row.formLine);
    const std::size_t equals = row.formLine.find('=');
    if (equals != std::string::npos) seeds.Write("value", row.name, row.formLine.substr(equals + 1));
  }
  for (const http::tables::RequestCase& row : http::tables::RequestCases()) {
    seeds.Write("code", row.name, row.code);
    seeds.Write("request", row.name, "dmn=" + row.code);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
    return 2;
  }
  try {
    const fs::path root = argv[1];
    WriteReplySeeds(root);
    WriteSettingsSeeds(root);
    WriteFormSeeds(root);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
