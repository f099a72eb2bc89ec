// What the start-up log says about huge pages in full-memory mode.
#pragma once

#include <cstdint>
#include <string>

namespace kuv {

// The free huge pages the kernel reports in /proc/meminfo.
struct HugePageCounts {
  uint64_t free_pages = 0;  // HugePages_Free
  uint64_t page_kib = 0;    // Hugepagesize, in kB
};
// Reads HugePages_Free and Hugepagesize from the text of /proc/meminfo; false when either is
// missing or not a number.
bool ParseHugePages(const std::string& meminfo, HugePageCounts& counts);

// The one line to log about huge pages, or "" when there is nothing to say: with
// --large-pages (`asked`) but normal pages in use, that the miner fell back; without it, when
// the free huge pages could hold `dataset_bytes`, that --large-pages would use them.
std::string HugePageHint(bool asked, bool in_use, const std::string& meminfo,
                         uint64_t dataset_bytes);

// The text of /proc/meminfo, "" when it cannot be read.
std::string ReadMeminfo();

// HugePageHint for the RandomX dataset, from /proc/meminfo as it is now.
std::string DatasetHugePageHint(bool asked, bool in_use);

}  // namespace kuv
