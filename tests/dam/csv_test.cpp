/*
 * Checks the CSV report from a single field up to the saved file: quoting, rows built from
 * entries, rows from a folder listing or from given paths, and the rules for the destination. The
 * fixture lays out a small library with fixed sizes, times and metadata, and its row helpers spell
 * out the lines those files must give, so whole reports can be compared as text. The last test
 * reads a saved report back with Python's csv module, so that a parser other than the project's
 * own judges the quoting.
 */
#include "commands/dam_csv.h"

#include <cstdio>

#include "dam_fixture.h"

namespace orvelo::dam {
namespace {

using testing::LibraryTest;
using testing::put;
using testing::set_mtime;
using testing::slurp;
namespace fs = std::filesystem;

// The three bytes of the UTF-8 byte order mark. They open each report, even one without rows.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "path,fileName,rating,tags,colorLabel,flag,sizeBytes,modifiedMs,isRaw\n";

TEST(CsvFields, QuotedOnlyWhenNeeded) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A comma, a quote, CR or LF puts quotes round the field, and inner quotes are doubled. Only the
  // first character decides on the apostrophe: a=b and " =spaced" pass unchanged, and a CR at the
  // end brings quotes alone.
  const Case cases[] = {
      {"", ""},
      {"plain text; more", "plain text; more"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" spaced ", " spaced "},
      {"été", "été"},
      // Spreadsheet formula starts become quoted text with a leading apostrophe.
      {"=1+2", "\"'=1+2\""},
      {"+", "\"'+\""},
      {"-minus", "\"'-minus\""},
      {"@at", "\"'@at\""},
      {"\tab", "\"'\tab\""},
      {"\rcr", "\"'\rcr\""},
      {"=HYPERLINK(\"http://x\",\"c\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"c\"\")\""},
      {"a=b", "a=b"},
      {"'quoted", "'quoted"},
      {" =spaced", " =spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(CsvRows, ColumnsOfAnEntry) {
  FolderEntry e;
  e.path = "/p/my, photo.CR2";
  e.size_bytes = 123;
  e.modified_ms = 1700000000123;
  e.is_raw = true;
  e.sidecar.rating = 4;
  e.sidecar.tags = {"a", "b"};
  e.sidecar.color_label = "red";
  FolderEntry q;
  q.path = "/p/q.jpg";
  q.sidecar.tags = {"say \"x\"", "semi;colon"};
  q.sidecar.flag = "reject";
  // The comma in the first name forces quotes in both the path and the name column. Tags are
  // joined with semicolons before quoting, so one pair of quotes encloses the whole cell. Values
  // that were not set come out as 0 or as an empty cell.
  EXPECT_EQ(sidecar_csv({e, q}), kBom + kHeader + "\"/p/my, photo.CR2\",\"my, photo.CR2\",4,a;b,red,,123,1700000000123,1\n" +
                                     "/p/q.jpg,q.jpg,0,\"say \"\"x\"\";semi;colon\",,reject,0,0,0\n");
  EXPECT_EQ(sidecar_csv({}), kBom + kHeader);
}

class CsvReport : public LibraryTest {
 protected:
  void SetUp() override {
    // Has to run first: it creates the library folder and sets the roots that the lines below rely
    // on.
    LibraryTest::SetUp();
    put(lib / "new.jpg", "12345");
    put(lib / "old.dng", "1");
    // Metadata lies beside the photo under the photo's full name plus .qsmeta.json; the other two
    // images have none and so show rating 0 and empty cells.
    put(lib / "new.jpg.qsmeta.json", R"({"rating":2,"tags":["sky","sea"],"colorLabel":"blue","flag":"pick"})");
    put(lib / "sub" / "deep.png", "22");
    // Not an image: the listing passes over it, while naming it as a path is an error.
    put(lib / "notes.txt");
    // Three distinct times give the listing one possible order, newest first: new.jpg, deep.png,
    // old.dng.
    set_mtime(lib / "new.jpg", 2000);
    set_mtime(lib / "old.dng", 1000);
    set_mtime(lib / "sub" / "deep.png", 1500);
  }
  // Without paths the rows come from the folder listing; an empty vector is something else and
  // gives no rows.
  Expected<nlohmann::ordered_json> report(std::optional<std::vector<std::string>> paths = std::nullopt, bool recursive = false,
                                          std::optional<std::string> save_to = std::nullopt) {
    return export_sidecar_csv({lib.string(), recursive, std::move(save_to), std::move(paths)});
  }
  // Written out by hand from SetUp: 5 is the length of "12345", and 2000 seconds become 2000000
  // milliseconds.
  std::string row_new() const { return (lib / "new.jpg").string() + ",new.jpg,2,sky;sea,blue,pick,5,2000000,0\n"; }
  std::string row_old() const { return (lib / "old.dng").string() + ",old.dng,0,,,,1,1000000,1\n"; }
  std::string row_deep() const { return (lib / "sub/deep.png").string() + ",deep.png,0,,,,2,1500000,0\n"; }
};

TEST_F(CsvReport, RowsFromTheListing) {
  auto r = report().value();
  // The 13 characters run up to and including the 2, which pins rowCount as the first key of the
  // answer.
  EXPECT_EQ(r.dump().substr(0, 13), R"({"rowCount":2)");
  EXPECT_EQ(r["csv"], kBom + kHeader + row_new() + row_old());
  EXPECT_EQ(r["savedTo"], nullptr);
  // Files from subfolders are sorted in among the others by time, not added at the end: deep.png
  // (1500) comes between 2000 and 1000.
  EXPECT_EQ(report(std::nullopt, true).value()["csv"], kBom + kHeader + row_new() + row_deep() + row_old());
  fs::create_directories(lib / "empty");
  auto empty = export_sidecar_csv({(lib / "empty").string(), false, std::nullopt, std::nullopt}).value();
  EXPECT_EQ(empty["rowCount"], 0);
  EXPECT_EQ(empty["csv"], kBom + kHeader);
  EXPECT_EQ(export_sidecar_csv({(lib / "notes.txt").string(), false, std::nullopt, std::nullopt}).error(),
            "not a directory: " + (lib / "notes.txt").string());
}

TEST_F(CsvReport, RowsFromPaths) {
  fs::create_symlink(lib / "old.dng", lib / "same.dng");
  const std::string n = (lib / "new.jpg").string(), o = (lib / "old.dng").string();
  // Five paths, two files: the spelling with a dot, the link and the repeated name all fall
  // together with an earlier entry. Rows keep the order in which files are first named, so old.dng
  // precedes new.jpg here although it is older.
  auto r = report(std::vector<std::string>{o, n, (lib / "." / "old.dng").string(), (lib / "same.dng").string(), n}).value();
  EXPECT_EQ(r["rowCount"], 2);
  EXPECT_EQ(r["csv"], kBom + kHeader + row_old() + row_new());

  const std::string deep = (lib / "sub" / "deep.png").string();
  // The photo is below the folder but not directly in it, so it is in scope only when recursive is
  // set, as the next line shows.
  EXPECT_EQ(report(std::vector<std::string>{deep}).error(), "CSV image path is outside the requested folder scope");
  EXPECT_EQ(report(std::vector<std::string>{deep}, true).value()["csv"], kBom + kHeader + row_deep());
  put(base / "beside.jpg");
  EXPECT_EQ(report(std::vector<std::string>{(base / "beside.jpg").string()}).error(),
            "CSV image path is outside the requested folder scope");
  // A sibling folder whose name starts like the folder is not inside it.
  put(base / "libx" / "a.jpg");
  EXPECT_EQ(report(std::vector<std::string>{(base / "libx" / "a.jpg").string()}, true).error(),
            "CSV image path is outside the requested folder scope");
  EXPECT_EQ(report(std::vector<std::string>{(lib / "notes.txt").string()}).error(), "not a supported image file");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(report(std::vector<std::string>{n, (lib / "gone.jpg").string()}).error().rfind("path canonicalize failed: ", 0), 0u);
  EXPECT_EQ(report(std::vector<std::string>{}).value()["rowCount"], 0);

  // The limit counts the paths as given, before duplicates are dropped: 5000 copies make one row,
  // 5001 copies are refused.
  EXPECT_EQ(report(std::vector<std::string>(5000, n)).value()["rowCount"], 1);
  EXPECT_EQ(report(std::vector<std::string>(5001, n)).error(), "too many CSV paths (max 5000)");
}

TEST_F(CsvReport, SavedThroughTheMetadataWriter) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The extension is compared without regard to case, and only the last one counts. A file called
  // just .csv has no extension by the rules of std::filesystem, and the last name ends in a byte
  // that is not valid UTF-8.
  const Case cases[] = {{"report.csv", true}, {"Report.CSV", true}, {"r.cSv", true}, {"report.txt", false},
                        {"report", false},    {".csv", false},      {"report.csv.bak", false}, {"report.\xff", false}};
  for (const auto& c : cases) {
    auto r = report(std::nullopt, false, (base / c.name).string());
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ((*r)["savedTo"], (base / c.name).string());
      // The file must hold exactly the text in the answer, byte order mark included.
      EXPECT_EQ(slurp(base / c.name), (*r)["csv"].get<std::string>());
    } else {
      EXPECT_EQ(r.error(), "CSV destination must have a .csv extension") << c.name;
      EXPECT_FALSE(fs::exists(base / c.name)) << c.name;
    }
  }
  // An existing report is replaced; a folder or a link in its place is refused.
  put(base / "old.csv", "previous");
  EXPECT_TRUE(report(std::nullopt, false, (base / "old.csv").string()));
  EXPECT_EQ(slurp(base / "old.csv").substr(0, 3), kBom);
  fs::create_directories(base / "dir.csv");
  EXPECT_EQ(report(std::nullopt, false, (base / "dir.csv").string()).error(),
            "metadata destination must be a regular file, not a link: " + (base / "dir.csv").string());
  fs::create_symlink(base / "old.csv", base / "link.csv");
  EXPECT_EQ(report(std::nullopt, false, (base / "link.csv").string()).error(),
            "metadata destination must be a regular file, not a link: " + (base / "link.csv").string());
  // The message names the folder that was refused, not the file.
  EXPECT_EQ(report(std::nullopt, false, (outside / "r.csv").string()).error(), "path outside allowed scope: " + outside.string());
  EXPECT_FALSE(fs::exists(outside / "r.csv"));
  // Errors in the rows come first and nothing is written.
  EXPECT_FALSE(report(std::vector<std::string>{(lib / "notes.txt").string()}, false, (base / "never.csv").string()));
  EXPECT_FALSE(fs::exists(base / "never.csv"));
}

// The rows of a CSV file as Python's csv module reads them, one JSON array per row.
nlohmann::json read_with_python_csv(const fs::path& file) {
  // Opening with newline="" hands line breaks to the csv module as written, so a CR inside a field
  // survives; utf-8-sig removes the byte order mark, which would otherwise stick to the first
  // header. The path stands between single quotes and so must not contain one.
  const std::string cmd = "/usr/bin/python3 -c 'import csv, json, sys\n"
                          "with open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\") as f:\n"
                          "    print(json.dumps(list(csv.reader(f))))' '" +
                          file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return nullptr;
  // Text that does not parse gives a discarded value instead of an exception. Like the null
  // returned above, it fails the caller's is_array check.
  return nlohmann::json::parse(out, nullptr, false);
}

TEST_F(CsvReport, FormulaStartsReadBackAsTextInEveryTextColumn) {
  struct Case {
    std::string lead;
    bool guarded;
  };
  const Case cases[] = {{"=", true}, {"+", true}, {"-", true}, {"@", true}, {"\t", true}, {"\r", true},
                        {"a", false}, {"'", false}, {" ", false}, {"1", false}};
  fs::create_directories(base / "formulas");
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    // The same lead opens the file name, the first tag, the label and the flag, so one row tests
    // four text columns.
    const fs::path photo = base / "formulas" / (c.lead + "name.jpg");
    put(photo, "12345");
    put(fs::path(photo.string() + ".qsmeta.json"),
        nlohmann::json{{"rating", 3}, {"tags", {c.lead + "tag", "b"}}, {"colorLabel", c.lead + "red"}, {"flag", c.lead + "pick"}}.dump());
    paths.push_back(photo.string());
  }
  const fs::path out = base / "formulas.csv";
  // The paths are passed explicitly so that the rows follow the order of the cases; row i + 1 then
  // belongs to case i, after the header.
  auto r = export_sidecar_csv({(base / "formulas").string(), false, out.string(), paths});
  ASSERT_TRUE(r) << r.error();
  const nlohmann::json rows = read_with_python_csv(out);
  ASSERT_TRUE(rows.is_array() && rows.size() == std::size(cases) + 1) << slurp(out);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"(["path","fileName","rating","tags","colorLabel","flag","sizeBytes","modifiedMs","isRaw"])"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string mark = c.guarded ? "'" : "";
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), 9u) << row;
    // The path column gets no apostrophe in any case, since an absolute path starts with a slash.
    EXPECT_EQ(row[0], paths[i]) << row;
    EXPECT_EQ(row[1], mark + c.lead + "name.jpg") << row;
    EXPECT_EQ(row[2], "3") << row;
    // The mark goes in front of the joined cell once: the tags =tag and b read back as '=tag;b.
    EXPECT_EQ(row[3], mark + c.lead + "tag;b") << row;
    EXPECT_EQ(row[4], mark + c.lead + "red") << row;
    EXPECT_EQ(row[5], mark + c.lead + "pick") << row;
    EXPECT_EQ(row[6], "5") << row;
    // Column 7, the time, is not compared, because these files keep the time at which the test
    // wrote them.
    EXPECT_EQ(row[8], "0") << row;
  }
}

}  // namespace
}  // namespace orvelo::dam
