/*
 * Checks two test doubles by themselves: a console that plays back scripted keys and records what
 * is written to both streams, and a memory whose allocations draw on a fixed budget.
 */
#include <gtest/gtest.h>

#include "platform/testing/doubles.h"

using namespace tova;
using namespace tova::testing;

TEST(ScriptedConsole, KeysThenEscapeAtEndOfInput) {
    ScriptedConsole c("yN");
    EXPECT_EQ(c.readKey(), 'y');
    EXPECT_FALSE(c.inputEnded());
    EXPECT_EQ(c.readKey(), 'N');
    EXPECT_EQ(c.readKey(), 27);
    EXPECT_TRUE(c.inputEnded());
    EXPECT_EQ(c.readKey(), 27);
}

TEST(ScriptedConsole, KeysWaitOnlyForAKeyboard) {
    ScriptedConsole piped("x");
    EXPECT_FALSE(piped.keyWaiting());
    ScriptedConsole keyboard("x");
    keyboard.keyboard = true;
    EXPECT_TRUE(keyboard.keyWaiting());
    keyboard.readKey();
    EXPECT_FALSE(keyboard.keyWaiting());
}

TEST(ScriptedConsole, StreamsKeepTheirOrder) {
    ScriptedConsole c;
    c.writeOut("a");
    c.writeErr("b");
    c.writeErr("c");
    c.writeOut("d");
    EXPECT_EQ(c.all(), "abcd");
    EXPECT_EQ(c.out(), "ad");
    EXPECT_EQ(c.err(), "bc");
    // Neighbouring writes to one stream merge into one entry, so four writes leave three: "a",
    // "bc", "d".
    ASSERT_EQ(c.transcript().size(), 3u);
    EXPECT_EQ(c.transcript()[1].second, "bc");
}

TEST(BudgetMemory, RefusesPastTheBudgetAndZeroesBlocks) {
    BudgetMemory m(300);
    auto a = m.allocate(256);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.size, 4096u);
    EXPECT_EQ(a.bytes()[4095], 0);
    // A refused request costs nothing: 300 - 256 leaves 44, which the next line can still take in
    // full, and then not even 1 fits.
    EXPECT_FALSE(m.allocate(256));
    EXPECT_TRUE(m.allocate(44));
    EXPECT_FALSE(m.allocate(1));
}
