/*
 * Checks how a folder of videos is recognised as one film, from single names up to folders on
 * disk. A file stem is split into a normalised base and a part number, small extras are filtered
 * out by size, and the remaining videos are put in play order if they belong together. The last
 * tests run the whole decision on temporary folders, where the result is a single video, a
 * multi-part film or a folder that stays as it is. Most tests are tables, so a new rule usually
 * needs just another row.
 */
#include "library/multi_part.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_edits.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

// The size limits are tested to the byte, so sizes are built from this unit and adjusted by one
// where a limit is inclusive.
constexpr int64_t kMiB = 1048576;

// A part marker may be a word with a number or letter, or a bare number or letter at the end. A
// bare number of three digits is refused, so "Movie 100" is no part, while "ep 100" has its word
// and gives 100. Trailing tags such as 4K or 60fps are ignored: "Show - 01 - 4K" gives the base
// "show" and order 1.
TEST(MultiPart, PartStems) {
  struct Case {
    std::string stem;
    std::optional<PartKey> want;
  };
  // The base is empty when the name is nothing but a marker, as in "CD1". Bytes that are not valid
  // UTF-8 each become U+FFFD in the base, and the very long stem must parse like a short one.
  const std::vector<Case> cases = {
      {"Movie.part1", PartKey{"movie", 1}},
      {"Movie.part2", PartKey{"movie", 2}},
      {"Movie part 007", PartKey{"movie", 7}},
      {"Movie pt.2", PartKey{"movie", 2}},
      {"Movie-Disk 03", PartKey{"movie", 3}},
      {"Movie_disc_4", PartKey{"movie", 4}},
      {"Movie ep 3 8K 60fps", PartKey{"movie", 3}},
      {"ep 100", PartKey{"", 100}},
      {"CD1", PartKey{"", 1}},
      {"PART1", PartKey{"", 1}},
      {"Disc_2", PartKey{"", 2}},
      {"part 007", PartKey{"", 7}},
      {"02", PartKey{"", 2}},
      {"b", PartKey{"", 2}},
      {"Part B", PartKey{"", 2}},
      {"cd-a", PartKey{"", 1}},
      {"Film A", PartKey{"film", 1}},
      {"Film C", PartKey{"film", 3}},
      {"Movie b", PartKey{"movie", 2}},
      {"Movie 0", PartKey{"movie", 0}},
      {"Movie 10", PartKey{"movie", 10}},
      {"My.Movie.1", PartKey{"my movie", 1}},
      {"My_Movie 2", PartKey{"my movie", 2}},
      {"My-Movie 1", PartKey{"my-movie", 1}},
      {"Show - 01 - 4K", PartKey{"show", 1}},
      {"Movie.Part 2 4K", PartKey{"movie", 2}},
      {"Sea\u3000Trip_part3", PartKey{"sea\u3000trip", 3}},
      {"Episode 100", std::nullopt},
      {"Movie.E01", std::nullopt},
      {"Movie (1)", std::nullopt},
      {"Movie 100", std::nullopt},
      {"Movie g", std::nullopt},
      {"Movie1", std::nullopt},
      {"Movie", std::nullopt},
      {"4K", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe part 2", PartKey{"\xef\xbf\xbd\xef\xbf\xbd", 2}},
      {std::string(100000, 'x') + " part 2", PartKey{std::string(100000, 'x'), 2}},
      {"Movie\npart 2", PartKey{"movie", 2}},
  };
  for (const Case& c : cases) {
    std::optional<PartKey> got = parsePartStem(c.stem);
    // An assertion, because the fields below may be read only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.stem;
    if (!got) continue;
    EXPECT_EQ(got->base, c.want->base) << c.stem;
    EXPECT_EQ(got->order, c.want->order) << c.stem;
  }
}

TEST(MultiPart, BasesAndOrders) {
  // Dots and underscores turn into spaces, runs of them shrink to one, and separators at the ends
  // are cut. A hyphen inside the name stays, so "My-Movie" and "My_Movie" have different bases.
  // Lowercasing reaches beyond ASCII.
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"My.Movie", "my movie"},
      {"My_Movie", "my movie"},
      {"My-Movie", "my-movie"},
      {" -Movie_ ", "movie"},
      {"Movie . . Two", "movie two"},
      {"CAF\u00c9", "caf\u00e9"},
      {"", ""},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(normalizePartBase(in), want) << in;

  // A single letter counts by its place in the alphabet in either case, so F is 6. Text that is
  // neither all digits nor one ASCII letter gives 0. The number 0 is still a valid order in a
  // stem, as "Movie 0" shows above, so 0 alone does not prove that parsing failed.
  const std::vector<std::pair<std::string, int>> orders = {
      {"7", 7},  {"007", 7}, {"123", 123}, {"a", 1},  {"F", 6},      {"z", 26},
      {"ab", 0}, {"", 0},    {"x1", 0},    {"1x", 0}, {"\u00e9", 0},
  };
  for (const auto& [in, want] : orders) EXPECT_EQ(parsePartOrder(in), want) << in;
}

// The size is the one detail these tests vary; the modification time is left at 0.
RawDirVideo video(std::string name, int64_t size) {
  return RawDirVideo{std::move(name), FileInfo{size, 0, false}};
}

// Keeps the order of the videos, so comparing the names also checks the play order.
std::vector<std::string> namesOf(const std::vector<RawDirVideo>& videos) {
  std::vector<std::string> names;
  for (const RawDirVideo& v : videos) names.push_back(v.Name);
  return names;
}

// The largest known size sets the limit. Below 200 MiB nothing is dropped; from there on a video
// must reach a twentieth of the largest, and at least 50 MiB. A 500 MiB film would give 25 MiB, so
// the 50 MiB floor applies and the 40 MiB video goes. Videos of unknown size are kept, and the
// input order is preserved.
TEST(MultiPart, MainVideoFilter) {
  struct Case {
    std::string what;
    std::vector<RawDirVideo> in;
    std::vector<std::string> want;
  };
  // 4294967296 bytes, more than 32 bits hold. A twentieth is 214748364.8, cut to 214748364: a
  // video of exactly that size stays and one a byte smaller goes.
  const int64_t film4G = 4096 * kMiB;
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one small", {video("a", 1)}, {"a"}},
      {"4 GiB film drops a 150 MiB sample",
       {video("sample", 150 * kMiB), video("film", film4G)},
       {"film"}},
      {"4 GiB film keeps a 1.5 GiB extra",
       {video("film", film4G), video("extra", 1536 * kMiB)},
       {"film", "extra"}},
      {"500 MiB film: threshold is 50 MiB",
       {video("film", 500 * kMiB), video("s60", 60 * kMiB), video("s40", 40 * kMiB)},
       {"film", "s60"}},
      {"threshold is a twentieth in whole bytes",
       {video("film", film4G), video("at", film4G / 20), video("below", film4G / 20 - 1)},
       {"film", "at"}},
      {"all below 200 MiB are kept",
       {video("big", 200 * kMiB - 1), video("tiny", 1)},
       {"big", "tiny"}},
      {"exactly 200 MiB filters",
       {video("big", 200 * kMiB), video("s50", 50 * kMiB), video("s49", 50 * kMiB - 1)},
       {"big", "s50"}},
      {"unknown sizes stay",
       {video("film", film4G), RawDirVideo{"unknown", std::nullopt}, video("tiny", 1)},
       {"film", "unknown"}},
      {"no sizes at all",
       {RawDirVideo{"a", std::nullopt}, RawDirVideo{"b", std::nullopt}},
       {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(namesOf(filterMainDirVideos(c.in)), c.want) << c.what;
}

// Videos form one film when there are at least two, all with the same base and no order twice. The
// numbers need not start at 1, and sorting goes by value, so 9 comes before 10. "Movie 1" and
// "Movie part1" both give order 1 and are therefore refused. Extensions may differ within a film.
TEST(MultiPart, MultiPartFolders) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::vector<std::string>> want;  // play order, or not a film
  };
  using Names = std::vector<std::string>;
  const std::vector<Case> cases = {
      {{"Movie.part1.mkv", "Movie.part2.mkv"}, Names{"Movie.part1.mkv", "Movie.part2.mkv"}},
      {{"Movie.part2.mkv", "Movie.part1.mkv"}, Names{"Movie.part1.mkv", "Movie.part2.mkv"}},
      {{"Film A.mp4", "Film C.mp4", "Film B.mp4"}, Names{"Film A.mp4", "Film B.mp4", "Film C.mp4"}},
      {{"CD2.avi", "CD1.avi"}, Names{"CD1.avi", "CD2.avi"}},
      {{"Movie 10.mkv", "Movie 9.mkv"}, Names{"Movie 9.mkv", "Movie 10.mkv"}},
      {{"Movie 0.mp4", "Movie 1.mp4"}, Names{"Movie 0.mp4", "Movie 1.mp4"}},
      {{"Movie b.mp4", "Movie part1.mp4"}, Names{"Movie part1.mp4", "Movie b.mp4"}},
      {{"My.Movie.1.mp4", "My_Movie 2.mp4"}, Names{"My.Movie.1.mp4", "My_Movie 2.mp4"}},
      {{"Movie.part2.MP4", "Movie.part1.mkv"}, Names{"Movie.part1.mkv", "Movie.part2.MP4"}},
      {{"Movie part1.mp4", "Other part2.mp4"}, std::nullopt},
      {{"Movie 1.mp4", "Movie part1.mp4"}, std::nullopt},
      {{"Movie 1.mp4", "Movie 2.mp4", "Trailer.mp4"}, std::nullopt},
      {{"My-Movie 1.mp4", "My Movie 2.mp4"}, std::nullopt},
      {{"Movie 1.mp4"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<RawDirVideo> in;
    // The equal tiny sizes play no part here: ordering is tested without the size filter.
    for (const std::string& n : c.names) in.push_back(video(n, 1));
    std::optional<std::vector<RawDirVideo>> got = orderMultiPartVideos(in);
    // front() on an empty vector is undefined, so the row without names gets a label of its own.
    std::string label = c.names.empty() ? "(none)" : c.names.front();
    // Stops the test on a mismatch, since *c.want below must not be read from an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << label;
    if (got) {
      EXPECT_EQ(namesOf(*got), *c.want) << label;
    }
  }
}

// Leaf folders on disk. Sizes come from sparse files, so large films cost nothing.
class LeafFolderTest : public ::testing::Test {
 protected:
  // The file is created empty and then stretched to its size without writing any data. Missing
  // folders on the way are left to the temporary folder's write.
  std::string file(const std::string& rel, int64_t size = 0) {
    std::string path = dir_.write(rel, "");
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
    return path;
  }
  std::string path(const std::string& rel) { return dir_.sub(rel); }
  testing::TempDir dir_;
};

// The size filter runs before the parts are ordered, which explains the two trailer rows. With
// parts of 10 bytes nothing is filtered, and the trailer, having no part number, keeps the folder
// apart. With parts of 300 MiB the limit is 50 MiB, so the 10 MiB trailer is dropped and two clean
// parts remain. A visible subfolder prevents collapsing even when it is empty.
TEST_F(LeafFolderTest, FoldersThatCollapse) {
  using Kind = LeafCollapse::Kind;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, int64_t>> files;  // a name ending in "/" is a folder
    Kind kind;
    std::vector<std::string> videos;
  };
  const std::vector<Case> cases = {
      {"video and subtitle", {{"Film.mkv", 10}, {"Film.srt", 1}}, Kind::SingleVideo, {"Film.mkv"}},
      {"video and empty subfolder", {{"Film.mkv", 10}, {"extras/", 0}}, Kind::NotCollapsible, {}},
      {"hidden folders do not count",
       {{"Film.mkv", 10}, {".thumbs/", 0}, {"$RECYCLE.BIN/", 0}},
       Kind::SingleVideo,
       {"Film.mkv"}},
      {"hidden videos do not count",
       {{"Film.mkv", 10}, {".hidden.mp4", 10}, {"$tmp.mp4", 10}},
       Kind::SingleVideo,
       {"Film.mkv"}},
      {"parts in play order",
       {{"Movie.part2.mkv", 10}, {"Movie.part1.mkv", 10}, {"cover.jpg", 5}},
       Kind::MultiPart,
       {"Movie.part1.mkv", "Movie.part2.mkv"}},
      {"small trailer keeps the folder apart",
       {{"Movie 1.mp4", 10}, {"Movie 2.mp4", 10}, {"Trailer.mp4", 1}},
       Kind::NotCollapsible,
       {}},
      {"large parts drop the trailer",
       {{"Movie 1.mp4", 300 * kMiB}, {"Movie 2.mp4", 300 * kMiB}, {"Trailer.mp4", 10 * kMiB}},
       Kind::MultiPart,
       {"Movie 1.mp4", "Movie 2.mp4"}},
      {"film with a sample",
       {{"Film.mkv", 4096 * kMiB}, {"Film-sample.mkv", 150 * kMiB}},
       Kind::SingleVideo,
       {"Film.mkv"}},
      {"two unrelated videos", {{"One.mp4", 10}, {"Other.mp4", 10}}, Kind::NotCollapsible, {}},
      {"no video", {{"readme.txt", 10}}, Kind::NotCollapsible, {}},
      {"empty", {}, Kind::NotCollapsible, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // All rows share one temporary folder, so each gets a subfolder of its own; otherwise files of
    // earlier rows would change the result.
    std::string folder = "case" + std::to_string(i);
    dir_.mkdir(folder);
    for (const auto& [name, size] : c.files) {
      // The size of a folder row is ignored. Names must not be empty, because back() needs a
      // character.
      if (name.back() == '/') {
        dir_.mkdir(folder + "/" + name);
      } else {
        file(folder + "/" + name, size);
      }
    }
    LeafCollapse got = leafFolderCollapse(path(folder));
    EXPECT_EQ(got.kind, c.kind) << c.what;
    // For a folder that does not collapse the list must be empty as well, not merely the kind
    // right.
    EXPECT_EQ(namesOf(got.videos), c.videos) << c.what;
  }
}

TEST_F(LeafFolderTest, FileInformationAndUnreadableEntries) {
  file("f/Film.mkv", 300 * kMiB);
  // A link that leads nowhere has no information and is skipped.
  testing::makeSymlink(path("missing.mkv"), path("f/Broken.mkv"));
  LeafCollapse got = leafFolderCollapse(path("f"));
  ASSERT_EQ(got.kind, LeafCollapse::Kind::SingleVideo);
  ASSERT_EQ(got.videos.size(), 1u);
  ASSERT_TRUE(got.videos[0].Info.has_value());
  EXPECT_EQ(got.videos[0].Info->Size, 300 * kMiB);
  // A plausible Unix time in seconds shows that the time was read from the disk and not left at 0.
  EXPECT_GT(got.videos[0].Info->ModUnix, 1600000000);

  // A missing folder, a path to a file and an empty path all give the ordinary negative answer, so
  // callers need no separate error path.
  EXPECT_EQ(leafFolderCollapse(path("does-not-exist")).kind, LeafCollapse::Kind::NotCollapsible);
  EXPECT_EQ(leafFolderCollapse(path("f/Film.mkv")).kind, LeafCollapse::Kind::NotCollapsible);
  EXPECT_EQ(leafFolderCollapse("").kind, LeafCollapse::Kind::NotCollapsible);
}

}  // namespace
}  // namespace kelloma
