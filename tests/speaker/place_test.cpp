// Where the speaker socket lives, and every directory that is refused.
#include "platform/speaker/place.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// Runs speaker::find_place against a throwaway directory tree instead of the real /run/user and
// /tmp. The fixture builds a new root for each test. The test then plants directories below it,
// calls find_place with roots() pointing there, and checks the returned paths or the reason in
// why, and often the file system too. Planted directories belong to the user running the tests, so
// the cases that need another owner are skipped unless run as root. Refusals of XDG_RUNTIME_DIR
// come from one table; the other cases have tests of their own.
constexpr uid_t kOtherUid = 65534;

// A private scratch root with fake /run/user and /tmp below it.
class PlaceTest : public ::testing::Test {
  public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char name[] = "/tmp/tonwick-place-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/tmp").c_str(), 01777), 0);
        // mkdir filters its mode through the umask: under 022 the directory above would end up
        // 01755.
        chmod((root_ + "/tmp").c_str(), 01777);
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string path(const std::string& rest) const { return root_ + "/" + rest; }

    // A null xdg stands for an unset variable. Callers pass c_str() of a temporary string, which
    // lives only to the end of the full expression, so call find_place in that same expression.
    speaker::PlaceRoots roots(const char* xdg) const {
        return speaker::PlaceRoots{xdg, path("run"), path("tmp"), getuid()};
    }

    // Makes one level only, so the parent must exist. A failed ASSERT returns from this helper,
    // not from the test that called it.
    void make_dir(const std::string& rest, mode_t mode) {
        ASSERT_EQ(mkdir(path(rest).c_str(), mode), 0);
        ASSERT_EQ(chmod(path(rest).c_str(), mode), 0);  // past the umask
    }

    // lstat reports on a link itself, not its target; the mask drops the file type and keeps the
    // permission, setuid, setgid and sticky bits.
    static mode_t mode_of(const std::string& p) {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    std::string root_;
};

// ---- XDG_RUNTIME_DIR: only a private directory of the user's own ------------

struct Refusal {
    const char* name;
    // Run from the test body, because the table is built before any fixture or root exists. It is
    // not a member, so the fixture's helpers have to be public.
    std::function<void(PlaceTest&)> given;  // prepares root/xdg (or not)
    const char* xdg;                        // "@name": root/name; else the value as it is
    const char* says;
    bool needs_root;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class RefusedRuntimeDir : public PlaceTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRuntimeDir, IsNamedInTheErrorAndNothingIsMade) {
    const Refusal& c = GetParam();
    // Checked before given runs, so a skipped row plants nothing.
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    c.given(*this);
    // "@xdg" becomes root/xdg, while "run/user/0" goes through unchanged and so stays relative.
    const std::string xdg = c.xdg[0] == '@' ? path(c.xdg + 1) : c.xdg;

    speaker::Place place;
    std::string why;
    EXPECT_FALSE(speaker::find_place(roots(xdg.c_str()), &place, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    struct stat st;
    EXPECT_NE(lstat((xdg + "/tonwick").c_str(), &st), 0) << "made a directory in a refused place";
}

std::vector<Refusal> refusals() {
    auto nothing = [](PlaceTest&) {};
    return {
        {"Missing", nothing, "@xdg", "No such file or directory", false},
        {"Relative", nothing, "run/user/0", "is not an absolute path", false},
        {"SymbolicLink",
         [](PlaceTest& t) {
             // The target is private and the user's own, which leaves the link as the only ground
             // for refusal.
             t.make_dir("real", 0700);
             ASSERT_EQ(symlink(t.path("real").c_str(), t.path("xdg").c_str()), 0);
         },
         "@xdg", "is a symbolic link", false},
        {"RegularFile",
         [](PlaceTest& t) {
             FILE* f = fopen(t.path("xdg").c_str(), "w");
             ASSERT_NE(f, nullptr);
             fclose(f);
         },
         "@xdg", "is not a directory", false},
        {"Mode0755", [](PlaceTest& t) { t.make_dir("xdg", 0755); }, "@xdg",
         "is open to group or others (mode 0755)", false},
        {"Mode0770", [](PlaceTest& t) { t.make_dir("xdg", 0770); }, "@xdg",
         "is open to group or others (mode 0770)", false},
        {"Mode0707", [](PlaceTest& t) { t.make_dir("xdg", 0707); }, "@xdg",
         "is open to group or others (mode 0707)", false},
        {"OtherOwner",
         [](PlaceTest& t) {
             t.make_dir("xdg", 0700);
             ASSERT_EQ(chown(t.path("xdg").c_str(), kOtherUid, kOtherUid), 0);
         },
         "@xdg", "belongs to uid 65534", true},
    };
}

// gtest builds test names from these, so each row's name must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, RefusedRuntimeDir, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaceTest, MakesItsOwnDirectoryPrivateInsideTheRuntimeDir) {
    make_dir("xdg", 0700);
    const mode_t old_mask = umask(0);  // even a careless umask gives 0700
    speaker::Place place;
    std::string why;
    const bool found = speaker::find_place(roots(path("xdg").c_str()), &place, &why);
    // The umask belongs to the whole process. It is put back before the ASSERT, which could leave
    // the test early.
    umask(old_mask);
    ASSERT_TRUE(found) << why;
    EXPECT_EQ(place.dir, path("xdg/tonwick"));
    EXPECT_EQ(place.socket, path("xdg/tonwick/speaker"));
    EXPECT_EQ(place.spawn_lock, path("xdg/tonwick/speaker.lock"));
    EXPECT_EQ(place.pid_file, path("xdg/tonwick/speaker.pid"));
    EXPECT_EQ(mode_of(place.dir), 0700u);

    // Found again as it is.
    speaker::Place again;
    // This time the directory already exists, left by the first call, and has to be accepted.
    ASSERT_TRUE(speaker::find_place(roots(path("xdg").c_str()), &again, &why)) << why;
    EXPECT_EQ(again.socket, place.socket);
}

// The directory of its own is checked, never repaired: someone else may
// have made it to catch the user's speaker.
TEST_F(PlaceTest, RefusesItsOwnDirectoryWhenItIsOpenOrALink) {
    make_dir("xdg", 0700);
    make_dir("xdg/tonwick", 0755);
    speaker::Place place;
    std::string why;
    // The expected text names the inner directory, which shows that the runtime directory itself
    // passed.
    EXPECT_FALSE(speaker::find_place(roots(path("xdg").c_str()), &place, &why));
    EXPECT_NE(why.find("the speaker directory " + path("xdg/tonwick") +
                       " is open to group or others (mode 0755)"),
              std::string::npos)
        << why;
    EXPECT_EQ(mode_of(path("xdg/tonwick")), 0755u);

    // A second runtime directory is needed because xdg/tonwick is already taken. Its target is
    // private, so again only the link can be at fault.
    make_dir("xdg2", 0700);
    make_dir("elsewhere", 0700);
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("xdg2/tonwick").c_str()), 0);
    EXPECT_FALSE(speaker::find_place(roots(path("xdg2").c_str()), &place, &why));
    EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
}

TEST_F(PlaceTest, RefusesASocketPathLongerThanAUnixAddressHolds) {
    // Nested so that the socket path passes 107 bytes while each name stays short.
    std::string rest = "xdg";
    make_dir(rest, 0700);
    // Each turn adds the 7 bytes of "/deeper". With a 25-byte root the path starts at 45 bytes,
    // and nine turns bring it to 108, just over a limit of 107.
    while (path(rest + "/tonwick/speaker").size() <= speaker::max_socket_path()) {
        rest += "/deeper";
        make_dir(rest, 0700);
    }
    speaker::Place place;
    std::string why;
    EXPECT_FALSE(speaker::find_place(roots(path(rest).c_str()), &place, &why));
    EXPECT_NE(why.find("the speaker socket path is too long"), std::string::npos) << why;
    struct stat st;
    // The length has to be checked before the directory is made, or a refused call would leave one
    // behind.
    EXPECT_NE(lstat(path(rest + "/tonwick").c_str(), &st), 0);
}

// ---- without XDG_RUNTIME_DIR ------------------------------------------------

TEST_F(PlaceTest, WithoutTheVariableUsesRunUserWhenItIsPrivate) {
    make_dir("run/" + std::to_string(getuid()), 0700);
    speaker::Place place;
    std::string why;
    ASSERT_TRUE(speaker::find_place(roots(nullptr), &place, &why)) << why;
    EXPECT_EQ(place.dir, path("run/" + std::to_string(getuid()) + "/tonwick"));

    // An empty variable counts as unset.
    ASSERT_TRUE(speaker::find_place(roots(""), &place, &why)) << why;
    EXPECT_EQ(place.dir, path("run/" + std::to_string(getuid()) + "/tonwick"));
}

// An unsuitable run/<uid> is only passed over, whereas an unsuitable XDG_RUNTIME_DIR is an error.
TEST_F(PlaceTest, WithoutAPrivateRunUserFallsBackToTmp) {
    make_dir("run/" + std::to_string(getuid()), 0755);  // not private: passed over
    speaker::Place place;
    std::string why;
    ASSERT_TRUE(speaker::find_place(roots(nullptr), &place, &why)) << why;
    EXPECT_EQ(place.dir, path("tmp/tonwick-" + std::to_string(getuid())));
    EXPECT_EQ(mode_of(place.dir), 0700u);
}

// The tmp directory is the last resort: when it is refused the call fails and no other name is
// tried.
TEST_F(PlaceTest, RefusesATmpDirectoryThatSomeoneElseMadeFirst) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    const std::string squatted = "tmp/tonwick-" + std::to_string(getuid());
    // Mode 0700 leaves the owner as the only thing wrong.
    make_dir(squatted, 0700);
    ASSERT_EQ(chown(path(squatted).c_str(), kOtherUid, kOtherUid), 0);
    speaker::Place place;
    std::string why;
    EXPECT_FALSE(speaker::find_place(roots(nullptr), &place, &why));
    EXPECT_NE(why.find("belongs to uid 65534"), std::string::npos) << why;
}

}  // namespace
