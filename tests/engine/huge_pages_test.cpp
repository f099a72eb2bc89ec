/*
 * Feeds fixed text in the format of the kernel's meminfo, maps, smaps and status files to the huge
 * page helpers, so the results do not depend on the machine. The helpers form two groups. One
 * parses the reserved page counts and decides whether a hint about --large-pages is worth giving.
 * The other finds new memory by comparing the mappings before and after an allocation, trims a
 * range to whole 2 MiB pages, measures how much of it huge pages back, and words the result for
 * the user.
 */
#include "engine/huge_pages.h"

#include <gtest/gtest.h>

namespace kuv {
namespace {

// /proc/meminfo as a machine with 1280 huge pages reserved shows it (cut short).
const char kMeminfo[] =
    "MemTotal:       24634452 kB\n"
    "MemFree:        18003344 kB\n"
    "HugePages_Total:    1280\n"
    "HugePages_Free:     1100\n"
    "HugePages_Rsvd:        0\n"
    "HugePages_Surp:        0\n"
    "Hugepagesize:       2048 kB\n"
    "Hugetlb:         2621440 kB\n";

// The product is 64 bytes short of 1040 pages, so the number of pages needed has to be rounded up.
constexpr uint64_t kDatasetBytes = 34078719ull * 64;  // 1040 pages of 2 MiB

TEST(HugePagesTest, ParsesFreePagesAndPageSize) {
  HugePageCounts counts;
  ASSERT_TRUE(ParseHugePages(kMeminfo, counts));
  EXPECT_EQ(counts.free_pages, 1100u);
  EXPECT_EQ(counts.page_kib, 2048u);

  struct Case {
    const char* name;
    const char* text;
  };
  // Each text lacks at least one usable field, and both are required. A field name must match as a
  // whole.
  const Case kBad[] = {
      {"empty", ""},
      {"no page size", "HugePages_Free:     1100\n"},
      {"no free count", "Hugepagesize:       2048 kB\n"},
      {"not a number", "HugePages_Free:   many\nHugepagesize:       2048 kB\n"},
      {"a longer name is not the field", "HugePages_FreeX: 5\nHugepagesize: 2048 kB\n"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    // Starts from a value other than zero, so that a parser which cleared the count before failing
    // would be caught.
    HugePageCounts untouched{7, 7};
    EXPECT_FALSE(ParseHugePages(c.text, untouched));
    EXPECT_EQ(untouched.free_pages, 7u);
  }
}

TEST(HugePagesTest, HintOnlyWhenThereIsSomethingToSay) {
  const std::string fallback =
      "huge pages could not be had; using normal pages (see Huge pages in the README)";
  struct Case {
    const char* name;
    bool asked;
    bool in_use;
    std::string meminfo;
    std::string want;
  };
  // Without a request the hint appears only if the free pages cover the whole dataset: that takes
  // 1040 pages of 2 MiB or 3 of 1 GiB, as the dataset is a little over 2 GiB. After a refused
  // request the fallback text appears whatever meminfo says, even when it is empty.
  const Case kCases[] = {
      {"enough free, not asked", false, false, kMeminfo,
       "1100 huge pages are reserved and free; --large-pages would use them"},
      {"exactly enough", false, false, "HugePages_Free: 1040\nHugepagesize: 2048 kB\n",
       "1040 huge pages are reserved and free; --large-pages would use them"},
      {"one page short", false, false, "HugePages_Free: 1039\nHugepagesize: 2048 kB\n", ""},
      {"none reserved", false, false, "HugePages_Free: 0\nHugepagesize: 2048 kB\n", ""},
      {"two 1 GiB pages are too few", false, false, "HugePages_Free: 2\nHugepagesize: 1048576 kB\n",
       ""},
      {"three 1 GiB pages do", false, false, "HugePages_Free: 3\nHugepagesize: 1048576 kB\n",
       "3 huge pages are reserved and free; --large-pages would use them"},
      {"unreadable meminfo", false, false, "", ""},
      {"asked and granted", true, true, kMeminfo, ""},
      {"asked and refused", true, false, kMeminfo, fallback},
      {"asked, refused, nothing reserved", true, false, "", fallback},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HugePageHint(c.asked, c.in_use, c.meminfo, kDatasetBytes), c.want);
  }
}

}  // namespace
}  // namespace kuv

namespace kuv {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

TEST(HugePagesTest, AdvisedRangeIsTheWholePagesInside) {
  struct Case {
    const char* name;
    MemoryRange range;
    MemoryRange want;
  };
  // The start is rounded up and the end down to 2 MiB, so the result never reaches outside the
  // range given. From 3 to 5 MiB both ends land on 4 MiB and nothing is left. In the last row,
  // rounding the start up would wrap round to 0 and turn a tiny range into a huge one, so the
  // answer must be empty.
  const Case kCases[] = {
      {"aligned both ends", {4 * kMiB, 10 * kMiB}, {4 * kMiB, 10 * kMiB}},
      // The malloc header ahead of the library's buffer: the first partial page is left out.
      {"header ahead", {4 * kMiB - 4096, 10 * kMiB + 64}, {4 * kMiB, 10 * kMiB}},
      {"start just past a boundary", {4 * kMiB + 1, 10 * kMiB}, {6 * kMiB, 10 * kMiB}},
      {"exactly one page", {2 * kMiB, 4 * kMiB}, {2 * kMiB, 4 * kMiB}},
      {"less than a page", {2 * kMiB + 4096, 4 * kMiB + 4096}, {}},
      {"straddles one boundary", {3 * kMiB, 5 * kMiB}, {}},
      {"empty", {4 * kMiB, 4 * kMiB}, {}},
      {"reversed", {10 * kMiB, 4 * kMiB}, {}},
      {"no room to round up", {UINT64_MAX - 4096, UINT64_MAX}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const MemoryRange got = AlignedHugePageRange(c.range);
    EXPECT_EQ(got.start, c.want.start);
    EXPECT_EQ(got.end, c.want.end);
  }
}

TEST(HugePagesTest, NewlyMappedFindsAnAllocationThatMergedWithANeighbour) {
  // As seen around the library's cache allocation: the new 256 MiB landed right below an
  // existing anonymous mapping and the two show as one longer line; a small mapping grew.
  const std::string before =
      "55e148996000-55e1489b7000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f3d5dc1e000-7f3d5de00000 rw-p 00000000 00:00 0 \n"
      "7f3d5e077000-7f3d5e07c000 rw-p 00000000 00:00 0 \n"
      "7f3d5e1cc000-7f3d5e1ce000 r--p 00000000 00:00 0                          [vvar]\n";
  const std::string after =
      "55e148996000-55e1489b7000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f3d4dc1d000-7f3d5de00000 rw-p 00000000 00:00 0 \n"
      "7f3d5e064000-7f3d5e07c000 rw-p 00000000 00:00 0 \n"
      "7f3d5e1cc000-7f3d5e1ce000 r--p 00000000 00:00 0                          [vvar]\n"
      "not a mapping line\n";
  // This is a subtraction of address ranges, not a search for new lines: a line that grew yields
  // only the part it gained. The heap and vvar lines are in both texts and cancel out, and the
  // line that is no mapping is skipped.
  const std::vector<MemoryRange> added = NewlyMapped(ParseMapRanges(before), ParseMapRanges(after));
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].start, 0x7f3d4dc1d000u);
  EXPECT_EQ(added[0].end, 0x7f3d5dc1e000u);
  // 0x7f3d5dc1e000 less 0x7f3d4dc1d000 is 0x10001000, which is 256 MiB and one page of 4 KiB.
  EXPECT_EQ(added[0].size(), 256 * kMiB + 4096);
  EXPECT_EQ(added[1].start, 0x7f3d5e064000u);
  EXPECT_EQ(added[1].end, 0x7f3d5e077000u);

  // A new range between two old ones, and one that an old one splits in two.
  const std::vector<MemoryRange> split = NewlyMapped({{10, 20}, {30, 40}}, {{0, 50}});
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].start, 0u);
  EXPECT_EQ(split[0].end, 10u);
  EXPECT_EQ(split[1].start, 20u);
  EXPECT_EQ(split[1].end, 30u);
  EXPECT_EQ(split[2].start, 40u);
  EXPECT_EQ(split[2].end, 50u);
  // Memory that went away is not reported, only memory gained.
  EXPECT_TRUE(NewlyMapped({{0, 50}}, {{10, 20}}).empty());
}

// One smaps entry: the header line and the fields measured (others omitted, as they do not
// matter to the reader, except one to show that they are skipped).
std::string Entry(uint64_t start, uint64_t end, const std::string& fields) {
  // Two addresses of 16 digits and the fixed text need at most 58 bytes with the terminator, so
  // the header is not cut short.
  char head[96];
  std::snprintf(head, sizeof head, "%llx-%llx rw-p 00000000 00:00 0 \n",
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  // smaps gives sizes in kB, hence the shift by 10. The parentheses build a std::string first,
  // because two plain C strings cannot be added.
  return head + ("Size:           " + std::to_string((end - start) >> 10) + " kB\n") + fields;
}

std::string Anon(uint64_t bytes) {
  // The Hugetlb fields stay zero, so that only transparent pages are counted.
  return "AnonHugePages:  " + std::to_string(bytes >> 10) +
         " kB\nShared_Hugetlb:        0 kB\nPrivate_Hugetlb:        0 kB\nVmFlags: rd wr mr mw me "
         "ac hg\n";
}

TEST(HugePagesTest, MeasuresTheMappingsThatHoldTheMemory) {
  // The cache as the library places it: 4 KiB of malloc header ahead of a 2 MiB boundary;
  // madvise splits the mapping at the whole pages inside.
  const uint64_t base = 0x7f0000000000;
  // The range begins 64 bytes into the mapping, as a buffer behind a malloc header does, so its
  // first 4032 bytes lie outside the whole 2 MiB pages.
  const MemoryRange cache{base - 4096 + 64, base + 256 * kMiB};
  const std::string head = Entry(base - 4096, base, Anon(0));
  const std::string other = Entry(0x600000000000, 0x600000000000 + 64 * kMiB, Anon(64 * kMiB));
  struct Case {
    const char* name;
    std::string smaps;
    HugePageKind kind;
    uint64_t huge_bytes;
  };
  // Only mappings that overlap the cache count: if the 64 MiB of the other mapping were added, the
  // second row would give 154 MiB instead of 90. One overlapping mapping without a readable
  // AnonHugePages field makes the whole answer unknown, even when the small mapping ahead of it
  // has one.
  const Case kCases[] = {
      {"all of it", other + head + Entry(base, base + 256 * kMiB, Anon(256 * kMiB)),
       HugePageKind::kTransparent, 256 * kMiB},
      {"some: memory was tight", head + Entry(base, base + 256 * kMiB, Anon(90 * kMiB)) + other,
       HugePageKind::kTransparent, 90 * kMiB},
      {"none: disabled or refused", head + Entry(base, base + 256 * kMiB, Anon(0)),
       HugePageKind::kNone, 0},
      // Never split (the advice refused) and merged with a neighbour that has huge pages:
      // counted only up to the whole pages of the overlap.
      {"merged with a neighbour", Entry(base - 4096, base + 512 * kMiB, Anon(300 * kMiB)),
       HugePageKind::kTransparent, 256 * kMiB},
      {"explicit",
       Entry(base - 4096, base + 256 * kMiB,
             "AnonHugePages:         0 kB\nShared_Hugetlb:        0 kB\n"
             "Private_Hugetlb:   262144 kB\n"),
       HugePageKind::kExplicit, 256 * kMiB},
      {"no AnonHugePages field", head + Entry(base, base + 256 * kMiB, "Rss: 262144 kB\n"),
       HugePageKind::kUnknown, 0},
      {"field present but garbled",
       Entry(base - 4096, base + 256 * kMiB, "AnonHugePages:  lots kB\n"), HugePageKind::kUnknown,
       0},
      {"unreadable", "", HugePageKind::kUnknown, 0},
      {"no mapping holds it", other, HugePageKind::kUnknown, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HugePageUse use = MeasureHugePages(c.smaps, cache);
    EXPECT_EQ(use.kind, c.kind);
    EXPECT_EQ(use.huge_bytes, c.huge_bytes);
    // The size is filled in even when the kind is unknown.
    EXPECT_EQ(use.memory_bytes, cache.size());
  }
}

TEST(HugePagesTest, StatementSaysWhatWasMeasured) {
  constexpr uint64_t kDataset = 34078719ull * 64;
  constexpr uint64_t kGiB = 1ull << 30;
  const std::string hint_off =
      "huge pages: none (enable with: echo madvise > /sys/kernel/mm/transparent_hugepage/enabled, "
      "see Huge pages in the README)";
  const std::string hint_tight =
      "huge pages: none (the kernel had none to give; --large-pages reserves them, see Huge "
      "pages in the README)";
  struct Case {
    const char* name;
    HugePageUse use;
    std::string thp_mode;
    std::string want;
  };
  // For transparent pages the amount in use is cut to a tenth of a GiB: 1546 MiB is 1.509 and
  // shows as 1.5. The 256 MiB cache is shown in whole MiB. When there are no huge pages the mode
  // chooses the advice: never or an empty mode explains how to enable them, madvise says the
  // kernel had none to give, and kThpOffForProcess has a text of its own.
  const Case kCases[] = {
      {"explicit",
       {HugePageKind::kExplicit, kDataset, kDataset},
       "madvise",
       "huge pages: explicit"},
      {"transparent, nearly all",
       {HugePageKind::kTransparent, kDataset - 4 * kMiB, kDataset},
       "madvise",
       "huge pages: transparent, 2.0 of 2.0 GiB"},
      // Rounded down: 1.99 GiB is not shown as 2.0.
      {"transparent, short of a tenth",
       {HugePageKind::kTransparent, 2 * kGiB - kMiB, kDataset},
       "always",
       "huge pages: transparent, 1.9 of 2.0 GiB"},
      {"transparent, three quarters",
       {HugePageKind::kTransparent, 1546 * kMiB, kDataset},
       "madvise",
       "huge pages: transparent, 1.5 of 2.0 GiB"},
      {"light cache",
       {HugePageKind::kTransparent, 254 * kMiB, 256 * kMiB + 4096},
       "madvise",
       "huge pages: transparent, 254 of 256 MiB"},
      {"none, system-wide off", {HugePageKind::kNone, 0, kDataset}, "never", hint_off},
      {"none, no such setting", {HugePageKind::kNone, 0, kDataset}, "", hint_off},
      {"none, on but none given", {HugePageKind::kNone, 0, kDataset}, "madvise", hint_tight},
      {"none, off for this process",
       {HugePageKind::kNone, 0, kDataset},
       kThpOffForProcess,
       "huge pages: none (transparent huge pages are off for this process, see Huge pages in "
       "the README)"},
      {"unknown", {HugePageKind::kUnknown, 0, kDataset}, "madvise", "huge pages: unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HugePageStatement(c.use, c.thp_mode), c.want);
  }

  // The active mode is the word in brackets. Without a closed pair the answer is empty, which the
  // statement treats like never.
  EXPECT_EQ(TransparentHugePageMode("always [madvise] never\n"), "madvise");
  EXPECT_EQ(TransparentHugePageMode("[always] madvise never\n"), "always");
  EXPECT_EQ(TransparentHugePageMode("always madvise [never]\n"), "never");
  EXPECT_EQ(TransparentHugePageMode(""), "");
  EXPECT_EQ(TransparentHugePageMode("[broken"), "");

  // Only an explicit 0 counts as off; a missing line counts as on.
  EXPECT_FALSE(ThpEnabledForProcess("Name:\tkuv-miner\nTHP_enabled:\t0\nThreads:\t3\n"));
  EXPECT_TRUE(ThpEnabledForProcess("Name:\tkuv-miner\nTHP_enabled:\t1\n"));
  EXPECT_TRUE(ThpEnabledForProcess("Name:\tkuv-miner\n"));  // kernels before 5.0
}

}  // namespace
}  // namespace kuv
