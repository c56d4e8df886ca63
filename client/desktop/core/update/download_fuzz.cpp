// What a download server and the download directory hand the client, on arbitrary bytes: the
// Content-Range and entity-tag checks of an answer, and "pending.json" as the download manager
// reads it. No crash, hang or sanitizer report; an accepted range is one the same text describes
// when written back; an accepted tag is quoted and free of line breaks; an accepted record is
// written back and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/desktop/core/update/artifact_download.h"
#include "client/desktop/core/update/download_transport.h"

namespace {

using namespace kestrove;
using namespace kestrove::desktop;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "download_fuzz: %s\n", what);
  std::abort();
}

void checkRange(std::string_view text) {
  const auto range = parseContentRange(text);
  if (!range) return;
  const std::string written = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" + std::to_string(range->total);
  // Leading zeros are the only freedom of the accepted form.
  auto stripped = [](std::string_view t) {
    std::string out;
    bool inNumber = false;
    bool leading = true;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      const bool digit = c >= '0' && c <= '9';
      if (digit && !inNumber) leading = true;
      inNumber = digit;
      if (digit && leading && c == '0' && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
        continue;
      }
      if (digit) leading = false;
      out += c;
    }
    return out;
  };
  if (stripped(text) != written) fail("accepted range does not read back");
}

void checkTag(std::string_view text) {
  if (!strongEntityTag(text)) return;
  if (text.size() < 3 || text.front() != '"' || text.back() != '"') fail("tag not quoted");
  if (text.substr(1, text.size() - 2).find_first_of("\"\r\n") != std::string_view::npos) {
    fail("tag holds a quote or a line break");
  }
}

void checkRecord(std::string_view text) {
  DownloadRecord record;
  if (!DecodeStrict(text, record, kDownloadRecordMaxBytes).ok()) return;
  auto written = EncodeJSON(record);
  if (!written.ok()) fail("accepted record cannot be written");
  DownloadRecord again;
  if (!DecodeStrict(*written, again, kDownloadRecordMaxBytes).ok()) fail("written record refused");
  auto rewritten = EncodeJSON(again);
  if (!rewritten.ok() || *rewritten != *written) fail("record does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRange(text);
  checkTag(text);
  checkRecord(text);
  return 0;
}
