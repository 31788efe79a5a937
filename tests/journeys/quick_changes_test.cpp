// Changes that the random rounds found going wrong, each on its own: an empty folder made on one
// device is no change of the other device's own, a file renamed twice in a row moves on the peer
// instead of turning into a new file there, and in a line of three a rename at one end wins over
// a deletion at the other.

#include "journey.hpp"

namespace vorn::journey {
namespace {

class QuickChanges : public Journey {
 protected:
  Device* a_ = nullptr;
  Device* b_ = nullptr;

  void SetUp() override {
    a_ = &add_device("a");
    b_ = &add_device("b");
    knows(*a_, *b_);
    create_space(*a_, "quick");
    write(*a_, "first.md", "first\n");
    ASSERT_NO_FATAL_FAILURE(serve(*a_, a_->space));
    ASSERT_NO_FATAL_FAILURE(serve(*b_));
    ASSERT_NO_FATAL_FAILURE(pair(*b_, *a_));
    ASSERT_NO_FATAL_FAILURE(accept_offer(*b_, *a_, b_->home / "space"));
    ASSERT_TRUE(arrives(*b_, "first.md", "first\n"));
    settle(*a_);
    settle(*b_);
  }
};

// The folder the peer made is written here under the anti-loop guard: this device's watcher
// reports no folder creation of its own, however its passes fall.
TEST_F(QuickChanges, AnEmptyFolderFromThePeerIsNoLocalChange) {
  for (int i = 0; i < 3; ++i) {
    const std::string folder = "empty" + std::to_string(i);
    fs::create_directories(a_->at(folder));
    ASSERT_TRUE(eventually([&] { return fs::is_directory(b_->at(folder)); })) << folder << " never reached b";
    settle(*b_);
    EXPECT_FALSE(b_->logged("[WATCHER] folder created: " + folder)) << "b took a's folder for one of its own";
  }
  oracle({a_, b_});
}

// x.md is renamed to y.md and at once to z.md: the watcher may see the second rename before the
// first. The peer moves its x.md to z.md (nothing of it goes to the trash), and the file keeps
// its history: the peer's edit of z.md reaches this device.
TEST_F(QuickChanges, AFileRenamedTwiceAtOnceMovesOnThePeer) {
  for (int i = 0; i < 3; ++i) {
    const std::string x = "x" + std::to_string(i) + ".md", y = "y" + std::to_string(i) + ".md",
                      z = "z" + std::to_string(i) + ".md";
    const std::string text = "text " + std::to_string(i) + "\n";
    write(*a_, x, text);
    ASSERT_TRUE(arrives(*b_, x, text));
    settle(*a_);
    fs::rename(a_->at(x), a_->at(y));
    fs::rename(a_->at(y), a_->at(z));
    ASSERT_TRUE(arrives(*b_, z, text)) << "the renamed file never reached b";
    ASSERT_TRUE(gone(*b_, x));
    settle(*b_);
    EXPECT_EQ(trash_records_for(*b_, x), 0) << "b took the rename for a deletion of " << x;
    write(*b_, z, text + "edited on b\n");
    EXPECT_TRUE(arrives(*a_, z, text + "edited on b\n")) << "b's edit of the moved file never reached a";
    settle(*a_);
  }
  oracle({a_, b_});
}

// Both devices rename one file at once, a twice in a row: both settle on one name, with the
// file's text, and nothing else is left of it. b's name sorts first, then last: when it sorts last
// a must take it, also when it arrives while a's manifest still names the middle name.
TEST_F(QuickChanges, OneFileRenamedOnBothAtOnceEndsUnderOneName) {
  for (int i = 0; i < 7; ++i) {
    const std::string n = std::to_string(i);
    const std::string x = "x" + n + ".md", y = "y" + n + ".md", z = "z" + n + ".md";
    const std::string w = (i < 3 ? "w" : "zz") + n + ".md";
    const std::string text = "text " + n + "\n";
    write(*a_, x, text);
    ASSERT_TRUE(arrives(*b_, x, text));
    settle(*a_);
    settle(*b_);
    fs::rename(a_->at(x), a_->at(y));
    fs::rename(b_->at(x), b_->at(w));
    std::this_thread::sleep_for(std::chrono::milliseconds(i < 3 ? 350 + 50 * i : 60 * (i - 3)));
    std::error_code ec;  // y is gone when a has taken b's name already
    fs::rename(a_->at(y), a_->at(z), ec);
    settle(*a_);
    settle(*b_);
    oracle({a_, b_});
    int names = 0;
    for (const std::string& p : {x, y, z, w})
      if (fs::exists(a_->at(p))) {
        ++names;
        EXPECT_EQ(read(*a_, p), text) << p;
      }
    EXPECT_EQ(names, 1) << describe(space_digests(a_->space));
  }
}

// a — b — c: c knows only b.
class QuickChangesInALine : public QuickChanges {
 protected:
  Device* c_ = nullptr;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuickChanges::SetUp());
    c_ = &add_device("c");
    knows(*b_, *c_);
    ASSERT_NO_FATAL_FAILURE(serve(*c_));
    ASSERT_NO_FATAL_FAILURE(pair(*c_, *b_));
    ASSERT_NO_FATAL_FAILURE(accept_offer(*c_, *b_, c_->home / "space"));
    ASSERT_TRUE(arrives(*c_, "first.md", "first\n"));
  }
};

// One end renames a file while the other end deletes it: the rename wins on all three, also on
// the far end, which gets the file under its new name through the middle device.
TEST_F(QuickChangesInALine, ARenameWinsOverADeletionAtTheFarEnd) {
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    const std::string old_name = "old" + n + ".md", new_name = "new" + n + ".md", text = "kept " + n + "\n";
    write(*a_, old_name, text);
    ASSERT_TRUE(arrives(*c_, old_name, text));
    for (Device* d : {a_, b_, c_}) settle(*d);
    fs::rename(a_->at(old_name), a_->at(new_name));
    fs::remove(c_->at(old_name));
    for (Device* d : {a_, b_, c_}) EXPECT_TRUE(arrives(*d, new_name, text)) << d->name << " lost the renamed file";
    for (Device* d : {a_, b_, c_}) settle(*d);
    oracle({a_, b_, c_});
  }
}

}  // namespace
}  // namespace vorn::journey
