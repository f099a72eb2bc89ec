// Huge pages for RandomX memory: the hint about explicit ones in full-memory mode, asking the
// kernel for transparent ones, and measuring what the memory actually got.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// A range of addresses, [start, end).
struct MemoryRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end > start ? end - start : 0; }
};

// The size of a transparent huge page on x86-64, and the alignment madvise needs for one.
inline constexpr uint64_t kHugePageBytes = 2ull << 20;

// The whole huge pages inside `range`: its start rounded up and its end rounded down to
// `page_bytes` (a power of two); empty when not one page fits.
MemoryRange AlignedHugePageRange(MemoryRange range, uint64_t page_bytes = kHugePageBytes);

// The address ranges of the mappings listed in a /proc/<pid>/maps text, in its order.
std::vector<MemoryRange> ParseMapRanges(const std::string& maps);
// The parts of `after` that no range of `before` covers: memory mapped between two readings.
// Neighbouring anonymous mappings merge in the listing, so a new allocation may show only as
// an existing line grown longer; comparing coverage rather than lines still finds it.
std::vector<MemoryRange> NewlyMapped(const std::vector<MemoryRange>& before,
                                     const std::vector<MemoryRange>& after);

// What the memory the hashes read got, as measured.
enum class HugePageKind { kUnknown, kNone, kTransparent, kExplicit };
struct HugePageUse {
  HugePageKind kind = HugePageKind::kUnknown;
  uint64_t huge_bytes = 0;    // of `memory_bytes`, on huge pages
  uint64_t memory_bytes = 0;  // the dataset, or the cache in light mode
};

// "explicit", "transparent", "none" or "unknown".
const char* HugePageKindName(HugePageKind kind);

// Measures `range` from a /proc/<pid>/smaps text: the Private_/Shared_Hugetlb of the mappings
// it overlaps make it explicit, their AnonHugePages transparent. A mapping may reach beyond
// the range (the kernel merges neighbours), so each counts for at most the whole huge pages
// its overlap can hold. Unknown when no mapping overlaps the range or one of them has no
// AnonHugePages line (kernels without transparent huge pages, or an unreadable file).
HugePageUse MeasureHugePages(const std::string& smaps, MemoryRange range);

// The mode in /sys/kernel/mm/transparent_hugepage/enabled ("always [madvise] never" gives
// "madvise"); "" when the text names none.
std::string TransparentHugePageMode(const std::string& enabled);

// TransparentHugePageMode of this machine, "" when it has no such setting, or
// kThpOffForProcess when this process may have none whatever the machine says
// (prctl PR_SET_THP_DISABLE, inherited from whoever started it).
inline constexpr const char* kThpOffForProcess = "off for this process";
std::string SystemTransparentHugePageMode();
// False when /proc/self/status says "THP_enabled: 0"; true otherwise.
bool ThpEnabledForProcess(const std::string& status);

// The start-up line: "huge pages: explicit", "huge pages: transparent, 1.9 of 2.0 GiB",
// "huge pages: none (...)" with what would give some under `thp_mode`, or
// "huge pages: unknown".
std::string HugePageStatement(const HugePageUse& use, const std::string& thp_mode);

// Asks the kernel for transparent huge pages on the whole huge pages inside `range`, which
// must not have been written yet for them to be had at the first write. False when the
// kernel refuses (no transparent huge pages) or no whole page fits.
bool AdviseHugePages(MemoryRange range);

// The text of a file under /proc or /sys, "" when it cannot be read; at most `limit` bytes.
std::string ReadSystemFile(const char* path, size_t limit);

}  // namespace kuv
