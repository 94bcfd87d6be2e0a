/*
 * Drives the run's dialogues against a scripted console that supplies keys and records standard
 * output and standard error. A test queues keys, sets the global disk error or the options, calls
 * a dialogue function, and compares its result, the text on each stream and often the keys left
 * over. The disk error record and the options are process-wide, so the fixture sets them before
 * each test and puts its own console in place as the platform. Tests that need a new console per
 * row nest another ScopedPlatform inside the fixture's.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/command_line.h"
#include "platform/testing/doubles.h"
#include "run/dialogue.h"
#include "run/dialogue_messages.h"
#include "run/options.h"
#include "support/cp932.h"

using namespace tova;
using namespace tova::testing;
using tova::test::sjis;

namespace {

class Dialogue : public ::testing::Test {
protected:
    // The hook is assigned in the body, after platform_ has been constructed, so that it lands on
    // the platform the test will use.
    Dialogue() : platform_(nullptr, &console_) {
        resetDefaults();
        diskError = {};
        platform().criticalErrorHook = onCriticalError;
    }
    // Both globals outlive the fixture. A test that ended with Japanese on would otherwise pass
    // that setting to tests outside this fixture.
    ~Dialogue() override {
        diskError = {};
        options.japanese = false;
    }

    // Must stay declared before platform_, which takes its address: members are built in this
    // order and destroyed in reverse, so the console outlives the platform that points to it.
    ScriptedConsole console_;
    ScopedPlatform platform_;
};

}  // namespace

TEST_F(Dialogue, CriticalErrorHookRecordsDiskErrorsAndOthers) {
    raiseDiskError(1, dosError::sectorNotFound);
    EXPECT_TRUE(diskError.pending);
    EXPECT_EQ(diskError.drive, 1);
    EXPECT_EQ(diskError.code, 8);

    // Cleared by hand so that the next check proves the second call sets it again.
    diskError.pending = false;
    onCriticalError(7, 0x8000 | 3);  // not a disk error: the code of the last disk error stays
    EXPECT_TRUE(diskError.pending);
    // -1 stands for "no drive": the 7 passed as the first argument is not kept.
    EXPECT_EQ(diskError.drive, -1);
    EXPECT_EQ(diskError.code, 8);
    EXPECT_TRUE(console_.all().empty());
}

// Codes without a text of their own, here 0, 11 and 12, fall back to the general error line. The
// Japanese not-ready line carries the drive inside the sentence, so it has no trailing bracket
// like the others.
TEST_F(Dialogue, DiskErrorOnTheDriveInUseNamesItInEitherLanguage) {
    struct Row {
        std::uint16_t code;
        bool japanese;
        std::string line;
    } rows[] = {
        {2, false, "Drive not ready. [A:] "},
        {8, false, "Sector not found. [A:] "},
        {0, false, "Error ? [A:] "},
        {12, false, "Error ? [A:] "},
        {2, true, sjis("ドライブ[A:]の準備ができていません。")},
        {8, true, sjis("セクターが見つかりません。[A:] ")},
        {11, true, sjis("エラーです。[A:] ")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + (row.japanese ? " ja" : " en"));
        // One key per row is enough, because "r" answers the single question and anything other
        // than ESC or D means retry.
        ScriptedConsole console("r");
        ScopedPlatform use(nullptr, &console);
        options.japanese = row.japanese;
        raiseDiskError(0, row.code);

        EXPECT_EQ(diskErrorDialogue(0), 0);
        std::string choice = row.japanese ? sjis("(中止=ESC / DOS起動=D / 再試行=その他)")
                                          : "(Exit = ESC / MSDOS = D / Retry = other)";
        EXPECT_EQ(console.out(), "\a");
        EXPECT_EQ(console.err(), row.line + choice + "\n");
        ASSERT_EQ(console.transcript().size(), 2u);
        EXPECT_EQ(console.transcript()[0].first, Channel::out);  // the bell comes first
        // A retried error on the drive in use is used up completely: the flag, the drive and the
        // code all go back to their idle values, so the caller's next attempt starts clean.
        EXPECT_FALSE(diskError.pending);
        EXPECT_EQ(diskError.drive, -1);
        EXPECT_EQ(diskError.code, 0);
    }
}

TEST_F(Dialogue, DiskErrorOnAnotherDriveShowsWhereItHappened) {
    // One key for each of the two dialogues below.
    console_.addKeys("rr");
    raiseDiskError(1, dosError::notReady);
    EXPECT_EQ(diskErrorDialogue(0), 0);
    EXPECT_EQ(console_.err(), "Error ?   drv:1 err:2(Exit = ESC / MSDOS = D / Retry = other)\n");
    EXPECT_EQ(diskError.drive, 1);  // not reported for its own drive yet
    // The code is cleared although the drive stays, which is why the second dialogue below shows
    // err:0.
    EXPECT_EQ(diskError.code, 0);

    // Not a disk error at all: no drive, and the code of the last disk error.
    console_.clearOutput();
    options.japanese = true;
    // The hook replaces the remembered drive 1 with -1 and leaves the code at the 0 the first
    // dialogue set, which gives "drv:-1 err:0".
    onCriticalError(9, 0x8000);
    EXPECT_EQ(diskErrorDialogue(0), 0);
    EXPECT_EQ(console_.err(), sjis("エラー ? ") + "  drv:-1 err:0" + sjis("(中止=ESC / DOS起動=D / 再試行=その他)") + "\n");
}

TEST_F(Dialogue, EscapeGivesUpAndKeepsTheCode) {
    console_.addKeys("\x1b");
    raiseDiskError(0, dosError::notReady);
    EXPECT_EQ(diskErrorDialogue(0), -1);
    EXPECT_EQ(console_.err(), "Drive not ready. [A:] (Exit = ESC / MSDOS = D / Retry = other)\n");
    // Retry would have set this to 0; after giving up, the code can still be read.
    EXPECT_EQ(diskError.code, 2);

    // Answers that have run out give up too.
    console_.clearOutput();
    raiseDiskError(0, dosError::notReady);
    EXPECT_EQ(diskErrorDialogue(0), -1);
}

// The pattern of the volume code: retry the operation for as long as the
// dialogue says so.
TEST_F(Dialogue, DRunsTheShellAndTheCallerRetries) {
    for (char answer : {'D', 'd'}) {
        SCOPED_TRACE(answer);
        ScriptedConsole console(std::string(1, answer));
        int shellRuns = 0;
        // Counts the runs in a local variable, since a callback replaces the console's own shell
        // here.
        console.shell = [&] {
            ++shellRuns;
            return 0;
        };
        ScopedPlatform use(nullptr, &console);
        int attempts = 0;
        // Fails with a disk error on the first attempt only, so one pass through the dialogue must
        // be enough.
        auto operation = [&] {
            if (++attempts == 1) {
                raiseDiskError(0, dosError::notReady);
                return -1;
            }
            return 0;
        };
        // The loop goes on only while the operation fails and a disk error is pending; a failure
        // of another kind would leave it at once. Here attempt 1 returns -1, D runs the shell and
        // the dialogue returns 0, and attempt 2 returns 0.
        int result;
        while ((result = operation()) != 0 && diskError.pending)
            if (diskErrorDialogue(0) != 0) break;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(attempts, 2);
        EXPECT_EQ(shellRuns, 1);
        // D counts as the retry answer itself: no second key is asked for after the shell returns.
        EXPECT_EQ(console.keysLeft(), 0u);
        EXPECT_EQ(console.err(), "Drive not ready. [A:] (Exit = ESC / MSDOS = D / Retry = other)\n");
    }
}

TEST_F(Dialogue, DWithoutAShellIsAPlainRetry) {
    console_.addKeys("d");  // no shell can be started
    raiseDiskError(0, dosError::notReady);
    EXPECT_EQ(diskErrorDialogue(0), 0);
    EXPECT_EQ(console_.shellRuns, 0);
    EXPECT_EQ(diskError.code, 0);
}

// A result of 0 lets the copy go on and -1 gives it up. Only ESC opens the question, and then only
// Y or N settles it.
TEST_F(Dialogue, AbortKeyDuringACopy) {
    struct Row {
        std::string keys;
        int result;
        std::string err;
        std::size_t keysLeft;
    } rows[] = {
        {"", 0, "", 0},
        {"x", 0, "", 0},                                          // a letter is dropped
        {"\x1bn", 0, "Abort ? y/n N\n", 0},
        {"\x1bY", -1, "Abort ? y/n Y\n", 0},
        {"\x1bxn", 0, "Abort ? y/n \nAbort ? y/n N\n", 0},        // asked again after a line feed
        {"\x1b", 0, "Abort ? y/n N\n", 0},                        // input ended: go on
        {"x\x1by", 0, "", 2},                                     // one key per check
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.keys));
        ScriptedConsole console(row.keys);
        // Without this the check would take no keys at all, as the next test shows.
        console.keyboard = true;
        ScopedPlatform use(nullptr, &console);
        EXPECT_EQ(checkAbortKey(text::abortQuestionWriting), row.result);
        EXPECT_EQ(console.err(), row.err);
        EXPECT_EQ(console.out(), "");  // no bell
        EXPECT_EQ(console.keysLeft(), row.keysLeft);
    }
}

// The console's keyboard flag is not set here, so ESC and Y stay queued for the prompts they were
// meant for, and the copy goes on.
TEST_F(Dialogue, AbortKeyIsNeverReadFromPipedAnswers) {
    console_.addKeys("\x1by");
    EXPECT_EQ(checkAbortKey(text::abortQuestionWriting), 0);
    EXPECT_EQ(console_.keysLeft(), 2u);
}

// The two questions differ in Japanese, so each expected line shows which text the caller passed.
// The typed letters are echoed as capitals.
TEST_F(Dialogue, AbortQuestionInJapaneseIsTheCallersText) {
    console_.keyboard = true;
    console_.addKeys("\x1bn\x1by");
    options.japanese = true;
    EXPECT_EQ(checkAbortKey(text::abortQuestionWriting), 0);
    EXPECT_EQ(checkAbortKey(text::abortQuestionRestoring), -1);
    EXPECT_EQ(console_.err(), sjis("中止します ? y/n ") + "N\n" + sjis("中止します？ y/n ") + "Y\n");
}

// Japanese is on throughout, yet the lines stay English. Backup, Control and None print nothing.
TEST_F(Dialogue, ReportAbortedNamesTheCommandInEnglishOnly) {
    options.japanese = true;
    struct Row {
        CommandKind command;
        std::string line;
    } rows[] = {
        {CommandKind::List, "List aborted.\n"},       {CommandKind::Restore, "Restore aborted.\n"},
        {CommandKind::Extract, "Extract aborted.\n"}, {CommandKind::Append, "Append aborted.\n"},
        {CommandKind::Delete, "Delete aborted.\n"},   {CommandKind::Undelete, "Undelete aborted.\n"},
        {CommandKind::Renew, "Renew aborted.\n"},     {CommandKind::Backup, ""},
        {CommandKind::Control, ""},                   {CommandKind::None, ""},
    };
    for (const Row& row : rows) {
        console_.clearOutput();
        options.command = row.command;
        reportAborted();
        EXPECT_EQ(console_.err(), row.line);
        EXPECT_EQ(console_.out(), "");
    }
}

// ESC and the end of the input both give -1; another key gives 0. The prompt gets its line feed
// from waitForKey, and no bell sounds.
TEST_F(Dialogue, WaitForKey) {
    console_.addKeys("q\x1b");
    EXPECT_EQ(waitForKey("Ready ? Hit any key. (ESC to aboat)"), 0);
    EXPECT_EQ(waitForKey("Next"), -1);
    EXPECT_EQ(waitForKey("Gone"), -1);  // input has ended
    EXPECT_EQ(console_.err(), "Ready ? Hit any key. (ESC to aboat)\nNext\nGone\n");
    EXPECT_EQ(console_.out(), "");
}

TEST_F(Dialogue, AskYesNoEchoesEveryKeyAndAsksAgain) {
    // The length is given because the string holds a NUL, where a plain literal would be cut. Four
    // keys make four rounds, each a question and an echo, hence the eight transcript entries
    // below.
    console_.addKeys(std::string("x\x1b\0n", 4));  // \0: an arrow key
    EXPECT_FALSE(askYesNo(textf("Delete '%s' ? y/n", "A:TOVAXXXX.000"), Stream::out, true, " %c\n"));
    EXPECT_EQ(console_.out(), "\aDelete 'A:TOVAXXXX.000' ? y/n\aDelete 'A:TOVAXXXX.000' ? y/n"
                              "\aDelete 'A:TOVAXXXX.000' ? y/n\aDelete 'A:TOVAXXXX.000' ? y/n");
    // ESC and the arrow key echo as marks, never as control characters.
    EXPECT_EQ(console_.err(), " X\n ?\n ?\n N\n");
    // The question and its echo alternate between the streams, in order.
    ASSERT_EQ(console_.transcript().size(), 8u);
    EXPECT_EQ(console_.transcript()[0].first, Channel::out);
    EXPECT_EQ(console_.transcript()[1].first, Channel::err);

    console_.clearOutput();
    console_.addKeys("y");
    // The question can go to standard error without a bell. The echo goes there in either case, so
    // here both end up on one line.
    EXPECT_TRUE(askYesNo("Delete 'X' O.K. ? y/n ", Stream::err, false, "%c\n"));
    EXPECT_EQ(console_.all(), "Delete 'X' O.K. ? y/n Y\n");
}

// The end of the input counts as N and is echoed as such, so the question is not repeated without
// end.
TEST_F(Dialogue, AskYesNoAnswersNoOnceTheInputHasEnded) {
    EXPECT_FALSE(askYesNo("Ignore ? y/n ", Stream::out, true, " %c\n"));
    EXPECT_EQ(console_.all(), "\aIgnore ? y/n  N\n");
}

// SIGINT or SIGTERM: the copy is given up as if ESC and Y had been typed, and
// every prompt gives up at once, with no key taken from those still waiting.
TEST_F(Dialogue, AfterAnInterruptionEveryDialogueGivesUpAtOnce) {
    console_.keyboard = true;
    console_.addKeys("\x1bnyy");
    console_.interrupt();
    EXPECT_EQ(checkAbortKey(text::abortQuestionWriting), -1);
    EXPECT_EQ(console_.all(), "");  // no question is asked
    EXPECT_EQ(waitForKey("Change backup disk in [A:] and hit any key."), -1);
    EXPECT_FALSE(askYesNo("Ignore ? y/n ", Stream::out, true, " %c\n"));
    diskError = {true, 0, dosError::notReady};
    EXPECT_EQ(diskErrorDialogue(0), -1);
    // ESC, n, y and y are all still queued.
    EXPECT_EQ(console_.keysLeft(), 4u);
    EXPECT_TRUE(interruptRequested());
}

TEST_F(Dialogue, MessagesChooseTheLanguageOfTheMoment) {
    const Message both{"Drive", "\x83\x68"};
    EXPECT_EQ(msg(both), "Drive");
    options.japanese = true;
    EXPECT_EQ(msg(both), "\x83\x68");
    EXPECT_EQ(msg("List aborted.\n", ""), "List aborted.\n");  // no Japanese text: English
}

// The line about an entry passed over: its path where the first %s stands
// (as the host spells it, or a DOS path made safe to show), the detail where
// a second one does, in the language of the moment.
TEST_F(Dialogue, PassedOverLinesGiveThePathAndTheDetailInEitherLanguage) {
    // hostPath decides how the path is shown: a host path as it stands, a DOS path with control
    // characters turned into "?", as the byte 1 in the last row. That row's text has no place for
    // a detail, so its detail is empty.
    struct Case {
        bool japanese;
        std::string path;
        bool hostPath;
        PassedOver why;
        std::string detail;
        std::string line;
    } cases[] = {
        {false, "/home/u/LOCKED/B.TXT", true, PassedOver::cannotBeExamined, "Permission denied",
         "Passed over '/home/u/LOCKED/B.TXT': it cannot be examined (Permission denied).\n"},
        {true, "/home/u/LOCKED/B.TXT", true, PassedOver::cannotBeExamined, "Permission denied",
         "'/home/u/LOCKED/B.TXT'" + sjis("は調べられないので飛ばします。") + "(Permission denied)\n"},
        {true, "/srv/floppies", true, PassedOver::disksOfBackupDrive, "A",
         "'/srv/floppies'" + sjis("にはバックアップドライブ") + "A:" + sjis("のディスクがあるので飛ばします。") + "\n"},
        {false, "A:\\W\x01.TXT", false, PassedOver::writtenByRun, "",
         "Passed over 'A:\\W?.TXT': this run is writing it.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        options.japanese = c.japanese;
        console_.clearOutput();
        onPassedOver(c.path, c.hostPath, c.why, c.detail);
        EXPECT_EQ(console_.err(), c.line);
    }
}

TEST_F(Dialogue, FormattedTextGoesToItsStream) {
    outf("%s %ld", "Total", 123456789L);
    errf("[%c:]", 'B');
    // Long enough to show that formatted text is not cut at a short fixed buffer.
    std::string longName(600, 'n');
    errf("'%s'", longName.c_str());
    bell();
    EXPECT_EQ(console_.out(), "Total 123456789\a");
    EXPECT_EQ(console_.err(), "[B:]'" + longName + "'");
}

// ESC, BEL and DEL each become one "?", while the rest of an escape sequence stays as plain text.
// Shift-JIS second bytes such as 0x5C and 0x7C are left alone.
TEST(DisplayName, ControlCharactersBecomeQuestionMarks) {
    EXPECT_EQ(displayName("A:\\\x1b[2J\x07x\x7f.txt"), "A:\\?[2J?x?.txt");
    EXPECT_EQ(displayName("\x83\x5c\x95\x5c\x83\x7c"), "\x83\x5c\x95\x5c\x83\x7c");  // ソ表ポ stay whole
}
