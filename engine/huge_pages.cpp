#include "engine/huge_pages.h"

#include <randomx.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kuv {

namespace {

// The number after "name:" on its own line of `text`.
bool ReadField(const std::string& text, const std::string& name, uint64_t& value) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    const char* digits = line.c_str() + name.size() + 1;
    while (*digits == ' ' || *digits == '\t') ++digits;
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(digits, &end, 10);
    if (errno == ERANGE) return false;
    value = number;
    return true;
  }
  return false;
}

}  // namespace

bool ParseHugePages(const std::string& meminfo, HugePageCounts& counts) {
  HugePageCounts read;
  if (!ReadField(meminfo, "HugePages_Free", read.free_pages)) return false;
  if (!ReadField(meminfo, "Hugepagesize", read.page_kib)) return false;
  counts = read;
  return true;
}

std::string HugePageHint(bool asked, bool in_use, const std::string& meminfo,
                         uint64_t dataset_bytes) {
  if (asked) {
    if (in_use) return "";
    return "huge pages could not be had; using normal pages (see Huge pages in the README)";
  }
  HugePageCounts counts;
  if (!ParseHugePages(meminfo, counts) || counts.page_kib == 0) return "";
  if (counts.page_kib > (UINT64_MAX >> 10)) return "";
  // Compared in pages, so that no product of the two counts can overflow.
  const uint64_t page_bytes = counts.page_kib * 1024;
  const uint64_t pages_needed = (dataset_bytes + page_bytes - 1) / page_bytes;
  if (counts.free_pages < pages_needed) return "";
  return std::to_string(counts.free_pages) +
         " huge pages are reserved and free; --large-pages would use them";
}

std::string ReadMeminfo() {
  std::ifstream file("/proc/meminfo");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string DatasetHugePageHint(bool asked, bool in_use) {
  return HugePageHint(asked, in_use, ReadMeminfo(),
                      uint64_t(randomx_dataset_item_count()) * RANDOMX_DATASET_ITEM_SIZE);
}

}  // namespace kuv
