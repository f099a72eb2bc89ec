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
  const Case kBad[] = {
      {"empty", ""},
      {"no page size", "HugePages_Free:     1100\n"},
      {"no free count", "Hugepagesize:       2048 kB\n"},
      {"not a number", "HugePages_Free:   many\nHugepagesize:       2048 kB\n"},
      {"a longer name is not the field", "HugePages_FreeX: 5\nHugepagesize: 2048 kB\n"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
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
