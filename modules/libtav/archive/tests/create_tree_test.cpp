// Packing trees (-c with directories and --files-from): the entries below a
// directory in bytewise order of their paths, the same bytes however the names
// reach tav, round trips through extraction, and the refusals (special files
// below a directory, names that extraction would write to one path) that must
// leave a previous output as it was.
#include <fcntl.h>       // open, openat
#include <sys/socket.h>  // socket, bind
#include <sys/stat.h>    // chmod, mkdir, mkfifo, stat
#include <sys/un.h>      // sockaddr_un
#include <unistd.h>      // symlink, close, unlinkat

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::run_tav_within;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

struct TreeFile {
  std::string path;  // below the tree's root
  std::string content;
  mode_t mode;
};

// Nested folders; a file "a.txt" beside a folder "a", whose paths sort as
// "a.txt" before "a/x" ('.' is below '/') although the folder's name sorts
// first; spaces, a newline, non-UTF-8 bytes and a backslash in names; an empty
// file; files large enough to be copied by the kernel.
const std::vector<TreeFile>& sample_tree() {
  static const std::vector<TreeFile> files{
      {"a.txt", "dot txt", 0644},
      {"a/x", "inside a", 0600},
      {"a/b/c/deep", tavtest::byte_pattern(70000, 1), 0755},
      {"with space/file name", "spaced", 0644},
      {"nested/new\nline", "newline", 0640},
      {"bytes\xff\xfe/\xe9t\xe9", "latin-1", 0444},
      {"back\\slash", "z", 0644},
      {"empty", "", 0600},
      {"Z-upper", tavtest::byte_pattern(5000, 2), 0700},
      {"a-dash", "-", 0644},
  };
  return files;
}

// Writes the files below root in the given order of the list (reversed when
// reverse is set), with an empty folder besides, which adds nothing.
void make_tree(const std::string& root, bool reverse) {
  std::vector<TreeFile> files = sample_tree();
  if (reverse) std::reverse(files.begin(), files.end());
  std::filesystem::create_directories(root + "/empty folder/inner");
  for (const TreeFile& file : files) {
    std::string path = root + "/" + file.path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, file.content);
    ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
  }
}

// The archive an independent writer makes of the sample tree: its files in
// bytewise order of their paths, each named prefix + path.
std::string expected_archive(const std::string& prefix) {
  std::vector<TreeFile> files = sample_tree();
  std::sort(files.begin(), files.end(),
            [](const TreeFile& x, const TreeFile& y) { return x.path < y.path; });
  FixtureArchive archive;
  archive.product_info = {{"tree", "1"}};
  for (const TreeFile& file : files)
    archive.entries.push_back({prefix + file.path, file.content, file.mode & 0777u});
  return archive.bytes();
}

// Every regular file below root: its path below root, its content and its
// permission bits.
std::map<std::string, std::pair<std::string, mode_t>> files_below(const std::string& root) {
  std::map<std::string, std::pair<std::string, mode_t>> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    struct stat status;
    EXPECT_EQ(stat(item.path().c_str(), &status), 0);
    std::string below = std::filesystem::relative(item.path(), root).string();
    found[below] = {read_file(item.path().string()), status.st_mode & 0777};
  }
  return found;
}

std::vector<std::string> create_args(const std::string& output) {
  return {"-H", "tree", "-V", "1", "-c", output};
}

std::vector<std::string> operator+(std::vector<std::string> head,
                                   const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The same tree packed from the folder, from a newline-separated list that
// names it, from a NUL-separated list of every file (a file and from standard
// input), gives the independent writer's bytes every time; extracted, it is
// the source tree again.
TEST(CreateTree, EveryWayOfNamingTheTreeGivesTheSameBytes) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  make_tree(dir.file("src"), false);

  // The order of a list is kept: sorted, it is the order of the folder's walk.
  std::vector<std::string> sorted_paths;
  for (const TreeFile& file : sample_tree()) sorted_paths.push_back("src/" + file.path);
  std::sort(sorted_paths.begin(), sorted_paths.end());
  std::string sorted_list;
  for (const std::string& path : sorted_paths) sorted_list += path + '\0';
  // The same with empty names at the start and between two names.
  write_file(dir.file("names.nul"),
             std::string(1, '\0') + sorted_paths[0] + std::string(2, '\0') +
                 sorted_list.substr(sorted_paths[0].size() + 1));
  write_file(dir.file("names.txt"), "\nsrc\n\n");

  struct Way {
    const char* label;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::vector<Way> ways{
      {"folder", create_args("out.tav") + std::vector<std::string>{"src"}, std::nullopt},
      {"folder_with_slash", create_args("out.tav") + std::vector<std::string>{"src/"},
       std::nullopt},
      {"newline_list", std::vector<std::string>{"--files-from", "names.txt"} + create_args("out.tav"),
       std::nullopt},
      {"nul_list", std::vector<std::string>{"--null", "--files-from", "names.nul"} +
                       create_args("out.tav"),
       std::nullopt},
      {"nul_list_on_stdin",
       std::vector<std::string>{"--files-from", "-", "--null"} + create_args("out.tav"),
       sorted_list},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.label);
    auto run_options = options;
    run_options.input = way.input;
    ToolResult result = run_tav(way.args, run_options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_TRUE(read_file(dir.file("out.tav")) == expected_archive("src/"));
  }

  std::filesystem::create_directory(dir.file("out"));
  ToolResult extracted = run_tav({"-x", "../out.tav"}, tavtest::in_dir(dir.file("out")));
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(files_below(dir.file("out/src")), files_below(dir.file("src")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/src/empty folder")));
}

// "." adds no prefix; the order in which the files were made (and so, on many
// file systems, the order in which a folder lists them) does not change a byte.
TEST(CreateTree, DotAddsNoPrefixAndCreationOrderDoesNotMatter) {
  TempDir dir;
  make_tree(dir.file("first"), false);
  make_tree(dir.file("second"), true);
  for (const char* tree : {"first", "second"}) {
    SCOPED_TRACE(tree);
    ToolResult result = run_tav(create_args("../out.tav") + std::vector<std::string>{"."},
                                tavtest::in_dir(dir.file(tree)));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(dir.file("out.tav")) == expected_archive(""));
  }
}

// Folders with nothing but folders in them add nothing: the archive of an
// empty tree is the 132-byte archive without entries.
TEST(CreateTree, EmptyFoldersAddNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("tree/a/b"));
  std::filesystem::create_directories(dir.file("tree/c"));
  ToolResult result = run_tav(create_args("out.tav") + std::vector<std::string>{"tree"},
                              tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(result.status, 0) << result.err;
  FixtureArchive empty;
  empty.product_info = {{"tree", "1"}};
  EXPECT_EQ(read_file(dir.file("out.tav")), empty.bytes());
}

// Every way of reading the inputs (a plain loop, a pool of threads, io_uring,
// and the automatic choice) gives the independent writer's bytes, for a tree
// of more files than the reads kept in flight at once, small ones and ones
// the kernel copies mixed, packed as a folder and as named files.
TEST(CreateTree, EveryReadBackendGivesTheSameBytes) {
  TempDir dir;
  FixtureArchive archive;
  archive.product_info = {{"tree", "1"}};
  std::vector<std::string> names;
  for (unsigned i = 0; i < 400; ++i) {
    std::string name = "src/d" + std::to_string(i % 7) + "/f" + std::to_string(1000 + i);
    size_t size = i % 50 == 0 ? 70000 + i : (i * 37) % 3000;
    std::string content = tavtest::byte_pattern(size, i);
    std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
    write_file(dir.file(name), content);
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0644), 0);
    names.push_back(name);
    archive.entries.push_back({name, content, 0644});
  }
  std::sort(names.begin(), names.end());
  std::sort(archive.entries.begin(), archive.entries.end(),
            [](const auto& x, const auto& y) { return x.name < y.name; });
  std::string expected = archive.bytes();
  for (const char* backend : {"plain", "threads", "uring", ""}) {
    for (bool as_folder : {true, false}) {
      SCOPED_TRACE(std::string(backend) + (as_folder ? " folder" : " named"));
      auto options = tavtest::in_dir(dir.path().string());
      if (*backend != '\0') options.env.push_back(std::string("TAV_TEST_READ_BACKEND=") + backend);
      std::vector<std::string> args = create_args("out.tav");
      if (as_folder) args.push_back("src");
      else args.insert(args.end(), names.begin(), names.end());
      ToolResult result = run_tav(args, options);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out + result.err, "");
      EXPECT_TRUE(read_file(dir.file("out.tav")) == expected) << "the archive differs";
    }
  }
}

// Files of one folder are opened and read ahead of the one being stored;
// a refusal among them is still the first one in the archive's order, and
// the run leaves neither an archive nor a temporary. Two files too large
// for an entry (sparse, so they cost no space) sit among 200 small ones;
// with every read backend the earlier one is named.
TEST(CreateTree, RefusalAmongFilesOpenedAheadIsTheFirstInOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("src/d"));
  for (unsigned i = 0; i < 200; ++i) {
    std::string name = dir.file("src/d/f" + std::to_string(1000 + i));
    write_file(name, tavtest::byte_pattern(i, i));
    if (i == 90 || i == 150) std::filesystem::resize_file(name, (uint64_t{1} << 32) + i);
  }
  for (const char* backend : {"", "threads"}) {
    SCOPED_TRACE(backend);
    auto options = tavtest::in_dir(dir.path().string());
    if (*backend != '\0') options.env.push_back(std::string("TAV_TEST_READ_BACKEND=") + backend);
    ToolResult result = run_tav(create_args("out.tav") + std::vector<std::string>{"src"}, options);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err,
              "ERROR: file too large for an archive (more than 4294967295 bytes): src/d/f1090\n");
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(dir.path()))
      left.push_back(item.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"src"}) << "an output was left behind";
  }
}

// More files than one run of opening ahead holds (4,096), in one folder:
// walked, named in a list and as operands they give the independent
// writer's bytes, and a missing name past the first run is still reported
// by name.
TEST(CreateTree, FilesBeyondOneRunOfOpeningAhead) {
  TempDir dir;
  FixtureArchive archive;
  archive.product_info = {{"tree", "1"}};
  std::vector<std::string> names;
  std::filesystem::create_directories(dir.file("src"));
  for (unsigned i = 0; i < 4100; ++i) {
    std::string name = "src/f" + std::to_string(10000 + i);
    std::string content = tavtest::byte_pattern(i % 97, i);
    write_file(dir.file(name), content);
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0640), 0);
    names.push_back(name);
    archive.entries.push_back({name, content, 0640});
  }
  std::string list;
  for (const std::string& name : names) list += name + "\n";
  write_file(dir.file("list.txt"), list);
  auto options = tavtest::in_dir(dir.path().string());
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    std::vector<std::string> args = way == 1 ? std::vector<std::string>{"--files-from", "list.txt"}
                                             : std::vector<std::string>{};
    args = args + create_args("out.tav");
    if (way == 0) args.push_back("src");
    if (way == 2) args = args + names;
    ToolResult result = run_tav(args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(dir.file("out.tav")) == archive.bytes()) << "the archive differs";
  }
  write_file(dir.file("list.txt"), list + "src/missing\n");
  ToolResult result = run_tav(std::vector<std::string>{"--files-from", "list.txt"} +
                                  create_args("new.tav"),
                              options);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: file not found: src/missing\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.tav")));
}

// A run that is refused: its message, and the previous output untouched.
struct RefusalCase {
  const char* label;
  std::vector<std::string> args;  // before and after -c out.tav: see split
  std::string list;               // the content of list.txt
  std::string err;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class CreateTreeRefusal : public ::testing::TestWithParam<RefusalCase> {};

// In the scratch folder: tree/ with a file, tree/sub/ with a file, a symbolic
// link to a file, a FIFO and a socket in folders of their own, a.txt and
// folder/f. A FIFO nobody writes to would block a read forever, so each run
// has a time limit.
TEST_P(CreateTreeRefusal, PrintsMessageAndKeepsThePreviousOutput) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir.file("tree/sub"));
  write_file(dir.file("tree/f"), "f");
  write_file(dir.file("tree/sub/g"), "g");
  write_file(dir.file("a.txt"), "a");
  std::filesystem::create_directories(dir.file("folder"));
  write_file(dir.file("folder/f"), "ff");
  std::filesystem::create_directories(dir.file("links/sub"));
  write_file(dir.file("links/sub/target"), "t");
  ASSERT_EQ(symlink("target", dir.file("links/sub/link").c_str()), 0);
  std::filesystem::create_directories(dir.file("fifos"));
  ASSERT_EQ(mkfifo(dir.file("fifos/fifo").c_str(), 0644), 0);
  std::filesystem::create_directories(dir.file("sockets"));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = dir.file("sockets/socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);
  write_file(dir.file("list.txt"), c.list);
  write_file(dir.file("out.tav"), "an older file of that name");

  // "-c" in args stands for -H tree -V 1 -c out.tav
  std::vector<std::string> args;
  for (const std::string& arg : c.args)
    args = arg == "-c" ? args + create_args("out.tav") : args + std::vector<std::string>{arg};
  ToolResult result = run_tav_within(30, args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(read_file(dir.file("out.tav")), "an older file of that name");
  std::vector<std::string> left;
  for (const auto& item : std::filesystem::directory_iterator(dir.path()))
    left.push_back(item.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "fifos", "folder", "links", "list.txt",
                                            "out.tav", "sockets", "tree"}))
      << "a temporary output was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    CreateTree, CreateTreeRefusal,
    ::testing::Values(
        RefusalCase{"symbolic_link_below_a_folder", {"-c", "tree", "links"}, "",
                    "ERROR: not a regular file: links/sub/link\n"
                    "ERROR: links/sub/link is a symbolic link; --dereference stores what links "
                    "point to\n"},
        RefusalCase{"fifo_below_a_folder", {"-c", "fifos/"}, "",
                    "ERROR: not a regular file: fifos/fifo\n"},
        RefusalCase{"socket_below_a_folder", {"-c", "sockets"}, "",
                    "ERROR: not a regular file: sockets/socket\n"},
        RefusalCase{"fifo_in_a_list", {"--files-from", "list.txt", "-c"}, "a.txt\nfifos\n",
                    "ERROR: not a regular file: fifos/fifo\n"},
        RefusalCase{"missing_name_in_a_list", {"--files-from", "list.txt", "-c"}, "a.txt\nnope\n",
                    "ERROR: file not found: nope\n"},
        RefusalCase{"name_with_trailing_space", {"--files-from", "list.txt", "-c"}, "a.txt \n",
                    "ERROR: file not found: a.txt \n"},
        RefusalCase{"missing_list", {"--files-from", "nope.txt", "-c", "a.txt"}, "",
                    "ERROR: could not open file list: nope.txt: No such file or directory\n"},
        RefusalCase{"nul_separated_list_read_by_lines",
                    {"--files-from", "list.txt", "-c"},
                    std::string("a.txt\0tree\0", 11),
                    "ERROR: a name in the file list holds a NUL byte (pass --null): list.txt\n"},
        RefusalCase{"null_without_a_list", {"--null", "-c", "a.txt"}, "",
                    "ERROR: --null needs --files-from\n"},
        // Names that extraction refuses: from a list, and the prefix of a
        // folder's files.
        RefusalCase{"absolute_name_in_a_list", {"--files-from", "list.txt", "-c"},
                    "a.txt\n/abs/path\n",
                    "ERROR: cannot store the name /abs/path: an entry name may not be absolute "
                    "or contain '..'; use -C to set the folder names start from\n"},
        RefusalCase{"folder_through_its_parent", {"-c", "tree/../folder"}, "",
                    "ERROR: cannot store the name tree/../folder: an entry name may not be "
                    "absolute or contain '..'; use -C to set the folder names start from\n"},
        // Names that extraction would write to one path.
        RefusalCase{"dot_slash", {"-c", "a.txt", "./a.txt"}, "",
                    "ERROR: two names would be extracted to the same path: 'a.txt' and "
                    "'./a.txt'\n"},
        RefusalCase{"double_slash", {"-c", "tree/sub/g", "tree//sub/g"}, "",
                    "ERROR: two names would be extracted to the same path: 'tree/sub/g' and "
                    "'tree//sub/g'\n"},
        RefusalCase{"same_name_twice", {"-c", "a.txt", "folder/f", "a.txt"}, "",
                    "ERROR: two names would be extracted to the same path: 'a.txt' and "
                    "'a.txt'\n"},
        RefusalCase{"folder_and_a_file_in_it", {"-c", "folder/f", "tree", "./folder"}, "",
                    "ERROR: two names would be extracted to the same path: 'folder/f' and "
                    "'./folder/f'\n"},
        RefusalCase{"list_and_operand", {"--files-from", "list.txt", "-c", "tree/./f"},
                    "tree/sub\ntree\n",
                    "ERROR: two names would be extracted to the same path: 'tree/sub/g' and "
                    "'tree/sub/g'\n"},
        // Of several pairs, the one whose later name comes first.
        RefusalCase{"first_pair_reported", {"-c", "tree/f", "a.txt", "./tree/f", "a.txt"}, "",
                    "ERROR: two names would be extracted to the same path: 'tree/f' and "
                    "'./tree/f'\n"}),
    tavtest::CaseLabel());

// Folders nested deeper than a path may be long: the walk goes from folder to
// folder and reaches the file, but its name is longer than extraction
// accepts, so it is refused before anything is written.
class DeepTree {
 public:
  static constexpr int kLevels = 21;
  explicit DeepTree(const std::string& root) : root_(root) {
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels && dir >= 0; ++level) {
      mkdirat(dir, component().c_str(), 0755);
      int next = openat(dir, component().c_str(), O_RDONLY | O_DIRECTORY);
      close(dir);
      dir = next;
    }
    if (dir < 0) throw std::runtime_error("could not make the deep tree");
    int file = openat(dir, "f", O_WRONLY | O_CREAT, 0644);
    close(file);
    close(dir);
  }
  // Removed folder by folder: the paths are too long for a removal by path.
  ~DeepTree() {
    int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(dir, kLevels);
    close(dir);
  }
  static std::string component() { return std::string(200, 'd'); }
  // The name of the file as stored below the operand prefix.
  static std::string file_name(const std::string& prefix) {
    std::string name = prefix;
    for (int level = 0; level < kLevels; ++level) name += component() + "/";
    return name + "f";
  }

 private:
  static void remove_below(int parent, int levels) {
    if (levels == 0) {
      unlinkat(parent, "f", 0);
      return;
    }
    int dir = openat(parent, component().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return;
    remove_below(dir, levels - 1);
    close(dir);
    unlinkat(parent, component().c_str(), AT_REMOVEDIR);
  }
  std::string root_;
};

TEST(CreateTree, NameLongerThanExtractionAcceptsIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("deep"));
  DeepTree tree(dir.file("deep"));
  ASSERT_GT(DeepTree::file_name("deep/").size(), 4095u);
  ToolResult result = run_tav(create_args("out.tav") + std::vector<std::string>{"deep"},
                              tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: cannot store the name " + DeepTree::file_name("deep/") +
                            ": an entry name may be at most 4095 bytes\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.tav")));
}

// The output inside the folder being packed: its temporary is not packed
// while it is being written, and once it exists (the same packing run again)
// it is left out with a note, also when a link leads to it with
// --dereference; the second archive is the first byte for byte. Named as an
// operand or in a file list it is still refused.
TEST(CreateTree, OutputInsideTheFolderIsLeftOut) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  std::filesystem::create_directories(dir.file("tree"));
  write_file(dir.file("tree/f"), "content");
  ASSERT_EQ(chmod(dir.file("tree/f").c_str(), 0644), 0);
  ToolResult first = run_tav(create_args("tree/out.tav") + std::vector<std::string>{"tree"}, options);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  FixtureArchive expected;
  expected.product_info = {{"tree", "1"}};
  expected.entries = {{"tree/f", "content", 0644}};
  std::string bytes = read_file(dir.file("tree/out.tav"));
  EXPECT_EQ(bytes, expected.bytes());

  ToolResult second = run_tav(create_args("tree/out.tav") + std::vector<std::string>{"tree"}, options);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "tav: leaving out tree/out.tav: it is the archive being written\n");
  EXPECT_EQ(read_file(dir.file("tree/out.tav")), bytes);

  ASSERT_EQ(symlink("out.tav", dir.file("tree/latest.tav").c_str()), 0);
  ToolResult through_link = run_tav(
      std::vector<std::string>{"--dereference"} + create_args("tree/out.tav") +
          std::vector<std::string>{"tree"},
      options);
  EXPECT_EQ(through_link.status, 0);
  EXPECT_EQ(through_link.err,
            "tav: leaving out tree/latest.tav: it is the archive being written\n"
            "tav: leaving out tree/out.tav: it is the archive being written\n");
  EXPECT_EQ(read_file(dir.file("tree/out.tav")), bytes);

  write_file(dir.file("list.txt"), "tree/out.tav\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> naming_it{
      {create_args("tree/out.tav") + std::vector<std::string>{"tree/f", "tree/out.tav"},
       "tree/out.tav"},
      {create_args("tree/out.tav") + std::vector<std::string>{"tree", "./tree/out.tav"},
       "./tree/out.tav"},
      {std::vector<std::string>{"--files-from", "list.txt"} + create_args("tree/out.tav"),
       "tree/out.tav"}};
  for (const auto& [args, named] : naming_it) {
    ToolResult refused = run_tav(args, options);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "ERROR: the target file is also an input: " + named + "\n");
    EXPECT_EQ(read_file(dir.file("tree/out.tav")), bytes);
  }
}

// A symbolic link below a folder: with --dereference, one that leads to a
// regular file (inside the tree or outside it) is stored under its own name
// with that file's content and permission bits; a link to a folder, to
// nothing, to itself or to a FIFO fails the run naming the link, and without
// the option every link fails it. A refused run keeps the previous output and
// leaves no temporary.
struct LinkCase {
  const char* label;
  const char* target;  // of tree/link
  bool dereference;
  std::string err;        // empty for a run that succeeds
  std::string content = {};  // of tree/link's entry when it succeeds
  uint32_t mode = 0;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class CreateTreeLink : public ::testing::TestWithParam<LinkCase> {};

std::string not_followed(const std::string& link) {
  return "ERROR: not a regular file: " + link + "\nERROR: " + link +
         " is a symbolic link; --dereference stores what links point to\n";
}

TEST_P(CreateTreeLink, StoredAsItsFileOrRefusedNamingIt) {
  const LinkCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir.file("tree/sub"));
  write_file(dir.file("tree/plain"), "plain");
  ASSERT_EQ(chmod(dir.file("tree/plain").c_str(), 0644), 0);
  write_file(dir.file("tree/sub/inner"), "inner file\n");
  ASSERT_EQ(chmod(dir.file("tree/sub/inner").c_str(), 0600), 0);
  write_file(dir.file("outside.txt"), "outside the tree\n");
  ASSERT_EQ(chmod(dir.file("outside.txt").c_str(), 0750), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(c.target, dir.file("tree/link").c_str()), 0);
  write_file(dir.file("out.tav"), "an older file of that name");

  std::vector<std::string> args = create_args("out.tav") + std::vector<std::string>{"tree"};
  if (c.dereference) args.insert(args.begin(), "--dereference");
  ToolResult result = run_tav_within(30, args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  if (c.err.empty()) {
    ASSERT_EQ(result.status, 0);
    FixtureArchive expected;
    expected.product_info = {{"tree", "1"}};
    expected.entries = {{"tree/link", c.content, c.mode},
                        {"tree/plain", "plain", 0644},
                        {"tree/sub/inner", "inner file\n", 0600}};
    EXPECT_TRUE(read_file(dir.file("out.tav")) == expected.bytes());
  } else {
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(read_file(dir.file("out.tav")), "an older file of that name");
  }
  std::vector<std::string> left;
  for (const auto& item : std::filesystem::directory_iterator(dir.path()))
    left.push_back(item.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "out.tav", "outside.txt", "tree"}))
      << "a temporary output was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    CreateTree, CreateTreeLink,
    ::testing::Values(
        LinkCase{"file_outside_the_tree", "../outside.txt", true, "", "outside the tree\n", 0750},
        LinkCase{"file_inside_the_tree", "sub/inner", true, "", "inner file\n", 0600},
        LinkCase{"file_without_dereference", "../outside.txt", false, not_followed("tree/link")},
        LinkCase{"folder", "sub", true,
                 "ERROR: symbolic link leads to a folder (folders are never followed): "
                 "tree/link\n"},
        LinkCase{"folder_without_dereference", "sub", false, not_followed("tree/link")},
        LinkCase{"dangling", "nowhere", true, "ERROR: symbolic link leads nowhere: tree/link\n"},
        LinkCase{"dangling_without_dereference", "nowhere", false, not_followed("tree/link")},
        LinkCase{"loop", "link", true, "ERROR: symbolic link loop: tree/link\n"},
        LinkCase{"loop_without_dereference", "link", false, not_followed("tree/link")},
        LinkCase{"fifo", "../fifo", true,
                 "ERROR: symbolic link leads to no regular file: tree/link\n"}),
    tavtest::CaseLabel());

}  // namespace
