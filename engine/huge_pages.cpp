/*
 * Reads the kernel's text reports on memory to work out what to tell the user about huge pages,
 * and asks for transparent ones on an address range. The parsers take file contents as strings,
 * and thin wrappers feed them the live files through ReadSystemFile. NewlyMapped compares two map
 * listings to find memory that appeared in between, AdviseHugePages makes the request for a range,
 * and MeasureHugePages derives from smaps text how much of a range is huge, which
 * HugePageStatement puts into words. A file that cannot be opened arrives as an empty string,
 * which the parsers treat as a missing field.
 */
#include "engine/huge_pages.h"

#include <randomx.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kuv {

namespace {

// The number after "name:" on its own line of `text`.
bool ReadField(const std::string& text, const std::string& name, uint64_t& value) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon is part of the match, so a field whose name merely begins with `name` is passed
    // over.
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    const char* digits = line.c_str() + name.size() + 1;
    while (*digits == ' ' || *digits == '\t') ++digits;
    // strtoull would accept a minus sign and wrap the value round, so the first character has to
    // be a digit.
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

// "start-end" in hex at the head of a maps or smaps line; false for any other line.
bool ParseMappingHead(const std::string& line, MemoryRange& range) {
  const char* text = line.c_str();
  char* end = nullptr;
  if (!std::isxdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  const unsigned long long start = std::strtoull(text, &end, 16);
  // This also turns away smaps field lines that happen to start with a hex digit: "AnonHugePages:"
  // parses as 0xA and then stops at 'n', not at '-'.
  if (errno == ERANGE || *end != '-') return false;
  text = end + 1;
  if (!std::isxdigit(static_cast<unsigned char>(*text))) return false;
  const unsigned long long stop = std::strtoull(text, &end, 16);
  if (errno == ERANGE || *end != ' ' || stop < start) return false;
  range = MemoryRange{start, stop};
  return true;
}

// The number of kB on a "Name:   123 kB" line, in bytes; false when `line` is not that field.
bool ParseKilobyteField(const std::string& line, const char* name, uint64_t& bytes) {
  const size_t length = std::strlen(name);
  if (line.compare(0, length, name) != 0 || line.size() <= length || line[length] != ':') {
    return false;
  }
  const char* digits = line.c_str() + length + 1;
  while (*digits == ' ' || *digits == '\t') ++digits;
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  const unsigned long long kib = std::strtoull(digits, nullptr, 10);
  // The second test keeps the shift by 10 below from losing high bits.
  if (errno == ERANGE || kib > (UINT64_MAX >> 10)) return false;
  bytes = uint64_t(kib) << 10;
  return true;
}

MemoryRange Overlap(MemoryRange a, MemoryRange b) {
  const MemoryRange both{std::max(a.start, b.start), std::min(a.end, b.end)};
  return both.size() > 0 ? both : MemoryRange{};
}

// "1.9 of 2.0 GiB" or, below a GiB, "254 of 256 MiB"; rounded down, so a figure never
// claims a tenth that was not had.
std::string SizeOf(uint64_t part, uint64_t whole) {
  char text[64];
  constexpr uint64_t kGiB = 1ull << 30;
  if (whole >= kGiB) {
    // The tenth is the remainder times ten over a GiB: 1536 MiB leaves 512 MiB, which gives 5 and
    // so "1.5".
    std::snprintf(text, sizeof text, "%llu.%llu of %llu.%llu GiB",
                  static_cast<unsigned long long>(part / kGiB),
                  static_cast<unsigned long long>(part % kGiB * 10 / kGiB),
                  static_cast<unsigned long long>(whole / kGiB),
                  static_cast<unsigned long long>(whole % kGiB * 10 / kGiB));
  } else {
    std::snprintf(text, sizeof text, "%llu of %llu MiB",
                  static_cast<unsigned long long>(part >> 20),
                  static_cast<unsigned long long>(whole >> 20));
  }
  return text;
}

}  // namespace

bool ParseHugePages(const std::string& meminfo, HugePageCounts& counts) {
  // Filled as a local first, so `counts` stays untouched when either field is missing.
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
  // Rounded up, as a partly used last page still takes a whole one: 5 MiB in 2 MiB pages needs 3.
  const uint64_t pages_needed = (dataset_bytes + page_bytes - 1) / page_bytes;
  if (counts.free_pages < pages_needed) return "";
  return std::to_string(counts.free_pages) +
         " huge pages are reserved and free; --large-pages would use them";
}

std::string ReadMeminfo() { return ReadSystemFile("/proc/meminfo", 1 << 20); }

std::string DatasetHugePageHint(bool asked, bool in_use) {
  return HugePageHint(asked, in_use, ReadMeminfo(),
                      uint64_t(randomx_dataset_item_count()) * RANDOMX_DATASET_ITEM_SIZE);
}

// Shrinks the range inwards to whole pages: with 2 MiB pages, 0x300000-0x900000 becomes
// 0x400000-0x800000. The masks work only when page_bytes is a power of two. A range that holds no
// whole page gives an empty one.
MemoryRange AlignedHugePageRange(MemoryRange range, uint64_t page_bytes) {
  if (range.size() == 0 || page_bytes == 0) return {};
  const uint64_t mask = page_bytes - 1;
  // Rounding such a start up would wrap past the top of the address space to a low address.
  if (range.start > UINT64_MAX - mask) return {};
  const MemoryRange aligned{(range.start + mask) & ~mask, range.end & ~mask};
  return aligned.size() > 0 ? aligned : MemoryRange{};
}

std::vector<MemoryRange> ParseMapRanges(const std::string& maps) {
  std::vector<MemoryRange> ranges;
  std::istringstream lines(maps);
  std::string line;
  MemoryRange range;
  while (std::getline(lines, line)) {
    if (ParseMappingHead(line, range)) ranges.push_back(range);
  }
  return ranges;
}

// Returns the parts of `after` that no range in `before` covers. If 0x1000-0x3000 was mapped and
// the listing now shows 0x1000-0x8000, because a new mapping merged with it, the result is
// 0x3000-0x8000.
std::vector<MemoryRange> NewlyMapped(const std::vector<MemoryRange>& before,
                                     const std::vector<MemoryRange>& after) {
  std::vector<MemoryRange> old = before;
  // The walk below only moves `from` forward, so it needs the old ranges by rising start; out of
  // order, a covered stretch could be reported as a gap.
  std::sort(old.begin(), old.end(),
            [](const MemoryRange& a, const MemoryRange& b) { return a.start < b.start; });
  std::vector<MemoryRange> added;
  for (const MemoryRange& range : after) {
    // Walks the old ranges in address order, keeping the gaps between them.
    uint64_t from = range.start;
    for (const MemoryRange& covered : old) {
      if (from >= range.end) break;
      if (covered.end <= from || covered.start >= range.end) continue;
      if (covered.start > from) added.push_back({from, covered.start});
      from = std::max(from, covered.end);
    }
    if (from < range.end) added.push_back({from, range.end});
  }
  return added;
}

const char* HugePageKindName(HugePageKind kind) {
  switch (kind) {
    case HugePageKind::kExplicit:
      return "explicit";
    case HugePageKind::kTransparent:
      return "transparent";
    case HugePageKind::kNone:
      return "none";
    case HugePageKind::kUnknown:
      break;
  }
  return "unknown";
}

// Sums the huge-page fields of the mappings that overlap `range`. smaps gives these figures per
// mapping, not per address, so where a mapping reaches beyond the range the result is an upper
// bound.
HugePageUse MeasureHugePages(const std::string& smaps, MemoryRange range) {
  HugePageUse use;
  use.memory_bytes = range.size();
  if (range.size() == 0) return use;

  uint64_t anon_huge = 0;
  uint64_t hugetlb = 0;
  bool overlapped = false;
  // Per mapping: its overlap with `range` (empty when none) and whether AnonHugePages came.
  MemoryRange overlap;
  bool have_mapping = false;
  bool anon_field = false;
  bool complete = true;
  // An overlapping mapping without an AnonHugePages line leaves the sum incomplete. A mapping's
  // fields end only where the next head begins, so this runs at each head and once more after the
  // loop for the last mapping.
  auto close_mapping = [&] {
    if (have_mapping && overlap.size() > 0 && !anon_field) complete = false;
  };

  std::istringstream lines(smaps);
  std::string line;
  while (std::getline(lines, line)) {
    MemoryRange mapping;
    if (ParseMappingHead(line, mapping)) {
      close_mapping();
      have_mapping = true;
      anon_field = false;
      overlap = Overlap(mapping, range);
      if (overlap.size() > 0) overlapped = true;
      continue;
    }
    if (!have_mapping || overlap.size() == 0) continue;
    uint64_t bytes = 0;
    if (ParseKilobyteField(line, "AnonHugePages", bytes)) {
      anon_field = true;
      // Capped at the whole huge pages inside the overlap: a mapping with 600 MiB of them adds at
      // most 256 MiB when only 256 MiB of aligned memory lies in the range.
      anon_huge += std::min(bytes, AlignedHugePageRange(overlap).size());
    } else if (ParseKilobyteField(line, "Private_Hugetlb", bytes) ||
               ParseKilobyteField(line, "Shared_Hugetlb", bytes)) {
      hugetlb += std::min(bytes, overlap.size());
    }
  }
  close_mapping();

  // The order matters: explicit pages settle the kind even if AnonHugePages was missing somewhere,
  // while an incomplete transparent sum is reported as unknown and not as a figure.
  if (hugetlb > 0) {
    use.kind = HugePageKind::kExplicit;
    use.huge_bytes = std::min(hugetlb, use.memory_bytes);
  } else if (!overlapped || !complete) {
    use.kind = HugePageKind::kUnknown;
  } else if (anon_huge > 0) {
    use.kind = HugePageKind::kTransparent;
    use.huge_bytes = std::min(anon_huge, use.memory_bytes);
  } else {
    use.kind = HugePageKind::kNone;
  }
  return use;
}

// The kernel lists all modes and brackets the active one: "always [madvise] never" gives
// "madvise". Text without a bracketed word gives an empty string.
std::string TransparentHugePageMode(const std::string& enabled) {
  const size_t open = enabled.find('[');
  if (open == std::string::npos) return "";
  const size_t close = enabled.find(']', open);
  if (close == std::string::npos) return "";
  return enabled.substr(open + 1, close - open - 1);
}

// Only a THP_enabled field that reads 0 gives false; a status text without the field, or an empty
// one, counts as enabled.
bool ThpEnabledForProcess(const std::string& status) {
  uint64_t enabled = 1;
  return !ReadField(status, "THP_enabled", enabled) || enabled != 0;
}

std::string SystemTransparentHugePageMode() {
  // Asked first, because a process that has them switched off gets none whatever the system-wide
  // mode says.
  if (!ThpEnabledForProcess(ReadSystemFile("/proc/self/status", 1 << 20))) {
    return kThpOffForProcess;
  }
  return TransparentHugePageMode(
      ReadSystemFile("/sys/kernel/mm/transparent_hugepage/enabled", 4096));
}

std::string HugePageStatement(const HugePageUse& use, const std::string& thp_mode) {
  switch (use.kind) {
    case HugePageKind::kExplicit:
      return "huge pages: explicit";
    case HugePageKind::kTransparent:
      return "huge pages: transparent, " + SizeOf(use.huge_bytes, use.memory_bytes);
    case HugePageKind::kNone:
      if (thp_mode == kThpOffForProcess) {
        return "huge pages: none (transparent huge pages are off for this process, see Huge "
               "pages in the README)";
      }
      if (thp_mode == "always" || thp_mode == "madvise") {
        return "huge pages: none (the kernel had none to give; --large-pages reserves them, "
               "see Huge pages in the README)";
      }
      // Reached for "never", and also for an empty mode, when the setting could not be read.
      return "huge pages: none (enable with: echo madvise > "
             "/sys/kernel/mm/transparent_hugepage/enabled, see Huge pages in the README)";
    case HugePageKind::kUnknown:
      break;
  }
  return "huge pages: unknown";
}

// False means either that no whole huge page fits in the range or that the kernel refused the
// advice. True means only that the advice was accepted; MeasureHugePages tells what was really
// given. It does most good before the memory is first written, when page faults can bring in huge
// pages directly.
bool AdviseHugePages(MemoryRange range) {
  const MemoryRange pages = AlignedHugePageRange(range);
  if (pages.size() == 0) return false;
  return madvise(reinterpret_cast<void*>(pages.start), pages.size(), MADV_HUGEPAGE) == 0;
}

std::string ReadSystemFile(const char* path, size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "";
  std::string text;
  char block[65536];
  // Reads until nothing more comes, since files under /proc report a size of zero. The last, short
  // block sets the stream's fail state, so the loop tests gcount and not the stream, or that block
  // would be lost.
  while (text.size() < limit && file.read(block, sizeof block).gcount() > 0) {
    text.append(block, size_t(file.gcount()));
  }
  // The loop checks the limit only between blocks, so the text can overshoot it by up to one
  // block.
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace kuv
